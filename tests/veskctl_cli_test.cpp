// veskctl's command line as a field engineer meets it, with real processes: `wait` for a daemon
// that starts later, a printed reply fed back as JSON input, every refusal of a malformed member
// with its message, and the causes of a missing answer on an ipc:// endpoint told apart.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "../tools/veskctl/exit_codes.h"
#include "emulation.h"
#include "process_support.h"
#include "test_support.h"
#include "veskctl_runner.h"
#include "veskutils.h"

namespace {

using namespace std::chrono_literals;
using vesk_test::scaled_ms;

using vesk_test::run_veskctl;
using vesk_test::VeskctlResult;
using veskctl::EXIT_NO_CONNECTION;
using veskctl::EXIT_OK;
using veskctl::EXIT_USAGE;

// A well-formed handle for the cases that end before a daemon is asked: they are refused while
// parsing or meet an endpoint that nobody serves. The accepted-forms test writes the same sixteen
// bytes a second time in the hex: form.
constexpr const char* HANDLE = "00112233-4455-6677-8899-aabbccddeeff";

// Every test runs the built veskctl.
class VeskctlCli : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running. A derived fixture's
    // members are constructed before this check, so they must not rely on it.
    void SetUp() override {
        if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built";
    }
};
using VeskctlWait = VeskctlCli;
using VeskctlStrictInput = VeskctlCli;
using VeskctlEndpoint = VeskctlCli;
using VeskctlOptions = VeskctlCli;
using VeskctlLogs = VeskctlCli;

// ---- wait ----------------------------------------------------------------------------------

TEST_F(VeskctlWait, ReturnsOnceADaemonThatStartsLaterAnswers) {
    // Declared before the two processes, so that it is destroyed after them and the folder
    // outlives whatever uses the socket in it.
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("quenvale.ipc");
    vesk_test::VeskctlProcess waiter({"wait", "--timeout", "60s", "--url", url});
    // Still waiting while nobody listens.
    EXPECT_FALSE(waiter.wait_unread(scaled_ms(500)).has_value());
    // Started only after the check above has seen the waiter still running; an earlier start would
    // let `wait` succeed at its first attempt and prove nothing about a late daemon.
    vesk_test::ExampleDaemon daemon(url);
    // finish() also reads the rest of the output and reaps the process, so the exit code and the
    // text checked below belong to one complete run.
    const VeskctlResult waited = waiter.finish();
    EXPECT_EQ(EXIT_OK, waited.exit_code) << describe(waited);
    EXPECT_NE(std::string::npos, waited.out.find(url + " answers")) << describe(waited);
    // Once it runs, wait returns at once.
    const VeskctlResult again = run_veskctl({"wait", "--url", url});
    EXPECT_EQ(EXIT_OK, again.exit_code) << describe(again);
}

TEST_F(VeskctlWait, GivesUpWithThreeWhenTheTimeRunsOut) {
    vesk_test::TempDir dir;
    // Two seconds, as a bare number.
    const VeskctlResult r = run_veskctl({"--url", dir.ipc_url("absent.ipc"), "wait", "--timeout", "2"});
    EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
    // Shows that the bare 2 was taken as seconds: read as milliseconds, the command would end far
    // below 1900 ms. The bound lies 100 ms under the nominal time for tolerance. It is not scaled,
    // because the time-out given to veskctl is not scaled either.
    EXPECT_GE(r.took, 1900ms);
    // Only the allowance for start-up and a busy machine is scaled; the two seconds of waiting
    // stay as they are.
    EXPECT_LT(r.took, 2000ms + scaled_ms(10000));
    EXPECT_NE(std::string::npos, r.err.find("veskctl wait: no socket file ")) << r.err;
}

// ---- JSON input ----------------------------------------------------------------------------

