// veskctl as a user runs it: a real `veskctl serve` process on a private IPC
// endpoint and real client processes, judged by exit status and output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "veskutils.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Generous: the machine may be loaded by parallel builds and tests.
constexpr auto RUN_LIMIT = 60s;
constexpr auto START_LIMIT = 20s;
constexpr int EXIT_DAEMON_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_CONNECTION = 3;

std::string veskctl_path() {
    const char* dir = std::getenv("VESK_TEST_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tools/veskctl/veskctl";
}

struct run_result {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
};

// Drains `fd` into `into` until EOF or `deadline`; false at the deadline.
bool drain(int out_fd, int err_fd, std::string* out, std::string* err, clock_type::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left <= 0ms) return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? out : err)->append(buf, static_cast<std::size_t>(n));
        }
    }
    return true;
}

// Forks and execs veskctl with `args`; the child first drops to `as_user`
// when it is set. Standard input is /dev/null.
pid_t spawn(const std::vector<std::string>& args, int* out_fd, int* err_fd, const passwd* as_user = nullptr) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
    const std::string path = veskctl_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (as_user != nullptr &&
            (setgroups(0, nullptr) != 0 || setgid(as_user->pw_gid) != 0 || setuid(as_user->pw_uid) != 0))
            _exit(125);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    *out_fd = out_pipe[0];
    *err_fd = err_pipe[0];
    return pid;
}

int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

run_result run(const std::vector<std::string>& args, const passwd* as_user = nullptr) {
    run_result r;
    int out_fd = -1;
    int err_fd = -1;
    const auto start = clock_type::now();
    const pid_t pid = spawn(args, &out_fd, &err_fd, as_user);
    if (pid < 0) return r;
    if (!drain(out_fd, err_fd, &r.out, &r.err, start + RUN_LIMIT)) kill(pid, SIGKILL);
    close(out_fd);
    close(err_fd);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    r.exit_code = exit_code_of(status);
    return r;
}

