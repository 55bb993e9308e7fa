// veskctl as a user runs it: a real `veskctl serve` process on a private IPC
// endpoint and real client processes, judged by exit status and output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../tools/veskctl/exit_codes.h"
#include "process_support.h"
#include "test_support.h"
#include "veskctl_runner.h"
#include "veskutils.h"

namespace {

using namespace std::chrono_literals;
using vesk_test::run_veskctl;
using vesk_test::VeskctlOptions;
using vesk_test::VeskctlResult;
using veskctl::EXIT_DAEMON_REFUSED;
using veskctl::EXIT_NO_CONNECTION;
using veskctl::EXIT_OK;
using veskctl::EXIT_USAGE;

// Path of a built example program. `VESK_TEST_BINARY_DIR` names the build directory; when it is
// unset the path is relative to the working directory, so "vesk_example_client" becomes
// "./examples/vesk_example_client".
std::string example_path(const std::string& name) {
    const char* dir = std::getenv("VESK_TEST_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/examples/" + name;
}

// A daemon process on a private endpoint (`veskctl serve` unless told
// otherwise), killed at the end of the test whatever happened in it.
class daemon_process {
public:
    // The constructor blocks until the process prints that it serves this very endpoint, or until
    // the wait gives up. A failed start does not throw: it only leaves is_ready() false, so
    // whoever creates a daemon must check that before sending to it.
    daemon_process(const std::string& url, bool is_async, const std::vector<std::string>& extra = {})
        : url_(url), process_(serve_args(url, is_async, extra)) {
        is_ready_ = process_.wait_output("serving " + url_);
    }
    // The example daemon, ready once it has logged so.
    daemon_process(const std::string& url, const std::string& program)
        : url_(url), process_({}, example_options(url, program)) {
        is_ready_ = process_.wait_output("Example daemon ready", true);
    }

    bool is_ready() const { return is_ready_; }
    // Tests use this id to pick the daemon's ring files and to look under /proc, so it has to be
    // the id of the daemon itself, not of a shell or wrapper around it.
    pid_t pid() const { return process_.pid(); }
    const std::string& url() const { return url_; }

    // Sends `sig` and returns how the daemon ended, with all of its output.
    VeskctlResult stop(int sig) { return process_.stop(sig); }

private:
    // Static because it runs in the initializer list, before process_ exists. The global `--url`
    // goes before the subcommand and the options of `serve` after it: an asynchronous daemon with
    // one extra option gets `--url URL serve --async --task-threads 5`, say.
    static std::vector<std::string> serve_args(const std::string& url, bool is_async,
                                               const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--url", url, "serve"};
        if (is_async) args.emplace_back("--async");
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The example programs are started without arguments and get their endpoint from the
    // environment variable instead of `--url`; ExampleClientStoresAndReadsBack passes it to the
    // client in the same way.
    static VeskctlOptions example_options(const std::string& url, const std::string& program) {
        VeskctlOptions options;
        options.program = program;
        options.env = {"QUENVALED=" + url};
        return options;
    }

    std::string url_;
    vesk_test::VeskctlProcess process_;
    bool is_ready_ = false;
};

// The parameter says whether the daemon runs asynchronous handlers, so every TEST_P here runs
// twice. gtest builds a new fixture object for each run, hence each run has its own daemon and
// endpoint, and a test may count all the secrets it finds without seeing those of another test.
class VeskctlTest : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can take a serving
    // daemon for granted. The check cannot move to a constructor, since ASSERT_ macros need a
    // function that returns void.
    void SetUp() override { ASSERT_TRUE(daemon_.is_ready()) << "veskctl serve did not start"; }

    // `veskctl --url <daemon> send --json TYPE members...`, parsed.
    nlohmann::json send_json(const std::vector<std::string>& type_and_members, int expected_exit = EXIT_OK) {
        // `--json` belongs to `send` and so follows it; the type and its `name=value` members come
        // last, just as the caller listed them.
        std::vector<std::string> args = {"--url", daemon_.url(), "send", "--json"};
        args.insert(args.end(), type_and_members.begin(), type_and_members.end());
        const VeskctlResult r = run_veskctl(args);
        // EXPECT and not ASSERT: the function returns a value, and the reply is still worth
        // parsing when the exit status is wrong. Callers that expect a refusal have to pass
        // EXIT_DAEMON_REFUSED, or this line fails even though the result they look at is right.
        EXPECT_EQ(expected_exit, r.exit_code) << describe(r);
        // With `false` as the last argument the parser does not throw on output that is no JSON;
        // it returns a discarded value instead.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Must stay declared before daemon_: the endpoint's path is taken from this directory while
    // daemon_ is being initialized, and destruction in reverse order ends the daemon before the
    // directory object goes.
    vesk_test::TempDir dir_;
    // GetParam() already works in a member initializer, because gtest sets the parameter before it
    // constructs the fixture.
    daemon_process daemon_{dir_.ipc_url("quenvale.ipc"), GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Handlers, VeskctlTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // These become the last part of the test name, as in
                             // `Handlers/VeskctlTest.WatchReportsTheDaemonsEnd/Async`. gtest wants
                             // them unique within the suite and made of letters, digits and
                             // underscores.
                             return info.param ? "Async" : "Sync";
                         });

TEST_P(VeskctlTest, PingReportsEachRoundTripAndTheSummary) {
    const VeskctlResult r = run_veskctl({"--url", daemon_.url(), "ping", "-c", "3", "-i", "10ms"});
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("seq=3 time=")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("3 sent, 3 answered, 0 refused, 0 lost")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("rtt min/avg/max/p99 = ")) << r.out;
    // For scripts: one JSON object per round trip, then the summary.
    const VeskctlResult json =
        run_veskctl({"--url", daemon_.url(), "ping", "-c", "2", "-i", "10ms", "--json"});
    EXPECT_EQ(EXIT_OK, json.exit_code) << describe(json);
    std::vector<nlohmann::json> lines;
    // Cuts the output at each newline. Text after the last newline is dropped, so the count of
    // three below also requires the summary line to be terminated.
    for (std::size_t at = 0, end = 0; (end = json.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(nlohmann::json::parse(json.out.substr(at, end - at), nullptr, false));
    ASSERT_EQ(3u, lines.size()) << json.out;
    // Sequence numbers start at 1 and the vector at 0, hence `seq - 1`. The defaults given to
    // value() are ones that fail the check, so a missing member is not taken for a good one.
    for (int seq = 1; seq <= 2; ++seq) {
        EXPECT_EQ(seq, lines[seq - 1].value("seq", 0)) << lines[seq - 1];
        EXPECT_EQ("SUCCESS", lines[seq - 1].value("result", "")) << lines[seq - 1];
        EXPECT_GE(lines[seq - 1].value("time_ms", -1.0), 0.0) << lines[seq - 1];
    }
    EXPECT_EQ(2, lines[2].value("answered", 0)) << lines[2];
    // The default is -1 because 0 is the expected count: a summary without "lost" must not pass.
    EXPECT_EQ(0, lines[2].value("lost", -1)) << lines[2];
    // The unequal defaults make absent figures fail: with both missing the comparison is -1 <= -2,
    // and with only "max" missing a real minimum is compared with -2.
    EXPECT_LE(lines[2]["rtt_ms"].value("min", -1.0), lines[2]["rtt_ms"].value("max", -2.0)) << lines[2];
}

TEST_P(VeskctlTest, SecretLivesFromStoreToDelete) {
    const nlohmann::json stored =
        send_json({"store_secret", "group=demo", "permission_bounds=7", "secret=hunter2"});
    ASSERT_EQ("SUCCESS", stored.value("result", "")) << stored;
    const std::string handle = stored["reply"]["handle"].get<std::string>();
    // The text form of a handle: 32 hexadecimal digits and four hyphens.
    ASSERT_EQ(36u, handle.size());
    // Spelled with a hyphen here and in capitals in the READ_SECRET request further down: the
    // command line takes these forms for the same types. The secret is the two bytes 00 and ff,
    // which are not printable and are therefore read back through "hex".
    const nlohmann::json other =
        send_json({"store-secret", "group=other", "permission_bounds=0", "secret=hex:00ff"});
    const std::string other_handle = other["reply"]["handle"].get<std::string>();

    // The matcher selects by group: only the first secret is in "demo". The request after it
    // leaves the matcher out and gets both.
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

    // The three testees are the secret itself, a proper prefix of it, and a value of the same
    // length that differs in the last byte. A comparison that stops at the shorter length would
    // pass the first and the third but not the second.
    EXPECT_EQ(true, send_json({"test_equal", "handle=" + handle, "testee=hunter2"})["reply"]["is_equal"]);
    EXPECT_EQ(false, send_json({"test_equal", "handle=" + handle, "testee=hunter"})["reply"]["is_equal"]);
    EXPECT_EQ(false, send_json({"test_equal", "handle=" + handle, "testee=hunter3"})["reply"]["is_equal"]);

    // One unknown handle deletes nothing.
    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ("INVALID_HANDLE", send_json({"delete_secrets", "handles=" + handle + "," + unknown},
                                          EXIT_DAEMON_REFUSED)["result"]);
    // Also the proof that the refused request above removed nothing: had it deleted the known
    // handle, this one would meet an unknown handle and be refused as well.
    EXPECT_EQ("SUCCESS", send_json({"delete_secrets", "handles=" + handle + "," + other_handle})["result"]);
    EXPECT_EQ("INVALID_HANDLE",
              send_json({"read_secret", "handle=" + handle}, EXIT_DAEMON_REFUSED)["result"]);
    EXPECT_EQ(0u, send_json({"get_list"})["reply"]["handles"].size());
}

TEST_P(VeskctlTest, GeneratedSecretHasTheAskedLength) {
    const nlohmann::json made =
        send_json({"generate_secret", "group=keys", "permission_bounds=0", "type=0", "len=32"});
    ASSERT_EQ("SUCCESS", made.value("result", "")) << made;
    const nlohmann::json read =
        send_json({"read_secret", "handle=" + made["reply"]["handle"].get<std::string>()});
    // The secret is generated by the daemon, so its content cannot be predicted; the length is
    // what can be checked, and it is read through a second request by handle.
    EXPECT_EQ(32u, read["reply"]["secret"]["len"]) << read;
}

// One request and its expected answer. `type` is sent as the command-line word and compared with
// the reply's "type" too, so it has to be spelled as the JSON output spells it, in lower case with
// underscores.
struct type_case {
    const char* type;
    std::vector<std::string> members;
    const char* result;
};

// Every type, with the members that may not be NULL and few others: each
// reply is of the request's type and well-formed, whatever its result.
const std::string H = "handle=00112233-4455-6677-8899-aabbccddeeff";
// H has to be defined above this table: both are initialized at run time in the order they stand
// in, and the rows copy H. No daemon ever issued that handle here, so looking it up gives
// INVALID_HANDLE. All rows go to the same daemon in turn, which means the secret stored by the
// third row exists while the later ones run.
const std::vector<type_case> TYPE_CASES = {
    {"init", {"keyinput=hex:0102"}, "FAIL"},
    {"feature_available", {"feature=3"}, "FAIL"},
    {"store_secret", {"group=g", "permission_bounds=0", "secret=s"}, "SUCCESS"},
    {"generate_secret", {"permission_bounds=0", "type=0", "len=0"}, "INVALID_INPUT"},
    {"delete_secrets", {"handles="}, "SUCCESS"},
    {"get_list", {"matcher=*"}, "SUCCESS"},
    {"read_secret", {H}, "INVALID_HANDLE"},
    {"get_info", {H}, "INVALID_HANDLE"},
    {"ntlm_server",
     {H, "args.username=alice", "args.server_challenge=00112233-4455-6677-8899-aabbccddeeff",
      "args.negotiate_flags=0"},
     "FAIL"},
    {"http_digest_client",
     {H, "args.username=alice", "args.qop=auth", "args.realm=r", "args.method=GET", "args.uri=/",
      "args.nonce=n"},
     "FAIL"},
    {"import_blob", {"blob=hex:ff", "handles=00112233-4455-6677-8899-aabbccddeeff"}, "FAIL"},
    {"reset_database", {}, "FAIL"},
    {"http_digest_server",
     {H, "args.response=r", "args.nonce=00112233-4455-6677-8899-aabbccddeeff", "args.username=alice",
      "args.realm=r", "args.method=GET", "args.uri=/"},
     "FAIL"},
    {"export_blob", {"box_pw=pw"}, "FAIL"},
    {"dump_logs", {}, "SUCCESS"},
    {"keepalive", {}, "SUCCESS"},
    {"test_equal", {H, "testee=x"}, "INVALID_HANDLE"},
    {"sign", {H, "signee=abc", "mode=1"}, "FAIL"},
    {"rsa_decrypt", {H, "ciphertext=hex:00", "mode=0"}, "FAIL"},
    {"read_pubkey", {H}, "FAIL"},
    {"ll_rsa_crypt", {H, "intext=x", "padding=1", "rsa_crypt_mode=2"}, "FAIL"},
};

TEST_P(VeskctlTest, AnswersEveryTypeWithAReplyOfThatType) {
    // The table has 21 rows, for the tags 0 to 20. A type added to the schema without a row here
    // fails at this line. It compares numbers only, so it would not notice a type listed twice in
    // place of another.
    ASSERT_EQ(static_cast<std::size_t>(MSG_TYPE_COUNT), TYPE_CASES.size());
    for (const type_case& c : TYPE_CASES) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> args = {c.type};
        args.insert(args.end(), c.members.begin(), c.members.end());
        // The conversion to std::string matters: `c.result` is a char pointer, and comparing it
        // directly with the literal would compare addresses. Any result other than SUCCESS is
        // expected to make `send` exit with EXIT_DAEMON_REFUSED.
        const bool is_success = std::string(c.result) == "SUCCESS";
        const nlohmann::json reply = send_json(args, is_success ? EXIT_OK : EXIT_DAEMON_REFUSED);
        EXPECT_EQ(c.type, reply.value("type", "")) << reply;
        EXPECT_EQ(c.result, reply.value("result", "")) << reply;
    }
}

// The dump stops at 128 KiB over every ring file on the machine, so which
// files it shows depends on what else has run here: only its layout is sure.
bool is_dump_layout(const std::string& text) {
    // Looks for a heading in brackets at the very start and for the dashed divider somewhere in
    // the text. Empty text fails, so an empty dump is not accepted. It serves both the reply to
    // dump_logs and the output of `veskctl logs`.
    return text.starts_with("[ ") && text.find(" ]\n") != std::string::npos &&
           text.find("\n--------------------\n") != std::string::npos;
}

// Bytes of a blob in the JSON output: "text" is there only when they are
// printable, "hex" always.
std::string blob_bytes(const nlohmann::json& blob) {
    // A reply without "hex" gives no bytes at all, which is_dump_layout() then rejects.
    const std::string hex = blob.value("hex", "");
    std::string bytes;
    // Two digits make one byte: "00ff" gives 0 at i = 0 and 255 at i = 2. Writing the bound as `i
    // + 1 < size` avoids the wrap-around that `size - 1` would have on an empty string, and leaves
    // out an odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_P(VeskctlTest, DumpLogsCarriesTheRingFiles) {
    const nlohmann::json reply = send_json({"dump_logs"});
    EXPECT_TRUE(is_dump_layout(blob_bytes(reply["reply"]["logs"]))) << reply;
}

TEST_P(VeskctlTest, TextOutputNamesTheResultAndEveryMember) {
    const VeskctlResult r = run_veskctl(
        {"--url", daemon_.url(), "send", "store_secret", "group=g", "permission_bounds=0", "secret=s"});
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    EXPECT_TRUE(r.out.starts_with("store_secret: SUCCESS\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n  handle: ")) << r.out;
    // A member that is NULL in the reply is still printed, as `null`, rather than left out.
    EXPECT_NE(std::string::npos, r.out.find("\n  updated_database: null\n")) << r.out;
}

TEST_P(VeskctlTest, MalformedRequestIsAnsweredInvalidInputAndServingGoesOn) {
    const std::string out_path = dir_.path() + "/reply.bin";
    // nngcat sends the raw text, which `veskctl send` could not do, as it builds its requests from
    // the schema. The inner quotes are for the shell that std::system() starts. `timeout` turns a
    // daemon that does not answer into a nonzero status instead of a test that hangs.
    const std::string command = "timeout 30 nngcat --req0 --dial '" + daemon_.url() +
                                "' --data 'not a request' --raw > '" + out_path + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    const std::string bytes = vesk_test::read_file(out_path);
    // Starts as null so that the ASSERT below can tell whether decoding produced a reply; it has
    // to pass before `reply` is dereferenced.
    msg_reply* reply = nullptr;
    msg_decode_reply(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()), &reply);
    ASSERT_NE(nullptr, reply) << bytes.size() << " bytes";
    EXPECT_EQ(static_cast<vesk_result>(INVALID_INPUT), reply->result.result);
    // The decoded reply belongs to the test and is released with free(). The check just above is
    // an EXPECT, so a wrong result still reaches this line.
    std::free(reply);

    const VeskctlResult r = run_veskctl({"--url", daemon_.url(), "ping", "-c", "1"});
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
}

TEST_P(VeskctlTest, RefusesAPeerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    // The socket file is world-writable; its private directory must let nobody in.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    VeskctlOptions as_nobody;
    // `nobody` points into storage that getpwnam() owns and a later lookup in this process may
    // overwrite, so no other user lookup should come between here and the run.
    as_nobody.as_user = nobody;
    const VeskctlResult r = run_veskctl({"--url", daemon_.url(), "send", "keepalive"}, as_nobody);
    // The refusal is a proper reply with the result NO_PERMISSION and not a dropped connection,
    // which would exit with EXIT_NO_CONNECTION.
    EXPECT_EQ(EXIT_DAEMON_REFUSED, r.exit_code) << describe(r);
    EXPECT_TRUE(r.out.starts_with("keepalive: NO_PERMISSION")) << r.out;
    // The counter-check: the same command under the test's own user succeeds, so it was the user
    // that made the difference.
    const VeskctlResult own = run_veskctl({"--url", daemon_.url(), "send", "keepalive"});
    EXPECT_EQ(EXIT_OK, own.exit_code) << describe(own);
}

TEST_P(VeskctlTest, WatchReportsTheDaemonsEnd) {
    vesk_test::VeskctlProcess watcher({"--url", daemon_.url(), "watch", "-p", "200ms"});
    // The watcher must have started watching before the daemon is killed. A `watch` that finds no
    // daemon at all exits with the same status, so without this wait the test could pass without a
    // link ever having been lost.
    EXPECT_TRUE(watcher.wait_output("watching " + daemon_.url())) << describe(watcher.seen());
    (void)daemon_.stop(SIGKILL);
    const VeskctlResult r = watcher.finish();
    EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("link to " + daemon_.url() + " failed")) << r.out;
}

TEST_P(VeskctlTest, LogsMergeInterleavesProcessesByStamp) {
    if (geteuid() != 0) GTEST_SKIP() << "ring files are readable by root only";
    // The ping makes the daemon log the "Answered keepalive" line that is looked for below.
    ASSERT_EQ(EXIT_OK, run_veskctl({"--url", daemon_.url(), "ping", "-c", "1"}).exit_code);
    const VeskctlResult r = run_veskctl({"logs", "--merge", "--pid", std::to_string(daemon_.pid())});
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    // Files of an earlier process with the same id (of another program, as
    // ids are reused) may come too; every line names its file.
    const std::string pid_suffix = "-" + std::to_string(daemon_.pid());
    EXPECT_NE(std::string::npos, r.out.find("veskctl" + pid_suffix)) << r.out;
    // The uid is 0 because the test is skipped for everyone but root, and the client runs as the
    // same user as the test.
    EXPECT_NE(std::string::npos, r.out.find("Answered keepalive from uid 0: SUCCESS")) << r.out;
    // Stamps never go backwards in the merged timeline.
    std::string previous;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        // On a last line without a newline `end` is npos; substr() then stops at the end of the
        // text, and the next statement ends the loop.
        const std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        const std::size_t bar = line.find(" | ");
        ASSERT_NE(std::string::npos, bar) << line;
        // A line has the form `FILE | STAMP ...`, with the file's name running up to the first
        // space.
        const std::string name = line.substr(0, line.find(' '));
        EXPECT_TRUE(name.ends_with(pid_suffix)) << line;
        // Skips the three characters of " | " and takes a stamp of fixed width. Equal width is
        // what lets the comparison of strings below stand for a comparison of times. `previous`
        // starts empty, which sorts before any stamp.
        const std::string stamp = line.substr(bar + 3, 15);
        EXPECT_LE(previous, stamp) << line;
        previous = stamp;
    }
}

