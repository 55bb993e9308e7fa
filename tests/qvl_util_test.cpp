// Typed request helpers against a test daemon on a real IPC socket.
#include "veskutils/qvl_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulation.h"
#include "test_support.h"
#include "transport_support.h"
#include "veskutils/msg_coding.h"

namespace {

using namespace vesk_test;

// Value-initialisation leaves the other fields zero or null, so a test sets just what it needs;
// none of the keepalive tests here fills in a payload.
msg_request keepalive_request() {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    return request;
}

// No schema entry: the coder cannot size it.
constexpr msg_type UNSIZABLE_TYPE = 99;

// What msg_reply_callback delivered, from whichever thread it ran on.
class ReplyCatcher {
public:
    // Static so it can be passed as a plain callback, with the catcher itself travelling as `arg`.
    // The catcher must therefore outlive the request it was given to. The whole body runs under
    // the mutex, so a reader sees the fields of a finished callback and never half of one.
    static void callback(msg_reply* reply, void* arg) {
        auto* self = static_cast<ReplyCatcher*>(arg);
        std::lock_guard<std::mutex> guard(self->mutex_);
        ++self->calls_;
        // Kept as a flag of its own, because the reply is freed before any test gets to look at
        // it.
        self->was_null_ = reply == nullptr;
        if (reply != nullptr) {
            self->type_ = reply->type;
            self->result_ = reply->result;
        }
        // Lets a test tell a callback run inside the sending call from one delivered by another
        // thread.
        self->thread_ = std::this_thread::get_id();
        std::free(reply);  // the callback owns the decoded reply
        // Notified with the mutex still held: a waiter cannot return and destroy the catcher
        // between an unlock and this call.
        self->cond_.notify_all();
    }
    // The condition is the call count, so a callback that ran before the wait began is not missed.
    // The count is never reset: after the first callback every wait returns true at once. False
    // means that WAIT_LIMIT passed without a callback.
    bool wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        return cond_.wait_for(guard, WAIT_LIMIT, [&] { return calls_ > 0; });
    }
    // The readers take the mutex because the callback may be writing from another thread.
    int calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    bool was_null() {
        std::lock_guard<std::mutex> guard(mutex_);
        return was_null_;
    }
    std::uint32_t type() {
        std::lock_guard<std::mutex> guard(mutex_);
        return type_;
    }
    vesk_return result() {
        std::lock_guard<std::mutex> guard(mutex_);
        return result_;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> guard(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int calls_ = 0;
    bool was_null_ = false;
    // Start values that survive a null callback, so a missing reply cannot pass for one whose type
    // or result is zero.
    std::uint32_t type_ = UINT32_MAX;
    vesk_return result_{UINT32_MAX, UINT32_MAX};
    std::thread::id thread_;
};

// The requesters and repliers are locals of the test bodies, so they are gone before these members
// are. The handler relies on that, as it holds `this`. dir_ has to stay above url_, which is
// initialised from it.
class QvlUtilTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string url_ = dir_.ipc_url("daemon.ipc");
    std::atomic<int> arrivals_{0};
    // Answers every request with its own type and the answer_ fields.
    std::atomic<vesk_result> answer_code_{SUCCESS};
    std::atomic<std::uint32_t> answer_backoff_{0};
    // The answer fields are read anew for each request, so a test can change them between requests
    // without a new replier. They are two separate atomics: set both before sending, or a request
    // under way may be answered with one old and one new value.
    Replier::Handle answering() {
        return [this](replier_ctx* ctx, replier_msg* request) {
            // Counted before the answer goes out, so a requester that has its reply already finds
            // its own arrival in the count.
            ++arrivals_;
            answer_typed(ctx, request, vesk_return{answer_code_, answer_backoff_});
        };
    }
};

// One answer of the daemon and the way the request for it is sent.
struct AnswerCase {
    vesk_return answer;
    std::int32_t timeout_ms;  // -1: msg_send_request, else msg_send_request_timed
};
// SUCCESS with 7 shows that a back-off passes through whatever the result is. BACKOFF with
// time-out 0 still expects the reply, so 0 must not mean giving up at once.
constexpr AnswerCase ANSWER_CASES[] = {
    {{SUCCESS, 0}, -1}, {{SUCCESS, 7}, 1000}, {{BACKOFF, 30}, -1}, {{BACKOFF, 30}, 0}, {{FAIL, 0}, 5000}};

TEST_F(QvlUtilTest, DaemonsResultComesBackAsSentAndTheReplyIsDecoded) {
    Replier replier(url_, answering());
    Requester requester(url_);
    for (const AnswerCase& c : ANSWER_CASES) {
        SCOPED_TRACE(testing::Message()
                     << c.answer.result << "/" << c.answer.backoff_seconds << " t=" << c.timeout_ms);
        answer_code_ = c.answer.result;
        answer_backoff_ = c.answer.backoff_seconds;
        msg_request request = keepalive_request();
        // Null again in each round, so a pointer left from the round before cannot satisfy the
        // check below.
        msg_reply* reply = nullptr;
        vesk_return r = c.timeout_ms < 0
                            ? msg_send_request(requester.get(), &request, &reply)
                            : msg_send_request_timed(requester.get(), &request, &reply, c.timeout_ms);
        EXPECT_EQ(c.answer.result, r.result);
        EXPECT_EQ(c.answer.backoff_seconds, r.backoff_seconds);
        // An assertion that ends the test, since the next lines read through the pointer.
        ASSERT_NE(nullptr, reply);
        EXPECT_EQ(static_cast<std::uint32_t>(MSG_TYPE_KEEPALIVE), reply->type);
        EXPECT_EQ(c.answer.result, reply->result.result);
        std::free(reply);
    }
}

TEST_F(QvlUtilTest, NoReplyIsConnectionFailedAndLeavesTheReplyPointerAlone) {
    Requester requester(url_);  // nobody listens
    msg_reply sentinel{};
    msg_request request = keepalive_request();
    // Points at a local object that is only compared by address and never freed; a helper that
    // cleared or replaced the pointer on failure would show up here.
    msg_reply* reply = &sentinel;
    vesk_return r = msg_send_request_timed(requester.get(), &request, &reply, 200);
    EXPECT_EQ(static_cast<vesk_result>(CONNECTION_FAILED), r.result);
    EXPECT_EQ(0u, r.backoff_seconds);
    EXPECT_EQ(&sentinel, reply);

    requester_socket_set_offline(requester.get());
    r = msg_send_request(requester.get(), &request, &reply);  // no time-out: must not wait
    EXPECT_EQ(static_cast<vesk_result>(CONNECTION_FAILED), r.result);
    EXPECT_EQ(&sentinel, reply);
}

// Nobody listens: the request waits out its time-out, neither ending at once nor much later.
TEST_F(QvlUtilTest, TimedRequestWithoutDaemonReturnsAfterAboutItsTimeOut) {
    constexpr std::int32_t TIMEOUT_MS = 500;
    // NNG's timers count whole milliseconds; a few of rounding is no early end.
    constexpr std::int32_t ROUNDING_MS = 20;
    Requester requester(url_);
    msg_request request = keepalive_request();
    msg_reply* reply = nullptr;
    auto begin = std::chrono::steady_clock::now();
    vesk_return r = msg_send_request_timed(requester.get(), &request, &reply, TIMEOUT_MS);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(static_cast<vesk_result>(CONNECTION_FAILED), r.result);
    EXPECT_EQ(nullptr, reply);
    // With these numbers the request must last at least 500 - 20 = 480 ms. The upper bound is
    // wide, 500 ms plus the scaled 3000, so that a loaded machine does not fail the test.
    EXPECT_GE(took.count(), TIMEOUT_MS - ROUNDING_MS);
    EXPECT_LT(took, std::chrono::milliseconds(TIMEOUT_MS) + vesk_test::scaled_ms(3000));
}

// The hook receives just the request and so has no way to a test object; hence a global count. It
// is never reset, so a second test using it would have to compare against its own starting value.
int g_fn_free_calls = 0;
void count_fn_free(msg_request* /*request*/) {
    ++g_fn_free_calls;
}

// Requests the daemon never gets: one that the coder cannot size, and one whose encoding is over
// the bound (a blob of the bound alone, its fields around it on top). Each is refused before
// anything is encoded or sent, by every helper and whatever the time-out; the socket goes on.
TEST_F(QvlUtilTest, UnsizableOrOverlongRequestIsInvalidInputWithoutTraffic) {
    Replier replier(url_, answering());
    Requester requester(url_);
    std::vector<std::uint8_t> blob(VESK_MSG_SIZE_MAX, 0x5a);
    msg_request unsizable{};
    unsizable.type = UNSIZABLE_TYPE;
    msg_request overlong{};
    overlong.type = MSG_TYPE_SIGN;
    // The request only points into `blob`, which has to stay alive and unresized for as long as
    // the request is used.
    overlong.msg.sign.signee = {nullptr, static_cast<std::uint32_t>(blob.size()), blob.data()};
    for (msg_request* bad : {&unsizable, &overlong}) {
        SCOPED_TRACE(bad->type);
        // A refused request stays the caller's: the hook must not run, which is also what lets the
        // same object go through all the calls below.
        bad->fn_free = count_fn_free;
        for (std::int32_t timeout_ms : {-1, 0, 5000}) {  // -1: msg_send_request
            msg_reply* reply = nullptr;
            vesk_return r = timeout_ms < 0 ? msg_send_request(requester.get(), bad, &reply)
                                           : msg_send_request_timed(requester.get(), bad, &reply, timeout_ms);
            EXPECT_EQ(static_cast<vesk_result>(INVALID_INPUT), r.result);
            EXPECT_EQ(0u, r.backoff_seconds);
            EXPECT_EQ(nullptr, reply);
        }
        ReplyCatcher catcher;
        vesk_return r = msg_send_request_async(requester.get(), bad, ReplyCatcher::callback, &catcher);
        EXPECT_EQ(static_cast<vesk_result>(INVALID_INPUT), r.result);
        // A refusal is told by the return value alone. An offline socket differs: there the call
        // returns SUCCESS and the callback gets null.
        EXPECT_EQ(0, catcher.calls());
    }
    EXPECT_EQ(0, g_fn_free_calls);

    // A good request behind them is the first, and only, one the daemon sees.
    msg_request good = keepalive_request();
    msg_reply* reply = nullptr;
    ASSERT_EQ(static_cast<vesk_result>(SUCCESS), msg_send_request(requester.get(), &good, &reply).result);
    std::free(reply);
    // Two bad requests through three synchronous calls and one asynchronous call each make eight
    // refusals; had any been sent, the count would be above 1.
    EXPECT_EQ(1, arrivals_.load());
}

TEST_F(QvlUtilTest, AsyncReturnsAtOnceWhileTheDaemonIsDownAndCallsBackOnItsReply) {
    // Declared before the requester and so destroyed after it, in case a callback still comes
    // while the requester shuts down.
    ReplyCatcher catcher;
    Requester requester(url_);
    msg_request request = keepalive_request();
    vesk_return r = msg_send_request_async(requester.get(), &request, ReplyCatcher::callback, &catcher);
    EXPECT_EQ(static_cast<vesk_result>(SUCCESS), r.result);
    EXPECT_EQ(0, catcher.calls());

    // Set before the replier exists: the waiting request may be answered as soon as something
    // listens, and would otherwise get the default SUCCESS.
    answer_code_ = BACKOFF;
    answer_backoff_ = 3;
    Replier replier(url_, answering());
    ASSERT_TRUE(catcher.wait());
    EXPECT_FALSE(catcher.was_null());
    EXPECT_EQ(static_cast<std::uint32_t>(MSG_TYPE_KEEPALIVE), catcher.type());
    EXPECT_EQ(static_cast<vesk_result>(BACKOFF), catcher.result().result);
    EXPECT_EQ(3u, catcher.result().backoff_seconds);
    EXPECT_EQ(1, catcher.calls());
}

TEST_F(QvlUtilTest, OfflineAsyncGetsExactlyOneNullCallback) {
    HeldRequests held;
    Replier replier(url_, [&](replier_ctx* ctx, replier_msg* request) { held.hold(ctx, request); });
    ReplyCatcher in_flight;
    ReplyCatcher after;
    Requester requester(url_);
    msg_request request = keepalive_request();
    ASSERT_EQ(static_cast<vesk_result>(SUCCESS),
              msg_send_request_async(requester.get(), &request, ReplyCatcher::callback, &in_flight).result);
    // Makes sure the request has reached the daemon, so that going offline ends one that is in
    // flight and not one still waiting to be sent.
    ASSERT_TRUE(held.wait_for_arrivals(1));
    requester_socket_set_offline(requester.get());
    ASSERT_TRUE(in_flight.wait());
    EXPECT_TRUE(in_flight.was_null());

    ASSERT_EQ(static_cast<vesk_result>(SUCCESS),
              msg_send_request_async(requester.get(), &request, ReplyCatcher::callback, &after).result);
    EXPECT_EQ(1, after.calls());  // already, on this thread
    EXPECT_TRUE(after.was_null());
    EXPECT_EQ(std::this_thread::get_id(), after.thread());

    // A late answer from the daemon reaches no one, and every slot is back in the pool.
    EXPECT_TRUE(held.echo_oldest());
    // A vector<bool> built from a size alone is all false, that is, no slot in use. It is polled
    // because a slot may be released a little after its callback has run.
    EXPECT_TRUE(
        wait_until([&] { return requester.slots_in_use() == std::vector<bool>(REQUESTER_CONTEXT_COUNT); }));
    // Checked last, after the late answer, which must not have caused a second callback.
    EXPECT_EQ(1, in_flight.calls());
}

using QvlUtilDeathTest = QvlUtilTest;

// The "threadsafe" style runs the test binary anew for the child instead of carrying on from a
// bare fork, which matters as the body starts threads. The sockets are made inside the statement
// so that they live in the child that is to die.
TEST_F(QvlUtilDeathTest, ReplyOfAnotherTypeAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Replier replier(url_, [](replier_ctx* ctx, replier_msg* request) {
                // This reply is well formed and decodes; only its type differs from the request's.
                reply_bytes(ctx, request, encoded_reply(MSG_TYPE_TEST_EQUAL, vesk_return{SUCCESS, 0}));
            });
            Requester requester(url_);
            msg_request request = keepalive_request();
            msg_reply* reply = nullptr;
            (void)msg_send_request(requester.get(), &request, &reply);
        },
        "qvl_util.cpp:[0-9]+ Reply has wrong type");
}

