// Faults on a real IPC link: the daemon killed with SIGKILL while requests are in flight, or
// dying in its handler, then started again on the same endpoint; a client stopped while its
// replies are due; and the watchdog seeing the daemon die. Whatever happens, no request is run
// twice and none waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "process_support.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk_test::scaled_ms;

constexpr int IN_FLIGHT = 8;
constexpr std::uint32_t TIMEOUT_MS = 2000;
// Long enough that every request is still with the daemon when it is killed.
const char* const HOLD_MS = "60000";

vesk_return keepalive(requester_socket* sock, std::int32_t timeout_ms) {
    msg_request request = {};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    vesk_return rv = msg_send_request_timed(sock, &request, &reply, timeout_ms);
    if (rv.result == SUCCESS) {
        EXPECT_NE(reply, nullptr);
    }
    std::free(reply);
    return rv;
}

// Occurrences of `text` in `out`.
std::size_t count_of(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// Half the requests have no time-out: only the lost connection can end them. None may reach the
// restarted daemon, which holds what it gets, so any request it saw would be announced.
TEST(DaemonKilled, RequestsInFlightEndWithConnectionFailedAndAreNeverSentAgain) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url, {"--delay-ms", HOLD_MS, "--announce"});
    requester_socket* sock = vesk_test::lasting_requester(url);
    const auto timeout = scaled_ms(TIMEOUT_MS);

    std::vector<std::thread> clients;
    std::vector<vesk_return> results(IN_FLIGHT);
    std::vector<Clock::duration> took(IN_FLIGHT);
    std::atomic<int> ended{0};
    for (int i = 0; i < IN_FLIGHT; ++i) {
        clients.emplace_back([&, i] {
            auto begin = Clock::now();
            results[i] = keepalive(sock, i % 2 == 0 ? static_cast<std::int32_t>(timeout.count()) : 0);
            took[i] = Clock::now() - begin;
            ++ended;
        });
    }
    // All eight requests are with the daemon, which holds them; then it dies.
    EXPECT_TRUE(daemon.child().wait_output("request\n", IN_FLIGHT, timeout)) << daemon.child().output();
    daemon.kill_hard();
    const bool all_ended = vesk_test::wait_for([&] { return ended.load() == IN_FLIGHT; }, scaled_ms(20000));
    if (!all_ended) requester_socket_set_offline(sock);  // ends the rest, so that the test can go on
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(all_ended) << "a request without time-out outlived its connection";
    ASSERT_TRUE(daemon.child().exited());
    EXPECT_TRUE(WIFSIGNALED(daemon.child().status()));
    for (int i = 0; i < IN_FLIGHT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].result, CONNECTION_FAILED);
        EXPECT_EQ(results[i].backoff_seconds, 0u);
        // The time-out bounds the send phase and the reply phase each.
        if (i % 2 == 0) {
            EXPECT_LE(took[i], timeout * 2 + scaled_ms(1000));
        }
    }

    // With the daemon gone, a fresh request also ends within its bound.
    auto begin = Clock::now();
    EXPECT_EQ(keepalive(sock, static_cast<std::int32_t>(timeout.count())).result, CONNECTION_FAILED);
    EXPECT_LE(Clock::now() - begin, timeout * 2 + scaled_ms(1000));

    // The restarted daemon gets the next request, and only that one.
    daemon.restart();
    EXPECT_EQ(keepalive(sock, static_cast<std::int32_t>(scaled_ms(1000).count())).result, CONNECTION_FAILED);
    EXPECT_TRUE(daemon.child().wait_output("request\n", 1, timeout));
    EXPECT_FALSE(daemon.child().wait_output("request\n", 2, scaled_ms(1000))) << daemon.child().output();
}

// What a sign request of `blob` without a time-out came to.
struct SignOutcome {
    bool ended = false;  // by itself, within the limit
    vesk_return rv{};
    std::string signature;
};

// Sends a sign request of `blob` without a time-out; one that has not ended after `limit` is
// ended by setting the socket offline.
SignOutcome sign_without_time_out(requester_socket* sock, std::string blob, std::chrono::milliseconds limit) {
    auto pending = std::async(std::launch::async, [sock, blob]() mutable {
        msg_request request = {};
        request.type = MSG_TYPE_SIGN;
        request.msg.sign.signee = {nullptr, static_cast<std::uint32_t>(blob.size()),
                                   reinterpret_cast<std::uint8_t*>(blob.data())};
        msg_reply* reply = nullptr;
        SignOutcome out;
        out.rv = msg_send_request(sock, &request, &reply);
        if (reply != nullptr && reply->msg.sign.signature.data != nullptr)
            out.signature.assign(reinterpret_cast<const char*>(reply->msg.sign.signature.data),
                                 reply->msg.sign.signature.len);
        std::free(reply);
        return out;
    });
    const bool ended = pending.wait_for(limit) == std::future_status::ready;
    if (!ended) requester_socket_set_offline(sock);
    SignOutcome out = pending.get();
    out.ended = ended;
    return out;
}

