// Requester socket over real NNG sockets on IPC files in a private directory.
#include "veskutils/requester_socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <pthread.h>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nng/nng.h>

#include "emulation.h"
#include "internal.h"
#include "test_support.h"
#include "veskutils/msg_coding.h"
#include "transport_support.h"

namespace {

using namespace vesk_test;
using Clock = std::chrono::steady_clock;

class RequesterSocketTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string url_ = dir_.ipc_url("daemon.ipc");
};

// A daemon that takes every request and answers only when the test says so.
class RequesterHeldTest : public RequesterSocketTest {
protected:
    HeldRequests held_;
    Replier replier_{url_, [this](replier_ctx* ctx, replier_msg* request) { held_.hold(ctx, request); }};
};

// The request waits for the connection and then goes out once.
TEST_F(RequesterSocketTest, InitDoesNotWaitForTheDaemonAndTheReplyComesOnceItListens) {
    Requester requester(url_);
    AsyncOutcome outcome;
    send_bytes_async(requester.get(), {4, 2}, &outcome);
    std::atomic<int> arrivals{0};
    Replier replier(url_, [&](replier_ctx* ctx, replier_msg* request) {
        ++arrivals;
        echo(ctx, request);
    });
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.no_reply());
    EXPECT_EQ((std::vector<std::uint8_t>{4, 2}), outcome.bytes());
    EXPECT_EQ(1, arrivals.load());
}

// A synchronous send, ended by setting the socket offline should it outlive `limit`; true when
// it ended by itself.
bool sync_send_ends(Requester& requester, const std::vector<std::uint8_t>& bytes, std::int32_t timeout_ms,
                    SyncOutcome* outcome) {
    auto pending =
        std::async(std::launch::async, [&] { return send_bytes_sync(requester.get(), bytes, timeout_ms); });
    const bool ended = pending.wait_for(WAIT_LIMIT) == std::future_status::ready;
    if (!ended) requester_socket_set_offline(requester.get());
    *outcome = pending.get();
    return ended;
}

// Nobody listens, so a request that went out would wait for its time-out, or for good without
// one: one byte over the bound ends at once instead, with its line. A request of exactly the
// bound goes and comes back whole (NNG counts the request id on top, at both ends).
TEST_F(RequesterSocketTest, ARequestOverTheBoundIsRefusedUnsentAndTheSocketGoesOn) {
    Requester requester(url_);
    const std::vector<std::uint8_t> over(VESK_MSG_SIZE_MAX + 1, 0x5a);
    const std::string line = "requester_socket.cpp:[0-9]+ Request of " + std::to_string(over.size()) +
                             " bytes exceeds the bound of " + std::to_string(VESK_MSG_SIZE_MAX) +
                             " bytes; not sent.\n";
    for (std::int32_t timeout_ms : {0, static_cast<std::int32_t>(scaled_ms(60000).count())}) {
        SCOPED_TRACE(timeout_ms);
        ::testing::internal::CaptureStderr();
        SyncOutcome outcome;
        EXPECT_TRUE(sync_send_ends(requester, over, timeout_ms, &outcome));
        EXPECT_TRUE(outcome.no_reply);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_search(err, std::regex(line))) << err;
    }
    AsyncOutcome refused;
    send_bytes_async(requester.get(), over, &refused);
    EXPECT_TRUE(refused.is_done());  // already, before the send returned
    EXPECT_TRUE(refused.no_reply());
    EXPECT_TRUE(refused.ran_on_thread(std::this_thread::get_id()));
    EXPECT_EQ(std::vector<bool>(REQUESTER_CONTEXT_COUNT), requester.slots_in_use());

    std::atomic<int> arrivals{0};
    Replier replier(url_, [&](replier_ctx* ctx, replier_msg* request) {
        ++arrivals;
        echo(ctx, request);
    });
    std::vector<std::uint8_t> largest(VESK_MSG_SIZE_MAX, 0x5a);
    largest.back() = 0xa5;
    SyncOutcome whole;
    ASSERT_TRUE(sync_send_ends(requester, largest, 0, &whole));
    ASSERT_FALSE(whole.no_reply);
    EXPECT_TRUE(whole.bytes == largest);  // not EXPECT_EQ: a failure would print 4 MiB
    AsyncOutcome small;
    send_bytes_async(requester.get(), {9}, &small);
    ASSERT_TRUE(small.wait());
    EXPECT_EQ((std::vector<std::uint8_t>{9}), small.bytes());
    EXPECT_EQ(2, arrivals.load());
}

