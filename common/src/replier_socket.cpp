// Replier socket: one NNG REP socket whose requests reach the daemon's handler through 16 handler
// slots, shared between the peers' users so that a peer that does not read costs only itself.
#include "veskutils/replier_socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string.h>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <safe_str_lib.h>

#include "internal.h"
#include "replier_internal.h"
#include "replier_peer.h"
#include "veskutils/transport.h"

namespace {

// Every local user's process may talk to the daemon: read and write for all.
constexpr mode_t SOCKET_FILE_MODE = 0666;
// Room for "ipc" and its NUL, the bound of the scheme comparison.
constexpr rsize_t SCHEME_CMP_MAX = 4;
// "/proc/self/fd/" and a descriptor number.
constexpr std::size_t PROC_FD_PATH_SIZE = 32;

// NNG contexts that carry requests, each with its own aio. rep0 routes a reply by the context
// that received its request, so a request stays on its carrier until the reply has left. There
// are more carriers than handler slots: a request that may not reach a handler yet waits on its
// carrier while the slots serve others, and a reply finishes leaving on its carrier after its
// slot has gone back.
constexpr std::uint32_t CARRIER_COUNT = 96;
// Root and the daemon's own user are privileged: the bounds below hold for every other peer.
// Slots that the other peers together leave free for the privileged ones.
constexpr std::uint32_t PRIVILEGED_RESERVED_SLOTS = 4;
constexpr std::uint32_t SHARED_SLOT_LIMIT = REPLIER_CONTEXT_COUNT - PRIVILEGED_RESERVED_SLOTS;
// Slots that one unprivileged peer holds at most; its other requests wait on their carriers.
constexpr std::uint32_t PEER_SLOT_SHARE = REPLIER_CONTEXT_COUNT / 2;
// Requests that one unprivileged peer, all unprivileged peers together, and any one connection
// may have in the replier at once (with a handler, waiting for one, or with a reply leaving).
// A request over a limit closes the connection that sent it. A requester socket has at most 16
// outstanding requests on its one connection; twice that leaves room for those it gave up on.
constexpr std::uint32_t PEER_REQUEST_LIMIT = 32;
constexpr std::uint32_t SHARED_REQUEST_LIMIT = 64;
constexpr std::uint32_t PIPE_REQUEST_LIMIT = 32;
// Bytes of requests that one unprivileged peer may have in the replier at once: the requests of
// a peer's connections beside the frames they are sending, which NNG holds whole, keep what one
// user can make the daemon hold within its budget (replier_socket.h). Room for four of the
// largest messages at once.
constexpr std::size_t PEER_REQUEST_BYTE_LIMIT = 4 * std::size_t{VESK_MSG_SIZE_MAX};
static_assert(SHARED_REQUEST_LIMIT + REPLIER_CONTEXT_COUNT <= CARRIER_COUNT,
              "the privileged peers always find carriers for every slot");
// Peers whose transport names no user (TCP, WebSocket) are each their own peer, keyed by their
// connection; their lines share one count.
constexpr std::uint64_t NO_UID = std::uint64_t{1} << 32;
// Direct-mapped cache from connection to peer, so that the peer's uid is asked once per connection.
constexpr std::uint32_t PEER_CACHE_SIZE = 128;
constexpr std::uint32_t NO_SLOT = UINT32_MAX;
// A connection whose replies made no progress for this long while one was leaving does not read:
// it gets no handler until a reply has left. A reading peer takes its replies in microseconds;
// under load one may wait behind others, but then the ones before it keep leaving.
constexpr std::int64_t STUCK_REPLY_MS = 50;

struct socket_state;
struct pipe_record;
struct connection_admission;

enum class carrier_state : std::uint8_t {
    receiving,     // a receive is posted
    waiting,       // holds a request that may not reach a handler yet
    woken,         // given a slot; its aio is about to run the handler
    with_handler,  // its request is with the handler of its slot
    sending,       // its reply is leaving
    stopped,       // a receive brought no message: serves no more
};

struct carrier {
    socket_state* owner;
    nng_ctx ctx;
    nng_aio* aio;
    carrier_state state;
    nng_msg* request;           // while waiting or woken
    pipe_record* pipe;          // from the request's arrival until its reply has left
    std::size_t request_bytes;  // counted against its peer meanwhile
    std::uint32_t slot;
    carrier* next;  // in the waiting queue, or in a list of dropped requests
    // While its reply leaves: when it was handed over, and its place among its connection's.
    std::int64_t send_ms;
    carrier* send_prev;
    carrier* send_next;
};

enum report_kind : std::uint8_t { REPORT_UNTAKEN, REPORT_OVER_LIMIT, REPORT_OVERSIZED, REPORT_KINDS };

// One line per peer and kind of refusal in the logger's interval of limited lines; the line
// carries the count.
using report = vesk::limited_line_window;

struct peer_record {
    bool in_use;
    bool privileged;
    std::uint64_t key;  // the uid, or NO_UID with the connection's id
    std::uint32_t slots;
    std::uint32_t requests;
    std::size_t request_bytes;
    std::array<report, REPORT_KINDS> reports;
};

struct pipe_record {
    std::uint32_t id;  // 0: free
    std::uint32_t requests;
    std::uint32_t waiting;
    bool closed;
    peer_record* peer;
    carrier* send_head;  // its replies leaving, oldest first (rep0 sends them in this order)
    carrier* send_tail;
    std::int64_t last_sent_ms;  // when one of them last left
};

// Besides the peer, where the connection's record and its peer's record were last: hints, checked
// before use. A connection's record goes whenever it has no request in the replier, which between
// a peer's requests is often; its next one takes the same place when that is free.
struct peer_cache_entry {
    std::uint32_t pipe_id;
    std::uint32_t pipe_index;
    std::uint32_t peer_index;
    std::uint64_t key;
};

// A refusal to log once the lock is released.
struct pending_line {
    report_kind kind;
    std::uint32_t count;  // 0: nothing to log
    std::uint64_t key;
    std::size_t size;
};

// What a socket keeps beside the caller's storage, whose layout is ABI. Made at init; lives as
// long as the socket.
struct socket_state {
    std::atomic<replier_socket*> sock;
    socket_state* next;
    std::atomic<bool> stopping;
    pthread_mutex_t lock;
    uid_t own_uid;
    std::uint32_t free_slots;  // bit i: slot i takes a request
    std::uint32_t shared_slots;
    std::uint32_t shared_requests;
    carrier* waiting_head;
    carrier* waiting_tail;
    std::array<carrier*, REPLIER_CONTEXT_COUNT> slot_carrier;
    std::array<carrier, CARRIER_COUNT> carriers;
    std::array<pipe_record, CARRIER_COUNT> pipes;
    std::array<peer_record, CARRIER_COUNT> peers;
    std::array<peer_cache_entry, PEER_CACHE_SIZE> peer_cache;
    std::array<report, REPORT_KINDS> no_uid_reports;
    connection_admission* admission;  // set at init, before any carrier starts
};
static_assert(REPLIER_CONTEXT_COUNT <= 32, "free_slots has a bit per slot");

// Every socket's state, reachable for the rest of the process as the socket is (leak checkers
// then see it as held, not lost); the list only grows, newest first.
std::atomic<socket_state*> g_socket_states{nullptr};

socket_state* new_socket_state(replier_socket* sock) {
    // calloc, not new: the C library's allocator on every target, whatever C++ runtime is linked.
    void* memory = std::calloc(1, sizeof(socket_state));
    if (memory == nullptr) FAIL_FAST("Creating context failed: %s", nng_strerror(NNG_ENOMEM));
    auto* state = new (memory) socket_state{};
    if (int rv = pthread_mutex_init(&state->lock, nullptr); rv != 0) {
        char err_buf[vesk::ERROR_TEXT_SIZE];
        FAIL_FAST("Creating context failed: %s", vesk::error_text(rv, err_buf));
    }
    state->own_uid = geteuid();
    state->free_slots = (std::uint32_t{1} << REPLIER_CONTEXT_COUNT) - 1;
    state->sock.store(sock, std::memory_order_relaxed);
    state->next = g_socket_states.load(std::memory_order_relaxed);
    while (!g_socket_states.compare_exchange_weak(state->next, state, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    return state;
}

// A request's transport message, once its handler has released it, can carry that handler's
// reply: each thread keeps the last small message it released, wiped, and the next reply it
// allocates takes it, which spares a request two heap blocks and their release. Large ones go
// back to the heap, so that a spare never holds much memory. The spare sits in a plain
// thread-local pointer, which a request reaches without a call; a thread-specific key, set once
// per thread, releases it when the thread ends. A C++ thread_local with a destructor would do
// both, but its destructor registration allocates where the C++ runtime is linked statically (a
// failure there would pass unseen); a pointer needs no registration.
constexpr std::size_t SPARE_MSG_MAX = 1024;

thread_local nng_msg* t_spare = nullptr;
thread_local bool t_spare_released_at_exit = false;  // this thread's key value is set

pthread_key_t g_spare_key;
pthread_once_t g_spare_key_once = PTHREAD_ONCE_INIT;
bool g_has_spare_key = false;  // written once, under g_spare_key_once

// The key's value is the ending thread's t_spare, which lives until its keys' destructors ran.
void free_spare(void* slot) {
    auto** spare = static_cast<nng_msg**>(slot);
    if (*spare != nullptr) nng_msg_free(*spare);
    *spare = nullptr;
}

void make_spare_key() {
    g_has_spare_key = pthread_key_create(&g_spare_key, free_spare) == 0;  // without: no spares
}

// Keeps `m` as this thread's spare when it is small and there is none yet; false otherwise.
bool keep_spare(nng_msg* m) {
    const std::size_t len = nng_msg_len(m);
    if (len > SPARE_MSG_MAX || t_spare != nullptr) return false;
    if (!t_spare_released_at_exit) {
        (void)pthread_once(&g_spare_key_once, make_spare_key);
        // Without the key, a spare would outlive its thread: none is kept.
        if (!g_has_spare_key || pthread_setspecific(g_spare_key, &t_spare) != 0) return false;
        t_spare_released_at_exit = true;
    }
    explicit_bzero(nng_msg_body(m), len);
    nng_msg_clear(m);
    nng_msg_header_clear(m);
    t_spare = m;
    return true;
}

// This thread's spare grown to `size` bytes, or NULL when it has none that fits.
nng_msg* take_spare(std::size_t size) {
    nng_msg* m = t_spare;
    if (size > SPARE_MSG_MAX || m == nullptr) return nullptr;
    t_spare = nullptr;
    if (nng_msg_realloc(m, size) == 0) return m;
    nng_msg_free(m);
    return nullptr;
}

// The user of the peer at the other end of `pipe`, which only IPC tells.
std::uint64_t peer_of(nng_pipe pipe) {
    std::uint64_t uid = 0;
    return nng_pipe_get_uint64(pipe, NNG_OPT_PEER_UID, &uid) == 0 ? uid : vesk::PEER_UNKNOWN;
}

socket_state* state_of(const replier_socket* sock) {
    for (socket_state* s = g_socket_states.load(std::memory_order_acquire); s != nullptr; s = s->next)
        if (s->sock.load(std::memory_order_relaxed) == sock) return s;
    FAIL_FAST("Replier socket was never initialised.");
}

// The peer's user where the transport tells it; inproc peers are this process.
std::uint64_t query_peer_key(nng_pipe pipe, uid_t own_uid) {
    std::uint64_t uid = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_PEER_UID, &uid) == 0) return uid & UINT32_MAX;
    nng_sockaddr addr{};
    if (nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &addr) == 0 && addr.s_family == NNG_AF_INPROC)
        return own_uid;
    return NO_UID | nng_pipe_id(pipe);
}

