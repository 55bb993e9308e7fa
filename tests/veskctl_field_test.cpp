// veskctl in the field: secrets kept off the command line and out of the
// daemon's memory, the monitor between clients and the daemon, and the
// manual pages and shell completion as installed. Real processes throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <random>
#include <signal.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tools/veskctl/exit_codes.h"
#include "../tools/veskctl/secret_members.h"
#include "emulation.h"
#include "process_support.h"
#include "test_support.h"
#include "veskctl_runner.h"
#include "veskutils.h"
#include "veskutils_tool.h"

namespace {

using namespace std::chrono_literals;

using vesk_test::run_veskctl;
using vesk_test::VeskctlOptions;
using vesk_test::VeskctlProcess;
using vesk_test::VeskctlResult;
using veskctl::EXIT_DAEMON_REFUSED;
using veskctl::EXIT_NO_CONNECTION;
using veskctl::EXIT_OK;
using veskctl::EXIT_USAGE;

// Upper bound, before scaled_ms adjusts it, on the wait for a process that has already been sent
// its killing signal.
constexpr std::uint32_t RUN_LIMIT_MS = 60000;
// The daemon's bound on a stored secret.
constexpr std::size_t MAX_SECRET_LEN = 4096;

// The kernel separates the arguments in this file with NUL bytes, not spaces. A search for one
// argument works on the returned string, while a search for two arguments joined by a space would
// find nothing.
std::string cmdline_of(pid_t pid) {
    return vesk_test::file_content("/proc/" + std::to_string(pid) + "/cmdline");
}

// A value that occurs nowhere by chance: not in the binary, not in a log.
std::string unique_secret(const char* what) {
    // Letters, digits and hyphens alone, so the value needs no escaping in JSON, in a shell word
    // or in a quoted dump line, and a plain substring search finds it wherever it was copied. The
    // `what` part tells which test a stray copy came from.
    std::random_device seed;
    return std::string("probe-") + what + "-" + std::to_string(seed()) + "-" + std::to_string(seed());
}

// Whether the file at `path` holds `text`, read in blocks (a core file is
// large); `*is_read` tells whether there was a file with anything in it.
bool file_holds(const std::string& path, const std::string& text, bool* is_read) {
    *is_read = false;
    // A missing or unreadable file returns false with `*is_read` still false. Callers have to look
    // at that flag before they take false to mean that the text is absent.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t BLOCK = 1 << 20;
    std::string window;  // the tail of the previous block, so that no match is cut in two
    std::vector<char> block(BLOCK);
    bool holds = false;
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        // End of file and a read error both end the loop. What was searched until then counts, and
        // `*is_read` stays true once a single block has arrived.
        if (n <= 0) break;
        *is_read = true;
        window.append(block.data(), static_cast<std::size_t>(n));
        if (window.find(text) != std::string::npos) {
            holds = true;
            break;
        }
        // Keeps the last text.size() - 1 bytes: for a text of 5 bytes, 4 remain, enough to
        // complete a match that began in this block but too few to be a match already looked at.
        // The window therefore never grows much past one block. An empty text does not get here
        // after a successful read, since find() matches it at once.
        window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
    }
    close(fd);
    return holds;
}

// With exceptions switched off, output that is not JSON gives a discarded value instead of a
// throw. It compares unequal to any real reply, so a test fails at its own expectation.
nlohmann::json parse(const VeskctlResult& r) {
    return nlohmann::json::parse(r.out, nullptr, false);
}

// The fixture provides a private directory and a URL in it but starts no daemon. Tests that need
// one create it as a local on url_, and the others can use a URL where nobody listens. The helpers
// chain: write_secret_file() makes the file, store() passes it to send() as secret=@PATH, and
// send() runs one veskctl process to its end.
class VeskctlSecrets : public ::testing::Test {
protected:
    // `veskctl --url <daemon> send --json TYPE members...`, its reply parsed.
    nlohmann::json send(const std::vector<std::string>& type_and_members, int expected_exit = EXIT_OK) {
        // The global --url has to stand before the command and --json after it. The exit code is
        // checked with EXPECT, so after a mismatch the reply is still returned and the caller goes
        // on with what there is.
        std::vector<std::string> args = {"--url", url_, "send", "--json"};
        args.insert(args.end(), type_and_members.begin(), type_and_members.end());
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(expected_exit, r.exit_code) << describe(r);
        return parse(r);
    }
    std::string store(const std::string& secret_file) {
        // Goes through the @file form, so the secret itself never becomes an argument of the
        // process. The result is "" when the reply carries no handle. Tests therefore check for 36
        // characters, the length of a UUID in text: 32 hex digits and 4 hyphens.
        const nlohmann::json stored =
            send({"store_secret", "group=g", "permission_bounds=0", "secret=@" + secret_file});
        return stored["reply"].value("handle", "");
    }
    std::string write_secret_file(const std::string& secret) {
        // There is one path per fixture. A second call truncates and rewrites the file, so a path
        // returned earlier then holds the newer value. Use the file before writing the next secret
        // if its content matters.
        const std::string path = dir_.path() + "/secret";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(secret.size()), write(fd, secret.data(), secret.size()));
        close(fd);
        return path;
    }

    // Must stay declared before url_, whose initializer calls into it. Members are initialized in
    // the order of their declaration.
    vesk_test::TempDir dir_;
    std::string url_ = dir_.ipc_url("quenvale.ipc");
};

