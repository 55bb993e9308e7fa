// The client commands: ping, send, describe and watch, over one requester
// socket per process.
#include "veskctl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

std::string no_reply_text(const client_options& options) {
    if (options.timeout_ms == 0) return "no reply from " + options.url;
    return "no reply from " + options.url + " within " + std::to_string(options.timeout_ms) + " ms";
}

void print_summary(const client_options& options, std::uint32_t sent, std::vector<double> rtts_ms,
                   std::uint32_t refused) {
    const auto answered = static_cast<std::uint32_t>(rtts_ms.size()) + refused;
    const std::uint32_t lost = sent - answered;
    say("--- %s keepalive statistics ---\n", options.url.c_str());
    say("%u sent, %u answered, %u refused, %u lost (%.0f%% loss)\n", sent, answered, refused, lost,
        100.0 * lost / sent);
    if (rtts_ms.empty()) return;
    std::sort(rtts_ms.begin(), rtts_ms.end());
    double sum = 0;
    for (double v : rtts_ms) sum += v;
    const auto p99_index = static_cast<std::size_t>(std::ceil(PERCENTILE_99 * rtts_ms.size())) - 1;
    say("rtt min/avg/max/p99 = %.3f/%.3f/%.3f/%.3f ms\n", rtts_ms.front(), sum / rtts_ms.size(),
        rtts_ms.back(), rtts_ms[p99_index]);
}

void on_link_failure() {
    // Runs on the watchdog thread; the main thread waits for this signal.
    (void)kill(getpid(), LINK_FAILED_SIGNAL);
}

}  // namespace

requester_socket* open_requester(const std::string& url, int* exit_code) {
    const int rv = requester_socket_init(&g_requester, url.c_str());
    if (rv == 0) return &g_requester;
    warn("veskctl: cannot open a requester socket on %s: %s\n", url.c_str(), nng_strerror(rv));
    // A URL that NNG cannot use is the caller's mistake, not a lost link.
    const bool is_bad_url = rv == NNG_EINVAL || rv == NNG_EADDRINVAL || rv == NNG_ENOTSUP;
    *exit_code = is_bad_url ? EXIT_USAGE : EXIT_NO_CONNECTION;
    return nullptr;
}

int run_ping(const client_options& options, std::uint32_t count, std::uint32_t interval_ms) {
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
        if (r.result == SUCCESS) {
            rtts_ms.push_back(ms);
            say("keepalive reply from %s: seq=%u time=%.3f ms\n", options.url.c_str(), seq, ms);
        } else if (r.result == CONNECTION_FAILED) {
            say("seq=%u: %s\n", seq, no_reply_text(options).c_str());
        } else {
            ++refused;
            say("keepalive refused by %s: seq=%u result=%s\n", options.url.c_str(), seq,
                log_strerror(r.result));
        }
        (void)std::fflush(stdout);
        if (seq < count && interval_ms > 0) (void)usleep(static_cast<useconds_t>(interval_ms) * 1000);
    }
    const auto answered = static_cast<std::uint32_t>(rtts_ms.size()) + refused;
    print_summary(options, count, std::move(rtts_ms), refused);
    if (answered < count) return EXIT_NO_CONNECTION;
    return refused > 0 ? EXIT_DAEMON_REFUSED : EXIT_OK;
}

int run_send(const client_options& options, const std::string& type,
             const std::vector<std::string>& assignments, bool is_json) {
    if (message_types().empty()) return EXIT_USAGE;
    const message_type* t = find_message_type(type);
    if (t == nullptr) {
        warn("veskctl send: unknown message type \"%s\" (`veskctl describe` lists them)\n", type.c_str());
        return EXIT_USAGE;
    }
    msg_reply* reply = nullptr;
    vesk_return r{};
    {
        arena memory;  // what the request points to, wiped once it is sent
        msg_request request{};
        std::string error;
        if (!build_request(*t, assignments, memory, &request, &error)) {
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

int run_describe(const std::string& type) {
    const std::vector<message_type>& types = message_types();
    if (types.empty()) return EXIT_USAGE;
    if (type.empty()) {
        say("%-4s %-20s %-28s %s\n", "tag", "type", "request record", "reply record");
        for (const message_type& t : types) {
            say("%-4u %-20s %-28s %s\n", t.tag, t.name.c_str(), record_name(t.request_type).c_str(),
                record_name(t.reply_type).c_str());
        }
        return EXIT_OK;
    }
    const message_type* t = find_message_type(type);
    if (t == nullptr) {
        warn("veskctl describe: unknown message type \"%s\"\n", type.c_str());
        return EXIT_USAGE;
    }
    for (const std::string& line : describe_lines(*t)) say("%s\n", line.c_str());
    return EXIT_OK;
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
        warn("veskctl watch: no reply from %s within %u ms\n", options.url.c_str(), period_ms);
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
