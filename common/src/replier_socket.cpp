// Replier socket: 16 receive contexts over one NNG REP socket, each cycling receive -> handler -> reply.
#include "veskutils/replier_socket.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <safe_str_lib.h>

#include "internal.h"
#include "veskutils/msg_coding.h"

namespace {

// Every local user's process may talk to the daemon: read and write for all.
constexpr mode_t SOCKET_FILE_MODE = 0666;
// Room for "ipc" and its NUL, the bound of the scheme comparison.
constexpr rsize_t SCHEME_CMP_MAX = 4;
// "/proc/self/fd/" and a descriptor number.
constexpr std::size_t PROC_FD_PATH_SIZE = 32;

// What a context keeps beside the caller's storage, whose layout is ABI: the pipe its request
// came on, so that a reply the peer never takes can close that peer's connection. It is the
// argument of the context's aio; all sixteen are made at init and live as long as the socket.
struct context_state {
    replier_ctx* ctx;
    std::atomic<std::uint32_t> request_pipe_id;
};

struct socket_state {
    std::array<context_state, REPLIER_CONTEXT_COUNT> contexts;
    socket_state* next;
};

// Every socket's state, reachable for the rest of the process as the socket is (leak checkers
// then see it as held, not lost); the list only grows, one entry per init.
std::atomic<socket_state*> g_socket_states{nullptr};

socket_state* new_socket_state() {
    // calloc, not new: the C library's allocator on every target, whatever C++ runtime is linked.
    void* memory = std::calloc(1, sizeof(socket_state));
    if (memory == nullptr) FAIL_FAST("Creating context failed: %s", nng_strerror(NNG_ENOMEM));
    auto* state = new (memory) socket_state{};
    state->next = g_socket_states.load(std::memory_order_relaxed);
    while (!g_socket_states.compare_exchange_weak(state->next, state, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    return state;
}

// A request's transport message, once its handler has released it, can carry that handler's
// reply: each thread keeps the last small message it released, wiped, and the next reply it
// allocates takes it, which spares a request two heap blocks and their release. Large ones go
// back to the heap, so that a spare never holds much memory. A thread's spare is released when
// the thread ends.
constexpr std::size_t SPARE_MSG_MAX = 1024;

struct spare_msg {
    nng_msg* msg = nullptr;
    spare_msg() = default;
    spare_msg(const spare_msg&) = delete;
    spare_msg& operator=(const spare_msg&) = delete;
    ~spare_msg() { nng_msg_free(msg); }  // NULL-safe
};

thread_local spare_msg t_spare;

// Keeps `m` as this thread's spare when it is small and there is none yet; false otherwise.
bool keep_spare(nng_msg* m) {
    const std::size_t len = nng_msg_len(m);
    if (t_spare.msg != nullptr || len > SPARE_MSG_MAX) return false;
    explicit_bzero(nng_msg_body(m), len);
    nng_msg_clear(m);
    nng_msg_header_clear(m);
    t_spare.msg = m;
    return true;
}

// This thread's spare grown to `size` bytes, or NULL when it has none that fits.
nng_msg* take_spare(std::size_t size) {
    nng_msg* m = t_spare.msg;
    if (m == nullptr || size > SPARE_MSG_MAX) return nullptr;
    t_spare.msg = nullptr;
    if (nng_msg_realloc(m, size) == 0) return m;
    nng_msg_free(m);
    return nullptr;
}

// The user of the peer at the other end of `pipe`, which only IPC tells.
std::uint64_t peer_of(nng_pipe pipe) {
    std::uint64_t uid = 0;
    return nng_pipe_get_uint64(pipe, NNG_OPT_PEER_UID, &uid) == 0 ? uid : vesk::PEER_UNKNOWN;
}

void post_receive(replier_ctx* ctx) {
    ctx->state = REPLIER_CTX_RECEIVING;
    nng_aio_set_timeout(ctx->aio, NNG_DURATION_INFINITE);  // a request may take as long as it likes
    nng_ctx_recv(ctx->ctx, ctx->aio);
}

// The reply waited on a peer that reads nothing: drop it and cut that peer off, so that the
// context, and the others queued on the same connection, serve the next requests.
void drop_untaken_reply(context_state* self) {
    replier_ctx* ctx = self->ctx;
    nng_msg* reply = nng_aio_get_msg(ctx->aio);
    nng_aio_set_msg(ctx->aio, nullptr);
    nng_msg_free(reply);
    nng_pipe peer = NNG_PIPE_INITIALIZER;
    peer.id = self->request_pipe_id.load(std::memory_order_relaxed);
    (void)nng_pipe_close(peer);  // NNG_ENOENT: the peer is gone already, which is as good
    VESK_LOG("A peer took no reply within %d ms; its connection is closed.", REPLIER_REPLY_TIMEOUT_MS);
}

// Runs on an NNG thread, except for the one direct call per context from init that
// posts its first receive. No lock: a state is written before the operation it names
// is started and read after that operation completed.
void replier_ctx_callback(void* arg) {
    auto* self = static_cast<context_state*>(arg);
    replier_ctx* ctx = self->ctx;
    switch (ctx->state) {
        case REPLIER_CTX_IDLE:
            post_receive(ctx);
            return;
        case REPLIER_CTX_RECEIVING: {
            nng_msg* msg = nng_aio_get_msg(ctx->aio);
            if (msg == nullptr) {
                // This context stops serving; the other fifteen go on.
                VESK_LOG("Request receive failed.");
                return;
            }
            // The handler owns the message now; a later failed receive must not find it here.
            nng_aio_set_msg(ctx->aio, nullptr);
            self->request_pipe_id.store(nng_pipe_id(nng_msg_get_pipe(msg)), std::memory_order_relaxed);
            replier_msg request{static_cast<std::uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg), msg};
            replier_socket* owner = ctx->owner;
            // The handler decodes on this thread: its lines are limited per this peer.
            const vesk::current_peer_scope peer(peer_of(nng_msg_get_pipe(msg)));
            if (owner->sync_handler != nullptr) {
                replier_msg reply{};
                owner->sync_handler(&request, &reply);
                replier_socket_msg_send_reply(ctx, &reply);
            } else {
                owner->async_handler(ctx, &request);
            }
            return;
        }
        case REPLIER_CTX_SENDING:
            if (int rv = nng_aio_result(ctx->aio); rv == NNG_ETIMEDOUT)
                drop_untaken_reply(self);
            else if (rv != 0)
                FAIL_FAST("Sending the reply failed: %s", nng_strerror(rv));
            post_receive(ctx);
            return;
        default:
            // Only this file writes the state: another value means the context was overwritten.
            FAIL_FAST("Replier context in unknown state %u.", static_cast<unsigned>(ctx->state));
    }
}

// Sets the mode on the socket that the listen made, never on what a link at its path names:
// where another user can write the socket's directory, a link renamed over the fresh socket
// would otherwise hand that user any file of ours.
void grant_socket_to_all(const char* path) {
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    int err = fd < 0 ? errno : (fstat(fd, &st) != 0 ? errno : 0);
    if (err == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())) {
        (void)close(fd);
        FAIL_FAST("Failed to change socket permissions: %s is not a socket of this user", path);
    }
    if (err == 0) {
        // fchmod refuses an O_PATH descriptor; its /proc entry reaches the same inode.
        char fd_path[PROC_FD_PATH_SIZE];
        (void)std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
        if (chmod(fd_path, SOCKET_FILE_MODE) != 0) err = errno;
    }
    if (fd >= 0) (void)close(fd);
    if (err != 0) {
        char err_buf[vesk::ERROR_TEXT_SIZE];
        FAIL_FAST("Failed to change socket permissions: %s", vesk::error_text(err, err_buf));
    }
}

// Opens the socket file of an "ipc" URL to every user; other transports have no file.
void grant_socket_file_to_all(const char* url) {
    nng_url* parsed = nullptr;
    if (int rv = nng_url_parse(&parsed, url); rv != 0)
        FAIL_FAST("Failed to change socket permissions: %s", nng_strerror(rv));
    int diff = 1;
    const bool is_ipc = strcmp_s(parsed->u_scheme, SCHEME_CMP_MAX, "ipc", &diff) == 0 && diff == 0;
    if (is_ipc) grant_socket_to_all(parsed->u_path);
    nng_url_free(parsed);
}

// ---- Connection admission --------------------------------------------------------------------

// Who holds the daemon's connections. Every connection of a user other than root and the
// daemon's own is counted from its admission to its removal.
struct connection_admission {
    pthread_mutex_t lock;
    std::uint32_t counted;                                      // under lock
    std::unordered_map<std::uint32_t, std::uint64_t> pipes;     // under lock: counted pipe -> peer
    std::unordered_map<std::uint64_t, std::uint32_t> per_peer;  // under lock
    vesk::limited_line_table refusals_by_peer_cap;              // one line per peer and interval for each cap
    vesk::limited_line_table refusals_by_total_cap;
    connection_admission* next;
};

// Reachable for the rest of the process, as the socket is; one per init.
std::atomic<connection_admission*> g_admissions{nullptr};

// How many connections users other than root and the daemon's own may hold together: what the
// descriptor limit leaves beside root's reserve. Read each time, as the daemon may raise it.
std::uint64_t unprivileged_connection_max() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    return limit.rlim_cur > REPLIER_ROOT_DESCRIPTOR_RESERVE ? limit.rlim_cur - REPLIER_ROOT_DESCRIPTOR_RESERVE
                                                            : 0;
}