// Runs the same exchange twice, once with the value from a FIFO and once from standard input. Each
// round reads the command line while veskctl is still blocked on its input, then supplies the
// value, and finally reads the secret back to prove that it arrived whole.
TEST_F(VeskctlSecrets, ValueFromFileOrStandardInputReachesTheDaemonAndNotTheCommandLine) {
    vesk_test::ExampleDaemon daemon(url_);
    const std::string fifo = dir_.path() + "/secret.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const bool is_stdin : {false, true}) {
        SCOPED_TRACE(is_stdin ? "secret=@-" : "secret=@fifo");
        const std::string secret = unique_secret("source");
        // The FIFO and the pipe keep veskctl waiting for the value while its
        // command line is read.
        VeskctlProcess p({"--url", url_, "send", "--json", "store_secret", "group=g", "permission_bounds=0",
                          is_stdin ? "secret=@-" : "secret=@" + fifo});
        // Until the child has replaced its image, /proc shows the command line it inherited from
        // this test, and the checks below would look at the wrong process.
        ASSERT_TRUE(p.wait_exec());
        const std::string cmdline = cmdline_of(p.pid());
        // Shows that a real command line was read. Without it an empty string, from a process that
        // is already gone for example, would pass the next check too.
        EXPECT_NE(std::string::npos, cmdline.find("store_secret")) << cmdline;
        EXPECT_EQ(std::string::npos, cmdline.find(secret)) << cmdline;
        if (is_stdin) {
            p.write_input(secret);
        } else {
            // Opening a FIFO for writing blocks until a reader has it open, so this line also
            // waits for veskctl to reach the point where it reads the value. The close() below
            // gives the reader its end of file; without it veskctl would wait for more.
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(static_cast<ssize_t>(secret.size()), write(fd, secret.data(), secret.size()));
            close(fd);
        }
        const VeskctlResult stored = p.finish();
        ASSERT_EQ(EXIT_OK, stored.exit_code) << describe(stored);
        EXPECT_EQ(std::string::npos, stored.err.find("warning")) << stored.err;
        const std::string handle = parse(stored)["reply"].value("handle", "");
        const nlohmann::json read = send({"read_secret", "handle=" + handle});
        EXPECT_EQ(secret, read["reply"]["secret"].value("text", "")) << read;
    }
}

// The warning depends on how a value was given, not on whether a daemon answers, so these runs use
// a socket that does not exist. The second half covers values that cannot be read, standard input
// claimed twice, and JSON read from a pipe.
TEST_F(VeskctlSecrets, InlineSecretDrawsAWarningAndOtherMembersDoNot) {
    const std::string no_daemon = "ipc://" + dir_.path() + "/absent.ipc";
    struct warning_case {
        std::vector<std::string> members;
        const char* named;  // "" when no warning is due
    };
    // The cases come in contrasts: the same member inline and from a file, the same JSON inline
    // and from a file, and members such as matcher and handle that are no secrets. The file cases
    // share one path and the later write wins, which does not matter here because just the warning
    // is examined.
    const std::vector<warning_case> cases = {
        {{"store_secret", "group=g", "permission_bounds=0", "secret=hunter2"},
         "secret given on the command line"},
        {{"test_equal", "handle=00112233-4455-6677-8899-aabbccddeeff", "testee=x"}, "testee given"},
        {{"export_blob", "box_pw=pw"}, "box_pw given"},
        {{"get_list", "matcher=demo"}, ""},
        {{"read_secret", "handle=00112233-4455-6677-8899-aabbccddeeff"}, ""},
        {{"store_secret", "group=g", "permission_bounds=0", "secret=@" + write_secret_file("s")}, ""},
        // Read from a file or standard input, JSON is off the command line; inline, it is on it.
        {{"store_secret", "--json-input", "@" + write_secret_file(R"({"secret": {"text": "s"}})"),
          "permission_bounds=0"},
         ""},
        {{"store_secret", "--json-input", R"({"secret": {"text": "s"}})", "permission_bounds=0"},
         "secret given on the command line"},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.members[0] + " " + c.members.back());
        // The short timeout ends each run quickly, as there is nothing to connect to. The exit
        // code is left unchecked in this loop; the warning on standard error is what counts.
        std::vector<std::string> args = {"--url", no_daemon, "--timeout", "100ms", "send"};
        args.insert(args.end(), c.members.begin(), c.members.end());
        const VeskctlResult r = run_veskctl(args);
        // An empty expectation asks for no warning of any kind, while the other cases look for the
        // name of the member concerned. A warning about the wrong member would thus fail.
        if (*c.named == '\0')
            EXPECT_EQ(std::string::npos, r.err.find("warning")) << describe(r);
        else
            EXPECT_NE(std::string::npos, r.err.find(c.named)) << describe(r);
    }
    // A value that cannot be read is a usage error that names it.
    const VeskctlResult missing =
        run_veskctl({"--url", no_daemon, "send", "store_secret", "secret=@" + dir_.path() + "/none"});
    // The exit code separates the two possible failures. No daemon is there either, but the
    // unreadable value has to be what gets reported, not the missing connection.
    EXPECT_EQ(EXIT_USAGE, missing.exit_code) << describe(missing);
    EXPECT_NE(std::string::npos, missing.err.find("secret=@" + dir_.path() + "/none: cannot open"))
        << missing.err;
    // Two members ask for standard input, which can be consumed once. The expectations on this
    // result follow after those on the JSON run.
    const VeskctlResult twice =
        run_veskctl({"--url", no_daemon, "send", "store_secret", "secret=@-", "group=@-"}, "x");
    const VeskctlResult json_stdin = run_veskctl({"--url", no_daemon, "--timeout", "100ms", "send",
                                                  "store_secret", "--json-input", "-", "permission_bounds=0"},
                                                 R"({"group": "g", "secret": {"text": "from a pipe"}})");
    // Failing at the connection, not with a usage error, shows that the JSON from the pipe was
    // accepted and the command got as far as looking for the daemon.
    EXPECT_EQ(EXIT_NO_CONNECTION, json_stdin.exit_code) << describe(json_stdin);
    EXPECT_EQ(std::string::npos, json_stdin.err.find("warning")) << json_stdin.err;
    EXPECT_EQ(EXIT_USAGE, twice.exit_code) << describe(twice);
    EXPECT_NE(std::string::npos, twice.err.find("standard input is read for one member only")) << twice.err;
}

// Probes both sides of the limit: 4096 bytes are stored and 4097 are refused. The same 4097 given
// as the length of a generated secret has to be refused with the same result, so that neither way
// in allows a longer secret than the other.
TEST_F(VeskctlSecrets, StoredSecretIsBoundedAsAGeneratedOneIs) {
    vesk_test::ExampleDaemon daemon(url_);
    // The secret file is rewritten for the next request. That works because send() returns after
    // veskctl has ended, when this value has already been read.
    const nlohmann::json at_bound = send({"store_secret", "permission_bounds=0",
                                          "secret=@" + write_secret_file(std::string(MAX_SECRET_LEN, 'a'))});
    EXPECT_EQ("SUCCESS", at_bound.value("result", "")) << at_bound;
    const nlohmann::json past = send({"store_secret", "permission_bounds=0",
                                      "secret=@" + write_secret_file(std::string(MAX_SECRET_LEN + 1, 'a'))},
                                     EXIT_DAEMON_REFUSED);
    EXPECT_EQ("INVALID_INPUT", past.value("result", "")) << past;
    EXPECT_EQ("INVALID_INPUT", send({"generate_secret", "permission_bounds=0", "type=0",
                                     "len=" + std::to_string(MAX_SECRET_LEN + 1)},
                                    EXIT_DAEMON_REFUSED)
                                   .value("result", ""));
}

