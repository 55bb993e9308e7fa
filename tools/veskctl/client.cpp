// The client commands: ping, send, describe and watch, over one requester
// socket per process.
#include "veskctl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "value_source.h"

namespace veskctl {
namespace {

// Storage for the process's one requester socket: NNG keeps pointers into
// it and there is no close, so it lives until exit.
requester_socket g_requester;

// Signal that the watchdog's failure callback sends to the waiting main thread.
constexpr int LINK_FAILED_SIGNAL = SIGUSR1;

constexpr double PERCENTILE_99 = 0.99;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

vesk_return send_keepalive(requester_socket* sock, std::int32_t timeout_ms) {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    const vesk_return r = msg_send_request_timed(sock, &request, &reply, timeout_ms);
    std::free(reply);
    return r;
}

struct ping_summary {
    std::uint32_t sent;
    std::uint32_t answered;
    std::uint32_t refused;
    std::uint32_t lost;
    double loss_percent;
    // Of the answered round trips; all 0 when none was answered.
    double min_ms = 0;
    double avg_ms = 0;
    double max_ms = 0;
    double p99_ms = 0;
};

ping_summary summarise(std::uint32_t sent, std::vector<double> rtts_ms, std::uint32_t refused) {
    const auto answered = static_cast<std::uint32_t>(rtts_ms.size()) + refused;
    ping_summary s{sent, answered, refused, sent - answered, 100.0 * (sent - answered) / sent};
    if (rtts_ms.empty()) return s;
    std::sort(rtts_ms.begin(), rtts_ms.end());
    double sum = 0;
    for (double v : rtts_ms) sum += v;
    const auto p99_index = static_cast<std::size_t>(std::ceil(PERCENTILE_99 * rtts_ms.size())) - 1;
    s.min_ms = rtts_ms.front();
    s.avg_ms = sum / rtts_ms.size();
    s.max_ms = rtts_ms.back();
    s.p99_ms = rtts_ms[p99_index];
    return s;
}

void print_summary(const client_options& options, const ping_summary& s, bool has_rtts, bool is_json) {
    if (is_json) {
        nlohmann::json line = {{"summary", true},
                               {"url", options.url},
                               {"sent", s.sent},
                               {"answered", s.answered},
                               {"refused", s.refused},
                               {"lost", s.lost},
                               {"loss_percent", s.loss_percent}};
        line["rtt_ms"] =
            has_rtts
                ? nlohmann::json{{"min", s.min_ms}, {"avg", s.avg_ms}, {"max", s.max_ms}, {"p99", s.p99_ms}}
                : nlohmann::json(nullptr);
        say("%s\n", line.dump().c_str());
        return;
    }
    say("--- %s keepalive statistics ---\n", options.url.c_str());
    say("%u sent, %u answered, %u refused, %u lost (%.0f%% loss)\n", s.sent, s.answered, s.refused, s.lost,
        s.loss_percent);
    if (!has_rtts) return;
    say("rtt min/avg/max/p99 = %.3f/%.3f/%.3f/%.3f ms\n", s.min_ms, s.avg_ms, s.max_ms, s.p99_ms);
}

// The endpoint URL that a text without a scheme probably meant: the socket file it names.
std::string ipc_url_for(const std::string& path) {
    if (path.starts_with('/')) return "ipc://" + path;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return "ipc://" + (ec ? path : (here / path).string());
}

constexpr std::string_view IPC_SCHEME = "ipc://";
// A keepalive of `wait` lasts at most this long, so that a daemon that took the
// connection and then died is asked again.
constexpr std::int32_t WAIT_ATTEMPT_MS = 1000;
// The least pause between two keepalives of `wait` that ended early (refused
// at once by an offline socket, say).
constexpr auto WAIT_RETRY_PAUSE = std::chrono::milliseconds(50);

void on_link_failure() {
    // Runs on the watchdog thread; the main thread waits for this signal.
    (void)kill(getpid(), LINK_FAILED_SIGNAL);
}

}  // namespace

// The socket file's path of an ipc:// endpoint; nullopt for other transports.
std::optional<std::string> ipc_path(const std::string& url) {
    if (!std::string_view(url).starts_with(IPC_SCHEME)) return std::nullopt;
    return url.substr(IPC_SCHEME.size());
}

// Why a connection to the socket file at `path` fails, or empty when something
// listens there. The probe connects and closes at once: the daemon sees a peer
// that leaves before it speaks.
std::string probe_socket_file(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return "no socket file " + path + ": the daemon is not running, or listens elsewhere";
        return "cannot see the socket file " + path + ": " + error_text(errno);
    }
    if (!S_ISSOCK(st.st_mode)) return path + " is not a socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "";  // too long to probe: NNG said what it could
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    const int rv = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    (void)close(fd);
    // EAGAIN: a listener whose queue of connections is full, which is still a listener.
    if (rv == 0 || err == EAGAIN) return "";
    if (err == ECONNREFUSED)
        return "nobody listens on " + path +
               ": the socket file is left from a daemon that is no longer running";
    if (err == EACCES || err == EPERM) return "no permission to connect to " + path;
    return "cannot connect to " + path + ": " + error_text(err);
}

