// Faults on a real IPC link: the daemon killed with SIGKILL while requests are in flight,
// then started again on the same endpoint, and the watchdog seeing it die.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

TEST(DaemonKilled, TimedRequestsInFlightEndWithConnectionFailedWithinTheirBound) {
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url, {"--delay-ms", HOLD_MS, "--announce"});
    requester_socket* sock = vesk_test::lasting_requester(url);
    const auto timeout = scaled_ms(TIMEOUT_MS);

    std::vector<std::thread> clients;
    std::vector<vesk_return> results(IN_FLIGHT);
    std::vector<Clock::duration> took(IN_FLIGHT);
    for (int i = 0; i < IN_FLIGHT; ++i) {
        clients.emplace_back([&, i] {
            auto begin = Clock::now();
            results[i] = keepalive(sock, static_cast<std::int32_t>(timeout.count()));
            took[i] = Clock::now() - begin;
        });
    }
    // All eight requests are with the daemon, which holds them; then it dies.
    EXPECT_TRUE(daemon.child().wait_output("request\n", IN_FLIGHT, timeout)) << daemon.child().output();
    daemon.kill_hard();
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(daemon.child().exited());
    EXPECT_TRUE(WIFSIGNALED(daemon.child().status()));
    for (int i = 0; i < IN_FLIGHT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].result, CONNECTION_FAILED);
        EXPECT_EQ(results[i].backoff_seconds, 0u);
        // The time-out bounds the send phase and the reply phase each.
        EXPECT_LE(took[i], timeout * 2 + scaled_ms(1000));
    }

    // With the daemon gone, a fresh request also ends within its bound.
    auto begin = Clock::now();
    EXPECT_EQ(keepalive(sock, static_cast<std::int32_t>(timeout.count())).result, CONNECTION_FAILED);
    EXPECT_LE(Clock::now() - begin, timeout * 2 + scaled_ms(1000));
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
    // Asynchronous requests have no time-out: each must still be called back, with the reply of
    // the restarted daemon, to which NNG re-sends what the dying one took.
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
        // Exit 0: every request answered once with its own blob or ended with CONNECTION_FAILED.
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
