// The client commands: ping, send, describe and watch, over one requester
// socket per process.
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "endpoint.h"
#include "exit_codes.h"
#include "helpers.h"
#include "message_values.h"
#include "schema_model.h"
#include "value_source.h"

namespace veskctl {
namespace {

// Signal that the watchdog's failure callback sends to the waiting main thread.
constexpr int LINK_FAILED_SIGNAL = SIGUSR1;

// Fraction for the nearest-rank percentile that summarise takes from the sorted round trips.
constexpr double PERCENTILE_99 = 0.99;

// Sends one keepalive and waits for its outcome, reduced to the result alone. The reply is owned
// here and freed at once; it starts as null, so the free is harmless when none arrived. A
// CONNECTION_FAILED result is what the callers below treat as no answer.
vesk_return send_keepalive(requester_socket* sock, std::int32_t timeout_ms) {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    const vesk_return r = msg_send_request_timed(sock, &request, &reply, timeout_ms);
    std::free(reply);
    return r;
}

// Totals of one ping run. A refused keepalive still got an answer, so refused is a part of
// answered, and answered plus lost equals sent.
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

// Takes the round trips by value because it sorts them. The caller must pass a sent of at least 1,
// since the loss is divided by it, and no more outcomes than were sent, since the subtraction is
// unsigned.
ping_summary summarise(std::uint32_t sent, std::vector<double> rtts_ms, std::uint32_t refused) {
    const auto answered = static_cast<std::uint32_t>(rtts_ms.size()) + refused;
    // With 10 sent, 7 round trips and 1 refused: answered is 8, lost is 2 and the loss is 20
    // percent. The initialisers follow the order of the struct's fields, and the rtt fields keep
    // their zeros.
    ping_summary s{sent, answered, refused, sent - answered, 100.0 * (sent - answered) / sent};
    if (rtts_ms.empty()) return s;
    std::sort(rtts_ms.begin(), rtts_ms.end());
    double sum = 0;
    for (double v : rtts_ms) sum += v;
    // Nearest rank, turned into an index from 0. 100 values give ceil(99) - 1 = 98, the second
    // largest; 10 values give ceil(9.9) - 1 = 9, the largest; 1 value gives 0. The early return
    // for an empty list keeps this from wrapping below zero.
    const auto p99_index = static_cast<std::size_t>(std::ceil(PERCENTILE_99 * rtts_ms.size())) - 1;
    s.min_ms = rtts_ms.front();
    s.avg_ms = sum / rtts_ms.size();
    s.max_ms = rtts_ms.back();
    s.p99_ms = rtts_ms[p99_index];
    return s;
}

// has_rtts tells "nothing measured" apart from real times, which the zeros in the summary cannot
// do: JSON then carries a null rtt_ms, and the text form leaves out its rtt line.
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

// A keepalive of `wait` lasts at most this long, so that a daemon that took the
// connection and then died is asked again.
constexpr std::int32_t WAIT_ATTEMPT_MS = 1000;
// The least pause between two keepalives of `wait` that ended early (refused
// at once by an offline socket, say).
constexpr auto WAIT_RETRY_PAUSE = std::chrono::milliseconds(50);

// The signal goes to the whole process. As run_watch has it blocked in every thread, it stays
// pending until sigwait collects it, even when the failure comes before the main thread has begun
// to wait.
void on_link_failure() {
    // Runs on the watchdog thread; the main thread waits for this signal.
    (void)kill(getpid(), LINK_FAILED_SIGNAL);
}

}  // namespace

// Sends count keepalives one after the other over one socket, reports each as it ends, then the
// summary. A lost or refused keepalive does not stop the run; it only shapes the exit code.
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
        // Three outcomes: success records a time, CONNECTION_FAILED is lost, and every other
        // result counts as refused. Losses are not counted here; summarise derives them from what
        // remains of count.
        const bool is_lost = r.result == CONNECTION_FAILED;
        if (r.result == SUCCESS)
            rtts_ms.push_back(ms);
        else if (!is_lost)
            ++refused;
        if (is_json) {
            nlohmann::json line = {
                {"seq", seq}, {"result", log_strerror(r.result)}, {"result_code", r.result}};
            if (r.result == SUCCESS) line["time_ms"] = ms;
            if (is_lost) line["error"] = no_reply_text(options.url, options.timeout_ms);
            say("%s\n", line.dump().c_str());
        } else if (r.result == SUCCESS) {
            say("keepalive reply from %s: seq=%u time=%.3f ms\n", options.url.c_str(), seq, ms);
        } else if (is_lost) {
            say("seq=%u: %s\n", seq, no_reply_text(options.url, options.timeout_ms).c_str());
        } else {
            say("keepalive refused by %s: seq=%u result=%s\n", options.url.c_str(), seq,
                log_strerror(r.result));
        }
        (void)std::fflush(stdout);
        // No pause after the last one. The interval starts when a keepalive has ended, so sends
        // are the interval plus the round trip apart: 1000 ms after a 30 ms answer makes about
        // 1030 ms.
        if (seq < count && interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    // Must be read before the next statement moves the vector away.
    const bool has_rtts = !rtts_ms.empty();
    const ping_summary summary = summarise(count, std::move(rtts_ms), refused);
    print_summary(options, summary, has_rtts, is_json);
    // Loss outranks refusal: of 3 sent with 1 refused and 1 lost, answered is 2, so the exit code
    // is EXIT_NO_CONNECTION.
    if (summary.answered < count) return EXIT_NO_CONNECTION;
    return refused > 0 ? EXIT_DAEMON_REFUSED : EXIT_OK;
}

namespace {

// The members of --json-input: its text inline, "@FILE" or "-" (or "@-") for standard input,
// read through `sources` as a member's value is.
bool json_input_members(value_sources& sources, const std::string& json_input,
                        std::vector<assignment>* members, std::string* error) {
    // A bare "-" is rewritten to "@-", so that both spellings of standard input take the same way
    // through read_value and get the same name in errors.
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
    // Only an inline value can be this mistake: for `--json-input req.json`, where req.json is a
    // regular file, the parse error gains a hint to write @req.json. The outcome stays a failure
    // either way.
    if (is_inline && stat(json_input.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        *error += "; to read the file " + json_input + ", write --json-input @" + json_input;
    return false;
}

// The assignments' texts hold the values, secrets among them: cleared before they are freed.
void wipe_assignments(std::vector<assignment>* members) {
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimised away. The strings keep their length and now hold zero bytes, so the members are of
    // no use afterwards.
    for (assignment& a : *members) {
        if (!a.text.empty()) explicit_bzero(a.text.data(), a.text.size());
    }
}

}  // namespace

// Works in a fixed order: find the type, shut the process to dumps, read the values, build the
// request, wipe the texts, and only then open the socket and send. A usage error is thus reported
// without a daemon being needed.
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
    // Declared outside the block below because the reply is printed after the request's memory has
    // gone.
    msg_reply* reply = nullptr;
    vesk_return r{};
    {
        // Declared first so that it is destroyed last, after the sources and the request that rely
        // on it. Every return inside the block also passes through its destructor.
        arena memory;  // what the request points to and every value read, wiped once it is sent
        value_sources sources{memory};
        msg_request request{};
        std::string error;
        std::vector<assignment> members;
        // Members may have been filled in part when this fails, so they are wiped on this path
        // too.
        if (!json_input.empty() && !json_input_members(sources, json_input, &members, &error)) {
            wipe_assignments(&members);
            warn("veskctl send: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        for (const std::string& a : assignments) members.push_back({a, true});
        const bool is_built = build_request(*t, members, sources, &request, &error);
        // Wiped before is_built is looked at, so success and failure are both covered. The request
        // must therefore not point into the members' texts: it would send zeros.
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
    // Without a reply, CONNECTION_FAILED means that nobody answered in time; any other result is
    // reported as a request that does not fit the schema, hence a usage error.
    if (reply == nullptr) {
        if (r.result == CONNECTION_FAILED) {
            warn("veskctl send: %s\n", no_reply_text(options.url, options.timeout_ms).c_str());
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
        // The replace handler puts U+FFFD where a string is not valid UTF-8. By default dump would
        // throw on such a reply.
        say("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        say("%s: %s", t->name.c_str(), log_strerror(reply->result.result));
        if (reply->result.backoff_seconds != 0) say(" (back off %u s)", reply->result.backoff_seconds);
        say("\n");
        for (const std::string& line : reply_lines(*reply)) say("  %s\n", line.c_str());
    }
    // Copied out because the exit code is chosen after the reply is freed.
    const vesk_result result = reply->result.result;
    std::free(reply);
    return result == SUCCESS ? EXIT_OK : EXIT_DAEMON_REFUSED;
}

// An empty type lists all message types; a name describes that one, with near names suggested when
// it is unknown.
int run_describe(const std::string& type, bool is_json) {
    const std::vector<message_type>& types = message_types();
    if (types.empty()) return EXIT_USAGE;
    if (type.empty()) {
        nlohmann::json all = nlohmann::json::array();
        // The column widths repeat those of the row format in the loop below; change both
        // together.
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
        // The JSON form is a single array, so it is printed once after the loop, while text rows
        // are printed as they come.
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

// Repeats short keepalives until one is answered or wait_ms has passed. Only CONNECTION_FAILED is
// tried again; a refusal proves that a daemon is there and ends the wait at once.
int run_wait(const client_options& options, std::int32_t wait_ms) {
    int exit_code = EXIT_OK;
    requester_socket* sock = open_requester(options.url, &exit_code);
    if (sock == nullptr) return exit_code;
    // The dial goes on in the background: a daemon that starts later is found.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        // Cut to whole milliseconds, so a rest of 0.4 ms counts as 0 and ends the loop. With a
        // wait_ms of 0 no keepalive is sent.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
        if (left <= 0) break;
        // The shortest limit wins: 2500 ms left gives 1000, 300 ms left gives 300, and an options
        // timeout of 200 lowers either to 200. A timeout of 0 or less sets no limit here. The
        // result fits the 32-bit cast below, being at most 1000.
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
        // An attempt that used its full time has already waited. One that failed early would
        // otherwise be repeated at once, in a busy loop until the deadline.
        if (elapsed_ms(start) < attempt_ms) std::this_thread::sleep_for(WAIT_RETRY_PAUSE);
    }
    // The message is to name the whole wait, not the time-out of a single attempt.
    client_options waited = options;
    waited.timeout_ms = wait_ms;
    warn("veskctl wait: %s\n", no_reply_text(waited.url, waited.timeout_ms).c_str());
    return EXIT_NO_CONNECTION;
}

// The main thread only sets things up and then sleeps in sigwait; the watchdog thread sends the
// keepalives. Either the user's signal or the one from on_link_failure wakes it, and which one
// arrived decides the exit code.
int run_watch(const client_options& options, std::uint32_t period_ms) {
    // Blocked before any thread exists, so that every thread inherits the
    // mask and only sigwait below takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, LINK_FAILED_SIGNAL);
    // pthread_sigmask, like sigwait below, returns its error number instead of setting errno.
    if (int rv = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rv != 0) {
        warn("veskctl watch: cannot block signals: %s\n", error_text(rv).c_str());
        return EXIT_NO_CONNECTION;
    }
    int exit_code = EXIT_OK;
    requester_socket* sock = open_requester(options.url, &exit_code);
    if (sock == nullptr) return exit_code;
    // The time-out is signed, so a period such as 3000000000 is capped at 2147483647 for this
    // first check. The watchdog itself gets the uncapped value.
    const auto period = static_cast<std::int32_t>(std::min<std::uint32_t>(period_ms, INT32_MAX));
    // The watchdog ends the process when its first keepalive fails; checking
    // first turns a missing daemon into an exit status instead.
    const vesk_return first = send_keepalive(sock, period);
    if (first.result == CONNECTION_FAILED) {
        client_options watched = options;
        watched.timeout_ms = period;
        warn("veskctl watch: %s\n", no_reply_text(watched.url, watched.timeout_ms).c_str());
        return EXIT_NO_CONNECTION;
    }
    if (first.result != SUCCESS) {
        warn("veskctl watch: keepalive refused: %s\n", log_strerror(first.result));
        return EXIT_DAEMON_REFUSED;
    }
    // Taken before the watchdog starts, so the reported time includes its initial keepalive.
    const auto start = std::chrono::steady_clock::now();
    // The signals must be blocked by now: with its default action, a SIGUSR1 from the callback
    // would end the process.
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
    // Reached for SIGINT and SIGTERM alike: being told to stop is a normal end.
    say("stopped watching %s\n", options.url.c_str());
    return EXIT_OK;
}

}  // namespace veskctl