bool is_endpoint_url(const char* option, const std::string& url) {
    if (url.find("://") != std::string::npos) return true;
    if (url.empty())
        warn("veskctl: %s is empty: it takes an endpoint URL such as ipc:///var/run/quenvale.ipc\n", option);
    else
        warn(
            "veskctl: %s %s is no endpoint URL: did you mean %s? (a URL is ipc://PATH, abstract://NAME or "
            "tcp://HOST:PORT)\n",
            option, url.c_str(), ipc_url_for(url).c_str());
    return false;
}

bool make_undumpable(const char* command) {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return true;
    warn("%s: cannot make the process non-dumpable: %s\n", command, error_text(errno).c_str());
    return false;
}

void flag_relative_endpoint(const std::string& url) {
    const std::optional<std::string> path = ipc_path(url);
    if (!path || path->empty() || path->front() == '/') return;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    warn(
        "veskctl: %s names a path relative to the current directory (%s); an absolute path is "
        "written ipc:///...\n",
        url.c_str(), ec ? path->c_str() : (here / *path).c_str());
}

std::string no_reply_text(const client_options& options) {
    if (const std::optional<std::string> path = ipc_path(options.url)) {
        if (std::string cause = probe_socket_file(*path); !cause.empty()) return cause;
    }
    if (options.timeout_ms == 0) return "no reply from " + options.url;
    return "no answer from " + options.url + " within " + std::to_string(options.timeout_ms) + " ms";
}

requester_socket* open_requester(const std::string& url, int* exit_code) {
    const int rv = requester_socket_init(&g_requester, url.c_str());
    if (rv == 0) return &g_requester;
    warn("veskctl: cannot open a requester socket on %s: %s\n", url.c_str(), nng_strerror(rv));
    // A URL that NNG cannot use is the caller's mistake, not a lost link.
    const bool is_bad_url = rv == NNG_EINVAL || rv == NNG_EADDRINVAL || rv == NNG_ENOTSUP;
    *exit_code = is_bad_url ? EXIT_USAGE : EXIT_NO_CONNECTION;
    return nullptr;
}

