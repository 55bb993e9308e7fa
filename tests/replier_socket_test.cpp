// Replier socket over real NNG sockets on IPC files in a private directory.
#include "veskutils/replier_socket.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "veskutils/msg_coding.h"
#include "replier_peer.h"
#include "veskutils_tool.h"

#include "emulation.h"
#include "test_support.h"
#include "transport_support.h"

namespace {

using namespace vesk_test;

// A synchronous handler has no argument to reach a test object: what it saw goes here.
std::atomic<std::size_t> g_seen_len{SIZE_MAX};

// Answers with the request's bytes reversed, so the reply proves the handler ran.
void reversing_handler(replier_msg* request, replier_msg* reply) {
    g_seen_len = request->len;
    std::vector<std::uint8_t> bytes(request->body, request->body + request->len);
    replier_socket_msg_free(request);
    std::reverse(bytes.begin(), bytes.end());
    replier_socket_msg_alloc_mem(bytes.size(), reply);
    std::copy(bytes.begin(), bytes.end(), reply->body);
}

// Breaks the handler contract: leaves the reply record empty.
void empty_reply_handler(replier_msg* request, replier_msg* /*reply*/) {
    replier_socket_msg_free(request);
}

// The library never closes a socket; the test does, once its requests are answered.
struct SyncReplier {
    SyncReplier(const std::string& url, replier_sync_handler handler) : sock(new replier_socket{}) {
        replier_socket_init_sync(sock, url.c_str(), handler);
    }
    ~SyncReplier() {
        close_replier(sock);
        delete sock;
    }
    replier_socket* sock;
};

mode_t file_mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

class ReplierSocketTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string url_ = dir_.ipc_url("daemon.ipc");
};

TEST_F(ReplierSocketTest, SyncHandlerSeesEachRequestAndItsReplyGoesBack) {
    SyncReplier replier(url_, reversing_handler);
    Requester requester(url_);
    // An empty body reaches the handler with len 0 and an empty reply is a valid message.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        SyncOutcome outcome = send_bytes_sync(requester.get(), bytes, 0);
        ASSERT_FALSE(outcome.no_reply);
        EXPECT_EQ(size, g_seen_len.load());
        std::reverse(bytes.begin(), bytes.end());
        EXPECT_EQ(bytes, outcome.bytes);
    }
}

TEST_F(ReplierSocketTest, ManyClientThreadsAtOnceAllGetTheirOwnReply) {
    SyncReplier replier(url_, reversing_handler);
    Requester requester(url_);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(r),
                                                0xAA};
                SyncOutcome outcome = send_bytes_sync(requester.get(), bytes, 0);
                std::reverse(bytes.begin(), bytes.end());
                if (outcome.no_reply || outcome.bytes != bytes) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

// What replier_peer_uid told the handler of the last request: 1 with the uid, 0 without one.
replier_socket* g_uid_socket = nullptr;
std::atomic<int> g_uid_known{-1};
std::atomic<std::uint64_t> g_uid{0};

void uid_handler(replier_msg* request, replier_msg* reply) {
    std::uint64_t uid = 0;
    g_uid_known = vesk::replier_peer_uid(g_uid_socket, request, &uid) ? 1 : 0;
    g_uid = uid;
    reversing_handler(request, reply);
}

// The peer's user comes from the connection: each of several connections in turn, made and gone
// one after another, is told as this process's user; a transport that names no user gives none.
TEST_F(ReplierSocketTest, HandlerLearnsThePeersUserOfEachConnection) {
    for (const std::string& url : {url_, std::string("inproc://uid-of-peer")}) {
        SCOPED_TRACE(url);
        SyncReplier replier(url, uid_handler);
        g_uid_socket = replier.sock;
        const bool is_ipc = url.starts_with("ipc://");
        for (int connection = 0; connection < 3; ++connection) {
            Requester requester(url);
            for (std::uint8_t i = 0; i < 2; ++i) {
                g_uid_known = -1;
                SyncOutcome outcome = send_bytes_sync(requester.get(), {i}, 0);
                ASSERT_FALSE(outcome.no_reply);
                EXPECT_EQ(is_ipc ? 1 : 0, g_uid_known.load());
                if (is_ipc) {
                    EXPECT_EQ(static_cast<std::uint64_t>(geteuid()), g_uid.load());
                }
            }
        }
    }
}