void post_receive(carrier* c) {
    c->state = carrier_state::receiving;
    nng_aio_set_timeout(c->aio, NNG_DURATION_INFINITE);  // a request may take as long as it likes
    nng_ctx_recv(c->ctx, c->aio);
}

// --- Bookkeeping; every function here runs with the socket's lock held. ---

bool cached_peer_key(const socket_state* s, std::uint32_t pipe_id, std::uint64_t* key) {
    const peer_cache_entry& e = s->peer_cache[pipe_id % PEER_CACHE_SIZE];
    if (e.pipe_id != pipe_id) return false;
    *key = e.key;
    return true;
}

// The record of connection `pipe_id` when it has one and the cache knows where: a connection
// with requests in the replier has its peer in its record, so neither table is searched. Only
// open_pipe_record makes a connection's record, and it leaves the hint there.
pipe_record* cached_pipe(socket_state* s, std::uint32_t pipe_id) {
    const peer_cache_entry& e = s->peer_cache[pipe_id % PEER_CACHE_SIZE];
    if (e.pipe_id != pipe_id || e.pipe_index >= CARRIER_COUNT) return nullptr;
    pipe_record* record = &s->pipes[e.pipe_index];
    return record->id == pipe_id ? record : nullptr;
}

peer_record* find_peer(socket_state* s, std::uint64_t key) {
    peer_record* spare = nullptr;
    std::int64_t now = -1;
    for (peer_record& p : s->peers) {
        if (p.in_use && p.key == key) return &p;
        if (p.in_use && p.requests != 0) continue;
        // Prefer a record that has nothing left to tell: an idle peer's counts go with it.
        bool quiet = !p.in_use;
        if (!quiet) {
            if (now < 0) now = vesk::monotonic_ms();
            quiet = true;
            for (const report& r : p.reports)
                if (r.untold != 0 || vesk::limited_line_is_open(r, now)) quiet = false;
        }
        if (spare == nullptr || quiet) spare = &p;
    }
    // Each request holds a carrier: a peer with requests holds one of the records.
    if (spare == nullptr) FAIL_FAST("Replier peer table is full.");
    *spare = peer_record{};
    spare->in_use = true;
    spare->key = key;
    spare->privileged = key == 0 || key == s->own_uid;
    return spare;
}