enum class refusal { none, peer_cap, total_cap };

// Caller holds a->lock. Counts the connection when it is admitted.
refusal admit_locked(connection_admission* a, std::uint32_t pipe_id, std::uint64_t peer) {
    if (a->counted >= unprivileged_connection_max()) return refusal::total_cap;
    // Only IPC tells the user: other transports are capped by the total alone.
    const bool is_known = peer != vesk::PEER_UNKNOWN;
    if (is_known) {
        auto held = a->per_peer.find(peer);
        if (held != a->per_peer.end() && held->second >= REPLIER_PEER_CONNECTION_MAX)
            return refusal::peer_cap;
    }
    try {
        a->pipes.emplace(pipe_id, peer);
        if (is_known) ++a->per_peer[peer];
    } catch (const std::bad_alloc&) {
        a->pipes.erase(pipe_id);
        return refusal::total_cap;  // no room to count it: as good as full
    }
    ++a->counted;
    return refusal::none;
}

void log_refusal(connection_admission* a, std::uint64_t peer, refusal why) {
    vesk::limited_line_table* lines =
        why == refusal::peer_cap ? &a->refusals_by_peer_cap : &a->refusals_by_total_cap;
    const vesk::limited_line_verdict v = vesk::limited_line_check(lines, peer, vesk::monotonic_ms());
    char name[32];
    if (v.untold > 0)
        VESK_LOG("Refused %" PRIu64 " more connections from %s in %lld s; not logged one by one", v.untold,
                 vesk::limited_line_peer_name(v.key, name),
                 static_cast<long long>(vesk::LIMITED_LINE_INTERVAL_MS / 1000));
    if (!v.is_logged) return;
    if (why == refusal::peer_cap)
        VESK_LOG(
            "A connection from %s is refused: it holds %d connections, the most for a user other than root.",
            vesk::limited_line_peer_name(peer, name), REPLIER_PEER_CONNECTION_MAX);
    else
        VESK_LOG(
            "A connection from %s is refused: users other than root hold all the connections that the "
            "descriptor limit leaves beside root's reserve of %d.",
            vesk::limited_line_peer_name(peer, name), REPLIER_ROOT_DESCRIPTOR_RESERVE);
}