TEST_F(RequesterSocketTest, ZeroSizeMessageIsValid) {
    requester_msg msg{};
    requester_socket_msg_alloc_mem(0, &msg);
    EXPECT_EQ(0u, msg.len);
    ASSERT_NE(nullptr, msg.transport_msg);
    EXPECT_EQ(0u, nng_msg_len(msg.transport_msg));
    requester_socket_msg_free(&msg);
}

TEST_F(RequesterSocketTest, FailedInitClosesTheSocketItOpened) {
    auto* sock = new requester_socket{};
    EXPECT_NE(0, requester_socket_init(sock, "nosuchscheme://nowhere"));
    // A socket left open would accept this dial.
    EXPECT_EQ(NNG_ECLOSED, nng_dial(sock->socket, url_.c_str(), nullptr, NNG_FLAG_NONBLOCK));
    delete sock;
}

TEST_F(RequesterHeldTest, SixteenRequestsInFlightAllComplete) {
    AsyncOutcome outcomes[REQUESTER_CONTEXT_COUNT];
    Requester requester(url_);
    for (int i = 0; i < REQUESTER_CONTEXT_COUNT; ++i)
        send_bytes_async(requester.get(), {static_cast<std::uint8_t>(i)}, &outcomes[i]);
    ASSERT_TRUE(held_.wait_for_arrivals(REQUESTER_CONTEXT_COUNT));
    EXPECT_EQ(std::vector<bool>(REQUESTER_CONTEXT_COUNT, true), requester.slots_in_use());
    while (held_.echo_oldest()) {
    }
    for (int i = 0; i < REQUESTER_CONTEXT_COUNT; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes[i].wait());
        EXPECT_EQ((std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}), outcomes[i].bytes());
    }
    ASSERT_TRUE(
        wait_until([&] { return requester.slots_in_use() == std::vector<bool>(REQUESTER_CONTEXT_COUNT); }));
}

TEST_F(RequesterHeldTest, LowestFreeSlotIsTakenAgain) {
    AsyncOutcome a, b, c;
    Requester requester(url_);
    send_bytes_async(requester.get(), {0xA}, &a);
    ASSERT_TRUE(held_.wait_for_arrivals(1));  // A is the oldest held request
    send_bytes_async(requester.get(), {0xB}, &b);
    ASSERT_TRUE(held_.wait_for_arrivals(2));
    ASSERT_TRUE(held_.echo_oldest());
    ASSERT_TRUE(a.wait());
    // The slot went back to the pool before the callback ran.
    ASSERT_FALSE(requester.slots_in_use()[0]);
    EXPECT_EQ(static_cast<std::uint32_t>(REQUESTER_CTX_IDLE), requester.get()->contexts[0].state);

    send_bytes_async(requester.get(), {0xC}, &c);
    std::vector<bool> expected(REQUESTER_CONTEXT_COUNT);
    expected[0] = expected[1] = true;
    EXPECT_EQ(expected, requester.slots_in_use());
    ASSERT_TRUE(held_.wait_for_arrivals(3));
    while (held_.echo_oldest()) {
    }
    ASSERT_TRUE(b.wait());
    ASSERT_TRUE(c.wait());
    EXPECT_EQ((std::vector<std::uint8_t>{0xC}), c.bytes());
}

// Time-outs end a request in either phase; the unsent request in the send phase must not
// leak (the address-sanitizer build checks that).
TEST_F(RequesterSocketTest, TimeOutWithNobodyListeningEndsWithoutReply) {
    Requester requester(url_);
    auto start = Clock::now();
    SyncOutcome outcome = send_bytes_sync(requester.get(), {1, 2, 3}, 200);
    auto elapsed = Clock::now() - start;
    EXPECT_TRUE(outcome.no_reply);
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 10s);
    // The slot is free and idle again.
    EXPECT_EQ(std::vector<bool>(REQUESTER_CONTEXT_COUNT), requester.slots_in_use());
    EXPECT_EQ(static_cast<std::uint32_t>(REQUESTER_CTX_IDLE), requester.get()->contexts[0].state);
}

