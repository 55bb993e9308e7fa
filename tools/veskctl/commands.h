// veskctl's subcommands as the command line calls them: each returns the process's exit
// status (exit_codes.h).
#ifndef VESKCTL_COMMANDS_H
#define VESKCTL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace veskctl {

struct client_options {
    std::string url;
    std::int32_t timeout_ms;  // 0: wait for ever
};

// The most task threads `serve` may ask NNG for: one per receive context, two for the
// transport's own completions, and room for a handler that waits on more than one thing.
constexpr unsigned MAX_TASK_THREADS = 64;
// `task_threads` 0 leaves NNG's task pool as the build sized it.
int run_serve(const std::string& url, bool is_async, unsigned task_threads);
// With `is_json`, one JSON object per line: one per round trip, then the summary.
int run_ping(const client_options& options, std::uint32_t count, std::uint32_t interval_ms, bool is_json);
// `json_input`: members as JSON text, "-" for standard input, empty for none.
int run_send(const client_options& options, const std::string& type,
             const std::vector<std::string>& assignments, const std::string& json_input, bool is_json);
int run_describe(const std::string& type, bool is_json);  // empty `type`: every message type

struct logs_options {
    bool is_merged;  // one timeline, every line after "NAME-PID | "
    bool is_all;     // without it (and --pid), the running processes' rings and the newest others, 16 in all
    bool is_follow;  // go on printing new lines until the process is stopped
    std::vector<int> pids;           // only these processes' rings, when not empty
    std::vector<std::string> names;  // only these programs' rings, when not empty
    std::string since;               // monotonic seconds, a UTC wall-clock time, or "-DURATION" ago
};
int run_logs(const logs_options& options);
int run_watch(const client_options& options, std::uint32_t period_ms);
// Exit 0 once the daemon answers a keepalive with SUCCESS, 1 when it answers
// with another result, 3 when `wait_ms` pass without an answer.
int run_wait(const client_options& options, std::int32_t wait_ms);

struct monitor_options {
    std::string listen_url;
    std::string upstream_url;
    bool is_verbose;    // decode the members
    bool is_json;       // JSON lines
    bool show_secrets;  // bytes and texts in full, not only their lengths
};
int run_monitor(const monitor_options& options);

}  // namespace veskctl

#endif  // VESKCTL_COMMANDS_H
