// `veskctl monitor`: a proxy between the daemon's clients and the daemon. It
// passes every request and every reply through unchanged, byte for byte, and
// prints one line per exchange. The daemon then sees the monitor as the peer
// of every request, so the monitor lets through only the peers that the
// daemon would: its own user and root.
//
// The exchanges run on NNG's threads and never wait for the output: their lines go into a
// bounded queue that one writer thread empties onto standard output. A reader that falls behind
// (a paused pager) loses lines, counted and said, never requests.
#include "commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <malloc.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <thread>
#include <unistd.h>

#include "endpoint.h"
#include "exit_codes.h"
#include "helpers.h"
#include "message_values.h"
#include "schema_model.h"

namespace veskctl {
namespace {

constexpr std::uint64_t ROOT_UID = 0;
constexpr long NS_PER_MS = 1000000;
// Time, peer, type, result, latency and sizes: well within this.
constexpr std::size_t LINE_HEAD_SIZE = 256;
// Lines waiting for the writer, and their bytes (a line with --show-secrets may hold a whole
// blob); past either bound they are dropped and counted.
constexpr std::size_t MAX_QUEUED_LINES = 1024;
constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;
// How long a stopping monitor lets the writer put out what is queued.
constexpr auto FINAL_FLUSH_LIMIT = std::chrono::seconds(1);
// Refusals of one peer are printed one per interval; the rest are counted.
constexpr std::chrono::seconds REFUSAL_INTERVAL{10};
// Bytes of a request that does not decode shown with --verbose; with --show-secrets more, as
// such bytes may hold a secret that a sender meant to send.
constexpr std::size_t UNDECODED_DUMP_LEN = 64;
constexpr std::size_t UNDECODED_DUMP_LEN_SHOWN = 1024;
constexpr std::size_t HEX_DUMP_WIDTH = 16;

// One request on its way through: from its arrival on a listening context
// until the daemon's reply has been passed back.
struct exchange {
    replier_ctx* ctx;
    std::timespec arrived;  // wall clock, for the line
    std::chrono::steady_clock::time_point start;
    bool is_peer_known;
    std::uint64_t uid;
    std::uint64_t pid;
    std::size_t request_len;
    msg_request* request;                 // decoded; NULL when the bytes do not decode
    std::vector<std::uint8_t> undecoded;  // with --verbose, the first bytes of one that does not
};

// The writer's queue. Exchanges add lines without waiting; the writer takes them.
struct output_queue {
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<std::string> lines;  // under lock
    std::size_t bytes = 0;          // under lock: of `lines`
    std::uint64_t dropped = 0;      // under lock: lines lost since the last that went out
    bool is_writing = false;        // under lock: a line is on its way out
};

// Refusals of one peer (its uid; unknown peers share one entry) in the current interval.
struct refusal_window {
    std::chrono::steady_clock::time_point start;
    std::uint64_t more = 0;  // refused since the line that opened the window
};
struct refusal_log {
    std::mutex lock;
    std::map<std::optional<std::uint64_t>, refusal_window> peers;  // under lock
};

// The socket storage must stay in place for the rest of the process.
replier_socket g_listener;
requester_socket* g_upstream = nullptr;
// Written before the listener starts, only read afterwards; never destroyed,
// as NNG's threads read them until the process ends.
const monitor_options* g_options = nullptr;
std::uint64_t g_own_uid = 0;
output_queue* g_output = nullptr;
refusal_log* g_refusals = nullptr;

// A decoded record is one heap block with all it points to; it may carry a
// secret, so the whole block is wiped.
void free_wiped(void* record) {
    if (record == nullptr) return;
    explicit_bzero(record, malloc_usable_size(record));
    std::free(record);
}

void end_exchange(exchange* x) {
    free_wiped(x->request);
    if (!x->undecoded.empty()) explicit_bzero(x->undecoded.data(), x->undecoded.size());
    delete x;
}

std::string utc_stamp(const std::timespec& t) {
    std::tm parts{};
    (void)gmtime_r(&t.tv_sec, &parts);
    char text[sizeof "2026-01-01T00:00:00"] = {};
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Room for any value the compiler can see: the milliseconds are 0 to 999.
    char with_ms[LINE_HEAD_SIZE] = {};
    (void)std::snprintf(with_ms, sizeof with_ms, "%s.%03dZ", text,
                        static_cast<int>(t.tv_nsec / NS_PER_MS % 1000));
    return with_ms;
}

// The text that says how many lines were lost, in the form of the other lines.
std::string dropped_text(std::uint64_t n) {
    const std::string text = std::to_string(n) + " lines dropped";
    if (g_options->is_json) return nlohmann::json{{"note", text}, {"dropped", n}}.dump() + "\n";
    return text + ": the output was not read fast enough\n";
}

// Queues `text` (whole lines) for the writer, or counts it as dropped. Never waits for output.
void emit(std::string text) {
    output_queue& q = *g_output;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        // Room for the note about the lost lines too.
        if (q.lines.size() + (q.dropped > 0 ? 1 : 0) >= MAX_QUEUED_LINES ||
            q.bytes + text.size() > MAX_QUEUED_BYTES) {
            ++q.dropped;
            return;
        }
        if (q.dropped > 0) {
            q.lines.push_back(dropped_text(q.dropped));
            q.bytes += q.lines.back().size();
            q.dropped = 0;
        }
        q.bytes += text.size();
        q.lines.push_back(std::move(text));
    }
    q.ready.notify_one();
}

// The one thread that writes standard output; it alone may block on it.
void write_output() {
    output_queue& q = *g_output;
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> guard(q.lock);
            q.is_writing = false;
            // What was lost while the queue was full is told once it has room again.
            if (q.lines.empty() && q.dropped > 0) {
                q.lines.push_back(dropped_text(q.dropped));
                q.bytes += q.lines.back().size();
                q.dropped = 0;
            }
            if (q.lines.empty()) q.drained.notify_all();
            q.ready.wait(guard, [&] { return !q.lines.empty(); });
            text = std::move(q.lines.front());
            q.lines.pop_front();
            q.bytes -= text.size();
            q.is_writing = true;
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a closed pipe: nobody to tell
            done += static_cast<std::size_t>(n);
        }
    }
}