pipe_record* find_pipe(socket_state* s, std::uint32_t id, peer_record* peer) {
    pipe_record* spare = nullptr;
    for (pipe_record& p : s->pipes) {
        if (p.id == id) return &p;
        if (p.id == 0 && spare == nullptr) spare = &p;
    }
    if (spare == nullptr) FAIL_FAST("Replier connection table is full.");
    *spare = pipe_record{id, 0, 0, false, peer, nullptr, nullptr, 0};
    return spare;
}

// A record for the connection of cache entry `e`, which has none (cached_pipe found none): in the
// place of its last one when that is free, with the peer's record of the hint when it is still
// this peer's; the tables are searched otherwise.
pipe_record* open_pipe_record(socket_state* s, peer_cache_entry* e) {
    peer_record* peer = nullptr;
    if (e->peer_index < CARRIER_COUNT) {
        peer_record& hinted = s->peers[e->peer_index];
        if (hinted.in_use && hinted.key == e->key) peer = &hinted;
    }
    if (peer == nullptr) peer = find_peer(s, e->key);
    pipe_record* record = nullptr;
    if (e->pipe_index < CARRIER_COUNT && s->pipes[e->pipe_index].id == 0) {
        record = &s->pipes[e->pipe_index];
        *record = pipe_record{e->pipe_id, 0, 0, false, peer, nullptr, nullptr, 0};
    } else {
        record = find_pipe(s, e->pipe_id, peer);
    }
    e->pipe_index = static_cast<std::uint32_t>(record - s->pipes.data());
    e->peer_index = static_cast<std::uint32_t>(peer - s->peers.data());
    return record;
}

