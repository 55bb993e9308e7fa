// The daemon integration helpers and the stand-ins behind them: the endpoint and its override,
// readiness over a notification socket, and the crash handler's report of the last line.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal.h"
#include "pardex.h"
#include "veskutils/qvl_util.h"
#include "emulation.h"
#include "test_support.h"
#include "whorl.h"

namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, because setenv and unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was unset before is unset again, not left empty, because the code under test
    // treats the two differently.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Not copyable: a second object would restore the variable a second time, possibly over a
    // newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Held as a pointer and used again in the destructor, so the name must outlive the object.
    const char* name_;
    // Empty optional means the variable did not exist; an empty string means it existed without
    // text.
    std::optional<std::string> old_;
};

struct EndpointCase {
    const char* what;
    const char* value;  // nullptr: unset
    const char* endpoint;
};
constexpr EndpointCase ENDPOINT_CASES[] = {
    {"unset", nullptr, "ipc:///var/run/quenvale.ipc"},
    {"another URL", "tcp://127.0.0.1:5555", "tcp://127.0.0.1:5555"},
    {"empty", "", ""},
};

// The three rows expect different answers within one process, so an endpoint remembered from the
// first call would fail here.
TEST(QuenvaleEndpoint, IsTheDefaultUnlessTheVariableIsSetEvenEmpty) {
    for (const EndpointCase& c : ENDPOINT_CASES) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("QUENVALED", c.value);
        EXPECT_STREQ(quenvale_endpoint(), c.endpoint);
    }
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    // Builds the address the same way as the sender, or the two would name different sockets. The
    // name must not be empty and must fit in sun_path, as it is copied without a check.
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        // An abstract name is compared over its whole counted length, so a NUL counted at its end
        // would make another name. "@ab" counts 3 bytes, the first turned into NUL; the path "/ab"
        // counts 4, with its terminator.
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        } else {
            ++len;
        }
        // Failure is recorded rather than thrown; the test asks bound() before it sends.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        // Closing a socket bound to a path leaves its file behind, while an abstract name vanishes
        // with the socket.
        if (name_[0] != '@') unlink(name_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool bound() const { return bound_; }
    // The next datagram, or "" when none came within a generous bound.
    std::string receive() const {
        // The wait ends after 10 seconds, so a datagram that was never sent gives a failed
        // comparison instead of a hang.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return "";
        char buf[64] = {};
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        // The string is built from the received length, so an extra NUL sent after "READY=1" would
        // make the comparison fail.
        return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// Each kind of name is tried twice: first with the direct call, whose return value is checked,
// then through notify_initsystem in a child, whose log output is checked.
TEST(NotifyInitsystem, SendsReadyToAPathOrAbstractSocket) {
    vesk_test::TempDir dir;
    // The process id keeps the abstract name from clashing with another run of the tests on the
    // same machine; the path is kept apart by its temporary directory.
    const std::string names[] = {dir.path() + "/notify", "@vesktest-notify-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Bound before the variable is set and the message sent, as a datagram to an unbound name
        // is refused.
        NotifySocket sock(name);
        ASSERT_TRUE(sock.bound());
        ScopedEnv env("NOTIFY_SOCKET", name.c_str());
        EXPECT_EQ(pardex_notify_ready(), 1);
        EXPECT_EQ(sock.receive(), "READY=1");
        vesk_test::ChildResult child = vesk_test::run_child([] {
            notify_initsystem();
            return 0;
        });
        EXPECT_TRUE(child.exited_ok());
        EXPECT_EQ(child.output, "") << "success logs nothing";
        // The datagram waits in this process's socket, so it can be read after the child has
        // exited.
        EXPECT_EQ(sock.receive(), "READY=1");
        // The child's log ring is a file named after its pid and outlives it, so the test removes
        // it.
        std::remove(vesk_test::ring_path_of(child.pid).c_str());
    }
}

struct NotifyFailureCase {
    const char* what;
    const char* value;  // nullptr: unset
};
// The rows leave pardex_notify_ready at different points: unset at getenv, empty and too long when
// the address is built, and the path without a listener at sendto. All of them give 0.
constexpr NotifyFailureCase NOTIFY_FAILURE_CASES[] = {
    {"unset", nullptr},
    {"empty", ""},
    {"nobody listens", "/nonexistent/notify"},
    {"name too long for a socket address",
     "/tmp/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
};

TEST(NotifyInitsystem, LogsAFailureAndCarriesOn) {
    for (const NotifyFailureCase& c : NOTIFY_FAILURE_CASES) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("NOTIFY_SOCKET", c.value);
        EXPECT_EQ(pardex_notify_ready(), 0);
        vesk_test::ChildResult child = vesk_test::run_child([] {
            notify_initsystem();
            std::fputs("carried on\n", stderr);
            return 0;
        });
        EXPECT_TRUE(child.exited_ok());
        // regex_match has to cover the whole output, so this also proves that the failure is
        // logged once and that the child went on to print its own line.
        EXPECT_TRUE(std::regex_match(
            child.output, std::regex(vesk_test::stamps_pattern() +
                                     R"(qvl_util\.cpp:[0-9]+ Notify pardex failed: 0\ncarried on\n)")))
            << child.output;
        // The same line must also reach the log ring, read here after the child is gone.
        std::string ring = vesk_test::read_file(vesk_test::ring_path_of(child.pid));
        EXPECT_NE(ring.find("Notify pardex failed: 0\n"), std::string::npos);
        std::remove(vesk_test::ring_path_of(child.pid).c_str());
    }
}

// Keeps a dying child from leaving a core file behind.
void no_core_file() {
    // Called inside the dying child, so the limit of the test process itself stays as it was.
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// The lambdas in the table capture nothing, which is what lets them convert to this plain function
// pointer.
struct SignalCase {
    int sig;
    void (*die)();
};
const SignalCase SIGNAL_CASES[] = {
    {SIGSEGV,
     [] {
         // A real fault, on a page that may not be touched (a null store would be caught by UBSan).
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
     }},
    {SIGBUS, [] { raise(SIGBUS); }},
    {SIGILL, [] { raise(SIGILL); }},
    {SIGFPE, [] { raise(SIGFPE); }},
    {SIGABRT, [] { std::abort(); }},
};

TEST(CrashHandlerDeathTest, ReportsTheLastLineAndDiesOfTheSignal) {
    // This style runs the test binary afresh for the child instead of going on from a bare fork,
    // which is safer if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const SignalCase& c : SIGNAL_CASES) {
        SCOPED_TRACE(strsignal(c.sig));
        // The logged line already ends in a newline, so the handler adds none and the pattern has
        // a single one. There is no "^" in front because the logger may have written the line to
        // standard error before the report.
        std::string report = "quenvaled: fatal signal " + std::to_string(c.sig) +
                             R"(, last message: [0-9]{8,}\.[0-9]{6} \S+ last words at level 0)"
                             "\n" +
                             vesk_test::emulator_signal_note() + "$";
        // KilledBySignal also proves that the default action still ran after the report. An exit
        // with status 1 means that the handler could not be installed, and fails the check.
        EXPECT_EXIT(
            {
                no_core_file();
                if (install_crashhandler() != 0) std::exit(1);
                log_line(0, "last words at level %d", 0);
                c.die();
            },
            testing::KilledBySignal(c.sig), report);
    }
}

TEST(CrashHandlerDeathTest, AbortAfterALoggedLineReportsThatLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line is expected twice: once as the logger prints it, then again in the handler's report
    // for signal 6, SIGABRT.
    EXPECT_EXIT(
        {
            no_core_file();
            if (install_crashhandler() != 0) std::exit(1);
            FAIL_FAST("Could not open context: %s", "Out of memory");
        },
        testing::KilledBySignal(SIGABRT),
        R"( daemon_integration_test\.cpp:[0-9]+ Could not open context: Out of memory)"
        "\n"
        R"(quenvaled: fatal signal 6, last message: [0-9]{8,}\.[0-9]{6} \S+ daemon_integration_test\.cpp:[0-9]+ )"
        R"(Could not open context: Out of memory)"
        "\n" +
            vesk_test::emulator_signal_note() + "$");
}

TEST(CrashHandlerDeathTest, CutsAnOverlongMessageToItsBuffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The buffer holds 1024 bytes with the NUL, so 2000 characters are cut to 1023 and that is the
    // length returned. The cut text has no newline, so the handler supplies the one in the
    // pattern. The "^" shows that storing a message prints nothing by itself.
    EXPECT_EXIT(
        {
            no_core_file();
            if (install_crash_handler("longwinded") != 0) std::exit(1);
            if (crash_set_errormsg("%s", std::string(2000, 'm').c_str()) != 1023) std::exit(2);
            raise(SIGSEGV);
        },
        // The 1023 characters spelled out: musl's regcomp takes no count above 255 (RE_DUP_MAX).
        testing::KilledBySignal(SIGSEGV),
        "^longwinded: fatal signal 11, last message: " + std::string(1023, 'm') + "\n" +
            vesk_test::emulator_signal_note() + "$");
}

// The logger hands over each line with "%s", stored by a plain copy: a shorter message that
// follows a longer one is reported alone, and every call returns the length vsnprintf gave.
TEST(CrashHandlerDeathTest, ReportsTheLastMessageAloneAfterLongerOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each step has its own exit status, so a failure tells which call returned the wrong length.
    // "mixed-7" goes through vsnprintf and the "%s" calls through the plain copy, both into one
    // buffer. The 1023 characters just fit; "short\n" then overwrites the first 6 and puts a NUL
    // at index 6, which hides the rest of the n's from the handler.
    EXPECT_EXIT(
        {
            no_core_file();
            if (install_crash_handler("terse") != 0) std::exit(1);
            if (crash_set_errormsg("%s", std::string(2000, 'm').c_str()) != 1023) std::exit(2);
            if (crash_set_errormsg("%s", "") != 0) std::exit(3);
            if (crash_set_errormsg("%s-%d", "mixed", 7) != 7) std::exit(4);
            if (crash_set_errormsg("%s", std::string(1023, 'n').c_str()) != 1023) std::exit(5);
            if (crash_set_errormsg("%s", "short\n") != 6) std::exit(6);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV),
        "^terse: fatal signal 11, last message: short\n" + vesk_test::emulator_signal_note() + "$");
}

}  // namespace