int run_ping(const client_options& options, std::uint32_t count, std::uint32_t interval_ms, bool is_json) {
    int exit_code = EXIT_OK;
    requester_socket* sock = open_requester(options.url, &exit_code);
    if (sock == nullptr) return exit_code;
    std::vector<double> rtts_ms;
    std::uint32_t refused = 0;
    for (std::uint32_t seq = 1; seq <= count; ++seq) {
        const auto start = std::chrono::steady_clock::now();
        const vesk_return r = send_keepalive(sock, options.timeout_ms);
        const double ms = elapsed_ms(start);
        log_line_with_file(0, __FILE__, __LINE__, "Keepalive %u to %s: %s", seq, options.url.c_str(),
                           log_strerror(r.result));
        const bool is_lost = r.result == CONNECTION_FAILED;
        if (r.result == SUCCESS)
            rtts_ms.push_back(ms);
        else if (!is_lost)
            ++refused;
        if (is_json) {
            nlohmann::json line = {
                {"seq", seq}, {"result", log_strerror(r.result)}, {"result_code", r.result}};
            if (r.result == SUCCESS) line["time_ms"] = ms;
            if (is_lost) line["error"] = no_reply_text(options);
            say("%s\n", line.dump().c_str());
        } else if (r.result == SUCCESS) {
            say("keepalive reply from %s: seq=%u time=%.3f ms\n", options.url.c_str(), seq, ms);
        } else if (is_lost) {
            say("seq=%u: %s\n", seq, no_reply_text(options).c_str());
        } else {
            say("keepalive refused by %s: seq=%u result=%s\n", options.url.c_str(), seq,
                log_strerror(r.result));
        }
        (void)std::fflush(stdout);
        if (seq < count && interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    const bool has_rtts = !rtts_ms.empty();
    const ping_summary summary = summarise(count, std::move(rtts_ms), refused);
    print_summary(options, summary, has_rtts, is_json);
    if (summary.answered < count) return EXIT_NO_CONNECTION;
    return refused > 0 ? EXIT_DAEMON_REFUSED : EXIT_OK;
}

namespace {

// The members of --json-input: its text inline, "@FILE" or "-" (or "@-") for standard input,
// read through `sources` as a member's value is.
bool json_input_members(value_sources& sources, const std::string& json_input,
                        std::vector<assignment>* members, std::string* error) {
    const std::string source = json_input == "-" ? "@-" : json_input;
    const bool is_inline = is_inline_value(source);
    std::string_view text;
    if (!read_value(sources, "--json-input", source, &text, error)) return false;
    const std::string name = is_inline        ? std::string("--json-input")
                             : source == "@-" ? std::string("--json-input from standard input")
                                              : "--json-input " + source;
    if (json_assignments(text, name, is_inline, members, error)) return true;
    // A file's name given where its content was meant.
    struct stat st {};
    if (is_inline && stat(json_input.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        *error += "; to read the file " + json_input + ", write --json-input @" + json_input;
    return false;
}

// The assignments' texts hold the values, secrets among them: cleared before they are freed.
void wipe_assignments(std::vector<assignment>* members) {
    for (assignment& a : *members) {
        if (!a.text.empty()) explicit_bzero(a.text.data(), a.text.size());
    }
}

}  // namespace

int run_send(const client_options& options, const std::string& type,
             const std::vector<std::string>& assignments, const std::string& json_input, bool is_json) {
    if (message_types().empty()) return EXIT_USAGE;
    const message_type* t = find_message_type(type);
    if (t == nullptr) {
        warn("veskctl send: unknown message type \"%s\"%s (`veskctl describe` lists them)\n", type.c_str(),
             did_you_mean(nearest_message_types(type)).c_str());
        return EXIT_USAGE;
    }
    // Before any value is read: no core file, and no other process of this user, is to see one.
    if (!make_undumpable("veskctl send")) return EXIT_USAGE;
    msg_reply* reply = nullptr;
    vesk_return r{};
    {
        arena memory;  // what the request points to and every value read, wiped once it is sent
        value_sources sources{memory};
        msg_request request{};
        std::string error;
        std::vector<assignment> members;
        if (!json_input.empty() && !json_input_members(sources, json_input, &members, &error)) {
            wipe_assignments(&members);
            warn("veskctl send: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        for (const std::string& a : assignments) members.push_back({a, true});
        const bool is_built = build_request(*t, members, sources, &request, &error);
        wipe_assignments(&members);
        if (!is_built) {
            warn("veskctl send: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        int exit_code = EXIT_OK;
        requester_socket* sock = open_requester(options.url, &exit_code);
        if (sock == nullptr) return exit_code;
        r = msg_send_request_timed(sock, &request, &reply, options.timeout_ms);
    }
    // Level 0: for the ring, so that `veskctl logs --merge` shows both ends.
    log_line_with_file(0, __FILE__, __LINE__, "Sent %s to %s: %s", t->name.c_str(), options.url.c_str(),
                       log_strerror(r.result));
    if (reply == nullptr) {
        if (r.result == CONNECTION_FAILED) {
            warn("veskctl send: %s\n", no_reply_text(options).c_str());
            return EXIT_NO_CONNECTION;
        }
        warn("veskctl send: the request is not valid for the schema (%s)\n", log_strerror(r.result));
        return EXIT_USAGE;
    }
    if (is_json) {
        const nlohmann::json out = {{"type", t->name},
                                    {"tag", reply->type},
                                    {"result", log_strerror(reply->result.result)},
                                    {"result_code", reply->result.result},
                                    {"backoff_seconds", reply->result.backoff_seconds},
                                    {"reply", reply_json(*reply)}};
        say("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        say("%s: %s", t->name.c_str(), log_strerror(reply->result.result));
        if (reply->result.backoff_seconds != 0) say(" (back off %u s)", reply->result.backoff_seconds);
        say("\n");
        for (const std::string& line : reply_lines(*reply)) say("  %s\n", line.c_str());
    }
    const vesk_result result = reply->result.result;
    std::free(reply);
    return result == SUCCESS ? EXIT_OK : EXIT_DAEMON_REFUSED;
}

int run_describe(const std::string& type, bool is_json) {
    const std::vector<message_type>& types = message_types();
    if (types.empty()) return EXIT_USAGE;
    if (type.empty()) {
        nlohmann::json all = nlohmann::json::array();
        if (!is_json) say("%-4s %-20s %-28s %s\n", "tag", "type", "request record", "reply record");
        for (const message_type& t : types) {
            if (is_json)
                all.push_back({{"tag", t.tag},
                               {"type", t.name},
                               {"request", record_name(t.request_type)},
                               {"reply", record_name(t.reply_type)}});
            else
                say("%-4u %-20s %-28s %s\n", t.tag, t.name.c_str(), record_name(t.request_type).c_str(),
                    record_name(t.reply_type).c_str());
        }
        if (is_json) say("%s\n", all.dump(2).c_str());
        return EXIT_OK;
    }
    const message_type* t = find_message_type(type);
    if (t == nullptr) {
        warn("veskctl describe: unknown message type \"%s\"%s\n", type.c_str(),
             did_you_mean(nearest_message_types(type)).c_str());
        return EXIT_USAGE;
    }
    if (is_json) {
        say("%s\n", describe_json(*t).dump(2).c_str());
        return EXIT_OK;
    }
    for (const std::string& line : describe_lines(*t)) say("%s\n", line.c_str());
    return EXIT_OK;
}

int run_wait(const client_options& options, std::int32_t wait_ms) {
    int exit_code = EXIT_OK;
    requester_socket* sock = open_requester(options.url, &exit_code);
    if (sock == nullptr) return exit_code;
    // The dial goes on in the background: a daemon that starts later is found.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
        if (left <= 0) break;
        std::int64_t attempt_ms = std::min<std::int64_t>(left, WAIT_ATTEMPT_MS);
        if (options.timeout_ms > 0) attempt_ms = std::min<std::int64_t>(attempt_ms, options.timeout_ms);
        const vesk_return r = send_keepalive(sock, static_cast<std::int32_t>(attempt_ms));
        if (r.result == SUCCESS) {
            say("%s answers\n", options.url.c_str());
            return EXIT_OK;
        }
        if (r.result != CONNECTION_FAILED) {
            warn("veskctl wait: %s answers, but refuses the keepalive: %s\n", options.url.c_str(),
                 log_strerror(r.result));
            return EXIT_DAEMON_REFUSED;
        }
        if (elapsed_ms(start) < attempt_ms) std::this_thread::sleep_for(WAIT_RETRY_PAUSE);
    }
    client_options waited = options;
    waited.timeout_ms = wait_ms;
    warn("veskctl wait: %s\n", no_reply_text(waited).c_str());
    return EXIT_NO_CONNECTION;
}

int run_watch(const client_options& options, std::uint32_t period_ms) {
    // Blocked before any thread exists, so that every thread inherits the
    // mask and only sigwait below takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, LINK_FAILED_SIGNAL);
    if (int rv = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rv != 0) {
        warn("veskctl watch: cannot block signals: %s\n", error_text(rv).c_str());
        return EXIT_NO_CONNECTION;
    }
    int exit_code = EXIT_OK;
    requester_socket* sock = open_requester(options.url, &exit_code);
    if (sock == nullptr) return exit_code;
    const auto period = static_cast<std::int32_t>(std::min<std::uint32_t>(period_ms, INT32_MAX));
    // The watchdog ends the process when its first keepalive fails; checking
    // first turns a missing daemon into an exit status instead.
    const vesk_return first = send_keepalive(sock, period);
    if (first.result == CONNECTION_FAILED) {
        client_options watched = options;
        watched.timeout_ms = period;
        warn("veskctl watch: %s\n", no_reply_text(watched).c_str());
        return EXIT_NO_CONNECTION;
    }
    if (first.result != SUCCESS) {
        warn("veskctl watch: keepalive refused: %s\n", log_strerror(first.result));
        return EXIT_DAEMON_REFUSED;
    }
    const auto start = std::chrono::steady_clock::now();
    watchdog_start(sock, period_ms, on_link_failure);
    say("watching %s: one keepalive every %u ms (Ctrl-C to stop)\n", options.url.c_str(), period_ms);
    (void)std::fflush(stdout);
    int sig = 0;
    if (int rv = sigwait(&signals, &sig); rv != 0) {
        warn("veskctl watch: sigwait failed: %s\n", error_text(rv).c_str());
        return EXIT_NO_CONNECTION;
    }
    if (sig == LINK_FAILED_SIGNAL) {
        say("link to %s failed after %.1f s\n", options.url.c_str(), elapsed_ms(start) / 1000.0);
        (void)std::fflush(stdout);
        return EXIT_NO_CONNECTION;
    }
    say("stopped watching %s\n", options.url.c_str());
    return EXIT_OK;
}

}  // namespace veskctl