report& report_of(socket_state* s, peer_record* peer, report_kind kind) {
    return (peer->key & NO_UID) != 0 ? s->no_uid_reports[kind] : peer->reports[kind];
}

// Counts one refusal; the line is due when none was logged for this peer within the interval.
pending_line count_refusal(socket_state* s, peer_record* peer, report_kind kind, std::size_t size = 0) {
    std::uint64_t untold = 0;
    if (!vesk::limited_line_admit(&report_of(s, peer, kind), vesk::monotonic_ms(), &untold))
        return pending_line{kind, 0, peer->key, size};
    // This refusal and those of the interval before it, not logged one by one.
    return pending_line{kind, static_cast<std::uint32_t>(untold + 1), peer->key, size};
}

void take_request(socket_state* s, carrier* c, pipe_record* pipe, std::size_t bytes) {
    c->pipe = pipe;
    c->request_bytes = bytes;
    ++pipe->requests;
    ++pipe->peer->requests;
    pipe->peer->request_bytes += bytes;
    if (!pipe->peer->privileged) ++s->shared_requests;
}

// The carrier's request has left the replier (answered, dropped or refused).
void release_request(socket_state* s, carrier* c) {
    pipe_record* pipe = c->pipe;
    peer_record* peer = pipe->peer;
    c->pipe = nullptr;
    --peer->requests;
    peer->request_bytes -= c->request_bytes;
    if (!peer->privileged) --s->shared_requests;
    if (--pipe->requests == 0) pipe->id = 0;
}

bool over_request_limit(const socket_state* s, const pipe_record* pipe, std::size_t bytes) {
    const peer_record* peer = pipe->peer;
    if (pipe->requests >= PIPE_REQUEST_LIMIT) return true;
    return !peer->privileged &&
           (peer->requests >= PEER_REQUEST_LIMIT || s->shared_requests >= SHARED_REQUEST_LIMIT ||
            peer->request_bytes + bytes > PEER_REQUEST_BYTE_LIMIT);
}

// A connection whose replies are stuck gets no handler: when it does not read, its requests wait
// here instead of holding slots.
bool may_run(const socket_state* s, const pipe_record* pipe) {
    const peer_record* peer = pipe->peer;
    if (s->free_slots == 0) return false;
    if (pipe->send_head != nullptr &&
        vesk::monotonic_ms() - std::max(pipe->send_head->send_ms, pipe->last_sent_ms) >= STUCK_REPLY_MS)
        return false;
    return peer->privileged || (peer->slots < PEER_SLOT_SHARE && s->shared_slots < SHARED_SLOT_LIMIT);
}

void start_leaving(pipe_record* pipe, carrier* c) {
    c->send_ms = vesk::monotonic_ms();
    c->send_next = nullptr;
    c->send_prev = pipe->send_tail;
    (pipe->send_tail != nullptr ? pipe->send_tail->send_next : pipe->send_head) = c;
    pipe->send_tail = c;
}

void stop_leaving(pipe_record* pipe, carrier* c) {
    (c->send_prev != nullptr ? c->send_prev->send_next : pipe->send_head) = c->send_next;
    (c->send_next != nullptr ? c->send_next->send_prev : pipe->send_tail) = c->send_prev;
    c->send_prev = nullptr;
    c->send_next = nullptr;
}

void take_slot(socket_state* s, carrier* c) {
    const auto slot = static_cast<std::uint32_t>(std::countr_zero(s->free_slots));
    s->free_slots &= ~(std::uint32_t{1} << slot);
    s->slot_carrier[slot] = c;
    c->slot = slot;
    ++c->pipe->peer->slots;
    if (!c->pipe->peer->privileged) ++s->shared_slots;
}

void give_back_slot(socket_state* s, carrier* c) {
    s->slot_carrier[c->slot] = nullptr;
    s->free_slots |= std::uint32_t{1} << c->slot;
    --c->pipe->peer->slots;
    if (!c->pipe->peer->privileged) --s->shared_slots;
    c->slot = NO_SLOT;
}