// Closes the refusal windows whose interval has passed, with a line for what each counted.
void close_refusal_windows() {
    for (;;) {
        std::vector<std::string> counts;
        {
            std::lock_guard<std::mutex> guard(g_refusals->lock);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = g_refusals->peers.begin(); it != g_refusals->peers.end();) {
                if (now - it->second.start < REFUSAL_INTERVAL) {
                    ++it;
                    continue;
                }
                if (it->second.more > 0) {
                    const std::string peer =
                        it->first ? "uid " + std::to_string(*it->first) : "peers of no known user";
                    const std::string text = std::to_string(it->second.more) + " more requests from " + peer +
                                             " refused by the monitor in " +
                                             std::to_string(REFUSAL_INTERVAL.count()) + " s";
                    counts.push_back(g_options->is_json
                                         ? nlohmann::json{{"note", text},
                                                          {"uid", it->first ? nlohmann::json(*it->first)
                                                                            : nlohmann::json(nullptr)},
                                                          {"refused", it->second.more}}
                                                   .dump() +
                                               "\n"
                                         : text + "\n");
                }
                it = g_refusals->peers.erase(it);
            }
        }
        for (std::string& c : counts) emit(std::move(c));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Whether a refused exchange of this peer gets its own line; counted when not.
[[nodiscard]] bool is_refusal_shown(const exchange& x) {
    const std::optional<std::uint64_t> peer = x.is_peer_known ? std::optional(x.uid) : std::nullopt;
    std::lock_guard<std::mutex> guard(g_refusals->lock);
    auto [it, is_new] = g_refusals->peers.try_emplace(peer);
    if (is_new) {
        it->second.start = std::chrono::steady_clock::now();
        return true;
    }
    ++it->second.more;
    return false;
}

// How the exchange ended, as far as the monitor can tell.
struct outcome {
    const char* note;        // "" for a plain exchange
    const msg_reply* reply;  // decoded; NULL when it did not decode or there is none
    std::size_t reply_len;
    double latency_ms;
};

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xf]);
    }
    return out;
}

// "  > 0000  6e 6f 74 20 ..." lines, 16 bytes each, with a note when the request was longer.
std::string hex_dump(const std::vector<std::uint8_t>& bytes, std::size_t request_len) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += HEX_DUMP_WIDTH) {
        char offset[32] = {};
        (void)std::snprintf(offset, sizeof offset, "  > %04zx ", at);
        out += offset;
        const std::string hex = hex_of(std::vector<std::uint8_t>(
            bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + HEX_DUMP_WIDTH))));
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            out += ' ';
            out.append(hex, i, 2);
        }
        out += "\n";
    }
    if (bytes.size() < request_len)
        out += "  > ... " + std::to_string(request_len - bytes.size()) + " more bytes\n";
    return out;
}