// The daemon's uid and the owner of its /proc files: the kernel gives the
// files of a process that is not dumpable to root.
TEST(VeskctlServe, IsNotDumpable) {
    // Stays null when the test does not run as root; the daemon then keeps the test's own user.
    const passwd* user = nullptr;
    if (geteuid() == 0) {
        // Root's own /proc entries are root's anyway: run the daemon as nobody.
        user = getpwnam("nobody");
        if (user == nullptr) GTEST_SKIP() << "no user nobody to run the daemon as";
    }
    vesk_test::TempDir dir;
    const std::string socket_dir = dir.path() + "/run";
    // The daemon gets a directory of its own for its socket, so that this one can be handed over
    // to the other user while the temporary directory above it stays with the test.
    ASSERT_EQ(0, mkdir(socket_dir.c_str(), 0700));
    if (user != nullptr) {
        // Search permission without read permission: the other user can pass through to the socket
        // directory by its name but cannot list what lies here.
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
        ASSERT_EQ(0, chown(socket_dir.c_str(), user->pw_uid, user->pw_gid));
    }
    const std::string url = "ipc://" + socket_dir + "/quenvale.ipc";
    VeskctlOptions options;
    options.as_user = user;
    VeskctlProcess daemon({"--url", url, "serve"}, options);
    // The owner of the /proc files follows the current state of the process, so it has to be
    // looked at after the daemon has set itself up and announced that it serves.
    ASSERT_TRUE(daemon.wait_output("serving ")) << describe(daemon.seen());
    struct stat entry {};
    // Looks at a file inside the /proc directory of the process. The directory itself keeps the
    // uid of the process whether it is dumpable or not, so its owner would tell nothing.
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(daemon.pid()) + "/status").c_str(), &entry));
    const std::string status = vesk_test::file_content("/proc/" + std::to_string(daemon.pid()) + "/status");
    const uid_t daemon_uid = user != nullptr ? user->pw_uid : geteuid();
    // Guards the conclusion below. If the daemon ran as root after all, its files would belong to
    // uid 0 for that reason alone. For uid 1000 the text looked for is "Uid:", a tab, "1000" and
    // another tab, and the closing tab keeps 1000 from matching 10001.
    ASSERT_NE(std::string::npos, status.find("Uid:\t" + std::to_string(daemon_uid) + "\t")) << status;
    EXPECT_EQ(0u, entry.st_uid) << "the daemon's /proc files belong to uid " << entry.st_uid;
}

// A send that waits for its secret on standard input leaves no core when it is killed, where a
// command that handles no secret (wait) does: the kernel dumps no process that is not dumpable.
TEST_F(VeskctlSecrets, SendLeavesNoCoreFile) {
    if (vesk_test::under_emulator()) GTEST_SKIP() << "under an emulator the core is the emulator's";
    if (vesk_test::sanitized_build()) GTEST_SKIP() << "the sanitizers' runtimes write no cores";
    // 1 or 2: the kernel dumps processes that are not dumpable too (as root's, with 2).
    if (vesk_test::file_content("/proc/sys/fs/suid_dumpable") != "0\n")
        GTEST_SKIP() << "this kernel dumps non-dumpable processes too (fs.suid_dumpable)";
    struct core_case {
        std::vector<std::string> args;
        bool is_dumpable;
    };
    const std::string no_daemon = "ipc://" + dir_.path() + "/absent.ipc";
    // The dumpable command has to come first, as it is the control. If even that one leaves no
    // core, the machine writes none and the test is skipped, where the two send cases would
    // otherwise pass without proving anything.
    const std::vector<core_case> cases = {
        {{"--url", no_daemon, "wait", "--timeout", "60s"}, true},
        {{"--url", no_daemon, "send", "store_secret", "permission_bounds=0", "secret=@-"}, false},
        {{"--url", no_daemon, "send", "store_secret", "--json-input", "-"}, false},
    };
    for (const core_case& c : cases) {
        // Picks out the arguments that differ: the traces read "--timeout 60s", "store_secret
        // secret=@-" and "store_secret -".
        SCOPED_TRACE(c.args[3] + " " + c.args.back());
        // A new directory for each case, removed with its contents' owner at the end of the round,
        // so no core of one case can be taken for that of the next.
        vesk_test::TempDir cores;
        VeskctlOptions in_core_dir;
        in_core_dir.core_dir = cores.path();
        VeskctlProcess p(c.args, in_core_dir);
        ASSERT_TRUE(p.wait_exec());
        // Executing a program makes the process dumpable again, so veskctl has to clear that
        // itself after its start. A signal sent too early would catch it before it has done so.
        std::this_thread::sleep_for(vesk_test::scaled_ms(300));  // past its start, waiting
        // The default action of SIGQUIT is to end the process with a core dump, unlike SIGTERM or
        // SIGKILL, which end it without one.
        kill(p.pid(), SIGQUIT);
        const std::optional<int> status = p.wait_unread(vesk_test::scaled_ms(RUN_LIMIT_MS));
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        if (c.is_dumpable && !WCOREDUMP(*status))
            GTEST_SKIP() << "this machine writes no core files (core_pattern, limits)";
        // WCOREDUMP is the kernel's own report in the wait status, so the result does not depend
        // on the name or the place that core_pattern gives the file.
        EXPECT_EQ(c.is_dumpable, WCOREDUMP(*status) != 0);
    }
}