TEST_F(RequesterHeldTest, TimeOutWhileTheDaemonSitsOnTheRequestEndsWithoutReply) {
    Requester requester(url_);
    SyncOutcome outcome = send_bytes_sync(requester.get(), {1}, 200);
    EXPECT_TRUE(outcome.no_reply);
    EXPECT_EQ(1u, held_.arrivals());
}

// Sets `requester` offline once `is_blocked` reports that a synchronous send without
// time-out waits, and returns whether that send then ended without a reply.
bool offline_ends_blocked_send(Requester& requester, const std::function<bool()>& is_blocked) {
    SyncOutcome outcome;
    std::thread sender([&] { outcome = send_bytes_sync(requester.get(), {5}, 0); });
    bool was_blocked = is_blocked();
    requester_socket_set_offline(requester.get());
    sender.join();  // a send that outlived the offline hangs here until the test times out
    return was_blocked && outcome.no_reply;
}

TEST_F(RequesterSocketTest, OfflineEndsASendThatNobodyTakes) {
    Requester requester(url_);
    EXPECT_TRUE(offline_ends_blocked_send(
        requester, [&] { return wait_until([&]() -> bool { return requester.slots_in_use()[0]; }); }));
}

// Once the daemon holds the request the client is in its receive phase, or just between
// the phases, where there is nothing in flight to cancel. Many rounds, so that the narrow
// window between the phases is hit too.
TEST_F(RequesterHeldTest, OfflineEndsASendTheDaemonSitsOn) {
    constexpr std::size_t ROUNDS = 100;
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        Requester requester(url_);  // offline is for good: a fresh socket per round
        ASSERT_TRUE(offline_ends_blocked_send(requester, [&] { return held_.wait_for_arrivals(round + 1); }));
        ASSERT_TRUE(held_.echo_oldest());  // frees the daemon's context for the next round
    }
}

TEST_F(RequesterSocketTest, AfterOfflineEverySendEndsAtOnceOnTheCallersThread) {
    Replier replier(url_, echo);
    Requester requester(url_);
    ASSERT_FALSE(send_bytes_sync(requester.get(), {1}, 0).no_reply);
    requester_socket_set_offline(requester.get());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // round 1: after a second, harmless, set offline
        EXPECT_TRUE(send_bytes_sync(requester.get(), {2}, 0).no_reply);
        AsyncOutcome outcome;
        send_bytes_async(requester.get(), {3}, &outcome);
        EXPECT_TRUE(outcome.is_done());  // already, before the send returned
        EXPECT_EQ(1, outcome.calls());
        EXPECT_TRUE(outcome.no_reply());
        EXPECT_TRUE(outcome.ran_on_thread(std::this_thread::get_id()));
        EXPECT_EQ(std::vector<bool>(REQUESTER_CONTEXT_COUNT), requester.slots_in_use());
        requester_socket_set_offline(requester.get());
    }
}

TEST_F(RequesterSocketTest, ConcurrentSendersAndOfflineEachEndOnce) {
    Replier replier(url_, echo);
    Requester requester(url_);
    constexpr int THREADS = 8;
    constexpr int AT_LEAST = 200;
    std::atomic<int> sent{0};
    std::atomic<int> replies{0};
    std::atomic<int> no_replies{0};
    std::atomic<int> late_replies{0};
    std::atomic<bool> go_offline{false};
    std::atomic<bool> is_offline{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each sender goes on until it has sent once after the switch, however the threads
        // are scheduled: that request must be refused, the earlier ones may go either way.
        threads.emplace_back([&, t] {
            for (int r = 0;; ++r) {
                const bool is_after_offline = is_offline.load();
                std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(r)};
                SyncOutcome outcome = send_bytes_sync(requester.get(), bytes, 0);
                ++sent;
                if (outcome.no_reply) {
                    ++no_replies;
                } else if (outcome.bytes == bytes) {
                    ++replies;
                    if (is_after_offline) ++late_replies;
                }
                if (r == 20) go_offline = true;
                if (r >= AT_LEAST && is_after_offline) return;
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return go_offline.load(); }));
    requester_socket_set_offline(requester.get());
    is_offline = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sent.load(), replies + no_replies);
    EXPECT_GE(no_replies.load(), THREADS);
    EXPECT_EQ(0, late_replies.load());
    EXPECT_EQ(std::vector<bool>(REQUESTER_CONTEXT_COUNT), requester.slots_in_use());
}