class VeskctlJsonInput : public VeskctlCli {
protected:
    // Puts the global options and `send --json` in front of `args`, so a caller passes only the
    // message type and its members. An exit code other than EXIT_OK is recorded as a failure but
    // does not stop the helper. Output that is no JSON gives a discarded value instead of a parse
    // exception, because the last argument of parse turns exceptions off.
    nlohmann::json send_json(std::vector<std::string> args, const std::string& input = "") {
        // Beyond veskctl's default of 2 s: a busy emulated processor may take longer to answer.
        args.insert(args.begin(), {"--url", url_, "--timeout",
                                   std::to_string(scaled_ms(10000).count()) + "ms", "send", "--json"});
        const VeskctlResult r = run_veskctl(args, input);
        EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // The order of these three members matters: url_ is built from dir_ and daemon_ from url_, and
    // members are initialised in the order of their declaration. Destruction runs the other way,
    // so the daemon goes before its folder.
    vesk_test::TempDir dir_;
    std::string url_ = dir_.ipc_url("quenvale.ipc");
    vesk_test::ExampleDaemon daemon_{url_};
};

TEST_F(VeskctlJsonInput, APrintedReplyIsSentAgain) {
    // The secret's bytes 00 ff 41 include a zero byte and 0xff, which UTF-8 text never contains,
    // so the round trip fails if the value is handled as a C string or as plain text on the way.
    const nlohmann::json stored =
        send_json({"store_secret", "group=demo", "permission_bounds=0", "secret=hex:00ff41"});
    const std::string handle = stored["reply"]["handle"];
    const nlohmann::json read = send_json({"read_secret", "handle=" + handle});
    // The whole printed reply of read_secret, from standard input, stores the secret again.
    const nlohmann::json copied =
        send_json({"store_secret", "--json-input", "-", "group=copy", "permission_bounds=0"}, read.dump());
    const std::string copy = copied["reply"]["handle"];
    // Reads the copy back under its own handle and compares the whole reply, not only the secret's
    // bytes.
    EXPECT_EQ(read["reply"], send_json({"read_secret", "handle=" + copy})["reply"]);
    // A listing's reply, inline, deletes what it lists.
    const nlohmann::json listed = send_json({"get_list"});
    // The two are the secret stored first and its copy. An ASSERT, since deleting from a wrong
    // listing would make the empty listing checked below meaningless.
    ASSERT_EQ(2u, listed["reply"]["handles"].size()) << listed;
    send_json({"delete_secrets", "--json-input", listed["reply"].dump()});
    EXPECT_EQ(0u, send_json({"get_list"})["reply"]["handles"].size());
    // From a file, as a member's value is.
    const std::string file = dir_.path() + "/members.json";
    // The temporary stream closes the file at the end of this statement, so the contents are
    // complete before veskctl opens it.
    std::ofstream(file) << R"({"group": "filed", "permission_bounds": 3, "secret": {"text": "s"}})";
    const std::string filed = send_json({"store_secret", "--json-input", "@" + file})["reply"]["handle"];
    EXPECT_EQ("filed", send_json({"get_info", "handle=" + filed})["reply"]["info"]["group_name"]);
}

TEST_F(VeskctlStrictInput, JsonInputIsBoundedAndRefusedInItsOwnWords) {
    vesk_test::TempDir dir;
    const std::string file = dir.path() + "/members.json";
    // Writes `text` to the one shared file and returns the "@" argument that names it. Each call
    // replaces the former contents, so just one row of the table below can use it: all rows are
    // built before the first one runs.
    auto written = [&](const std::string& text) {
        std::ofstream(file) << text;
        return "@" + file;
    };
    // Arrays nested 20000 deep, far past the limit of 32 levels that the messages name. `nested`
    // below does the same with objects, so both kinds of nesting are tried, one from standard
    // input and one from a file.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    std::string nested;
    // Two rounds instead of 20000 would give {"a":{"a":1}} once the value and the closing braces
    // are added.
    for (int i = 0; i < 20000; ++i) nested += "{\"a\":";
    nested += "1" + std::string(20000, '}');
    struct json_case {
        std::vector<std::string> args;  // after `send`
        std::string input;              // standard input
        std::string message;
    };
    const std::vector<json_case> cases = {
        {{"keepalive", "--json-input", written(nested)},
         "",
         "--json-input @" + file + " is nested deeper than 32 levels"},
        {{"keepalive", "--json-input", "-"},
         deep,
         "--json-input from standard input is nested deeper than 32"},
        {{"store_secret", "--json-input", R"({"group": "first", "group": "second"})"},
         "",
         "--json-input gives member group twice: give each member once"},
        {{"ntlm_server", "--json-input",
          R"({"args": {"username": "a", "domain_name": "d", "username": "b"}})"},
         "",
         "--json-input gives member args.username twice"},
        {{"keepalive", "--json-input", "@-"},
         "{\n  \"a\" 1\n}",
         "--json-input from standard input is not JSON at byte 9 (line 2, column 7)"},
        {{"keepalive", "--json-input", file},
         "",
         "--json-input is not JSON at byte 1 (line 1, column 1); to read the file " + file +
             ", write --json-input @" + file},
    };
    for (const json_case& c : cases) {
        SCOPED_TRACE(c.message);
        // Nothing serves this URL, so input that slipped through would end in EXIT_NO_CONNECTION
        // after 100 ms. EXIT_USAGE therefore shows that the refusal came from the input alone.
        std::vector<std::string> args = {"--url", dir.ipc_url("absent.ipc"), "--timeout", "100ms", "send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VeskctlResult r = run_veskctl(args, c.input);
        EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos, r.err.find("veskctl send: " + c.message)) << r.err;
        // The JSON library begins its exception texts with this tag; finding it would mean that
        // its wording reached the user in place of veskctl's own.
        EXPECT_EQ(std::string::npos, r.err.find("json.exception")) << r.err;
    }
    // Many members cost linear time: a quadratic check took seconds for these. The bound only
    // guards against that.
    std::string many = "{";
    // Builds {"m0": 1,"m1": 1 and so on; the closing brace is added where the text is written to
    // the file. The names all differ, so the check for duplicates has to go through every one of
    // them without finding a pair.
    for (int i = 0; i < 40000; ++i) many += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\": 1";
    const VeskctlResult r = run_veskctl({"send", "store_secret", "--json-input", written(many + "}")});
    EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
    // All 40000 members are unknown to store_secret, and the refusal is expected to name the
    // first.
    EXPECT_NE(std::string::npos, r.err.find("no member m0 in request_store_secret")) << r.err;
    EXPECT_LT(r.took, scaled_ms(10000));
}

// ---- Strict input --------------------------------------------------------------------------

struct refusal {
    std::vector<std::string> args;  // after `send`
    // Matched as a substring, so a row may stop in the middle of a sentence where the rest does
    // not matter.
    std::string message;            // on standard error
};

// Several rows have more than one fault and so fix which is reported. `colour=red` and
// `len=4294967296` come without a required permission_bounds or type, yet the unknown name or the
// bad value is named, not the absent member. Numeric rows sit just past a limit: 21 where 20 is
// the highest, 4294967296 as 2^32 for a 32-bit length, 33 characters where 32 fit. The index in
// `handles[1]` counts from zero, so it means the second handle.
const std::vector<refusal> REFUSALS = {
    {{"store_secret", "group=g"},
     "member secret must be given, it may not be NULL (accepted: bytes: hex:... or text)"},
    // What the daemon reads has no default: not a handle, an enumeration or a number.
    {{"read_secret"},
     "member handle must be given, the daemon reads it and it has no default (accepted: a handle in its "
     "36-character form"},
    {{"generate_secret", "permission_bounds=0", "len=1"},
     "member type must be given, the daemon reads it and it has no default (accepted: number the schema "
     "accepts: 0 to 20)"},
    {{"store_secret", "secret=s"},
     "member permission_bounds must be given, the daemon reads it and it has no default (accepted: number"},
    // A slip of the keyboard is named.
    {{"stor_secret"}, "unknown message type \"stor_secret\"; did you mean store_secret?"},
    {{"store_secret", "permission_bounds=0", "secrte=s"},
     "no member secrte in request_store_secret (members: permission_bounds, group, secret); did you mean "
     "secret?"},
    {{"ntlm_server", std::string("handle=") + HANDLE, "args.username=alice"},
     "member args.server_challenge must be given, it may not be NULL (accepted: a handle in its 36-character "
     "form"},
    {{"delete_secrets"},
     "member handles must be given, it may not be NULL (accepted: handles in their "
     "36-character form, comma-separated)"},
    {{"store_secret", "secret=a", "secret=b"}, "member secret is given twice: give each member once"},
    {{"store_secret", "secret=a", "secret.data=b"},
     "member secret is given twice, as secret and as secret.data: give each member once"},
    {{"store_secret", "--json-input", R"({"group": "a", "secret": {"text": "s"}})", "group=b"},
     "member group is given twice"},
    {{"read_secret", "handle=0123456789abcdef"},
     "member handle: \"0123456789abcdef\" is no handle (accepted: a handle in its 36-character form "
     "(8-4-4-4-12 hex digits), or hex: and 32 hex digits)"},
    {{"read_secret", "handle=hex:0011"},
     "member handle: \"hex:0011\" is no handle: after hex: a handle is 32 hex "
     "digits"},
    {{"delete_secrets", std::string("handles=") + HANDLE + ",xyz"},
     "member handles[1]: \"xyz\" is no handle"},
    {{"sign", std::string("handle=") + HANDLE, "signee=x", "mode=21"},
     "member mode: \"21\" is not a value the schema accepts: one of 0 to 20 is needed"},
    {{"feature_available", "feature=two"},
     "member feature: \"two\" is not a whole number: one of 0 to 20 is needed"},
    {{"store_secret", "secret=s", "permission_bounds=-1"},
     "member permission_bounds: \"-1\" is negative: a number from 0 to 18446744073709551615 is needed"},
    {{"generate_secret", "len=4294967296"},
     "member len: \"4294967296\" is more than 4294967295: a number from 0 to 4294967295 is needed"},
    {{"store_secret", "secret=s", "group=" + std::string(33, 'g')},
     "member group: the value is 33 characters, more than 32 (accepted: text of at most 32 characters)"},
    // A secret's bytes are not repeated in the refusal.
    {{"store_secret", "secret=hex:abc"},
     "member secret: the value is no hex: it needs an even number of hex digits (accepted: bytes: hex:..."},
    {{"store_secret", "secret=s", "colour=red"},
     "no member colour in request_store_secret (members: "
     "permission_bounds, group, secret)"},
    {{"keepalive", "--json-input", "[1]"}, "--json-input is no JSON object"},
    {{"keepalive", "--json-input", "{"}, "--json-input is not JSON: "},
    {{"store_secret", "--json-input", R"({"secret": {"hex": "41", "text": "B"}})"},
     "member secret: \"hex\" and \"text\" differ: give one of them"},
};

TEST_F(VeskctlStrictInput, EveryRefusalNamesTheMemberTheFaultAndTheAcceptedForms) {
    vesk_test::TempDir dir;
    for (const refusal& c : REFUSALS) {
        // The rows differ in length, so the whole command is joined for the trace; a failure then
        // shows which row it came from.
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = {"--url", dir.ipc_url("absent.ipc"), "--timeout", "100ms", "send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VeskctlResult r = run_veskctl(args);
        // As the URL has no daemon, a row that passed the input checks would give
        // EXIT_NO_CONNECTION here.
        EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos, r.err.find("veskctl send: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
}

TEST_F(VeskctlStrictInput, AcceptedFormsGetAsFarAsTheEndpoint) {
    vesk_test::TempDir dir;
    // These rows lie close to refused ones. An empty `handles=` is a given, empty list, while
    // leaving the member out is refused. Hex 41 is the letter A, so "hex", "text" and "len" agree
    // here, where 41 beside "B" is refused. Mode 0x14 is 20, the highest value accepted, written
    // in hexadecimal.
    const std::vector<std::vector<std::string>> accepted = {
        {"read_secret", "handle=hex:00112233445566778899aabbccddeeff"},
        {"read_secret", std::string("handle=") + HANDLE},
        {"delete_secrets", "handles="},
        {"store_secret", "--json-input",
         R"({"group": "g", "permission_bounds": 0, "secret": {"len": 1, "hex": "41", "text": "A"}})"},
        {"sign", std::string("handle=") + HANDLE, "signee=x", "mode=0x14"},
    };
    for (const std::vector<std::string>& c : accepted) {
        // Every row needs at least two entries, since the first two are read without a check.
        SCOPED_TRACE(c[0] + " " + c[1]);
        std::vector<std::string> args = {"--url", dir.ipc_url("absent.ipc"), "--timeout", "100ms", "send"};
        args.insert(args.end(), c.begin(), c.end());
        const VeskctlResult r = run_veskctl(args);
        // Failing to connect is the success here: veskctl tries the endpoint only after it has
        // accepted the members.
        EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
    }
}

// ---- Endpoint errors -----------------------------------------------------------------------

// A unix socket bound at `path`, listening or not, that never speaks.
class silent_socket {
public:
    // A constructor cannot use ASSERT, which returns from its function, so a failed step is kept
    // in is_ready_ for the test to check.
    silent_socket(const std::string& path, bool is_listening) {
        // Close-on-exec keeps the descriptor out of the veskctl processes that the test starts
        // while this socket is open.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // string::copy adds no terminator. The zeroed address and the byte left free at the end
        // supply it; a longer path would be cut.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // The chain stops at the first failure. With `is_listening` false, listen is skipped and
        // the bound file refuses connections. With it true, the kernel completes connections into
        // the backlog although nobody calls accept, so a client connects and then hears nothing.
        is_ready_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    (!is_listening || listen(fd_, 4) == 0);
    }
    // Closing does not remove the socket file; it stays in the folder until that is cleared.
    ~silent_socket() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    silent_socket(const silent_socket&) = delete;
    silent_socket& operator=(const silent_socket&) = delete;
    bool is_ready() const { return is_ready_; }

private:
    int fd_ = -1;
    bool is_ready_ = false;
};

TEST_F(VeskctlEndpoint, TellsNoSocketFileNobodyListeningAndNoAnswerApart) {
    vesk_test::TempDir dir;
    const std::string stale = dir.path() + "/stale.ipc";
    const std::string mute = dir.path() + "/mute.ipc";
    silent_socket unbound(stale, false);  // a file that nothing listens on, as a killed daemon leaves
    silent_socket listener(mute, true);   // listens, but never answers
    // Without both sockets in place, the second and third rows would test a missing file instead
    // of their own causes.
    ASSERT_TRUE(unbound.is_ready() && listener.is_ready());
    struct endpoint_case {
        std::string url;
        std::string message;
    };
    // The 300 ms in the last message is the --timeout passed below, so the two must change
    // together.
    const std::vector<endpoint_case> cases = {
        {"ipc://" + dir.path() + "/absent.ipc",
         "no socket file " + dir.path() + "/absent.ipc: the daemon is not running, or listens elsewhere"},
        {"ipc://" + stale, "nobody listens on " + stale + ": the socket file is left from a daemon"},
        {"ipc://" + mute, "no answer from ipc://" + mute + " within 300 ms"},
    };
    for (const endpoint_case& c : cases) {
        SCOPED_TRACE(c.url);
        // Global options after the subcommand, and a time-out with its unit.
        for (const char* command : {"send", "ping"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command, "keepalive", "--url", c.url, "--timeout", "300ms"};
            // ping takes no message type, so its arguments are set anew instead of adapted from
            // those of send.
            if (std::string(command) == "ping")
                args = {command, "-c", "1", "--url", c.url, "--timeout", "300ms"};
            const VeskctlResult r = run_veskctl(args);
            EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
            // Both streams are searched, so the check does not depend on which one a command uses
            // for the cause.
            EXPECT_NE(std::string::npos, (r.err + r.out).find(c.message)) << describe(r);
        }
    }
}

TEST_F(VeskctlEndpoint, BarePathIsRefusedWithItsIpcUrl) {
    for (const char* command : {"send", "serve", "monitor"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--url", "/abs/path/q.ipc"};
        // send needs its message type right after the subcommand, which gives `send keepalive
        // --url /abs/path/q.ipc`.
        if (std::string(command) == "send") args.insert(args.begin() + 1, "keepalive");
        // monitor names its endpoints by two options of its own. Only the upstream is a bare path,
        // so the refusal can come from nothing else.
        if (std::string(command) == "monitor")
            args = {command, "--upstream", "/abs/path/q.ipc", "--listen", "ipc:///x"};
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos,
                  r.err.find("/abs/path/q.ipc is no endpoint URL: did you mean ipc:///abs/path/q.ipc?"))
            << r.err;
    }
}

TEST_F(VeskctlEndpoint, FlagsARelativeIpcPath) {
    const VeskctlResult r =
        run_veskctl({"send", "keepalive", "--url", "ipc://veskctl-relative.ipc", "--timeout", "100ms"});
    // The relative path is remarked on, not refused: veskctl still tries it and fails because no
    // such socket exists in the directory where the test runs.
    EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
    EXPECT_NE(
        std::string::npos,
        r.err.find("veskctl: ipc://veskctl-relative.ipc names a path relative to the current directory"))
        << r.err;
}

TEST_F(VeskctlOptions, DurationsTakeUnitsAndRefuseTheRestInWords) {
    struct duration_case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
        std::chrono::milliseconds at_least;  // the request's time-out, waited out in full
    };
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("absent.ipc");
    // 99999999 s is 99999999000 ms, well over the limit of 2147483647 ms, the largest signed
    // 32-bit number. The rows with a time-out ask for a little less than its nominal length, 900
    // ms for 1 s and 150 ms for 200 ms, to leave some tolerance. The option stands before the
    // subcommand in some rows and after it in others.
    const std::vector<duration_case> cases = {
        {{"--timeout", "2x", "send", "keepalive"}, EXIT_USAGE, "\"2x\" is no duration", 0ms},
        {{"--timeout", "3d", "send", "keepalive"},
         EXIT_USAGE,
         "is no duration: write a whole number of seconds",
         0ms},
        {{"--timeout", "99999999s", "send", "keepalive"},
         EXIT_USAGE,
         "\"99999999s\" is out of range: from 0ms to 2147483647ms",
         0ms},
        {{"watch", "-p", "0"}, EXIT_USAGE, "\"0\" is out of range: from 1ms to ", 0ms},
        {{"--timeout", "1s", "send", "keepalive"}, EXIT_NO_CONNECTION, "no socket file", 900ms},
        // A bare number is seconds.
        {{"send", "keepalive", "--timeout", "1"}, EXIT_NO_CONNECTION, "no socket file", 900ms},
        {{"send", "keepalive", "--timeout", "200ms"}, EXIT_NO_CONNECTION, "no socket file", 150ms},
    };
    for (const duration_case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--url", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(c.exit_code, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << describe(r);
        // Holds trivially for the refused rows, whose minimum is zero; for the others it shows
        // that veskctl kept trying until the time-out.
        EXPECT_GE(r.took, c.at_least);
    }
}

TEST_F(VeskctlOptions, VersionIsPrinted) {
    const VeskctlResult r = run_veskctl({"--version"});
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    EXPECT_TRUE(r.out.starts_with("veskctl ")) << r.out;
}

// ---- logs --follow ---------------------------------------------------------------------------

TEST_F(VeskctlLogs, FollowPrintsEachLineLoggedAfterItStartedOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "ring files are readable by root only";
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("quenvale.ipc");
    // Started before the follower, which needs this process's id to pick the ring to follow.
    vesk_test::ExampleDaemon daemon(url);
    const std::string pid = std::to_string(daemon.child().pid());
    vesk_test::VeskctlOptions bounded;
    // Bounds each wait on the follower, in place of the runner's default of scaled_ms(60000), so a
    // line that never appears fails the test sooner.
    bounded.deadline = scaled_ms(10000);
    // `--follow` is not expected to end by itself. The test never calls finish(); the destructor
    // kills the process, and does so before the daemon's, which was declared earlier.
    vesk_test::VeskctlProcess follower({"logs", "--follow", "--pid", pid}, bounded);
    // Everything it wrote so far.
    auto output = [&] { return follower.seen().out + follower.seen().err; };
    // Waits until it has written `count` occurrences of `text`.
    auto shows = [&](const std::string& text, std::size_t count) {
        // Counts afresh over all the output so far at every call, so text that arrived before this
        // wait counts too. "At least" suits waiting but cannot reveal a line printed twice; the
        // exact counts at the end do that.
        return follower.wait_until([&](const VeskctlResult& r) {
            std::size_t n = 0;
            for (std::size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
                ++n;
            return n >= count;
        });
    };
    // The ring as it stands comes first, the daemon's "ready" line in it.
    ASSERT_TRUE(shows("veskctl serve ready on", 1)) << output();
    requester_socket* client = vesk_test::lasting_requester(url);
    // Each request waits for its reply before the next is sent, so the daemon has answered both by
    // the time the output is checked.
    for (int i = 0; i < 2; ++i) {
        msg_request request{};
        request.type = MSG_TYPE_KEEPALIVE;
        msg_reply* reply = nullptr;
        EXPECT_EQ(SUCCESS, msg_send_request_timed(client, &request, &reply,
                                                  static_cast<std::int32_t>(scaled_ms(10000).count()))
                               .result);
        std::free(reply);
    }
    // Each new line once, merged form ("name | line"); nothing printed before is printed again.
    EXPECT_TRUE(shows("| ", 2)) << output();
    EXPECT_TRUE(shows("Answered keepalive", 2)) << output();
    // Three more passes over the rings.
    const auto until = std::chrono::steady_clock::now() + scaled_ms(1500);
    (void)follower.wait_until(
        [&](const VeskctlResult&) { return std::chrono::steady_clock::now() >= until; });
    const std::string out = follower.seen().out;
    std::size_t answered = 0;
    for (std::size_t at = out.find("Answered keepalive"); at != std::string::npos;
         at = out.find("Answered keepalive", at + 1))
        ++answered;
    // Exact, unlike the wait above: a third match after the extra passes would mean that an old
    // line was printed again.
    EXPECT_EQ(2u, answered) << out;
    // The first and the last match are at the same place only if the text occurs once; that it
    // occurs at all was asserted at the start.
    EXPECT_EQ(out.find("veskctl serve ready on"), out.rfind("veskctl serve ready on")) << out;
}

}  // namespace