TEST_F(ReplierSocketTest, IpcSocketFileIsOpenToEveryUserWhateverTheUmask) {
    mode_t old_mask = umask(077);
    SyncReplier replier(url_, reversing_handler);
    umask(old_mask);
    EXPECT_EQ(0666u, file_mode(dir_.path() + "/daemon.ipc"));
}

TEST_F(ReplierSocketTest, NonIpcUrlLeavesAFileOfTheSamePathAlone) {
    // A file at the path an inproc URL names: only the "ipc" scheme may change a mode.
    std::string path = dir_.path() + "/not-a-socket";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    std::string url = "inproc://" + path;
    SyncReplier replier(url, reversing_handler);
    EXPECT_EQ(0600u, file_mode(path));
    Requester requester(url);
    SyncOutcome outcome = send_bytes_sync(requester.get(), {1, 2}, 0);
    ASSERT_FALSE(outcome.no_reply);
    EXPECT_EQ((std::vector<std::uint8_t>{2, 1}), outcome.bytes);
}

// The daemon holds every request; a test thread (not NNG's) answers them later.
class ReplierHeldTest : public ReplierSocketTest {
protected:
    HeldRequests held_;
    Replier replier_{url_, [this](replier_ctx* ctx, replier_msg* request) { held_.hold(ctx, request); }};
};

TEST_F(ReplierHeldTest, SeventeenthRequestWaitsForAFreeContextAndRepliesMayComeFromAnyThread) {
    AsyncOutcome outcomes[REPLIER_CONTEXT_COUNT + 1];  // outlives the requesters that report to it
    Requester first(url_);
    Requester second(url_);  // one requester carries at most 16
    for (int i = 0; i < REPLIER_CONTEXT_COUNT; ++i)
        send_bytes_async(first.get(), {static_cast<std::uint8_t>(i)}, &outcomes[i]);
    ASSERT_TRUE(held_.wait_for_arrivals(REPLIER_CONTEXT_COUNT));
    send_bytes_async(second.get(), {0x17}, &outcomes[REPLIER_CONTEXT_COUNT]);

    // Absence can only be sampled: a fair while with every context busy delivers nothing.
    EXPECT_FALSE(held_.wait_for_arrivals(REPLIER_CONTEXT_COUNT + 1, 300ms));

    std::thread answerer([&] { EXPECT_TRUE(held_.echo_oldest()); });
    answerer.join();
    ASSERT_TRUE(held_.wait_for_arrivals(REPLIER_CONTEXT_COUNT + 1));

    while (held_.echo_oldest()) {
    }
    for (int i = 0; i <= REPLIER_CONTEXT_COUNT; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes[i].wait());
        EXPECT_FALSE(outcomes[i].no_reply());
        std::uint8_t expected = i == REPLIER_CONTEXT_COUNT ? 0x17 : static_cast<std::uint8_t>(i);
        EXPECT_EQ((std::vector<std::uint8_t>{expected}), outcomes[i].bytes());
        EXPECT_EQ(1, outcomes[i].calls());
    }
}

TEST_F(ReplierSocketTest, AsyncHandlerMayReplyBeforeItReturns) {
    Replier replier(url_, echo);
    Requester requester(url_);
    SyncOutcome outcome = send_bytes_sync(requester.get(), {9, 8, 7}, 0);
    ASSERT_FALSE(outcome.no_reply);
    EXPECT_EQ((std::vector<std::uint8_t>{9, 8, 7}), outcome.bytes);
}

// A peer as the requester socket is: no receive bound of its own, and a request is never sent
// twice (a lost connection ends it).
struct RawRequester {
    explicit RawRequester(const std::string& url) {
        EXPECT_EQ(0, nng_req0_open(&sock));
        EXPECT_EQ(0, nng_socket_set_ms(sock, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE));
        EXPECT_EQ(0, nng_socket_set_size(sock, NNG_OPT_RECVMAXSZ, 0));
        EXPECT_EQ(0, nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO,
                                       static_cast<nng_duration>(scaled_ms(10000).count())));
        EXPECT_EQ(0, nng_dial(sock, url.c_str(), nullptr, 0));
    }
    ~RawRequester() { nng_close(sock); }
    // The reply's length, or the NNG error that ended the request.
    std::pair<int, std::size_t> round_trip(std::uint8_t what) {
        if (int rv = nng_send(sock, &what, 1, 0); rv != 0) return {rv, 0};
        nng_msg* reply = nullptr;
        if (int rv = nng_recvmsg(sock, &reply, 0); rv != 0) return {rv, 0};
        std::size_t len = nng_msg_len(reply);
        nng_msg_free(reply);
        return {0, len};
    }
    nng_socket sock{};
};