// Runs on an NNG thread once the handshake is done, before the pipe takes part in the socket: a
// pipe closed here never receives, and its descriptor goes as soon as NNG reaps it.
void on_pipe_added(nng_pipe pipe, nng_pipe_ev /*event*/, void* arg) {
    auto* a = static_cast<connection_admission*>(arg);
    const std::uint64_t peer = peer_of(pipe);
    if (vesk::is_privileged_peer(peer)) return;
    PTHREAD_CHECKED(pthread_mutex_lock(&a->lock));
    const refusal why = admit_locked(a, nng_pipe_id(pipe), peer);
    PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
    if (why == refusal::none) return;
    (void)nng_pipe_close(pipe);
    log_refusal(a, peer, why);
}

// Runs on an NNG thread for every pipe that went through on_pipe_added, admitted or not.
void on_pipe_removed(nng_pipe pipe, nng_pipe_ev /*event*/, void* arg) {
    auto* a = static_cast<connection_admission*>(arg);
    PTHREAD_CHECKED(pthread_mutex_lock(&a->lock));
    if (auto it = a->pipes.find(nng_pipe_id(pipe)); it != a->pipes.end()) {
        if (auto held = a->per_peer.find(it->second); held != a->per_peer.end() && --held->second == 0)
            a->per_peer.erase(held);
        a->pipes.erase(it);
        --a->counted;
    }
    PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
}