// The daemon answers with bytes that are no reply at all.
void garbage_answer(replier_ctx* ctx, replier_msg* request) {
    reply_bytes(ctx, request, {0xFF});
}

// The 15 in the pattern is the number of MSG_TYPE_KEEPALIVE, so renumbering that type means
// changing it here and in the asynchronous test below.
TEST_F(QvlUtilDeathTest, UndecodableReplyAbortsWithTheRequestType) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Replier replier(url_, garbage_answer);
            Requester requester(url_);
            msg_request request = keepalive_request();
            msg_reply* reply = nullptr;
            (void)msg_send_request(requester.get(), &request, &reply);
        },
        "qvl_util.cpp:[0-9]+ Decoding Reply to Request-Type 15 failed");
}

// Here the sending call returns before the reply is decoded, so the child waits on the catcher;
// without that it could leave the block before the abort. The wait is bounded, so a missing abort
// fails the test and does not hang it.
TEST_F(QvlUtilDeathTest, UndecodableAsyncReplyAbortsWithTheRequestType) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Replier replier(url_, garbage_answer);
            Requester requester(url_);
            msg_request request = keepalive_request();
            ReplyCatcher catcher;
            (void)msg_send_request_async(requester.get(), &request, ReplyCatcher::callback, &catcher);
            (void)catcher.wait();
        },
        "qvl_util.cpp:[0-9]+ Decoding Reply to Request-Type 15 failed");
}

}  // namespace