TEST_P(VeskctlTest, ExampleClientStoresAndReadsBack) {
    VeskctlOptions options;
    options.program = example_path("vesk_example_client");
    options.env = {"QUENVALED=" + daemon_.url()};
    const VeskctlResult r = run_veskctl({}, options);
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("stored as ")) << r.out;
    // The 7 is the length of "hunter2".
    EXPECT_NE(std::string::npos, r.out.find("read back 7 bytes: hunter2")) << r.out;
}

TEST_P(VeskctlTest, LogsSinceDropsEarlierLines) {
    if (geteuid() != 0) GTEST_SKIP() << "ring files are readable by root only";
    ASSERT_EQ(EXIT_OK, run_veskctl({"--url", daemon_.url(), "ping", "-c", "1"}).exit_code);
    const std::string pid = std::to_string(daemon_.pid());
    const VeskctlResult all = run_veskctl({"logs", "--pid", pid});
    const std::size_t answered = all.out.find(" Answered keepalive");
    ASSERT_NE(std::string::npos, answered) << all.out;
    // For the first line of the output rfind() finds nothing and returns npos; adding 1 wraps that
    // to 0, which is the start of that line.
    const std::size_t line_start = all.out.rfind('\n', answered) + 1;
    const std::string stamp = all.out.substr(line_start, all.out.find(' ', line_start) - line_start);
    // The stamp is copied from the keepalive line itself, so that line must still be shown: the
    // limit includes its own instant. The daemon's ready line was logged earlier and has to
    // disappear.
    const VeskctlResult since = run_veskctl({"logs", "--merge", "--since", stamp, "--pid", pid});
    EXPECT_EQ(EXIT_OK, since.exit_code) << describe(since);
    EXPECT_NE(std::string::npos, since.out.find("Answered keepalive")) << since.out;
    EXPECT_EQ(std::string::npos, since.out.find("veskctl serve ready")) << since.out;
    EXPECT_EQ(EXIT_USAGE, run_veskctl({"logs", "--since", "soon"}).exit_code);
    // The right shape, but an hour that does not exist: the value is checked and not just the
    // pattern.
    EXPECT_EQ(EXIT_USAGE, run_veskctl({"logs", "--since", "25:00:00"}).exit_code);
    // By program and by time: relative, or on the UTC wall clock, as HH:MM:SS or ISO 8601.
    auto utc = [](std::time_t t, const char* format) {
        // gmtime_r() because `--since` reads the clock as UTC; local time would shift the cases
        // below by the zone's offset.
        std::tm parts{};
        (void)gmtime_r(&t, &parts);
        char text[32] = {};
        (void)std::strftime(text, sizeof text, format, &parts);
        return std::string(text);
    };
    const std::time_t now = std::time(nullptr);
    // `args` is one option with its value, and `is_shown` says whether the daemon's keepalive line
    // must then appear.
    struct choice_case {
        std::vector<std::string> args;
        bool is_shown;
    };
    // That line is only moments old, so a limit ten minutes or an hour back shows it and one an
    // hour ahead hides it, with ample room for a slow machine. The last case gives a time of day
    // without a date; shortly after midnight UTC that is a time of the previous day, and the line
    // is still expected.
    const std::vector<choice_case> choices = {
        {{"--name", "veskctl"}, true},
        {{"--name", "nothing-of-that-name"}, false},
        {{"--pid", "1," + pid}, true},
        {{"--since", "-10min"}, true},
        {{"--since", utc(now - 3600, "%Y-%m-%dT%H:%M:%SZ")}, true},
        {{"--since", utc(now + 3600, "%Y-%m-%dT%H:%M:%S")}, false},
        {{"--since", utc(now - 600, "%H:%M:%S")}, true},
    };
    for (const choice_case& c : choices) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"logs", "--merge", "--pid", pid};
        // A case that brings its own `--pid` replaces the common one: cutting to two entries
        // leaves `logs --merge`.
        if (c.args[0] == "--pid") args.resize(2);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VeskctlResult chosen = run_veskctl(args);
        // A selection that matches nothing is not an error: the hidden cases exit with EXIT_OK
        // too.
        EXPECT_EQ(EXIT_OK, chosen.exit_code) << describe(chosen);
        EXPECT_EQ(c.is_shown, chosen.out.find("Answered keepalive") != std::string::npos) << chosen.out;
    }
    // Without --pid: the dump of every ring file, in its own layout.
    const VeskctlResult dump = run_veskctl({"logs"});
    EXPECT_EQ(EXIT_OK, dump.exit_code) << describe(dump);
    EXPECT_TRUE(is_dump_layout(dump.out)) << dump.out.substr(0, 1000);
}

