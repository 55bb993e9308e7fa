// veskctl's own interfaces: the subcommands and the schema-table walker that
// `send` and `describe` share. Nothing here leaves the program.
#ifndef VESKCTL_H
#define VESKCTL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <signal.h>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veskutils.h"

namespace veskctl {

// Exit statuses, shared by every subcommand.
constexpr int EXIT_OK = 0;
constexpr int EXIT_DAEMON_REFUSED = 1;  // the daemon answered, with a result other than SUCCESS
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_CONNECTION = 3;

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

// Standard output and standard error. A failed write (a closed pipe) goes
// unreported: there is nowhere left to report it.
// Blocks SIGINT and SIGTERM before any thread exists (NNG's threads and any workers inherit
// the mask), so that only a sigwait on `*signals` takes them; false after a message naming
// `command` when it cannot.
bool block_stop_signals(const char* command, sigset_t* signals);

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error number, from any thread.
std::string error_text(int errnum);

// A duration as the command line writes it: milliseconds, or a number with
// the unit ms, s or min. Nullopt outside [min_ms, max_ms] or not a duration,
// with `*error` saying why in words and what is accepted.
std::optional<std::int64_t> parse_duration_ms(std::string_view text, std::int64_t min_ms, std::int64_t max_ms,
                                              std::string* error);
// "500ms", "2s", "1min": the largest unit that divides `ms`.
std::string duration_text(std::int64_t ms);

// False, after a message that names `option` and the URL it probably meant, when `url` has no
// scheme (a bare path, say).
bool is_endpoint_url(const char* option, const std::string& url);

// The names of `known` nearest to `wanted` by edit distance, when any is near enough to be a
// slip of the keyboard; empty otherwise.
std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& known);
// "; did you mean a or b?" for those names, "" for none.
std::string did_you_mean(const std::vector<std::string>& names);

// Makes the process non-dumpable (no core file, no ptrace or /proc/PID/mem for other processes
// of its user) before it reads a secret; false after a message naming `command` when it cannot.
bool make_undumpable(const char* command);

// The socket file's path of an ipc:// endpoint; nullopt for other transports.
std::optional<std::string> ipc_path(const std::string& url);

// Why a connection to the socket file at `path` fails, or empty when something listens there.
std::string probe_socket_file(const std::string& path);

// An "ipc://" endpoint that cannot be served is refused in plain words, after `command`, before
// a replier listens there (whose failed listen would end the process with a crash report):
// something answering there, or a socket path that cannot be made. EXIT_OK to go on, otherwise
// the exit status.
int check_ipc_endpoint(const char* command, const std::string& url);

// The socket file that a listener made for an ipc:// endpoint, known by device and inode so that
// only that file is removed at the end, not one that another daemon made there since.
struct socket_file {
    std::string path;  // empty: no socket file to remove
    dev_t dev;
    ino_t ino;
};
socket_file made_socket_file(const std::string& url);  // right after the listen
void remove_socket_file(const socket_file& made);

// Warns on standard error when `url` is an ipc:// endpoint with a relative
// path, which names a file in the current directory.
void flag_relative_endpoint(const std::string& url);

// Why no reply came from the daemon: for an ipc:// endpoint, no socket file,
// nobody listening on it, or a listener that did not answer in time.
std::string no_reply_text(const client_options& options);

// The requester socket of this process, opened on `url`; NULL when it cannot
// be opened, after a message on standard error, with the exit status in
// `*exit_code`. The socket lives until the process ends.
requester_socket* open_requester(const std::string& url, int* exit_code);

// ---- Schema-table walker --------------------------------------------------

// One message type as the table describes it: the alternative of both
// envelope unions that its tag selects.
struct message_type {
    std::string name;  // the union member's name, e.g. "store_secret"
    std::uint32_t tag;
    std::uint32_t request_type;  // type number of its request record
    std::uint32_t reply_type;    // type number of its reply record
};

// The 21 message types in tag order; empty (after a message on standard
// error) when the table does not describe the envelopes of this build.
const std::vector<message_type>& message_types();

// The type named `name` ("store_secret", "store-secret", "STORE_SECRET",
// "MSG_TYPE_STORE_SECRET" or its tag as a number); NULL if none.
const message_type* find_message_type(std::string_view name);

// The message types nearest to `name`, for a name that is none.
std::vector<std::string> nearest_message_types(std::string_view name);

// Zero-filled blocks that a built request points into; wiped and freed with
// the arena, after the request has been sent.
class arena {
public:
    arena() = default;
    ~arena();
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;
    void* alloc(std::size_t len);

private:
    struct block {
        void* data;
        std::size_t len;
    };
    std::vector<block> blocks_;
};

// One member assignment "member=value" (nested members joined with dots), and whether it stood
// on the command line as it is; one from JSON read from a file or standard input did not.
struct assignment {
    std::string text;
    bool is_on_command_line;
};

struct value_sources;

// Fills `request` (zero-filled by the caller) for `type` from `assignments`, whose "@" values
// are read through `sources`. False, with `*error` set, for an unknown member, a value that does
// not fit the member, or a member missing that the daemon reads: every pointer that may not be
// NULL, every number, enumeration and handle. Texts default to empty, nullable members to NULL.
// Warns about secrets that stood on the command line.
[[nodiscard]] bool build_request(const message_type& type, const std::vector<assignment>& assignments,
                                 value_sources& sources, msg_request* request, std::string* error);

// Member assignments from `json`: an object of members in the shape that reply_json prints, or a
// whole printed reply whose "reply" object is taken. False, with `*error` set (naming the input
// `input_name` and the place), for text that is no such object, nested too deep, or that gives a
// member twice. build_request checks the members.
[[nodiscard]] bool json_assignments(std::string_view json, const std::string& input_name,
                                    bool is_on_command_line, std::vector<assignment>* assignments,
                                    std::string* error);

// The operation record of `reply` as "member: value" lines (nested members
// joined with dots), or as one JSON object keyed by member names. Without
// `show_secrets` bytes and texts (handles aside) show only their lengths.
std::vector<std::string> reply_lines(const msg_reply& reply, bool show_secrets = true);
nlohmann::json reply_json(const msg_reply& reply, bool show_secrets = true);

// The same for the operation record of `request`.
std::vector<std::string> request_lines(const msg_request& request, bool show_secrets);
nlohmann::json request_json(const msg_request& request, bool show_secrets);

// The name of the record type numbered `type` in the table.
std::string record_name(std::uint32_t type);

// The members of the request and reply records of `type`, one per line
// with its kind, nested members indented.
std::vector<std::string> describe_lines(const message_type& type);
// The same as one JSON object: type, tag, and per record its name and members (name, kind,
// nullable, and the accepted forms or the nested members).
nlohmann::json describe_json(const message_type& type);

// Whether this program's `free` wipes every heap block it takes back (wipe_on_free.cpp): true on
// glibc 2.34 or later outside the sanitizer and valgrind runs. Where it does, a block about to be
// freed needs no wipe of its own.
bool is_free_wiping();

}  // namespace veskctl

#endif  // VESKCTL_H
