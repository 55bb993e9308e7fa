// `veskctl monitor`: a proxy between the daemon's clients and the daemon. It
// passes every request and every reply through unchanged, byte for byte, and
// prints one line per exchange. The daemon then sees the monitor as the peer
// of every request, so the monitor lets through only the peers that the
// daemon would: its own user and root.
#include "veskctl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace veskctl {
namespace {

constexpr std::uint64_t ROOT_UID = 0;
constexpr long NS_PER_MS = 1000000;
// Time, peer, type, result, latency and sizes: well within this.
constexpr std::size_t LINE_HEAD_SIZE = 256;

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
    msg_request* request;  // decoded; NULL when the bytes do not decode
};

// The socket storage must stay in place for the rest of the process.
replier_socket g_listener;
requester_socket* g_upstream = nullptr;
// Written before the listener starts, only read afterwards; never destroyed,
// as NNG's threads read it until the process ends.
const monitor_options* g_options = nullptr;
std::uint64_t g_own_uid = 0;
// Lines come from several NNG threads; each is written whole.
std::mutex g_output_lock;

const char* type_name(std::uint32_t tag) {
    for (const message_type& t : message_types()) {
        if (t.tag == tag) return t.name.c_str();
    }
    return "?";
}

// A decoded record is one heap block with all it points to; it may carry a
// secret, so the whole block is wiped.
void free_wiped(void* record) {
    if (record == nullptr) return;
    explicit_bzero(record, malloc_usable_size(record));
    std::free(record);
}

std::string utc_stamp(const std::timespec& t) {
    std::tm parts{};
    (void)gmtime_r(&t.tv_sec, &parts);
    char text[sizeof "2026-01-01T00:00:00"] = {};
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char with_ms[sizeof text + sizeof ".000Z"] = {};
    (void)std::snprintf(with_ms, sizeof with_ms, "%s.%03ldZ", text, t.tv_nsec / NS_PER_MS);
    return with_ms;
}

// How the exchange ended, as far as the monitor can tell.
struct outcome {
    const char* note;        // "" for a plain exchange
    const msg_reply* reply;  // decoded; NULL when it did not decode or there is none
    std::size_t reply_len;
    double latency_ms;
};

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
            if (o.reply != nullptr) {
                for (const std::string& l : reply_lines(*o.reply, g_options->show_secrets))
                    text += "  < " + l + "\n";
            }
        }
    }
    std::lock_guard<std::mutex> guard(g_output_lock);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A reply of the monitor's own, for a request it does not pass on.
void answer_locally(exchange* x, vesk_result result, const char* note) {
    msg_reply reply{};
    reply.type = x->request != nullptr ? x->request->type : static_cast<msg_type>(MSG_TYPE_KEEPALIVE);
    reply.result.result = result;
    const std::uint32_t len = msg_calc_encoded_reply_len(&reply);
    replier_msg out{};
    replier_socket_msg_alloc_mem(len, &out);
    msg_encode_reply(&reply, len, out.body);
    replier_socket_msg_send_reply(x->ctx, &out);
    print_exchange(*x, {note, &reply, len, elapsed_ms(x->start)});
    free_wiped(x->request);
    delete x;
}

// Runs on an NNG thread: the daemon's reply to one exchange (or none).
void on_upstream_reply(requester_msg* reply, void* arg) {
    auto* x = static_cast<exchange*>(arg);
    if (reply->no_reply != 0) {
        // The link to the daemon was lost with the request on it (the monitor
        // never sets its socket offline): the daemon may have run it, and it
        // is not sent again.
        answer_locally(x, CONNECTION_FAILED, "no reply from the upstream daemon");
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
    free_wiped(x->request);
    delete x;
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
    const bool is_permitted = x->is_peer_known && (x->uid == g_own_uid || x->uid == ROOT_UID);
    if (!is_permitted) {
        explicit_bzero(request->body, request->len);
        replier_socket_msg_free(request);
        answer_locally(x, NO_PERMISSION, "refused by the monitor: neither its user nor root");
        return;
    }
    requester_msg forward{};
    requester_socket_msg_alloc_mem(static_cast<std::uint32_t>(request->len), &forward);
    std::memcpy(forward.body, request->body, request->len);
    explicit_bzero(request->body, request->len);
    replier_socket_msg_free(request);
    requester_socket_msg_send_async(g_upstream, &forward, on_upstream_reply, x);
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
    g_options = new monitor_options(options);
    g_own_uid = geteuid();
    int exit_code = EXIT_OK;
    g_upstream = open_requester(options.upstream_url, &exit_code);
    if (g_upstream == nullptr) return exit_code;
    replier_socket_init_async(&g_listener, options.listen_url.c_str(), on_request);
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
    // NNG's threads are never stopped: end without the exit handlers, once
    // the lines so far are out (the lock stays taken: no line is cut short).
    g_output_lock.lock();
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    _exit(EXIT_OK);
}

}  // namespace veskctl