// The handler's reply is as long as the request's one byte says: the bound, or one more.
TEST_F(ReplierSocketTest, AReplyLongerThanTheBoundEndsItsRequestAndTheHandlerRunsOnce) {
    std::atomic<int> calls{0};
    Replier replier(url_, [&](replier_ctx* ctx, replier_msg* request) {
        ++calls;
        const std::size_t len = VESK_MSG_SIZE_MAX + (request->len == 1 ? request->body[0] : 0);
        replier_socket_msg_free(request);
        replier_msg reply{};
        replier_socket_msg_alloc_mem(len, &reply);
        std::memset(reply.body, 0x5a, len);
        replier_socket_msg_send_reply(ctx, &reply);
    });
    RawRequester requester(url_);
    EXPECT_EQ(std::make_pair(0, std::size_t{VESK_MSG_SIZE_MAX}), requester.round_trip(0));
    testing::internal::CaptureStderr();
    const auto [rv, len] = requester.round_trip(1);
    // Its connection closed: the request ends with an error, not with the time-out.
    EXPECT_NE(0, rv);
    EXPECT_NE(NNG_ETIMEDOUT, rv) << nng_strerror(rv);
    // A fair while for a handler run that must not come.
    std::this_thread::sleep_for(scaled_ms(300));
    EXPECT_EQ(2, calls.load());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        logged.find("A reply of " + std::to_string(VESK_MSG_SIZE_MAX + 1) + " bytes is longer than " +
                    std::to_string(VESK_MSG_SIZE_MAX) + "; it is not sent and its connection is closed"),
        std::string::npos)
        << logged;
    // The client's socket goes on over a new connection.
    EXPECT_EQ(std::make_pair(0, std::size_t{VESK_MSG_SIZE_MAX}), requester.round_trip(0));
    EXPECT_EQ(3, calls.load());
}

using ReplierSocketDeathTest = ReplierSocketTest;

TEST_F(ReplierSocketDeathTest, EmptyReplyFromSyncHandlerEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* sock = new replier_socket{};
            replier_socket_init_sync(sock, url_.c_str(), empty_reply_handler);
            Requester requester(url_);
            (void)send_bytes_sync(requester.get(), {1}, 0);  // never answered: the daemon ends
        },
        "replier_socket.cpp:[0-9]+ Sending the reply failed: Invalid argument");
}

TEST_F(ReplierSocketDeathTest, ContextInAnUnknownStateEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* sock = new replier_socket{};
            replier_socket_init_sync(sock, url_.c_str(), reversing_handler);
            // Every context waits for a request; whichever receives it finds the broken state.
            for (replier_ctx& ctx : sock->contexts) ctx.state = 7;
            Requester requester(url_);
            (void)send_bytes_sync(requester.get(), {1}, 0);
        },
        "replier_socket.cpp:[0-9]+ Replier context in unknown state 7.");
}

// Replies the handler contract does not allow: a second one for the same request, and one on a
// socket that was never started. Over inproc: the child that dies leaves no directory behind.
TEST(ReplierReplyDeathTest, AReplyOnAContextWithoutARequestEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string url = "inproc://reply-without-request";
    EXPECT_DEATH(
        {
            Replier replier(url, [](replier_ctx* ctx, replier_msg* request) {
                replier_msg again{};
                replier_socket_msg_alloc_mem(1, &again);
                echo(ctx, request);
                replier_socket_msg_send_reply(ctx, &again);
            });
            Requester requester(url);
            (void)send_bytes_sync(requester.get(), {1}, 0);
        },
        "replier_socket.cpp:[0-9]+ A reply was sent on a context that holds no request.");
    EXPECT_DEATH(
        {
            replier_socket never_started{};
            replier_msg reply{};
            replier_socket_msg_alloc_mem(1, &reply);
            never_started.contexts[0].owner = &never_started;
            replier_socket_msg_send_reply(&never_started.contexts[0], &reply);
        },
        "replier_socket.cpp:[0-9]+ Replier socket was never initialised.");
}

TEST_F(ReplierSocketDeathTest, ListeningWhereNoFileCanBeMadeEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string url = "ipc://" + dir_.path() + "/missing/daemon.ipc";
    replier_socket sock{};
    EXPECT_DEATH(replier_socket_init_sync(&sock, url.c_str(), reversing_handler),
                 "Listening on ipc://.*/missing/daemon.ipc failed with error: ");
}

}  // namespace