void print_exchange(const exchange& x, const outcome& o) {
    const bool is_request_decoded = x.request != nullptr;
    const char* type = is_request_decoded ? type_name(x.request->type) : nullptr;
    const char* result = o.reply != nullptr ? log_strerror(o.reply->result.result) : nullptr;
    std::string text;
    if (g_options->is_json) {
        nlohmann::json line = {
            {"time", utc_stamp(x.arrived)},
            {"uid", x.is_peer_known ? nlohmann::json(x.uid) : nlohmann::json(nullptr)},
            {"pid", x.is_peer_known ? nlohmann::json(x.pid) : nlohmann::json(nullptr)},
            {"type", type != nullptr ? nlohmann::json(type) : nlohmann::json(nullptr)},
            {"result", result != nullptr ? nlohmann::json(result) : nlohmann::json(nullptr)},
            {"latency_ms", o.latency_ms},
            {"request_bytes", x.request_len},
            {"reply_bytes", o.reply_len},
            {"request_decoded", is_request_decoded},
            {"reply_decoded", o.reply != nullptr}};
        if (*o.note != '\0') line["note"] = o.note;
        if (o.reply != nullptr) line["result_code"] = o.reply->result.result;
        if (g_options->is_verbose) {
            if (is_request_decoded) line["request"] = request_json(*x.request, g_options->show_secrets);
            if (!x.undecoded.empty()) line["request_hex"] = hex_of(x.undecoded);
            if (o.reply != nullptr) line["reply"] = reply_json(*o.reply, g_options->show_secrets);
        }
        text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        char head[LINE_HEAD_SIZE] = {};
        const std::string peer = x.is_peer_known
                                     ? "uid=" + std::to_string(x.uid) + " pid=" + std::to_string(x.pid)
                                     : std::string("uid=? pid=?");
        (void)std::snprintf(
            head, sizeof head, "%s %s %s %s %.3f ms request %zu B reply %zu B", utc_stamp(x.arrived).c_str(),
            peer.c_str(), type != nullptr ? type : "(request does not decode)",
            result != nullptr ? result : "(reply does not decode)", o.latency_ms, x.request_len, o.reply_len);
        text = head;
        if (*o.note != '\0') text += std::string(" (") + o.note + ")";
        text += "\n";
        if (g_options->is_verbose) {
            if (is_request_decoded) {
                for (const std::string& l : request_lines(*x.request, g_options->show_secrets))
                    text += "  > " + l + "\n";
            }
            if (!x.undecoded.empty()) text += hex_dump(x.undecoded, x.request_len);
            if (o.reply != nullptr) {
                for (const std::string& l : reply_lines(*o.reply, g_options->show_secrets))
                    text += "  < " + l + "\n";
            }
        }
    }
    emit(std::move(text));
}

// A reply of the monitor's own, for a request it does not pass on. `is_printed` false: counted
// in its peer's refusal window instead.
void answer_locally(exchange* x, vesk_result result, const char* note, bool is_printed) {
    msg_reply reply{};
    reply.type = x->request != nullptr ? x->request->type : static_cast<msg_type>(MSG_TYPE_KEEPALIVE);
    reply.result.result = result;
    const std::uint32_t len = msg_calc_encoded_reply_len(&reply);
    replier_msg out{};
    replier_socket_msg_alloc_mem(len, &out);
    msg_encode_reply(&reply, len, out.body);
    replier_socket_msg_send_reply(x->ctx, &out);
    if (is_printed) print_exchange(*x, {note, &reply, len, elapsed_ms(x->start)});
    end_exchange(x);
}

// Runs on an NNG thread: the daemon's reply to one exchange (or none).
void on_upstream_reply(requester_msg* reply, void* arg) {
    auto* x = static_cast<exchange*>(arg);
    if (reply->no_reply != 0) {
        // The link to the daemon was lost with the request on it (the monitor
        // never sets its socket offline): the daemon may have run it, and it
        // is not sent again.
        answer_locally(x, CONNECTION_FAILED, "no reply from the upstream daemon", true);
        return;
    }
    const double latency_ms = elapsed_ms(x->start);
    msg_reply* decoded = nullptr;
    msg_decode_reply(reply->body, reply->len, &decoded);
    replier_msg out{};
    replier_socket_msg_alloc_mem(reply->len, &out);
    std::memcpy(out.body, reply->body, reply->len);
    const std::size_t reply_len = reply->len;
    explicit_bzero(reply->body, reply->len);
    requester_socket_msg_free(reply);
    replier_socket_msg_send_reply(x->ctx, &out);
    print_exchange(*x, {"", decoded, reply_len, latency_ms});
    free_wiped(decoded);
    end_exchange(x);
}