std::string describe(const run_result& r) {
    return "exit " + std::to_string(r.exit_code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A `veskctl serve` process on a private endpoint, killed at the end of the
// test whatever happened in it.
class daemon_process {
public:
    daemon_process(const std::string& url, bool is_async) : url_(url) {
        std::vector<std::string> args = {"--url", url, "serve"};
        if (is_async) args.emplace_back("--async");
        pid_ = spawn(args, &out_fd_, &err_fd_);
        if (pid_ < 0) return;
        // Ready once it has printed its "serving" line.
        const auto deadline = clock_type::now() + START_LIMIT;
        pollfd fd = {out_fd_, POLLIN, 0};
        while (out_.find('\n') == std::string::npos && clock_type::now() < deadline) {
            if (poll(&fd, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }
    ~daemon_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    bool is_ready() const { return out_.starts_with("serving " + url_); }
    pid_t pid() const { return pid_; }
    const std::string& url() const { return url_; }

    // Sends `sig` and returns how the daemon ended, with the rest of its output.
    run_result stop(int sig) {
        run_result r;
        r.out = out_;
        kill(pid_, sig);
        if (!drain(out_fd_, err_fd_, &r.out, &r.err, clock_type::now() + RUN_LIMIT)) kill(pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        pid_ = -1;
        r.exit_code = exit_code_of(status);
        return r;
    }

private:
    std::string url_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
};

class VeskctlTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.is_ready()) << "veskctl serve did not start"; }

    // `veskctl --url <daemon> send --json TYPE members...`, parsed.
    nlohmann::json send_json(const std::vector<std::string>& type_and_members, int expected_exit = 0) {
        std::vector<std::string> args = {"--url", daemon_.url(), "send", "--json"};
        args.insert(args.end(), type_and_members.begin(), type_and_members.end());
        const run_result r = run(args);
        EXPECT_EQ(expected_exit, r.exit_code) << describe(r);
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    vesk_test::TempDir dir_;
    daemon_process daemon_{dir_.ipc_url("quenvale.ipc"), GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Handlers, VeskctlTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Async" : "Sync";
                         });

TEST_P(VeskctlTest, PingReportsEachRoundTripAndTheSummary) {
    const run_result r = run({"--url", daemon_.url(), "ping", "-c", "3", "-i", "10"});
    EXPECT_EQ(0, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("seq=3 time=")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("3 sent, 3 answered, 0 refused, 0 lost")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("rtt min/avg/max/p99 = ")) << r.out;
}

TEST_P(VeskctlTest, SecretLivesFromStoreToDelete) {
    const nlohmann::json stored =
        send_json({"store_secret", "group=demo", "permission_bounds=7", "secret=hunter2"});
    ASSERT_EQ("SUCCESS", stored.value("result", "")) << stored;
    const std::string handle = stored["reply"]["handle"].get<std::string>();
    ASSERT_EQ(36u, handle.size());
    const nlohmann::json other = send_json({"store-secret", "group=other", "secret=hex:00ff"});
    const std::string other_handle = other["reply"]["handle"].get<std::string>();

    const nlohmann::json listed = send_json({"get_list", "matcher=demo"});
    EXPECT_EQ(nlohmann::json::array({handle}), listed["reply"]["handles"]) << listed;
    const nlohmann::json all = send_json({"get_list"});
    EXPECT_EQ(2u, all["reply"]["handles"].size()) << all;

    const nlohmann::json read = send_json({"read_secret", "handle=" + handle});
    EXPECT_EQ("hunter2", read["reply"]["secret"].value("text", "")) << read;
    const nlohmann::json read_other = send_json({"READ_SECRET", "handle=" + other_handle});
    EXPECT_EQ("00ff", read_other["reply"]["secret"].value("hex", "")) << read_other;

    const nlohmann::json info = send_json({"get_info", "handle=" + handle});
    EXPECT_EQ("demo", info["reply"]["info"]["group_name"]) << info;
    EXPECT_EQ(7u, info["reply"]["info"]["permission_bounds"]) << info;

    EXPECT_EQ(true, send_json({"test_equal", "handle=" + handle, "testee=hunter2"})["reply"]["is_equal"]);
    EXPECT_EQ(false, send_json({"test_equal", "handle=" + handle, "testee=hunter"})["reply"]["is_equal"]);
    EXPECT_EQ(false, send_json({"test_equal", "handle=" + handle, "testee=hunter3"})["reply"]["is_equal"]);

    // One unknown handle deletes nothing.
    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ("INVALID_HANDLE", send_json({"delete_secrets", "handles=" + handle + "," + unknown},
                                          EXIT_DAEMON_REFUSED)["result"]);
    EXPECT_EQ("SUCCESS", send_json({"delete_secrets", "handles=" + handle + "," + other_handle})["result"]);
    EXPECT_EQ("INVALID_HANDLE",
              send_json({"read_secret", "handle=" + handle}, EXIT_DAEMON_REFUSED)["result"]);
    EXPECT_EQ(0u, send_json({"get_list"})["reply"]["handles"].size());
}

TEST_P(VeskctlTest, GeneratedSecretHasTheAskedLength) {
    const nlohmann::json made = send_json({"generate_secret", "group=keys", "len=32"});
    ASSERT_EQ("SUCCESS", made.value("result", "")) << made;
    const nlohmann::json read =
        send_json({"read_secret", "handle=" + made["reply"]["handle"].get<std::string>()});
    EXPECT_EQ(32u, read["reply"]["secret"]["len"]) << read;
}

struct type_case {
    const char* type;
    std::vector<std::string> members;
    const char* result;
};

// Every type, mostly with members left to their defaults: each reply is of
// the request's type and well-formed, whatever its result.
const std::vector<type_case> TYPE_CASES = {
    {"init", {"keyinput=hex:0102"}, "FAIL"},
    {"feature_available", {"feature=3"}, "FAIL"},
    {"store_secret", {"group=g", "secret=s"}, "SUCCESS"},
    {"generate_secret", {"len=0"}, "INVALID_INPUT"},
    {"delete_secrets", {}, "SUCCESS"},
    {"get_list", {"matcher=*"}, "SUCCESS"},
    {"read_secret", {}, "INVALID_HANDLE"},
    {"get_info", {}, "INVALID_HANDLE"},
    {"ntlm_server",
     {"args.username=alice", "args.server_challenge=00112233-4455-6677-8899-aabbccddeeff"},
     "FAIL"},
    {"http_digest_client", {"args.username=alice", "args.qop=auth"}, "FAIL"},
    {"import_blob", {"blob=hex:ff", "handles=00112233-4455-6677-8899-aabbccddeeff"}, "FAIL"},
    {"reset_database", {}, "FAIL"},
    {"http_digest_server", {"args.response=r", "args.nonce=00112233-4455-6677-8899-aabbccddeeff"}, "FAIL"},
    {"export_blob", {"box_pw=pw"}, "FAIL"},
    {"dump_logs", {}, "SUCCESS"},
    {"keepalive", {}, "SUCCESS"},
    {"test_equal", {"testee=x"}, "INVALID_HANDLE"},
    {"sign", {"signee=abc", "mode=1"}, "FAIL"},
    {"rsa_decrypt", {"ciphertext=hex:00"}, "FAIL"},
    {"read_pubkey", {}, "FAIL"},
    {"ll_rsa_crypt", {"intext=x", "padding=1", "rsa_crypt_mode=2"}, "FAIL"},
};

TEST_P(VeskctlTest, AnswersEveryTypeWithAReplyOfThatType) {
    ASSERT_EQ(static_cast<std::size_t>(MSG_TYPE_COUNT), TYPE_CASES.size());
    for (const type_case& c : TYPE_CASES) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> args = {c.type};
        args.insert(args.end(), c.members.begin(), c.members.end());
        const bool is_success = std::string(c.result) == "SUCCESS";
        const nlohmann::json reply = send_json(args, is_success ? 0 : EXIT_DAEMON_REFUSED);
        EXPECT_EQ(c.type, reply.value("type", "")) << reply;
        EXPECT_EQ(c.result, reply.value("result", "")) << reply;
    }
}

TEST_P(VeskctlTest, DumpLogsCarriesTheDaemonsRing) {
    const nlohmann::json reply = send_json({"dump_logs"});
    const std::string text = reply["reply"]["logs"].value("text", "");
    EXPECT_NE(std::string::npos, text.find("[ veskctl-" + std::to_string(daemon_.pid()) + " ]")) << text;
    EXPECT_NE(std::string::npos, text.find("veskctl serve ready on " + daemon_.url())) << text;
}

TEST_P(VeskctlTest, TextOutputNamesTheResultAndEveryMember) {
    const run_result r = run({"--url", daemon_.url(), "send", "store_secret", "group=g", "secret=s"});
    EXPECT_EQ(0, r.exit_code) << describe(r);
    EXPECT_TRUE(r.out.starts_with("store_secret: SUCCESS\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n  handle: ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n  updated_database: null\n")) << r.out;
}

TEST_P(VeskctlTest, MalformedRequestIsAnsweredInvalidInputAndServingGoesOn) {
    const std::string out_path = dir_.path() + "/reply.bin";
    const std::string command = "nngcat --req0 --dial '" + daemon_.url() +
                                "' --data 'not a request' --raw --recv-timeout 20 --count 1 > '" + out_path +
                                "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    const std::string bytes = vesk_test::read_file(out_path);
    msg_reply* reply = nullptr;
    msg_decode_reply(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()), &reply);
    ASSERT_NE(nullptr, reply) << bytes.size() << " bytes";
    EXPECT_EQ(static_cast<vesk_result>(INVALID_INPUT), reply->result.result);
    std::free(reply);

    const run_result r = run({"--url", daemon_.url(), "ping", "-c", "1"});
    EXPECT_EQ(0, r.exit_code) << describe(r);
}

TEST_P(VeskctlTest, RefusesAPeerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    // The socket file is world-writable; its private directory must let nobody in.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    const run_result r = run({"--url", daemon_.url(), "send", "keepalive"}, nobody);
    EXPECT_EQ(EXIT_DAEMON_REFUSED, r.exit_code) << describe(r);
    EXPECT_TRUE(r.out.starts_with("keepalive: NO_PERMISSION")) << r.out;
    const run_result own = run({"--url", daemon_.url(), "send", "keepalive"});
    EXPECT_EQ(0, own.exit_code) << describe(own);
}

TEST_P(VeskctlTest, WatchReportsTheDaemonsEnd) {
    int out_fd = -1;
    int err_fd = -1;
    const pid_t watcher = spawn({"--url", daemon_.url(), "watch", "-p", "200"}, &out_fd, &err_fd);
    ASSERT_GT(watcher, 0);
    std::string out;
    std::string err;
    pollfd fd = {out_fd, POLLIN, 0};
    const auto deadline = clock_type::now() + START_LIMIT;
    while (out.find("watching") == std::string::npos && clock_type::now() < deadline) {
        if (poll(&fd, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(std::string::npos, out.find("watching " + daemon_.url())) << out;
    (void)daemon_.stop(SIGKILL);
    const bool has_ended = drain(out_fd, err_fd, &out, &err, clock_type::now() + RUN_LIMIT);
    if (!has_ended) kill(watcher, SIGKILL);
    close(out_fd);
    close(err_fd);
    int status = 0;
    (void)waitpid(watcher, &status, 0);
    EXPECT_EQ(EXIT_NO_CONNECTION, exit_code_of(status)) << out << err;
    EXPECT_NE(std::string::npos, out.find("link to " + daemon_.url() + " failed")) << out;
}

TEST_P(VeskctlTest, LogsMergeInterleavesProcessesByStamp) {
    if (geteuid() != 0) GTEST_SKIP() << "ring files are readable by root only";
    ASSERT_EQ(0, run({"--url", daemon_.url(), "ping", "-c", "1"}).exit_code);
    const run_result r = run({"logs", "--merge", "--pid", std::to_string(daemon_.pid())});
    EXPECT_EQ(0, r.exit_code) << describe(r);
    const std::string prefix = "veskctl-" + std::to_string(daemon_.pid()) + " | ";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Answered keepalive from uid 0: SUCCESS")) << r.out;
    // Stamps never go backwards in the merged timeline.
    std::string previous;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        const std::size_t bar = line.find(" | ");
        ASSERT_NE(std::string::npos, bar) << line;
        const std::string stamp = line.substr(bar + 3, 15);
        EXPECT_LE(previous, stamp) << line;
        previous = stamp;
    }
}

TEST_P(VeskctlTest, StopsCleanlyOnSigtermAndSigint) {
    const run_result r = daemon_.stop(GetParam() ? SIGINT : SIGTERM);
    EXPECT_EQ(0, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("stopped")) << r.out;
}

// ---- Without a daemon -----------------------------------------------------

struct usage_case {
    std::vector<std::string> args;
};

const std::vector<usage_case> USAGE_CASES = {
    {{}},
    {{"frobnicate"}},
    {{"send"}},
    {{"send", "no_such_type"}},
    {{"send", "store_secret", "no_such_member=1"}},
    {{"send", "store_secret", "group=" + std::string(33, 'g')}},
    {{"send", "store_secret", "secret=hex:abc"}},
    {{"send", "store_secret", "permission_bounds=-1"}},
    {{"send", "read_secret", "handle.handle.x=1"}},
    {{"send", "keepalive", "dummy"}},
    {{"ping", "-c", "0"}},
    {{"--timeout", "-5", "ping"}},
    {{"describe", "no_such_type"}},
};

TEST(Veskctl, UsageErrorsExitWithTwo) {
    for (const usage_case& c : USAGE_CASES) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // An endpoint nobody listens on: a usage error must not wait for one.
        std::vector<std::string> args = {"--url", "ipc:///nonexistent/veskctl-test.ipc", "--timeout", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run(args);
        EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
    }
}

TEST(Veskctl, HelpExitsWithZero) {
    for (const char* sub : {"serve", "ping", "send", "describe", "logs", "watch"}) {
        SCOPED_TRACE(sub);
        const run_result r = run({sub, "--help"});
        EXPECT_EQ(0, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos, r.out.find("Usage")) << r.out;
    }
}

TEST(Veskctl, NoDaemonExitsWithThreeWithinTheTimeOut) {
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("absent.ipc");
    const std::vector<std::vector<std::string>> commands = {
        {"--url", url, "--timeout", "300", "ping", "-c", "1"},
        {"--url", url, "--timeout", "300", "send", "keepalive"},
        {"--url", url, "watch", "-p", "300"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[4]);
        const run_result r = run(args);
        EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
        EXPECT_LT(r.took, 20s);
    }
}

TEST(Veskctl, DescribeFollowsTheSchemaTable) {
    const run_result all = run({"describe"});
    EXPECT_EQ(0, all.exit_code) << describe(all);
    // A header line and one line per type.
    EXPECT_EQ(static_cast<long>(MSG_TYPE_COUNT) + 1, std::count(all.out.begin(), all.out.end(), '\n'))
        << all.out;
    EXPECT_NE(std::string::npos, all.out.find("13   export_blob          request_export_blob")) << all.out;

    const run_result one = run({"describe", "ntlm-server"});
    EXPECT_EQ(0, one.exit_code) << describe(one);
    EXPECT_NE(std::string::npos, one.out.find("request request_ntlm_server:")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("    username ")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("exported_key              bytes[16]")) << one.out;
}

}  // namespace