TEST_P(VeskctlTest, StopsCleanlyOnSigtermAndSigint) {
    // The synchronous daemon gets SIGTERM and the asynchronous one SIGINT, so each signal is tried
    // with one kind of handler. An exit status of EXIT_OK shows that the daemon handled the signal
    // and was not ended by it.
    const VeskctlResult r = daemon_.stop(GetParam() ? SIGINT : SIGTERM);
    EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
    EXPECT_NE(std::string::npos, r.out.find("stopped")) << r.out;
}

TEST(VeskctlExampleDaemon, AnswersKeepaliveAndDumpLogsAndFailsTheRest) {
    vesk_test::TempDir dir;
    // example_path() returns a std::string, and that selects the constructor taking a program. A
    // bare string literal would convert to bool in preference and start `veskctl serve --async`
    // instead.
    daemon_process example(dir.ipc_url("example.ipc"), example_path("vesk_example_daemon"));
    ASSERT_TRUE(example.is_ready()) << "the example daemon did not start";
    const VeskctlResult ping = run_veskctl({"--url", example.url(), "ping", "-c", "2", "-i", "10ms"});
    EXPECT_EQ(EXIT_OK, ping.exit_code) << describe(ping);
    const VeskctlResult logs = run_veskctl({"--url", example.url(), "send", "--json", "dump_logs"});
    EXPECT_EQ(EXIT_OK, logs.exit_code) << describe(logs);
    const nlohmann::json reply = nlohmann::json::parse(logs.out, nullptr, false);
    EXPECT_TRUE(is_dump_layout(blob_bytes(reply["reply"]["logs"]))) << logs.out;
    // The request is well-formed, so the failure comes from the daemon's reply and not from the
    // command line, which would exit with EXIT_USAGE.
    const VeskctlResult store =
        run_veskctl({"--url", example.url(), "send", "store_secret", "permission_bounds=0", "secret=x"});
    EXPECT_EQ(EXIT_DAEMON_REFUSED, store.exit_code) << describe(store);
    EXPECT_TRUE(store.out.starts_with("store_secret: FAIL")) << store.out;
}