// Runs on an NNG thread: a client's request, passed on unless its peer may
// not reach the daemon through the monitor.
void on_request(replier_ctx* ctx, replier_msg* request) {
    auto* x = new exchange{};
    x->ctx = ctx;
    (void)clock_gettime(CLOCK_REALTIME, &x->arrived);  // cannot fail with a valid clock and pointer
    x->start = std::chrono::steady_clock::now();
    x->request_len = request->len;
    const nng_pipe pipe = nng_msg_get_pipe(request->transport_msg);
    x->is_peer_known = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &x->uid) == 0 &&
                       nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &x->pid) == 0;
    msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &x->request);
    if (x->request == nullptr && g_options->is_verbose) {
        const std::size_t limit = g_options->show_secrets ? UNDECODED_DUMP_LEN_SHOWN : UNDECODED_DUMP_LEN;
        x->undecoded.assign(request->body, request->body + std::min(request->len, limit));
    }
    const bool is_permitted = x->is_peer_known && (x->uid == g_own_uid || x->uid == ROOT_UID);
    if (!is_permitted) {
        explicit_bzero(request->body, request->len);
        replier_socket_msg_free(request);
        answer_locally(x, NO_PERMISSION, "refused by the monitor: neither its user nor root",
                       is_refusal_shown(*x));
        return;
    }
    requester_msg forward{};
    requester_socket_msg_alloc_mem(static_cast<std::uint32_t>(request->len), &forward);
    std::memcpy(forward.body, request->body, request->len);
    explicit_bzero(request->body, request->len);
    replier_socket_msg_free(request);
    requester_socket_msg_send_async(g_upstream, &forward, on_upstream_reply, x);
}

// Gives the writer a moment to put out what is queued; a reader that does not read gets no more.
void flush_output() {
    output_queue& q = *g_output;
    std::unique_lock<std::mutex> guard(q.lock);
    (void)q.drained.wait_for(guard, FINAL_FLUSH_LIMIT, [&] { return q.lines.empty() && !q.is_writing; });
}

}  // namespace

int run_monitor(const monitor_options& options) {
    if (message_types().empty()) return EXIT_USAGE;
    if (options.listen_url == options.upstream_url) {
        warn("veskctl monitor: --listen and --upstream are both %s; the daemon must listen elsewhere\n",
             options.listen_url.c_str());
        return EXIT_USAGE;
    }
    sigset_t signals;
    if (!block_stop_signals("veskctl monitor", &signals)) return EXIT_USAGE;
    if (int code = check_ipc_endpoint("veskctl monitor", options.listen_url); code != EXIT_OK) return code;
    // Secrets pass through it: no core file, and no other process of this user, is to see them.
    if (!make_undumpable("veskctl monitor")) return EXIT_USAGE;
    g_options = new monitor_options(options);
    g_own_uid = geteuid();
    g_output = new output_queue;
    g_refusals = new refusal_log;
    int exit_code = EXIT_OK;
    g_upstream = open_requester(options.upstream_url, &exit_code);
    if (g_upstream == nullptr) return exit_code;
    std::thread(write_output).detach();
    std::thread(close_refusal_windows).detach();
    replier_socket_init_async(&g_listener, options.listen_url.c_str(), on_request);
    const socket_file made = made_socket_file(options.listen_url);
    const auto uid = static_cast<unsigned long long>(g_own_uid);
    warn("veskctl monitor: listening on %s, passing requests on to %s\n", options.listen_url.c_str(),
         options.upstream_url.c_str());
    warn(
        "veskctl monitor: the daemon now sees this monitor (uid %llu, pid %d) as the peer of every "
        "request; only peers of uid %llu and root are let through, the others are answered "
        "NO_PERMISSION\n",
        uid, static_cast<int>(getpid()), uid);
    if (!options.listen_url.starts_with("ipc://") && !options.listen_url.starts_with("unix://") &&
        !options.listen_url.starts_with("abstract://"))
        warn("veskctl monitor: only IPC tells a peer's user; every request on %s will be refused\n",
             options.listen_url.c_str());
    int sig = 0;
    if (int rv = sigwait(&signals, &sig); rv != 0) {
        warn("veskctl monitor: sigwait failed: %s\n", error_text(rv).c_str());
        return EXIT_USAGE;
    }
    remove_socket_file(made);
    flush_output();
    // NNG's threads are never stopped: end without the exit handlers.
    _exit(EXIT_OK);
}

}  // namespace veskctl
