// veskctl: an example daemon and the client commands around the daemon's
// link. This file parses the command line; each subcommand lives in its own.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "veskctl.h"

namespace {

// Long enough for a loaded daemon, short enough that a missing one is
// reported promptly.
constexpr std::int32_t DEFAULT_TIMEOUT_MS = 2000;
constexpr std::uint32_t DEFAULT_PING_COUNT = 4;
constexpr std::uint32_t DEFAULT_PING_INTERVAL_MS = 1000;
constexpr std::uint32_t DEFAULT_WATCH_PERIOD_MS = 1000;
constexpr std::uint32_t MAX_WATCH_PERIOD_MS = UINT32_MAX / 1000;

const char* const EXIT_CODES_TEXT =
    "Exit status: 0 success, 1 the daemon answered with a result other than SUCCESS,\n"
    "2 usage error, 3 no connection to the daemon.";

int run_command_line(int argc, char** argv) {
    CLI::App app{"veskctl: talk to the secret-keeping daemon quenvaled, or run an example of it.", "veskctl"};
    app.footer(EXIT_CODES_TEXT);
    app.require_subcommand(1, 1);

    veskctl::client_options client{quenvale_endpoint(), DEFAULT_TIMEOUT_MS};
    app.add_option("--url", client.url,
                   "Daemon endpoint (default: $QUENVALED or ipc:///var/run/quenvale.ipc)")
        ->capture_default_str();
    app.add_option("--timeout", client.timeout_ms, "Time-out of each request in ms, 0 for none")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();

    bool is_async = false;
    CLI::App* serve = app.add_subcommand("serve", "Run the example daemon on --url until SIGINT or SIGTERM");
    serve->add_flag("--async", is_async, "Answer through asynchronous handlers on a worker thread");

    std::uint32_t count = DEFAULT_PING_COUNT;
    std::uint32_t interval_ms = DEFAULT_PING_INTERVAL_MS;
    CLI::App* ping = app.add_subcommand("ping", "Keepalive round trips with their latency, and a summary");
    ping->add_option("-c,--count", count, "Number of keepalives")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    ping->add_option("-i,--interval", interval_ms, "Pause between keepalives in ms")->capture_default_str();

    std::string type;
    std::vector<std::string> assignments;
    bool is_json = false;
    CLI::App* send = app.add_subcommand("send", "Send any request, built from the schema by member names");
    send->add_option("TYPE", type, "Message type: store_secret, store-secret, STORE_SECRET or its tag")
        ->required();
    send->add_option(
        "MEMBERS", assignments,
        "member=value, nested members with dots (args.username=alice); bytes as hex:... or text, "
        "handles in their 36-character form, handle lists comma-separated");
    send->add_flag("--json", is_json, "Print the reply as JSON");
    send->footer("`veskctl describe TYPE` lists the members of a type.");

    std::string describe_type;
    CLI::App* describe =
        app.add_subcommand("describe", "Print the members of a message type from the schema");
    describe->add_option("TYPE", describe_type, "Message type; without it, list every type");

    bool is_merged = false;
    std::vector<int> pids;
    CLI::App* logs = app.add_subcommand(
        "logs", "Print the ring-buffer logs of the processes on this machine, running ones first");
    logs->add_flag("--merge", is_merged, "Interleave the lines of all processes by their monotonic stamp");
    std::string since;
    logs->add_option("--since", since, "Only lines stamped at or after these seconds of the monotonic clock");
    logs->add_option("--pid", pids, "Only the ring files of these process ids (repeatable)");
    bool is_all = false;
    logs->add_flag("--all", is_all, "Every ring file, not only the running processes' and the newest others");

    std::uint32_t period_ms = DEFAULT_WATCH_PERIOD_MS;
    CLI::App* watch =
        app.add_subcommand("watch", "Run the keepalive watchdog and report when the link fails");
    // The watchdog pauses for period x 1000 microseconds, an unsigned 32-bit count.
    watch->add_option("-p,--period", period_ms, "Keepalive period and time-out in ms")
        ->check(CLI::Range(1U, MAX_WATCH_PERIOD_MS))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a "parse error" with status 0; every real one is a usage error.
        return app.exit(e) == 0 ? veskctl::EXIT_OK : veskctl::EXIT_USAGE;
    }

    if (serve->parsed()) return veskctl::run_serve(client.url, is_async);
    if (ping->parsed()) return veskctl::run_ping(client, count, interval_ms);
    if (send->parsed()) return veskctl::run_send(client, type, assignments, is_json);
    if (describe->parsed()) return veskctl::run_describe(describe_type);
    if (logs->parsed()) return veskctl::run_logs(is_merged, is_all, pids, since);
    if (watch->parsed()) return veskctl::run_watch(client, period_ms);
    return veskctl::EXIT_USAGE;
}

}  // namespace

namespace veskctl {

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just above
    (void)std::vfprintf(stdout, format, args);
    va_end(args);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just above
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
}

std::string error_text(int errnum) {
    return std::generic_category().message(errnum);
}

}  // namespace veskctl

int main(int argc, char** argv) {
    try {
        return run_command_line(argc, argv);
    } catch (const std::exception& e) {
        // Only the parser and the JSON writer throw, and only on bad input.
        veskctl::warn("veskctl: %s\n", e.what());
        return veskctl::EXIT_USAGE;
    }
}