// NNG's task threads, which run the synchronous handlers, as many as `serve` was told: fewer
// than the 16 contexts, and more (the cap goes up with the count).
TEST(VeskctlServe, RunsTheTaskThreadsItIsTold) {
#ifndef VESK_NNG_HAS_INIT_PARAMETERS
    // The macro returns from the test, so in such a build the loop below is compiled but not run.
    GTEST_SKIP() << "this build's NNG cannot be told its task threads";
#endif
    for (int count : {5, 18}) {
        SCOPED_TRACE(count);
        vesk_test::TempDir dir;
        daemon_process daemon(dir.ipc_url("quenvale.ipc"), false, {"--task-threads", std::to_string(count)});
        ASSERT_TRUE(daemon.is_ready());
        const VeskctlResult r = run_veskctl({"--url", daemon.url(), "ping", "-c", "1"});
        ASSERT_EQ(EXIT_OK, r.exit_code) << describe(r);
        int tasks = 0;
        // Linux lists each thread of a process as a directory here, with the thread's name in its
        // `comm` file.
        const std::string base = "/proc/" + std::to_string(daemon.pid()) + "/task";
        for (const auto& entry : std::filesystem::directory_iterator(base)) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            // getline() drops the newline that ends `comm`. If a thread is gone before its file is
            // read, the name stays empty and is not counted.
            std::getline(comm, name);
            if (name == "nng:task") ++tasks;
        }
        EXPECT_EQ(count, tasks);
    }
}