// Takes two memory images of one running daemon, before and after the secret is deleted. The first
// must contain the secret, which proves that the search can find it, and the second must not. The
// skips before that rule out environments where the images would say nothing about the daemon's
// own wiping.
TEST_F(VeskctlSecrets, DeletedSecretLeavesNoCopyInTheDaemonsCore) {
    if (vesk_test::sanitized_build())
        GTEST_SKIP() << "the sanitizers' allocators keep freed blocks as they are";
    if (std::system("command -v gcore >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no gcore (gdb) on this machine";
    // gcore would dump the emulator, whose own buffers keep a copy of every byte that passed
    // through a system call of the daemon's.
    if (vesk_test::under_emulator()) GTEST_SKIP() << "under an emulator the core is the emulator's";
#ifndef __GLIBC__
    GTEST_SKIP() << "veskctl wipes every freed heap block only on glibc (tools/veskctl/wipe_on_free.cpp)";
#endif
    vesk_test::ExampleDaemon daemon(url_);
    const pid_t pid = daemon.child().pid();
    const std::string secret = unique_secret("core");
    // A core of the daemon, searched for the secret; "" when gcore cannot
    // attach (ptrace restricted, or not root next to a non-dumpable daemon).
    auto core_holds_secret = [&](const std::string& name, bool* is_taken) {
        // gcore appends a dot and the process id to the prefix it is given. For the name "stored"
        // and pid 1234 the core is DIR/stored.1234, next to the log DIR/stored.log that the skip
        // message below quotes.
        const std::string prefix = dir_.path() + "/" + name;
        const std::string command =
            "timeout 120 gcore -o '" + prefix + "' " + std::to_string(pid) + " > '" + prefix + ".log' 2>&1";
        const int gcore_status = std::system(command.c_str());  // judged by the core it leaves
        (void)gcore_status;
        const std::string core_path = prefix + "." + std::to_string(pid);
        // `is_taken` is set by file_holds() and means that a core file with some content existed.
        // A false result means "not in memory" only together with a true flag.
        const bool holds = file_holds(core_path, secret, is_taken);
        (void)unlink(core_path.c_str());  // some hundred MB
        return holds;
    };
    // The secret goes through storing, reading and comparing before anything is measured. Each of
    // these requests carries it in a request or a reply, so buffers on all three paths get a
    // chance to keep a copy.
    const std::string handle = store(write_secret_file(secret));
    ASSERT_EQ(36u, handle.size());
    EXPECT_EQ(secret, send({"read_secret", "handle=" + handle})["reply"]["secret"].value("text", ""));
    EXPECT_EQ(true, send({"test_equal", "handle=" + handle,
                          "testee=@" + write_secret_file(secret)})["reply"]["is_equal"]);

    bool is_taken = false;
    // While stored, the secret is there: the search would find a copy.
    const bool is_held_while_stored = core_holds_secret("stored", &is_taken);
    // Being unable to attach is a matter of the machine, not of the daemon, and so leads to a
    // skip. It is checked before the expectation on the search, which would otherwise fail for
    // want of a core.
    if (!is_taken)
        GTEST_SKIP() << "gcore could not attach to the daemon: "
                     << vesk_test::file_content(dir_.path() + "/stored.log");
    EXPECT_TRUE(is_held_while_stored);

    // The deletion has to be confirmed before the second core is taken. After a refused request
    // the secret would still be stored, and finding it would say nothing about wiping.
    EXPECT_EQ("SUCCESS", send({"delete_secrets", "handles=" + handle}).value("result", ""));
    EXPECT_FALSE(core_holds_secret("deleted", &is_taken))
        << "a copy of the deleted secret is still in memory";
    // Without this a second core that could not be taken would pass as one that is free of the
    // secret.
    EXPECT_TRUE(is_taken);
}

// In the first round the socket file is the daemon's own and must be gone after SIGTERM. In the
// second a different file has taken the same path, and the daemon must leave that one alone.
TEST(VeskctlServe, RemovesOnlyTheSocketFileItMadeWhenItStops) {
    vesk_test::TempDir dir;
    const std::string path = dir.path() + "/quenvale.ipc";
    for (const bool is_replaced : {false, true}) {
        SCOPED_TRACE(is_replaced ? "replaced meanwhile" : "its own");
        VeskctlProcess daemon({"--url", "ipc://" + path, "serve"});
        ASSERT_TRUE(daemon.wait_output("serving ")) << describe(daemon.seen());
        if (is_replaced) {
            // Another daemon's socket file by now: left in place.
            ASSERT_EQ(0, unlink(path.c_str()));
            // Makes a socket file that nobody listens on. It has the same path and the same type
            // as the daemon's, so neither of these can tell the daemon that the file is not its
            // own.
            ASSERT_EQ(0, mknod(path.c_str(), S_IFSOCK | 0600, 0));
        }
        const VeskctlResult ended = daemon.stop(SIGTERM);
        EXPECT_EQ(EXIT_OK, ended.exit_code) << describe(ended);
        // The file must exist exactly when it was replaced: one comparison covers both rounds.
        EXPECT_EQ(is_replaced, access(path.c_str(), F_OK) == 0);
        (void)unlink(path.c_str());
    }
}

TEST(VeskctlServe, AbstractSocketWarnsThatAnyUserCanConnectAndServesItsOwnUser) {
    // An abstract name lives in the kernel and not in the file system, so no file permissions
    // restrict who connects and no file is left behind. The process id keeps test runs at the same
    // time from claiming the same name.
    const std::string url = "abstract://vesk-test-" + std::to_string(getpid());
    VeskctlProcess daemon({"--url", url, "serve"});
    ASSERT_TRUE(daemon.wait_output("serving ")) << describe(daemon.seen());
    const VeskctlResult ping = run_veskctl({"--url", url, "send", "keepalive"});
    EXPECT_EQ(EXIT_OK, ping.exit_code) << describe(ping);
    // The warning is looked for after the daemon has ended, when its standard error is complete.
    // The ping before it shows that the warning does not keep the daemon from serving its own
    // user.
    const VeskctlResult ended = daemon.stop(SIGTERM);
    EXPECT_NE(std::string::npos, ended.err.find("every local user can connect")) << ended.err;
    EXPECT_EQ(std::string::npos, ended.err.find("will be refused")) << ended.err;
}

// ---- The monitor ------------------------------------------------------------

class VeskctlMonitor : public VeskctlSecrets {
protected:
    // Puts the monitor between monitor_url_, where clients connect, and url_, where the daemon
    // listens. The tests start their daemon first. Waiting for the notice keeps a client from
    // connecting before the monitor is ready.
    void start_monitor(const std::vector<std::string>& flags) {
        std::vector<std::string> args = {"monitor", "--listen", monitor_url_, "--upstream", url_};
        args.insert(args.end(), flags.begin(), flags.end());
        monitor_ = std::make_unique<VeskctlProcess>(args);
        ASSERT_TRUE(monitor_->wait_output("the daemon now sees this monitor", true))
            << describe(monitor_->seen());
    }
    // Through the monitor and straight to the daemon: the same reply.
    nlohmann::json send_both(const std::vector<std::string>& type_and_members, int expected_exit = EXIT_OK) {
        // The request is executed twice, so it has to be one whose reply is the same both times.
        // Storing a secret does not qualify, since its reply carries a handle, and tests send it
        // through the monitor alone. Just the first of the two runs adds a line to the monitor's
        // output.
        std::vector<std::string> args = {"--url", monitor_url_, "send", "--json"};
        args.insert(args.end(), type_and_members.begin(), type_and_members.end());
        const VeskctlResult through = run_veskctl(args);
        EXPECT_EQ(expected_exit, through.exit_code) << describe(through);
        const nlohmann::json direct = send(type_and_members, expected_exit);
        EXPECT_EQ(direct, parse(through));
        return direct;
    }
    // The monitor's lines once it has printed `count` of them, one JSON object each.
    std::vector<nlohmann::json> json_lines(std::size_t count) {
        // A wait that ends without `count` lines is not reported here. The caller gets the lines
        // that did arrive and has to check their number before indexing into them.
        std::vector<nlohmann::json> lines;
        (void)monitor_->wait_until([&](const VeskctlResult& r) {
            return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')) >= count;
        });
        const std::string& out = monitor_->seen().out;
        for (std::size_t at = 0; at < out.size();) {
            // When the last line has no newline yet, `end` is npos: substr() then takes the rest
            // of the text, and the loop ends below. Such a partial line becomes a discarded value
            // in the result and does not throw.
            const std::size_t end = out.find('\n', at);
            lines.push_back(nlohmann::json::parse(out.substr(at, end - at), nullptr, false));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }

    // Lies in the same directory as the daemon's socket, so opening that directory to another user
    // opens the way to both.
    std::string monitor_url_ = dir_.ipc_url("monitor.ipc");
    std::unique_ptr<VeskctlProcess> monitor_;
};

// Sends one request after another, each finished before the next begins, so the monitor's lines
// come in the order of the requests. The replies are compared first, then the lines by their
// index, and at last the whole output is searched for the secret.
TEST_F(VeskctlMonitor, ClientsGetTheSameRepliesAndEachExchangeIsNamedWithoutItsSecret) {
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({"--json", "--verbose"});
    const std::string secret = unique_secret("monitor");
    const std::string file = write_secret_file(secret);
    // Sent through the monitor alone, because a second store would answer with another handle and
    // leave a second secret in the group that get_list asks for below.
    const nlohmann::json stored = parse(run_veskctl({"--url", monitor_url_, "send", "--json", "store_secret",
                                                     "group=mon", "permission_bounds=0", "secret=@" + file}));
    const std::string handle = stored["reply"].value("handle", "");
    ASSERT_EQ(36u, handle.size()) << stored;
    EXPECT_EQ(secret, send_both({"read_secret", "handle=" + handle})["reply"]["secret"].value("text", ""));
    send_both({"get_info", "handle=" + handle});
    send_both({"get_list", "matcher=mon"});
    send_both({"test_equal", "handle=" + handle, "testee=@" + file});
    send_both({"keepalive"});
    send_both({"generate_secret", "permission_bounds=0", "type=0", "len=0"}, EXIT_DAEMON_REFUSED);
    send_both({"sign", "handle=" + handle, "signee=abc", "mode=0"}, EXIT_DAEMON_REFUSED);
    // Bytes that are no request are passed on too, and the daemon's answer back.
    const std::string raw_path = dir_.path() + "/raw";
    // Index 0 is the answer by way of the monitor, index 1 the one straight from the daemon.
    std::string raw_replies[2];
    for (int i = 0; i < 2; ++i) {
        const std::string command = "timeout 30 nngcat --req0 --dial '" + (i == 0 ? monitor_url_ : url_) +
                                    "' --data 'not a request' --raw > '" + raw_path + "'";
        // timeout ends an nngcat that gets no answer and then exits with a status other than 0, so
        // a request that was swallowed fails here after 30 seconds and does not hang the test.
        ASSERT_EQ(0, std::system(command.c_str()));
        raw_replies[i] = vesk_test::read_file(raw_path);
    }
    // Two empty answers would be equal as well, so the comparison below needs this check first.
    EXPECT_FALSE(raw_replies[0].empty());
    EXPECT_EQ(raw_replies[1], raw_replies[0]);

    // One line per exchange through the monitor: store, seven sends, the raw request.
    const std::vector<nlohmann::json> lines = json_lines(9);
    ASSERT_EQ(9u, lines.size()) << monitor_->seen().out;
    // In the order of the requests above. The table has eight entries for the nine lines; the raw
    // request comes last and is checked on its own, as it has no type that could be compared.
    const std::vector<std::pair<const char*, const char*>> expected = {{"store_secret", "SUCCESS"},
                                                                       {"read_secret", "SUCCESS"},
                                                                       {"get_info", "SUCCESS"},
                                                                       {"get_list", "SUCCESS"},
                                                                       {"test_equal", "SUCCESS"},
                                                                       {"keepalive", "SUCCESS"},
                                                                       {"generate_secret", "INVALID_INPUT"},
                                                                       {"sign", "FAIL"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(expected[i].first, lines[i].value("type", ""));
        EXPECT_EQ(expected[i].second, lines[i].value("result", ""));
        // The fallback values are picked to fail: a missing uid gives UINT64_MAX, which is no
        // user's id, a missing pid or size gives 0, and a missing latency gives -1.0.
        EXPECT_EQ(static_cast<std::uint64_t>(geteuid()), lines[i].value("uid", UINT64_MAX));
        EXPECT_GT(lines[i].value("pid", 0), 0);
        EXPECT_GT(lines[i].value("request_bytes", 0), 0);
        EXPECT_GT(lines[i].value("reply_bytes", 0), 0);
        EXPECT_GE(lines[i].value("latency_ms", -1.0), 0.0);
        EXPECT_TRUE(lines[i].contains("request"));
    }
    // Compares the whole object, so the length has to be right and there may be no other member
    // beside it, such as one with the text.
    EXPECT_EQ(nlohmann::json({{"len", secret.size()}}), lines[0]["request"]["secret"]);
    // Names of secrets are no secrets.
    EXPECT_EQ("mon", lines[0]["request"].value("group", "")) << lines[0];
    EXPECT_EQ("mon", lines[2]["reply"]["info"].value("group_name", "")) << lines[2];
    EXPECT_EQ("mon", lines[3]["request"].value("matcher", "")) << lines[3];
    EXPECT_EQ(nlohmann::json({{"len", secret.size()}}), lines[1]["reply"]["secret"]);
    EXPECT_EQ(handle, lines[1]["request"].value("handle", ""));
    // The fallback is true, so a line without this member fails as well.
    EXPECT_EQ(false, lines[8].value("request_decoded", true)) << lines[8];
    EXPECT_EQ("INVALID_INPUT", lines[8].value("result", "")) << lines[8];
    EXPECT_EQ(std::string::npos, monitor_->seen().out.find(secret));
    EXPECT_EQ(std::string::npos, monitor_->seen().err.find(secret));
}

// Both commands are pointed at a socket where a daemon already listens. For the monitor that is
// its listening side, and its upstream is an address without a daemon. The message is compared in
// full, so a complaint about the upstream in its place, or in addition, would fail.
TEST_F(VeskctlMonitor, RefusesAnEndpointInUseAsServeDoes) {
    vesk_test::ExampleDaemon daemon(url_);
    for (const std::string command : {"monitor", "serve"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"--url", url_, command};
        if (command == "monitor") args = {command, "--listen", url_, "--upstream", monitor_url_};
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
        EXPECT_EQ("veskctl " + command + ": a daemon already serves " + url_ + "; not starting another\n",
                  r.err);
    }
    // The refused starts must not have removed or replaced the socket file: the first daemon still
    // answers at its address.
    EXPECT_EQ(EXIT_OK, run_veskctl({"--url", url_, "send", "keepalive"}).exit_code);
}

// Keepalives through the monitor from this process, each waited for; how many went wrong.
int failed_keepalives(requester_socket* client, int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        msg_request request{};
        request.type = MSG_TYPE_KEEPALIVE;
        // Starts as null, since the free() below runs whatever the outcome was, and freeing null
        // does nothing. A reply that did arrive belongs to this function.
        msg_reply* reply = nullptr;
        const vesk_return r = msg_send_request_timed(
            client, &request, &reply, static_cast<std::int32_t>(vesk_test::scaled_ms(10000).count()));
        std::free(reply);
        if (r.result != SUCCESS) ++failed;
    }
    return failed;
}

// One connection sends two floods of 4000 keepalives while nobody reads the monitor's output. The
// first shows that the exchanges go on and that lost lines are counted, and the second fills the
// pipe again so that the stop is tested with the output blocked.
TEST_F(VeskctlMonitor, AnUnreadOutputStopsNeitherTheExchangesNorTheMonitor) {
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({"--verbose"});
    requester_socket* client = vesk_test::lasting_requester(monitor_url_);
    // Far more lines than the pipe and the monitor's queue hold: nobody reads them.
    constexpr int FLOOD = 4000;
    // Zero failures means that each client got its answer in time, although the monitor had no
    // place left for its lines.
    EXPECT_EQ(0, failed_keepalives(client, FLOOD));
    // Read at last, the output tells what it lost.
    EXPECT_TRUE(monitor_->wait_output(" lines dropped: the output was not read fast enough\n"))
        << monitor_->seen().out.substr(0, 2000);
    // Unread again, it still stops at once on SIGTERM, and takes its socket file with it.
    EXPECT_EQ(0, failed_keepalives(client, FLOOD));
    kill(monitor_->pid(), SIGTERM);
    // Waits without reading the output. Draining the pipe here would release a monitor that is
    // stuck in a write and hide the very fault this test looks for.
    const std::optional<int> status = monitor_->wait_unread(vesk_test::scaled_ms(10000));
    ASSERT_TRUE(status.has_value()) << "the monitor did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_OK) << *status;
    EXPECT_NE(0, access(monitor_url_.substr(std::string("ipc://").size()).c_str(), F_OK));
}

TEST_F(VeskctlMonitor, VerboseDumpsTheStartOfARequestThatDoesNotDecode) {
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({"--verbose"});
    const std::string command =
        "timeout 30 nngcat --req0 --dial '" + monitor_url_ + "' --data 'not a request' --raw > /dev/null";
    ASSERT_EQ(0, std::system(command.c_str()));
    // The thirteen bytes are the ASCII codes of "not a request": 6e 6f 74 for "not", 20 for the
    // space, 61 for "a", 20 again, and 72 65 71 75 65 73 74 for "request".
    ASSERT_TRUE(monitor_->wait_output("  > 0000  6e 6f 74 20 61 20 72 65 71 75 65 73 74\n"))
        << monitor_->seen().out;
    EXPECT_NE(std::string::npos, monitor_->seen().out.find("(request does not decode) INVALID_INPUT"))
        << monitor_->seen().out;
}

TEST_F(VeskctlMonitor, ShowsSecretsOnlyWhenAsked) {
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({"--verbose", "--show-secrets"});
    const std::string secret = unique_secret("shown");
    ASSERT_EQ(EXIT_OK, run_veskctl({"--url", monitor_url_, "send", "store_secret", "permission_bounds=0",
                                    "secret=@" + write_secret_file(secret)})
                           .exit_code);
    // The handle is part of the reply, so once it is printed the request of the same exchange is
    // expected in the collected output, and the checks below need no wait of their own.
    ASSERT_TRUE(monitor_->wait_output("  < handle: "));
    EXPECT_NE(std::string::npos, monitor_->seen().out.find("  > secret: \"" + secret + "\""))
        << monitor_->seen().out;
    EXPECT_NE(std::string::npos, monitor_->seen().out.find(" store_secret SUCCESS ")) << monitor_->seen().out;
}

// Sends the same keepalive as two users through one monitor. The client run as nobody must get a
// regular reply with NO_PERMISSION, not a broken connection, and the test's own user must still be
// served afterwards.
TEST_F(VeskctlMonitor, AnswersOnlyPeersTheDaemonWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({});
    // The other user needs search permission on the directory to reach the socket file. Without it
    // the client would fail to connect, and the monitor's own refusal would go untested.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));  // the socket file is world-writable already
    VeskctlOptions as_nobody;
    as_nobody.as_user = nobody;
    VeskctlProcess client({"--url", monitor_url_, "send", "keepalive"}, as_nobody);
    const VeskctlResult refused = client.finish();
    EXPECT_EQ(EXIT_DAEMON_REFUSED, refused.exit_code) << describe(refused);
    EXPECT_TRUE(refused.out.starts_with("keepalive: NO_PERMISSION")) << refused.out;
    ASSERT_TRUE(monitor_->wait_output("refused by the monitor")) << monitor_->seen().out;
    EXPECT_NE(std::string::npos, monitor_->seen().out.find("uid=" + std::to_string(nobody->pw_uid)))
        << monitor_->seen().out;
    EXPECT_EQ(EXIT_OK, run_veskctl({"--url", monitor_url_, "send", "keepalive"}).exit_code);
}

// A flood of refused requests from one peer gets one line, and then one that counts the rest
// once the interval is over. The peer is nngcat run as nobody; on a busy machine its runs may
// outlast one interval, whose successor then starts with a line of its own again.
TEST_F(VeskctlMonitor, RefusalsOfAPeerAreSummarisedPerInterval) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    if (std::system("command -v nngcat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nngcat";
    vesk_test::ExampleDaemon daemon(url_);
    start_monitor({});
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));  // the socket file is world-writable already
    constexpr int REFUSED = 20;
    // Each pass starts a new nngcat, so the requests come from many processes of one user. The
    // loop gives up at the first failure, so exit status 0 means that all twenty requests were
    // answered.
    const std::string loop = "for i in $(seq " + std::to_string(REFUSED) + "); do nngcat --req0 --dial '" +
                             monitor_url_ + "' --data x --raw > /dev/null || exit 1; done";
    const std::string socket_path = monitor_url_.substr(std::string("ipc://").size());
    // A status that the loop itself does not use, since it exits with 0 or 1. It sets a socket
    // that cannot be reached, which is a reason to skip, apart from a flood that went wrong.
    constexpr int NO_WAY_IN = 77;
    VeskctlOptions shell_as_nobody;
    shell_as_nobody.program = "/bin/sh";
    shell_as_nobody.as_user = nobody;
    const VeskctlResult flood =
        run_veskctl({"-c", "[ -w '" + socket_path + "' ] || exit " + std::to_string(NO_WAY_IN) + "; " + loop},
                    shell_as_nobody);
    if (flood.exit_code == NO_WAY_IN)
        GTEST_SKIP() << "nobody cannot reach the test's folder (a private folder above it)";
    ASSERT_EQ(0, flood.exit_code) << describe(flood);
    // Each refusal is either shown, the first of its interval, or counted at the interval's end.
    const std::string counted_end =
        " more requests from uid " + std::to_string(nobody->pw_uid) + " refused by the monitor in 10 s\n";
    int shown = 0;
    int counted = 0;
    int counts = 0;
    // Called with the whole output so far, not with what is new, so the three counters are reset
    // and counted afresh each time. They are declared outside because the expectations below use
    // the values of the last call.
    const auto tally = [&](const VeskctlResult& seen) {
        const std::string& out = seen.out;
        const std::string shown_text = "refused by the monitor: neither";
        shown = 0;
        for (std::size_t at = out.find(shown_text); at != std::string::npos; at = out.find(shown_text, at + 1))
            ++shown;
        counted = 0;
        counts = 0;
        for (std::size_t at = out.find(counted_end); at != std::string::npos;
             at = out.find(counted_end, at + 1)) {
            const std::size_t line = out.rfind('\n', at);
            // Steps back from the fixed text to the start of its line, where the number stands;
            // atoi() stops at the space after it. Twenty refusals in one interval give one line
            // shown and one that counts 19. Spread over two intervals they might be 2 shown, with
            // 11 and 7 counted, which again makes 20.
            counted += std::atoi(out.c_str() + (line == std::string::npos ? 0 : line + 1));
            ++counts;
        }
        return shown + counted >= REFUSED;
    };
    (void)monitor_->wait_until(tally);
    const std::string& out = monitor_->seen().out;
    // The wait ends at twenty or more, or when its time is up, so equality is checked here: a
    // lower sum means that refusals were lost, a higher one that some were reported twice.
    EXPECT_EQ(REFUSED, shown + counted) << out;
    EXPECT_GE(counts, 1) << "every refusal had a line of its own\n" << out;
}

// Which members hold secrets is one list beside the schema: every member that carries bytes or
// text, and every member that holds a blob, is in it, and nothing else.
TEST(VeskctlSecretMembers, EveryMemberWithBytesOrTextIsClassified) {
    namespace walk = vesk::schema_walk;
    using walk::member_kind;
    // The check goes both ways. The first loop walks the schema and asks for a classification of
    // each member that can carry a secret, and the second walks the list and asks that each entry
    // names a member that exists.
    const walk::table& table = vesk::SCHEMA_TABLE;
    // Whether the member's type is a record with an entry marked by_holder in the list, that is,
    // one whose own classification leaves the decision to the member that contains it.
    auto holds_blob = [&](const schema_record& r) {
        const schema_record* type = walk::record_at(table, r.u.m.type_ref);
        if (type == nullptr || type->type_name == nullptr) return false;
        for (const veskctl::secret_member& m : veskctl::SECRET_MEMBERS) {
            if (m.record == type->type_name && m.kind == veskctl::secrecy::by_holder) return true;
        }
        return false;
    };
    std::vector<std::pair<std::string, std::string>> members;
    // Records are numbered from 1, so the last valid number is the count itself.
    for (std::uint32_t n = 1; n <= table.count; ++n) {
        const schema_record& r = *walk::record_at(table, n);
        if (walk::is_program(r) || walk::is_terminator(r) || walk::is_array_element(r) ||
            r.member_name == nullptr)
            continue;
        const member_kind k = walk::kind_of(table, r);
        // The kinds that can transport data of the caller's choice. They have none in common with
        // the record kinds below, so a member is a carrier or a holder but never both.
        const bool carries = k == member_kind::bytes || k == member_kind::text || k == member_kind::string ||
                             k == member_kind::array_pointer || k == member_kind::untyped_pointer;
        const bool is_holder =
            (k == member_kind::record || k == member_kind::record_pointer) && holds_blob(r);
        // Recorded before the filter below, so that the second loop can look up any named member.
        // After the `continue` the list would lack the members that need no classification.
        members.emplace_back(r.type_name, r.member_name);
        if (!carries && !is_holder) continue;
        SCOPED_TRACE(std::string(r.type_name) + "." + r.member_name);
        const std::optional<veskctl::secrecy> kind = veskctl::secrecy_of(r.type_name, r.member_name);
        ASSERT_TRUE(kind.has_value()) << "not classified";
        // Passing the decision on once more would leave the blob undecided, so the holder has to
        // give a definite answer.
        if (is_holder) {
            EXPECT_NE(veskctl::secrecy::by_holder, *kind) << "a blob's holder decides";
        }
    }
    // Catches entries left over after a member was renamed or removed, which would otherwise
    // classify nothing without anyone noticing.
    for (const veskctl::secret_member& m : veskctl::SECRET_MEMBERS) {
        EXPECT_NE(members.end(), std::find(members.begin(), members.end(),
                                           std::make_pair(std::string(m.record), std::string(m.member))))
            << m.record << "." << m.member << " is no member of the schema";
    }
}

// ---- Manual pages, completion, version --------------------------------------

std::string build_dir() {
    // The fallbacks here and in source_dir() fit a run by hand from a build directory that lies
    // directly in the source tree.
    const char* dir = std::getenv("VESK_TEST_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

std::string source_dir() {
    const char* dir = std::getenv("VESK_SOURCE_DIR");
    return dir != nullptr ? dir : "..";
}

// Runs `command` through the shell.
VeskctlResult shell(const std::string& command) {
    // Reuses the runner with another program in place of veskctl, so a shell command yields the
    // same result structure with its exit code, output and errors.
    VeskctlOptions through_shell;
    through_shell.program = "/bin/sh";
    return run_veskctl({"-c", command}, through_shell);
}

TEST(VeskctlDocs, ManRendersBothPagesFromTheBuildTree) {
    if (shell("command -v man").exit_code != 0) GTEST_SKIP() << "no man (man-db) on this machine";
    struct page_case {
        const char* path;
        std::vector<std::string> phrases;
    };
    const std::vector<page_case> pages = {
        {"./man/veskctl.1",
         {"VESKCTL(1)", "monitor", "secret=@-", "/proc/PID/cmdline", "EXIT STATUS", "LIBRARY AND EXAMPLES",
          "/examples"}},
        {"./man/libveskutils.3",
         {"LIBVESKUTILS(3)", "#include <veskutils.h>", "THREADS", "OWNERSHIP", "abort(3)", "ABI_1.0",
          "-Wl,-rpath,", "Finding the library at run time", "/examples/client.c"}},
    };
    // The command makes the rendered text searchable: cat replaces the pager, a width of 200
    // columns makes it less likely that a phrase is broken across lines, and ASCII output keeps
    // hyphens and quotes as they are typed in the phrases.
    for (const page_case& p : pages) {
        SCOPED_TRACE(p.path);
        // A path with a slash is a file to man, not a page to look up.
        const VeskctlResult r =
            shell("cd '" + build_dir() + "' && MANPAGER=cat MANWIDTH=200 man -E ascii --warnings " + p.path);
        EXPECT_EQ(0, r.exit_code) << describe(r);
        // With --warnings groff reports markup problems on standard error while man may still exit
        // with 0, so an empty stream is a check of its own.
        EXPECT_EQ("", r.err) << "groff warnings";
        for (const std::string& phrase : p.phrases)
            EXPECT_NE(std::string::npos, r.out.find(phrase)) << phrase;
        // The version comes from the header the test was compiled with, so pages that were
        // generated for another version fail.
        EXPECT_NE(std::string::npos, r.out.find("libveskutils " VESKUTILS_VERSION)) << r.out.substr(0, 200);
    }
}

TEST(VeskctlDocs, CompletionCompletesCommandsTypesAndMembers) {
    const std::string framework = "/usr/share/bash-completion/bash_completion";
    if (access(framework.c_str(), R_OK) != 0) GTEST_SKIP() << "no bash-completion on this machine";
    vesk_test::TempDir dir;
    const std::string program = vesk_test::veskctl_program();
    // The script calls the completion function as bash would, without a terminal. For "veskctl
    // send store_s" there are three words, so COMP_CWORD is 2, the current word is "store_s", the
    // one before it "send", and COMP_POINT is 20. Each call prints the words, a colon and the
    // candidates, which is the form expected below.
    const std::string script = dir.path() + "/complete.sh";
    // What bash hands a completion function for a line that ends at the cursor.
    const std::string body =
        "PATH='" + program.substr(0, program.rfind('/')) +
        "':$PATH\n"
        "source '" +
        framework +
        "'\n"
        "source '" +
        source_dir() +
        "/tools/veskctl/veskctl.bash'\n"
        "complete_line() {\n"
        "    COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "    COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()\n"
        "    _veskctl veskctl \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" "
        "2>/dev/null\n"
        "    echo \"$*: ${COMPREPLY[*]}\"\n"
        "}\n"
        "complete_line veskctl mon\n"
        "complete_line veskctl send store_s\n"
        "complete_line veskctl describe ntlm\n"
        "complete_line veskctl send store_secret sec\n"
        "complete_line veskctl send ntlm_server args.user\n"
        "complete_line veskctl wait --timeout 3\n"
        "complete_line veskctl logs --na\n"
        "complete -p veskctl\n";
    const int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(body.size()), write(fd, body.data(), body.size()));
    close(fd);
    // Leaves out the user's startup files, which could define completions or change the PATH that
    // the script sets.
    const VeskctlResult r = shell("bash --norc --noprofile '" + script + "'");
    EXPECT_EQ(0, r.exit_code) << describe(r);
    // A candidate that ends in "=" is a member waiting for its value. The last entry is what
    // `complete -p` prints and shows that the script registered the function for veskctl, which
    // the direct calls do not prove.
    for (const char* line :
         {"veskctl mon: monitor\n", "veskctl send store_s: store_secret\n",
          "veskctl describe ntlm: ntlm_server\n", "veskctl send store_secret sec: secret=\n",
          "veskctl send ntlm_server args.user: args.username=\n", "veskctl wait --timeout 3: 30\n",
          "veskctl logs --na: --name\n", "complete -F _veskctl veskctl\n"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << describe(r);
}

TEST(VeskctlDocs, VersionMacrosAgreeWithThePkgConfigFile) {
    const std::string pc = vesk_test::read_file(build_dir() + "/veskutils.pc");
    // The newlines on both sides tie the match to a whole line, so a longer version that merely
    // begins with this one does not pass.
    EXPECT_NE(std::string::npos, pc.find("\nVersion: " VESKUTILS_VERSION "\n")) << pc;
    // The three numeric macros and the string macro are separate definitions, so one could be
    // raised without the other. Joining the numbers with dots has to give the string exactly.
    EXPECT_EQ(std::to_string(VESKUTILS_VERSION_MAJOR) + "." + std::to_string(VESKUTILS_VERSION_MINOR) + "." +
                  std::to_string(VESKUTILS_VERSION_PATCH),
              VESKUTILS_VERSION);
}

}  // namespace