void enqueue_waiting(socket_state* s, carrier* c) {
    c->state = carrier_state::waiting;
    c->next = nullptr;
    if (s->waiting_tail != nullptr)
        s->waiting_tail->next = c;
    else
        s->waiting_head = c;
    s->waiting_tail = c;
    ++c->pipe->waiting;
}

void unlink_waiting(socket_state* s, carrier* prev, carrier* c) {
    (prev != nullptr ? prev->next : s->waiting_head) = c->next;
    if (s->waiting_tail == c) s->waiting_tail = prev;
    c->next = nullptr;
    --c->pipe->waiting;
}

// Carriers whose handler should run, handed to their aios once the lock is released. Only the
// first `count` entries are ever read, so a list starts with its count alone.
struct wake_list {
    std::uint32_t count = 0;
    std::array<carrier*, REPLIER_CONTEXT_COUNT> carriers;
};

// Gives free slots to the oldest waiting requests that may run now.
void dispatch_waiting(socket_state* s, wake_list* wakes) {
    if (s->waiting_head == nullptr) return;  // mostly: no request waits for a slot
    carrier* prev = nullptr;
    for (carrier* c = s->waiting_head; c != nullptr && s->free_slots != 0;) {
        carrier* next = c->next;
        if (may_run(s, c->pipe)) {
            unlink_waiting(s, prev, c);
            take_slot(s, c);
            c->state = carrier_state::woken;
            wakes->carriers[wakes->count++] = c;
        } else {
            prev = c;
        }
        c = next;
    }
}

// Marks the connection closed and takes its waiting requests off the queue into `dropped`:
// its peer gets no reply to them, and no handler sees them.
void close_pipe_locked(socket_state* s, pipe_record* pipe, carrier** dropped) {
    pipe->closed = true;
    carrier* prev = nullptr;
    for (carrier* c = s->waiting_head; c != nullptr;) {
        carrier* next = c->next;
        if (c->pipe == pipe) {
            unlink_waiting(s, prev, c);
            release_request(s, c);
            c->next = *dropped;
            *dropped = c;
        } else {
            prev = c;
        }
        c = next;
    }
}

// --- Outside the lock. ---

void lock(socket_state* s) {
    PTHREAD_CHECKED(pthread_mutex_lock(&s->lock));
}
void unlock(socket_state* s) {
    PTHREAD_CHECKED(pthread_mutex_unlock(&s->lock));
}

void close_pipe(std::uint32_t pipe_id) {
    nng_pipe pipe = NNG_PIPE_INITIALIZER;
    pipe.id = pipe_id;
    (void)nng_pipe_close(pipe);  // NNG_ENOENT: the peer is gone already, which is as good
}

void log_refusal(const pending_line& line) {
    if (line.count == 0) return;
    char uid[24];
    if ((line.key & NO_UID) != 0)
        (void)std::snprintf(uid, sizeof uid, "unknown");
    else
        (void)std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(line.key));
    switch (line.kind) {
        case REPORT_UNTAKEN:
            VESK_LOG(
                "A peer took no reply within %d ms; its connection is closed (%u times for uid %s since the "
                "last such line).",
                REPLIER_REPLY_TIMEOUT_MS, line.count, uid);
            break;
        case REPORT_OVER_LIMIT:
            VESK_LOG(
                "A peer sent more requests than it may have in progress; its connection is closed (%u "
                "times for uid %s since the last such line).",
                line.count, uid);
            break;
        default:
            VESK_LOG(
                "A reply of %zu bytes is longer than %u; it is not sent and its connection is closed (%u "
                "times for uid %s since the last such line).",
                line.size, static_cast<unsigned>(VESK_MSG_SIZE_MAX), line.count, uid);
            break;
    }
}

// Frees the requests of a closed connection and puts their carriers back to receiving.
void receive_again(carrier* dropped) {
    while (dropped != nullptr) {
        carrier* next = dropped->next;
        nng_msg_free(dropped->request);
        dropped->request = nullptr;
        post_receive(dropped);
        dropped = next;
    }
}

// Each woken carrier runs its handler on an NNG thread, never on the caller's: from `first` on
// through its own aio. A send without a message fails at once and its completion runs on a task
// thread: the quickest way NNG offers to run a callback now (a 0 ms sleep waits for the next tick
// of NNG's millisecond clock, up to a millisecond per request).
void wake(const wake_list& wakes, std::uint32_t first = 0) {
    for (std::uint32_t i = first; i < wakes.count; ++i) {
        carrier* c = wakes.carriers[i];
        nng_aio_set_msg(c->aio, nullptr);
        nng_ctx_send(c->ctx, c->aio);
    }
}