// ---- Without a daemon -----------------------------------------------------

struct usage_case {
    std::vector<std::string> args;
};

// The first row has no subcommand at all. Others lie just past a limit: `hex:abc` has three digits
// and so half a byte too many, and the task threads are tried at 0 and at 65. In the row with
// `--timeout -5` the option comes a second time, after the valid 0 that the test puts in front.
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
    {{"serve", "--task-threads", "0"}},
    {{"serve", "--task-threads", "65"}},
};

TEST(Veskctl, UsageErrorsExitWithTwo) {
    for (const usage_case& c : USAGE_CASES) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // An endpoint nobody listens on: a usage error must not wait for one.
        std::vector<std::string> args = {"--url", "ipc:///nonexistent/veskctl-test.ipc", "--timeout", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(EXIT_USAGE, r.exit_code) << describe(r);
    }
}

TEST(Veskctl, HelpExitsWithZero) {
    // Kept by hand: a new subcommand has to be added here to have its help checked.
    for (const char* sub : {"serve", "ping", "send", "describe", "logs", "watch"}) {
        SCOPED_TRACE(sub);
        const VeskctlResult r = run_veskctl({sub, "--help"});
        EXPECT_EQ(EXIT_OK, r.exit_code) << describe(r);
        EXPECT_NE(std::string::npos, r.out.find("Usage")) << r.out;
    }
}

