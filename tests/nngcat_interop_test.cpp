// A peer nobody here wrote: NNG's own nngcat tool as the requester of our replier and as the
// replier of our requester, so both ends are shown to speak standard REQ/REP.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "transport_support.h"
#include "veskutils/msg_coding.h"
#include "veskutils/qvl_util.h"

extern char** environ;

namespace {

using namespace vesk_test;

bool have_nngcat() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(begin, end - begin) + "/nngcat";
        if (access(candidate.c_str(), X_OK) == 0) return true;
        begin = end + 1;
    }
    return false;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts nngcat with `args`, its standard output going to `out_path`; returns its pid or -1.
pid_t spawn_nngcat(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<char*> argv;
    std::vector<std::string> all{"nngcat"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rv = posix_spawnp(&pid, "nngcat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rv == 0 ? pid : -1;
}

// Waits for our own child; one that outlives the bound is ended. Returns its exit status or -1.
int wait_child(pid_t pid) {
    int status = 0;
    bool exited = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NngcatInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_nngcat())
            GTEST_SKIP() << "nngcat not found on PATH (Debian package nng-utils): interop not tested";
    }
    TempDir dir_;
    std::string url_ = dir_.ipc_url("daemon.ipc");
};

TEST_F(NngcatInteropTest, NngcatRequesterGetsADecodableReplyFromOurReplier) {
    Replier replier(url_, [](replier_ctx* ctx, replier_msg* request) {
        answer_typed(ctx, request, vesk_return{BACKOFF, 12});
    });
    std::string request_path = dir_.path() + "/request.bin";
    std::string reply_path = dir_.path() + "/reply.bin";
    write_file(request_path, encoded_keepalive_request());
    // An explicit interval: without one, nngcat 1.5.2 now and then fails with "Cannot set
    // recv timeout: Invalid argument"; an interval of 0 makes it leave without the reply.
    pid_t pid = spawn_nngcat({"--req0", "--dial", url_, "--file", request_path, "--raw", "--count", "1",
                              "--interval", "1", "--recv-timeout", "20", "--send-timeout", "20"},
                             reply_path);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, wait_child(pid));

    std::vector<std::uint8_t> bytes = read_file(reply_path);
    msg_reply* reply = nullptr;
    msg_decode_reply(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &reply);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(static_cast<std::uint32_t>(MSG_TYPE_KEEPALIVE), reply->type);
    EXPECT_EQ(static_cast<vesk_result>(BACKOFF), reply->result.result);
    EXPECT_EQ(12u, reply->result.backoff_seconds);
    std::free(reply);
}

TEST_F(NngcatInteropTest, NngcatReplierAnswersOurRequester) {
    std::string reply_path = dir_.path() + "/reply.bin";
    std::string request_path = dir_.path() + "/request.bin";
    write_file(reply_path, encoded_reply(MSG_TYPE_KEEPALIVE, vesk_return{SUCCESS, 4}));
    pid_t pid = spawn_nngcat({"--rep0", "--listen", url_, "--file", reply_path, "--raw", "--count", "1"},
                             request_path);
    ASSERT_GT(pid, 0);

    Requester requester(url_);  // dials in the background until nngcat listens
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    vesk_return r = msg_send_request_timed(requester.get(), &request, &reply, 20000);
    EXPECT_EQ(static_cast<vesk_result>(SUCCESS), r.result);
    EXPECT_EQ(4u, r.backoff_seconds);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(static_cast<std::uint32_t>(MSG_TYPE_KEEPALIVE), reply->type);
    std::free(reply);
    ASSERT_EQ(0, wait_child(pid));

    // What nngcat received is our encoded keepalive, byte for byte.
    EXPECT_EQ(encoded_keepalive_request(), read_file(request_path));
}

}  // namespace