// Hands the reply of the request in `ctx` to its carrier and gives the slot to the oldest waiting
// request that may run. With `run_here` the first such request is returned for the caller, on an
// NNG thread, to run; the others run on their own aios.
carrier* hand_over_reply(replier_ctx* ctx, const replier_msg* reply, bool run_here) {
    socket_state* s = state_of(ctx->owner);
    const auto slot = static_cast<std::uint32_t>(ctx - ctx->owner->contexts);
    nng_msg* msg = reply->transport_msg;
    const std::size_t size = msg != nullptr ? nng_msg_len(msg) : 0;
    carrier* dropped = nullptr;
    pending_line line{};
    wake_list wakes;
    lock(s);
    carrier* c = slot < REPLIER_CONTEXT_COUNT ? s->slot_carrier[slot] : nullptr;
    if (c == nullptr) FAIL_FAST("A reply was sent on a context that holds no request.");
    give_back_slot(s, c);
    // The peer could not take it: refuse it here and end the peer's request with its connection.
    const bool oversized = size > VESK_MSG_SIZE_MAX;
    const std::uint32_t pipe_id = c->pipe->id;
    if (oversized) {
        close_pipe_locked(s, c->pipe, &dropped);
        line = count_refusal(s, c->pipe->peer, REPORT_OVERSIZED, size);
        release_request(s, c);
    } else {
        start_leaving(c->pipe, c);
        c->state = carrier_state::sending;
    }
    dispatch_waiting(s, &wakes);
    unlock(s);
    if (oversized) {
        nng_msg_free(msg);
        close_pipe(pipe_id);
        log_refusal(line);
        receive_again(dropped);
        post_receive(c);
    } else {
        nng_aio_set_timeout(c->aio, REPLIER_REPLY_TIMEOUT_MS);
        nng_aio_set_msg(c->aio, msg);
        nng_ctx_send(c->ctx, c->aio);
    }
    wake(wakes, run_here ? 1 : 0);
    return run_here && wakes.count != 0 ? wakes.carriers[0] : nullptr;
}

// Runs the handler of `c`, and then, after a synchronous handler, of each waiting request that
// its slot goes to, on this thread and without a hop to another.
void run_handler(carrier* c) {
    replier_socket* sock = c->owner->sock.load(std::memory_order_relaxed);
    while (c != nullptr) {
        replier_ctx* slot = &sock->contexts[c->slot];
        // Only this file writes the state: another value means the context was overwritten.
        if (slot->state != REPLIER_CTX_RECEIVING)
            FAIL_FAST("Replier context in unknown state %u.", static_cast<unsigned>(slot->state));
        nng_msg* msg = c->request;
        c->request = nullptr;
        c->state = carrier_state::with_handler;
        replier_msg request{static_cast<std::uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg), msg};
        // The handler decodes on this thread: the lines a peer's requests cause are limited per
        // peer. The record stays the peer's while this request holds its carrier.
        const std::uint64_t key = c->pipe->peer->key;
        const vesk::current_peer_scope peer((key & NO_UID) != 0 ? vesk::PEER_UNKNOWN : key);
        if (sock->sync_handler == nullptr) {
            sock->async_handler(slot, &request);
            return;
        }
        replier_msg reply{};
        sock->sync_handler(&request, &reply);
        c = hand_over_reply(slot, &reply, true);
    }
}

// A request arrived on `c`: to a handler now, to wait, or refused with its connection.
void on_request(carrier* c, nng_msg* msg) {
    socket_state* s = c->owner;
    const nng_pipe pipe = nng_msg_get_pipe(msg);
    const std::uint32_t pipe_id = nng_pipe_id(pipe);
    lock(s);
    pipe_record* record = cached_pipe(s, pipe_id);
    if (record == nullptr) {
        std::uint64_t key = 0;
        if (!cached_peer_key(s, pipe_id, &key)) {
            unlock(s);
            key = query_peer_key(pipe, s->own_uid);
            lock(s);
            s->peer_cache[pipe_id % PEER_CACHE_SIZE] =
                peer_cache_entry{pipe_id, CARRIER_COUNT, CARRIER_COUNT, key};
        }
        record = open_pipe_record(s, &s->peer_cache[pipe_id % PEER_CACHE_SIZE]);
    }
    c->request = msg;
    if (record->closed) {
        // Sent before its connection was closed: nobody waits for the reply.
        if (record->requests == 0) record->id = 0;
        unlock(s);
        nng_msg_free(msg);
        c->request = nullptr;
        post_receive(c);
        return;
    }
    const std::size_t bytes = nng_msg_len(msg);
    if (over_request_limit(s, record, bytes)) {
        carrier* dropped = nullptr;
        close_pipe_locked(s, record, &dropped);
        const pending_line line = count_refusal(s, record->peer, REPORT_OVER_LIMIT);
        if (record->requests == 0) record->id = 0;
        unlock(s);
        close_pipe(pipe_id);
        log_refusal(line);
        receive_again(dropped);
        c->next = nullptr;
        receive_again(c);
        return;
    }
    take_request(s, c, record, bytes);
    const bool run = record->waiting == 0 && may_run(s, record);
    if (run)
        take_slot(s, c);
    else
        enqueue_waiting(s, c);
    unlock(s);
    if (run) run_handler(c);
}

