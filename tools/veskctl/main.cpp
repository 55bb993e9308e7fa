// veskctl: an example daemon and the client commands around the daemon's
// link. This file parses the command line; each subcommand lives in its own.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "endpoint.h"
#include "exit_codes.h"
#include "helpers.h"

namespace {

// Long enough for a loaded daemon, short enough that a missing one is
// reported promptly.
constexpr std::int32_t DEFAULT_TIMEOUT_MS = 2000;
// Without -c, ping sends this many keepalives. The value also appears in the help, because
// capture_default_str reads the variable that starts with it.
constexpr std::uint32_t DEFAULT_PING_COUNT = 4;
constexpr std::int64_t DEFAULT_PING_INTERVAL_MS = 1000;
constexpr std::int64_t DEFAULT_WATCH_PERIOD_MS = 1000;
// Long enough for a daemon started by the same init script.
constexpr std::int64_t DEFAULT_WAIT_MS = 10000;
// The watchdog takes any 32-bit period, but uses it as its keepalive's time-out only up to the
// requester socket's largest (INT32_MAX ms, about 24.8 days): a longer period would not be the
// time-out that --period promises.
constexpr std::int64_t MAX_WATCH_PERIOD_MS = INT32_MAX;

const char* const EXIT_CODES_TEXT =
    "Exit status: 0 success, 1 the daemon answered with a result other than SUCCESS,\n"
    "2 usage error, 3 no connection to the daemon.\n"
    "Global options (--url, --timeout) may also follow the subcommand. Durations are\n"
    "seconds, or carry a unit: 500ms, 2s, 1min.";

// A duration option: the text is checked while parsing and read as milliseconds afterwards.
CLI::Option* add_duration(CLI::App* app, const std::string& name, std::string& text, const std::string& what,
                          std::int64_t min_ms, std::int64_t max_ms) {
    // The option stores the raw text in `text`, so that string must outlive app.parse. The check
    // lambda captures both limits by value because it runs during parsing, long after this
    // function has returned. CLI11 takes an empty string from a check as acceptance and anything
    // else as the message of a parse error, so an out-of-range duration ends in the usage exit.
    return app->add_option(name, text, what + " (seconds, or with a unit: 500ms, 2s, 1min)")
        ->check([min_ms, max_ms](const std::string& value) -> std::string {
            std::string error;
            return veskctl::parse_duration_ms(value, min_ms, max_ms, &error) ? std::string() : error;
        });
}

// Reads a text that its option's check has already accepted, which is why the range here is wide
// open and the error is dropped. The real limits are those given to add_duration, and the
// narrowing casts at the callers depend on them: a larger maximum there needs a wider type here
// and at the cast.
std::int64_t duration_of(const std::string& text) {
    std::string ignored;
    return veskctl::parse_duration_ms(text, 0, INT64_MAX, &ignored).value_or(0);
}

// Options are bound to local variables first, then one parse fills them, then the chosen
// subcommand runs with them. The variables must therefore be declared in this function's scope,
// ahead of app.parse, and keep their addresses until it is done.
int run_command_line(int argc, char** argv) {
    CLI::App app{"veskctl: talk to the secret-keeping daemon quenvaled, or run an example of it.", "veskctl"};
    app.footer(EXIT_CODES_TEXT);
    // Exactly one subcommand is required, so the chain of parsed() tests at the end finds one
    // match at most.
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", std::string("veskctl ") + VESKCTL_VERSION);
    // Global options may follow the subcommand: `veskctl send keepalive --url ...`.
    app.fallthrough();

    // The time-out set here is only a placeholder until parsing is over: --timeout is held as text
    // in `timeout` and written into client.timeout_ms afterwards.
    veskctl::client_options client{quenvale_endpoint(), DEFAULT_TIMEOUT_MS};
    app.add_option("--url", client.url,
                   "Daemon endpoint (default: $QUENVALED or ipc:///var/run/quenvale.ipc)")
        ->capture_default_str();
    // The default is turned into text so that the help shows it the way a user would type it, and
    // it goes back through duration_of like a given value. It has to be set before
    // capture_default_str, which copies the value at that moment.
    std::string timeout = veskctl::duration_text(DEFAULT_TIMEOUT_MS);
    add_duration(&app, "--timeout", timeout, "Time-out of each request, 0 for none", 0, INT32_MAX)
        ->capture_default_str();

    bool is_async = false;
    // Subcommands take over the fallthrough setting from their parent when they are created, so
    // app.fallthrough() has to stay ahead of the first add_subcommand.
    CLI::App* serve = app.add_subcommand("serve", "Run the example daemon on --url until SIGINT or SIGTERM");
    serve->add_flag("--async", is_async, "Answer through asynchronous handlers on a worker thread");
    // Zero stands for "not given". The range check starts at 1, so a user cannot pass 0, and
    // run_serve can tell the default from a choice.
    unsigned task_threads = 0;
    serve
        ->add_option("--task-threads", task_threads,
                     "NNG task threads, which run the synchronous handlers (default: the build's pool)")
        ->check(CLI::Range(1U, veskctl::MAX_TASK_THREADS));

    std::uint32_t count = DEFAULT_PING_COUNT;
    std::string interval = veskctl::duration_text(DEFAULT_PING_INTERVAL_MS);
    CLI::App* ping = app.add_subcommand("ping", "Keepalive round trips with their latency, and a summary");
    ping->add_option("-c,--count", count, "Number of keepalives")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The maximum of INT32_MAX keeps the later cast to std::uint32_t exact. A pause of 0 is
    // allowed.
    add_duration(ping, "-i,--interval", interval, "Pause between keepalives", 0, INT32_MAX)
        ->capture_default_str();
    bool is_ping_json = false;
    ping->add_flag("--json", is_ping_json, "One JSON object per round trip, then one with the summary");

    std::string type;
    std::vector<std::string> assignments;
    std::string json_input;
    bool is_json = false;
    CLI::App* send = app.add_subcommand("send", "Send any request, built from the schema by member names");
    send->add_option("TYPE", type, "Message type: store_secret, store-secret, STORE_SECRET or its tag")
        ->required();
    send->add_option(
        "MEMBERS", assignments,
        "member=value, nested members with dots (args.username=alice); bytes as hex:... or text, "
        "handles in their 36-character form (or hex: and 32 digits), handle lists comma-separated; "
        "member=@FILE takes the value from a file, member=@- from standard input, @@ stands for a "
        "leading @");
    send->add_option("--json-input", json_input,
                     "Members as JSON, in the shape that --json prints (a whole printed reply, or its "
                     "\"reply\" object): the text itself, @FILE for a file's content, - or @- for "
                     "standard input");
    send->add_flag("--json", is_json, "Print the reply as JSON");
    send->footer(
        "Every member that the daemon reads must be given, and no member twice; only texts\n"
        "(empty) and members that may be NULL (NULL) have defaults.\n"
        "`veskctl describe TYPE` lists the members of a type.\n"
        "Every local user can read a command line in /proc/PID/cmdline: give secrets as\n"
        "secret=@FILE or secret=@- (the content is the value, byte for byte: no newline is\n"
        "removed). A secret given inline draws a warning.");

    std::string describe_type;
    CLI::App* describe =
        app.add_subcommand("describe", "Print the members of a message type from the schema");
    describe->add_option("TYPE", describe_type, "Message type; without it, list every type");
    bool is_describe_json = false;
    describe->add_flag("--json", is_describe_json, "Print the types or the members as one JSON document");

    // The braces matter: flags that are not given must read as false, and the lists and the text
    // as empty, which run_logs takes as "no filter" and "from the start".
    veskctl::logs_options logs_options{};
    CLI::App* logs = app.add_subcommand(
        "logs", "Print the ring-buffer logs of the processes on this machine, running ones first");
    logs->add_flag("--merge", logs_options.is_merged,
                   "Interleave the lines of all processes by their monotonic stamp, each after its "
                   "NAME-PID |");
    // Stored as plain text without a check here: run_logs parses it, since a time ago or a
    // wall-clock time depends on the clocks at that moment, and returns the usage status when it
    // is no time.
    logs->add_option("--since", logs_options.since,
                     "Only lines logged at or after this time: seconds of the monotonic clock as the "
                     "lines carry them (1234.5), a UTC wall-clock time (HH:MM:SS, or ISO 8601 such as "
                     "2026-12-25T04:00:00), or a time ago (-5min, -30s, -90)");
    logs->add_option("--pid", logs_options.pids, "Only the ring files of these process ids (1,2 or repeated)")
        ->delimiter(',');
    logs->add_option("--name", logs_options.names, "Only the ring files of these programs (veskctl,app)")
        ->delimiter(',');
    logs->add_flag("--all", logs_options.is_all,
                   "Every ring file, not only the running processes' and the newest others");
    logs->add_flag("-f,--follow", logs_options.is_follow,
                   "Go on printing the lines logged from now on, merged by stamp, until interrupted");

    std::string period = veskctl::duration_text(DEFAULT_WATCH_PERIOD_MS);
    CLI::App* watch =
        app.add_subcommand("watch", "Run the keepalive watchdog and report when the link fails");
    // The minimum is 1 ms, unlike the other durations, where 0 is accepted.
    add_duration(watch, "-p,--period", period, "Keepalive period and time-out", 1, MAX_WATCH_PERIOD_MS)
        ->capture_default_str();

    std::string wait_time = veskctl::duration_text(DEFAULT_WAIT_MS);
    CLI::App* wait = app.add_subcommand(
        "wait", "Wait until the daemon answers a keepalive: exit 0 then, 3 when the time runs out");
    // This --timeout shares its name with the global one. Options of the subcommand are matched
    // before falling through to the parent, so `veskctl --timeout 1s wait --timeout 30s` bounds
    // each keepalive by 1 s and the whole wait by 30 s.
    add_duration(
        wait, "--timeout", wait_time,
        "How long to wait in all (the global --timeout, if given before `wait`, bounds each keepalive)", 0,
        INT32_MAX)
        ->capture_default_str();

    veskctl::monitor_options monitor_options{};
    CLI::App* monitor = app.add_subcommand(
        "monitor", "Pass requests from --listen on to the daemon on --upstream and print each exchange");
    // Left empty when not given, and filled from client.url only after parsing, because --url may
    // come later on the command line.
    monitor->add_option("--listen", monitor_options.listen_url, "Where clients connect (default: --url)");
    monitor->add_option("--upstream", monitor_options.upstream_url, "Where the daemon listens")->required();
    monitor->add_flag("-v,--verbose", monitor_options.is_verbose,
                      "Decode the members of requests and replies");
    monitor->add_flag("--json", monitor_options.is_json, "One JSON object per exchange");
    monitor->add_flag("--show-secrets", monitor_options.show_secrets,
                      "Print bytes and texts in full (otherwise only their lengths)");
    monitor->footer(
        "The daemon sees the monitor as the peer of every request, so the monitor passes on\n"
        "only requests of its own user and root, and answers the others NO_PERMISSION.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version are "parse errors" with status 0; every real one is a usage error.
        return app.exit(e) == 0 ? veskctl::EXIT_OK : veskctl::EXIT_USAGE;
    }
    // The check on --timeout allowed at most INT32_MAX ms, so the cast cannot lose anything. Zero
    // passes through unchanged and means no time-out.
    client.timeout_ms = static_cast<std::int32_t>(duration_of(timeout));
    // The monitor is handled ahead of the general --url check because it has two endpoints of its
    // own. The URL in `client` counts here only as the fallback for --listen, and is then checked
    // under that name.
    if (monitor->parsed()) {
        if (monitor_options.listen_url.empty()) monitor_options.listen_url = client.url;
        if (!veskctl::is_endpoint_url("--listen", monitor_options.listen_url) ||
            !veskctl::is_endpoint_url("--upstream", monitor_options.upstream_url))
            return veskctl::EXIT_USAGE;
        veskctl::flag_relative_endpoint(monitor_options.listen_url);
        veskctl::flag_relative_endpoint(monitor_options.upstream_url);
        return veskctl::run_monitor(monitor_options);
    }
    // describe and logs contact no daemon, so a malformed endpoint must not keep them from
    // working. The remaining subcommands all use client.url and are refused here before they
    // start.
    if (!describe->parsed() && !logs->parsed()) {
        if (!veskctl::is_endpoint_url("--url", client.url)) return veskctl::EXIT_USAGE;
        veskctl::flag_relative_endpoint(client.url);
    }

    if (serve->parsed()) return veskctl::run_serve(client.url, is_async, task_threads);
    if (ping->parsed())
        return veskctl::run_ping(client, count, static_cast<std::uint32_t>(duration_of(interval)),
                                 is_ping_json);
    if (send->parsed()) return veskctl::run_send(client, type, assignments, json_input, is_json);
    if (describe->parsed()) return veskctl::run_describe(describe_type, is_describe_json);
    if (logs->parsed()) return veskctl::run_logs(logs_options);
    if (watch->parsed()) return veskctl::run_watch(client, static_cast<std::uint32_t>(duration_of(period)));
    if (wait->parsed()) return veskctl::run_wait(client, static_cast<std::int32_t>(duration_of(wait_time)));
    // Not reached while require_subcommand(1, 1) holds and each subcommand has its line above; a
    // new subcommand without one would end here as a usage error.
    return veskctl::EXIT_USAGE;
}

}  // namespace

// Last stop for exceptions: run_command_line handles CLI::ParseError itself, and anything else
// derived from std::exception is printed here instead of ending in std::terminate.
int main(int argc, char** argv) {
    try {
        return run_command_line(argc, argv);
    } catch (const std::exception& e) {
        // Only the parser and the JSON writer throw, and only on bad input.
        veskctl::warn("veskctl: %s\n", e.what());
        return veskctl::EXIT_USAGE;
    }
}