// Before the listen, so that no connection escapes the count.
void admit_connections_by_peer(nng_socket socket) {
    void* memory = std::calloc(1, sizeof(connection_admission));
    if (memory == nullptr) FAIL_FAST("Creating context failed: %s", nng_strerror(NNG_ENOMEM));
    auto* a = new (memory) connection_admission{
        PTHREAD_MUTEX_INITIALIZER,           0,      {}, {}, {PTHREAD_MUTEX_INITIALIZER, {}, {}},
        {PTHREAD_MUTEX_INITIALIZER, {}, {}}, nullptr};
    a->next = g_admissions.load(std::memory_order_relaxed);
    while (!g_admissions.compare_exchange_weak(a->next, a, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    if (int rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, on_pipe_added, a); rv != 0)
        FAIL_FAST("Watching connections failed: %s", nng_strerror(rv));
    if (int rv = nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, on_pipe_removed, a); rv != 0)
        FAIL_FAST("Watching connections failed: %s", nng_strerror(rv));
}

// NNG counts the request id in front of the message against its bound. Before the listen, so
// that every connection has it: a longer frame closes its connection unread.
void bound_request_size(nng_socket socket) {
    if (int rv = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, VESK_MSG_SIZE_MAX + VESK_MSG_HEADER_SIZE);
        rv != 0)
        FAIL_FAST("Bounding the request size failed: %s", nng_strerror(rv));
}

void replier_socket_init_common(replier_socket* sock, const char* url) {
    if (int rv = nng_rep0_open(&sock->socket); rv != 0)
        FAIL_FAST("Opening socket failed with error: %s", nng_strerror(rv));
    bound_request_size(sock->socket);
    admit_connections_by_peer(sock->socket);
    if (int rv = nng_listen(sock->socket, url, nullptr, 0); rv != 0)
        FAIL_FAST("Listening on %s failed with error: %s", url, nng_strerror(rv));
    grant_socket_file_to_all(url);
    socket_state* states = new_socket_state();
    for (std::size_t i = 0; i < REPLIER_CONTEXT_COUNT; ++i) {
        replier_ctx& ctx = sock->contexts[i];
        context_state& state = states->contexts[i];
        state.ctx = &ctx;
        ctx.owner = sock;
        if (int rv = nng_ctx_open(&ctx.ctx, sock->socket); rv != 0)
            FAIL_FAST("Creating context failed: %s", nng_strerror(rv));
        if (int rv = nng_aio_alloc(&ctx.aio, replier_ctx_callback, &state); rv != 0)
            FAIL_FAST("Creating aio failed: %s\n", nng_strerror(rv));
        replier_ctx_callback(&state);
    }
}

}  // namespace

extern "C" {

void replier_socket_init_sync(replier_socket* sock, const char* url, replier_sync_handler handler) {
    sock->sync_handler = handler;
    replier_socket_init_common(sock, url);
}

void replier_socket_init_async(replier_socket* sock, const char* url, replier_async_handler handler) {
    sock->async_handler = handler;
    replier_socket_init_common(sock, url);
}

void replier_socket_msg_alloc_mem(size_t size, replier_msg* out) {
    nng_msg* m = take_spare(size);
    if (m == nullptr) {
        if (int rv = nng_msg_alloc(&m, size); rv != 0)
            FAIL_FAST("Failed to alloc nng mem: %s", nng_strerror(rv));
    }
    out->body = static_cast<std::uint8_t*>(nng_msg_body(m));
    out->len = nng_msg_len(m);
    out->transport_msg = m;
}

void replier_socket_msg_free(replier_msg* m) {
    if (m->transport_msg != nullptr && keep_spare(m->transport_msg)) return;
    nng_msg_free(m->transport_msg);
}

// Any thread, once per request delivered on `ctx`.
void replier_socket_msg_send_reply(replier_ctx* ctx, const replier_msg* reply) {
    ctx->state = REPLIER_CTX_SENDING;
    nng_aio_set_timeout(ctx->aio, REPLIER_REPLY_TIMEOUT_MS);
    nng_aio_set_msg(ctx->aio, reply->transport_msg);
    nng_ctx_send(ctx->ctx, ctx->aio);
}

}  // extern "C"