// The reply on `c` has left, was not taken in time, or failed.
void on_sent(carrier* c) {
    socket_state* s = c->owner;
    const int rv = nng_aio_result(c->aio);
    if (rv != 0 && rv != NNG_ETIMEDOUT) FAIL_FAST("Sending the reply failed: %s", nng_strerror(rv));
    carrier* dropped = nullptr;
    pending_line line{};
    wake_list wakes;
    lock(s);
    pipe_record* pipe = c->pipe;
    const std::uint32_t pipe_id = pipe->id;
    stop_leaving(pipe, c);
    pipe->last_sent_ms = vesk::monotonic_ms();
    // The peer reads nothing: its connection goes, which ends its outstanding requests.
    if (rv == NNG_ETIMEDOUT) {
        close_pipe_locked(s, pipe, &dropped);
        line = count_refusal(s, pipe->peer, REPORT_UNTAKEN);
    }
    release_request(s, c);
    dispatch_waiting(s, &wakes);
    unlock(s);
    if (rv == NNG_ETIMEDOUT) {
        nng_msg* reply = nng_aio_get_msg(c->aio);
        nng_aio_set_msg(c->aio, nullptr);
        nng_msg_free(reply);
        close_pipe(pipe_id);
        log_refusal(line);
    }
    receive_again(dropped);
    post_receive(c);
    // The request that waited for this reply to leave runs on this thread: no hop to another.
    wake(wakes, 1);
    if (wakes.count != 0) run_handler(wakes.carriers[0]);
}

// A stopped socket (see replier_socket_stop) lets its carriers end without acting.
void on_stopped(carrier* c) {
    if (c->state == carrier_state::sending) {
        nng_msg_free(nng_aio_get_msg(c->aio));
        nng_aio_set_msg(c->aio, nullptr);
    }
}

// Runs on an NNG thread whenever an operation posted on the carrier's aio completes.
void carrier_callback(void* arg) {
    auto* c = static_cast<carrier*>(arg);
    if (c->owner->stopping.load(std::memory_order_acquire)) {
        on_stopped(c);
        return;
    }
    switch (c->state) {
        case carrier_state::receiving: {
            nng_msg* msg = nng_aio_get_msg(c->aio);
            if (msg == nullptr) {
                // This carrier stops serving; the others go on.
                c->state = carrier_state::stopped;
                VESK_LOG("Request receive failed.");
                return;
            }
            // The handler owns the message now; a later failed receive must not find it here.
            nng_aio_set_msg(c->aio, nullptr);
            on_request(c, msg);
            return;
        }
        case carrier_state::woken:
            run_handler(c);
            return;
        case carrier_state::sending:
            on_sent(c);
            return;
        default:
            FAIL_FAST("Replier carrier in unknown state %u.", static_cast<unsigned>(c->state));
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

// A live connection and its peer's user; pipe_id 0: none.
struct pipe_uid {
    std::uint32_t pipe_id;
    std::uint64_t uid;
};

// Who holds the daemon's connections. Every connection of a user other than root and the
// daemon's own is counted from its admission to its removal.
struct connection_admission {
    pthread_mutex_t lock;
    std::uint32_t counted;                                      // under lock
    std::unordered_map<std::uint32_t, std::uint64_t> pipes;     // under lock: counted pipe -> peer
    std::unordered_map<std::uint64_t, std::uint32_t> per_peer;  // under lock
    vesk::limited_line_table refusals_by_peer_cap;              // one line per peer and interval for each cap
    vesk::limited_line_table refusals_by_total_cap;
    // Under lock: the users of the live connections that tell one (IPC), by connection, taken at
    // admission and dropped at removal; a connection whose entry another took is asked again.
    std::array<pipe_uid, PEER_CACHE_SIZE> uids;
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
    const std::uint32_t pipe_id = nng_pipe_id(pipe);
    PTHREAD_CHECKED(pthread_mutex_lock(&a->lock));
    // Before the pipe takes part in the socket, so before any request of it: its credentials are
    // the ones its socket had when it connected, and they cannot change.
    if (peer != vesk::PEER_UNKNOWN) a->uids[pipe_id % PEER_CACHE_SIZE] = pipe_uid{pipe_id, peer};
    if (vesk::is_privileged_peer(peer)) {
        PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
        return;
    }
    const refusal why = admit_locked(a, pipe_id, peer);
    PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
    if (why == refusal::none) return;
    (void)nng_pipe_close(pipe);
    log_refusal(a, peer, why);
}

// Runs on an NNG thread for every pipe that went through on_pipe_added, admitted or not.
void on_pipe_removed(nng_pipe pipe, nng_pipe_ev /*event*/, void* arg) {
    auto* a = static_cast<connection_admission*>(arg);
    PTHREAD_CHECKED(pthread_mutex_lock(&a->lock));
    // Its id may come back with another connection: the entry goes with this one.
    const std::uint32_t pipe_id = nng_pipe_id(pipe);
    if (pipe_uid& known = a->uids[pipe_id % PEER_CACHE_SIZE]; known.pipe_id == pipe_id) known = pipe_uid{};
    if (auto it = a->pipes.find(pipe_id); it != a->pipes.end()) {
        if (auto held = a->per_peer.find(it->second); held != a->per_peer.end() && --held->second == 0)
            a->per_peer.erase(held);
        a->pipes.erase(it);
        --a->counted;
    }
    PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
}

// Before the listen, so that no connection escapes the count.
connection_admission* admit_connections_by_peer(nng_socket socket) {
    void* memory = std::calloc(1, sizeof(connection_admission));
    if (memory == nullptr) FAIL_FAST("Creating context failed: %s", nng_strerror(NNG_ENOMEM));
    auto* a = new (memory) connection_admission{
        PTHREAD_MUTEX_INITIALIZER,           0,  {},     {}, {PTHREAD_MUTEX_INITIALIZER, {}, {}},
        {PTHREAD_MUTEX_INITIALIZER, {}, {}}, {}, nullptr};
    a->next = g_admissions.load(std::memory_order_relaxed);
    while (!g_admissions.compare_exchange_weak(a->next, a, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    if (int rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, on_pipe_added, a); rv != 0)
        FAIL_FAST("Watching connections failed: %s", nng_strerror(rv));
    if (int rv = nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, on_pipe_removed, a); rv != 0)
        FAIL_FAST("Watching connections failed: %s", nng_strerror(rv));
    return a;
}

// NNG counts the request id in front of the message against its bound. Before the listen, so
// that every connection has it: a longer frame closes its connection unread.
void bound_request_size(nng_socket socket) {
    if (int rv = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, VESK_MSG_SIZE_MAX + VESK_MSG_HEADER_SIZE);
        rv != 0)
        FAIL_FAST("Bounding the request size failed: %s", nng_strerror(rv));
}

void open_carrier(socket_state* s, carrier* c, nng_socket socket) {
    c->owner = s;
    c->slot = NO_SLOT;
    if (int rv = nng_ctx_open(&c->ctx, socket); rv != 0)
        FAIL_FAST("Creating context failed: %s", nng_strerror(rv));
    if (int rv = nng_aio_alloc(&c->aio, carrier_callback, c); rv != 0)
        FAIL_FAST("Creating aio failed: %s\n", nng_strerror(rv));
}

void replier_socket_init_common(replier_socket* sock, const char* url) {
    if (int rv = nng_rep0_open(&sock->socket); rv != 0)
        FAIL_FAST("Opening socket failed with error: %s", nng_strerror(rv));
    bound_request_size(sock->socket);
    connection_admission* admission = admit_connections_by_peer(sock->socket);
    if (int rv = nng_listen(sock->socket, url, nullptr, 0); rv != 0)
        FAIL_FAST("Listening on %s failed with error: %s", url, nng_strerror(rv));
    grant_socket_file_to_all(url);
    socket_state* s = new_socket_state(sock);
    s->admission = admission;
    for (carrier& c : s->carriers) open_carrier(s, &c, sock->socket);
    // The caller's contexts are the handler slots; each names the carrier it started with.
    for (std::uint32_t i = 0; i < REPLIER_CONTEXT_COUNT; ++i) {
        replier_ctx& slot = sock->contexts[i];
        slot.owner = sock;
        slot.ctx = s->carriers[i].ctx;
        slot.aio = s->carriers[i].aio;
        slot.state = REPLIER_CTX_RECEIVING;
    }
    for (carrier& c : s->carriers) post_receive(&c);
}

}  // namespace