TEST(Veskctl, NoDaemonExitsWithThreeWithinTheTimeOut) {
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("absent.ipc");
    const std::vector<std::vector<std::string>> commands = {
        {"--url", url, "--timeout", "300ms", "ping", "-c", "1"},
        {"--url", url, "--timeout", "300ms", "send", "keepalive"},
        {"--url", url, "watch", "-p", "300ms"},
    };
    for (const std::vector<std::string>& args : commands) {
        // Index 4 exists in all three commands, the shortest having five entries. It serves as a
        // label only: "ping", "send", and for the watch its "300ms".
        SCOPED_TRACE(args[4]);
        const VeskctlResult r = run_veskctl(args);
        EXPECT_EQ(EXIT_NO_CONNECTION, r.exit_code) << describe(r);
        // Far above the 300 ms asked for, so that a loaded machine does not fail the test while a
        // command that waits on without limit does.
        EXPECT_LT(r.took, 20s);
    }
}

TEST(Veskctl, DescribeFollowsTheSchemaTable) {
    const VeskctlResult all = run_veskctl({"describe"});
    EXPECT_EQ(EXIT_OK, all.exit_code) << describe(all);
    // A header line and one line per type.
    EXPECT_EQ(static_cast<long>(MSG_TYPE_COUNT) + 1, std::count(all.out.begin(), all.out.end(), '\n'))
        << all.out;
    // The text must match with its column spacing, so a change to the table's layout shows up here
    // as well. The 13 is the type's tag.
    EXPECT_NE(std::string::npos, all.out.find("13   export_blob          request_export_blob")) << all.out;

    const VeskctlResult one = run_veskctl({"describe", "ntlm-server"});
    EXPECT_EQ(EXIT_OK, one.exit_code) << describe(one);
    EXPECT_NE(std::string::npos, one.out.find("request request_ntlm_server:")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("    username ")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("    exported_key ")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find(" bytes[16] ")) << one.out;

    // For scripts, the same as JSON.
    const nlohmann::json types =
        nlohmann::json::parse(run_veskctl({"describe", "--json"}).out, nullptr, false);
    // Fatal, since the lines below index into the array. That export_blob, tag 13, is found at
    // index 13 shows the array to be in tag order.
    ASSERT_TRUE(types.is_array()) << types;
    EXPECT_EQ(static_cast<std::size_t>(MSG_TYPE_COUNT), types.size());
    EXPECT_EQ("export_blob", types[13].value("type", "")) << types[13];
    const nlohmann::json sign =
        nlohmann::json::parse(run_veskctl({"describe", "sign", "--json"}).out, nullptr, false);
    ASSERT_TRUE(sign.is_object()) << sign;
    EXPECT_EQ(17, sign.value("tag", 0));
    std::vector<std::string> names;
    for (const nlohmann::json& m : sign["request"]["members"]) names.push_back(m.value("name", ""));
    // Compares the order of the members as well as their names. The extra parentheses keep the
    // preprocessor from splitting the braced list at its commas into further macro arguments.
    EXPECT_EQ((std::vector<std::string>{"handle", "signee", "mode"}), names) << sign;
    EXPECT_EQ("number the schema accepts: 0 to 20", sign["request"]["members"][2].value("accepted", ""));
}

}  // namespace