// The daemon takes request one and dies before it replies. Request one ends without a reply,
// and the next daemon on the endpoint never sees it, only request two, which it answers.
TEST(DaemonDiesInItsHandler, ItsSuccessorNeverSeesTheRequestAndTheSocketGoesOn) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    requester_socket* sock = vesk_test::lasting_requester(url);
    const auto limit = scaled_ms(20000);
    {
        vesk_test::EchoDaemon dying(url, {"--announce", "--exit-in-handler"});
        SignOutcome one = sign_without_time_out(sock, "request one", limit);
        EXPECT_TRUE(one.ended);
        EXPECT_EQ(one.rv.result, CONNECTION_FAILED);
        ASSERT_TRUE(dying.child().wait_exit(limit));
        EXPECT_TRUE(WIFEXITED(dying.child().status()) && WEXITSTATUS(dying.child().status()) == 3)
            << dying.child().output();
        EXPECT_EQ(count_of(dying.child().output(), "request\n"), 1u) << dying.child().output();
    }
    vesk_test::EchoDaemon next(url, {"--announce"});
    SignOutcome two = sign_without_time_out(sock, "request two", limit);
    EXPECT_TRUE(two.ended);
    EXPECT_EQ(two.rv.result, SUCCESS);
    EXPECT_EQ(two.signature, "request two");
    EXPECT_FALSE(next.child().wait_output("request\n", 2, scaled_ms(1000))) << next.child().output();
}

// A client stopped (as a debugger, a swapped-out process or a busy callback thread would stop
// it) while its 8 replies of 512 KiB are due: the daemon cannot hand them over. Each request
// still ends, answered or not, and the daemon runs each exactly once.
TEST(StoppedClient, EveryRequestRunsOnceAndEnds) {
    constexpr int REQUESTS = 8;
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url, {"--delay-ms", "300", "--async", "--announce"});
    // Asynchronous requests, no time-out; one that ends without a reply counts as failed.
    vesk_test::Child client({vesk_test::helper_program("vesk_load_client"), url, "0",
                             std::to_string(REQUESTS), "0", std::to_string(REQUESTS), "0",
                             std::to_string(512 * 1024)});
    ASSERT_TRUE(daemon.child().wait_output("request\n", REQUESTS, scaled_ms(20000)))
        << daemon.child().output();
    client.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    client.signal(SIGCONT);
    ASSERT_TRUE(client.wait_exit(scaled_ms(60000))) << "a request never ended: " << client.output();
    // Exit 0: every request answered once with its own blob or ended without a reply.
    EXPECT_TRUE(client.exited_ok()) << "status " << client.status() << ": " << client.output();
    EXPECT_FALSE(daemon.child().wait_output("request\n", REQUESTS + 1, scaled_ms(1000)))
        << daemon.child().output();
    std::printf("stopped client: %s", client.output().c_str());
}

TEST(DaemonKilled, TheSameSocketReconnectsToARestartedDaemon) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url);
    requester_socket* sock = vesk_test::lasting_requester(url);
    const auto timeout = static_cast<std::int32_t>(scaled_ms(TIMEOUT_MS * 5).count());
    ASSERT_EQ(keepalive(sock, timeout).result, SUCCESS);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        daemon.kill_hard();
        EXPECT_EQ(keepalive(sock, static_cast<std::int32_t>(scaled_ms(200).count())).result,
                  CONNECTION_FAILED);
        daemon.restart();
        // NNG redials in the background; the very next request finds the new daemon.
        EXPECT_EQ(keepalive(sock, timeout).result, SUCCESS);
        EXPECT_EQ(keepalive(sock, timeout).result, SUCCESS);
    }
}

TEST(DaemonKilled, ClientProcessesWithTimeOutsSurviveAndRecover) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url);
    constexpr int CLIENTS = 4;
    // Enough that both kills fall while every client is busy (fewer under emulation or valgrind).
    // Asynchronous requests have no time-out: each must still be called back, without a reply
    // when the dying daemon had taken it (it is never sent again), else with its own reply.
    const std::string requests = std::to_string(20000 / vesk_test::time_scale());
    std::vector<std::unique_ptr<vesk_test::Child>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<vesk_test::Child>(
            std::vector<std::string>{vesk_test::helper_program("vesk_load_client"), url, std::to_string(i),
                                     requests, "4", "4", std::to_string(scaled_ms(TIMEOUT_MS).count())}));
    }
    // Kill the daemon twice while the clients are busy, and bring it back each time.
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        daemon.kill_hard();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        daemon.restart();
    }
    unsigned answered = 0;
    unsigned failed = 0;
    for (auto& c : clients) {
        ASSERT_TRUE(c->wait_exit(scaled_ms(120000))) << c->output();
        // Exit 0: every request answered once with its own blob or ended without a reply.
        EXPECT_TRUE(c->exited_ok()) << "status " << c->status() << ": " << c->output();
        unsigned a = 0;
        unsigned m = 0;
        unsigned f = 0;
        std::string out = c->output();
        std::size_t at = out.rfind("answered ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "answered %u mismatched %u failed %u", &a, &m, &f), 3);
        answered += a;
        failed += f;
    }
    std::printf("fault: 2 kills under load, %u requests answered, %u ended CONNECTION_FAILED\n", answered,
                failed);
}

std::mutex failure_lock;
std::condition_variable failure_seen;
int failures = 0;

void on_failure() {
    std::lock_guard<std::mutex> hold(failure_lock);
    ++failures;
    failure_seen.notify_all();
}

TEST(DaemonKilled, TheWatchdogCallsItsFailureCallbackOnce) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url);
    requester_socket* sock = vesk_test::lasting_requester(url);
    const auto period = static_cast<std::uint32_t>(scaled_ms(200).count());
    watchdog_start(sock, period, on_failure);
    // Keepalives are answered: no failure over several periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(period * 5));
    {
        std::lock_guard<std::mutex> hold(failure_lock);
        EXPECT_EQ(failures, 0);
    }
    daemon.kill_hard();
    std::unique_lock<std::mutex> hold(failure_lock);
    EXPECT_TRUE(failure_seen.wait_for(hold, scaled_ms(20000), [] { return failures > 0; }));
    // The watchdog has stopped for good: a restarted daemon brings no second call, nor does time.
    hold.unlock();
    daemon.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(period * 5));
    hold.lock();
    EXPECT_EQ(failures, 1);
}

}  // namespace