namespace vesk {

bool replier_peer_uid(const replier_socket* sock, const replier_msg* request, std::uint64_t* uid) {
    connection_admission* a = state_of(sock)->admission;
    const nng_pipe pipe = nng_msg_get_pipe(request->transport_msg);
    const std::uint32_t pipe_id = nng_pipe_id(pipe);
    PTHREAD_CHECKED(pthread_mutex_lock(&a->lock));
    const pipe_uid known = a->uids[pipe_id % PEER_CACHE_SIZE];
    PTHREAD_CHECKED(pthread_mutex_unlock(&a->lock));
    if (known.pipe_id == pipe_id && pipe_id != 0) {
        *uid = known.uid;
        return true;
    }
    return nng_pipe_get_uint64(pipe, NNG_OPT_PEER_UID, uid) == 0;
}

void replier_socket_stop(replier_socket* sock) {
    socket_state* s = state_of(sock);
    s->stopping.store(true, std::memory_order_release);
    for (carrier& c : s->carriers) nng_aio_stop(c.aio);
    for (carrier& c : s->carriers) {
        if (c.request != nullptr) nng_msg_free(c.request);
        c.request = nullptr;
        nng_aio_free(c.aio);
        c.aio = nullptr;
    }
    s->sock.store(nullptr, std::memory_order_relaxed);
}

}  // namespace vesk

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

// Any thread, once per request delivered on `ctx`. The slot takes its next request at once; the
// reply leaves on the carrier that received its request.
void replier_socket_msg_send_reply(replier_ctx* ctx, const replier_msg* reply) {
    (void)hand_over_reply(ctx, reply, false);
}

}  // extern "C"