TEST_F(RequesterSocketTest, CompletionOnAnIdleSlotIsLoggedAndIgnored) {
    Replier replier(url_, echo);
    Requester requester(url_);
    nng_aio* aio = requester.get()->contexts[0].aio;
    ::testing::internal::CaptureStderr();
    nng_sleep_aio(0, aio);  // completes the idle slot's aio on an NNG thread
    nng_aio_wait(aio);      // returns once the callback has run
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("IDLE is not a valid state here.")) << err;
    SyncOutcome outcome = send_bytes_sync(requester.get(), {7}, 0);
    ASSERT_FALSE(outcome.no_reply);
    EXPECT_EQ((std::vector<std::uint8_t>{7}), outcome.bytes);
}

using RequesterSocketDeathTest = RequesterSocketTest;

TEST_F(RequesterSocketDeathTest, SeventeenthOutstandingRequestAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Requester requester(url_);  // nobody listens: every request stays outstanding
            AsyncOutcome outcome;
            for (int i = 0; i < REQUESTER_CONTEXT_COUNT; ++i)
                send_bytes_async(requester.get(), {1}, &outcome);
            send_bytes_async(requester.get(), {1}, &outcome);
        },
        "requester_socket.cpp:[0-9]+ Too many contexts.");
}

TEST_F(RequesterSocketDeathTest, CompletionInAnUnknownStateAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Requester requester(url_);
            nng_aio* aio = requester.get()->contexts[0].aio;
            requester.get()->contexts[0].state = 7;
            nng_sleep_aio(0, aio);  // completes the slot's aio on an NNG thread
            nng_aio_wait(aio);
            std::this_thread::sleep_for(WAIT_LIMIT);
        },
        "requester_socket.cpp:[0-9]+ Request context in unknown state 7.");
}

TEST(PthreadCheckedDeathTest, AFailedLockCallNamesTheCallAndItsCause) {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(0, pthread_mutex_lock(&lock));
    // A lock that is held refuses a second taker: a failure that no sanitizer calls misuse.
    EXPECT_DEATH(PTHREAD_CHECKED(pthread_mutex_trylock(&lock)),
                 "requester_socket_test.cpp:[0-9]+ pthread_mutex_trylock\\(&lock\\) failed: (Device or "
                 "r|R)esource busy");
    EXPECT_EQ(0, pthread_mutex_unlock(&lock));
}

TEST_F(RequesterSocketDeathTest, TransportErrorOtherThanTimeOutOrCancelAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* sock = new requester_socket{};
            if (requester_socket_init(sock, url_.c_str()) != 0) return;
            AsyncOutcome outcome;
            send_bytes_async(sock, {1}, &outcome);
            nng_close(sock->socket);  // the socket closed underneath the pending send
            std::this_thread::sleep_for(WAIT_LIMIT);
        },
        "requester_socket.cpp:[0-9]+ Sending request failed with error: Object closed");
}

// The two invariants below guard the slots' own bookkeeping: every path that ends a request
// sets its slot idle before releasing it, and a slot is released to the socket that holds it.
// No failing call can break either (the fault-injection sweep fails every covered call and
// never reaches them), so these tests break the bookkeeping itself, as corrupted memory would.
TEST_F(RequesterSocketDeathTest, StartOnASlotThatIsNotIdleAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Requester requester(url_);
            requester.get()->contexts[0].state = REQUESTER_CTX_RECEIVING;  // free, yet not idle
            AsyncOutcome outcome;
            send_bytes_async(requester.get(), {1}, &outcome);
        },
        "requester_socket.cpp:[0-9]+ Must be in IDLE state.");
}

TEST_F(RequesterSocketDeathTest, ReleaseToASocketWithoutTheSlotAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Requester requester(url_);
            Requester other(dir_.ipc_url("other.ipc"));
            requester.get()->contexts[0].owner = other.get();
            // Offline: the request ends at once on this thread, which then releases the slot.
            requester_socket_set_offline(requester.get());
            (void)send_bytes_sync(requester.get(), {1}, 0);
        },
        "requester_socket.cpp:[0-9]+ Puttable context not found.");
}

}  // namespace
