// Requester socket: a pool of 16 request slots over one NNG REQ socket; carries bytes, knows no types.
#include "veskutils/requester_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "internal.h"
#include "veskutils/transport.h"

namespace {

void requester_ctx_callback(void* arg);

// Takes the pool lock.
requester_ctx* requester_ctx_acquire(requester_socket* sock) {
    PTHREAD_CHECKED(pthread_mutex_lock(&sock->pool_lock));
    for (requester_ctx& ctx : sock->contexts) {
        if (!ctx.in_use) {
            ctx.in_use = 1;
            PTHREAD_CHECKED(pthread_mutex_unlock(&sock->pool_lock));
            return &ctx;
        }
    }
    FAIL_FAST("Too many contexts.");
}

// Takes the owner's pool lock; may run on an NNG thread (after an asynchronous callback).
void requester_ctx_release(requester_ctx* ctx) {
    requester_socket* sock = ctx->owner;
    // One of the owner's slots, found by its address rather than by a search of the pool.
    const auto at = reinterpret_cast<std::uintptr_t>(ctx);
    const auto first = reinterpret_cast<std::uintptr_t>(&sock->contexts[0]);
    if (at < first || at - first >= sizeof sock->contexts || (at - first) % sizeof(requester_ctx) != 0)
        FAIL_FAST("Puttable context not found.");
    PTHREAD_CHECKED(pthread_mutex_lock(&sock->pool_lock));
    ctx->in_use = 0;
    PTHREAD_CHECKED(pthread_mutex_unlock(&sock->pool_lock));
}

// Runs on an NNG thread, or on the sending thread for a refused request (see complete_refused).
void sync_completion(requester_ctx* ctx) {
    PTHREAD_CHECKED(pthread_mutex_lock(&ctx->sync_lock));
    ctx->done = 1;
    PTHREAD_CHECKED(pthread_cond_signal(&ctx->sync_cond));
    PTHREAD_CHECKED(pthread_mutex_unlock(&ctx->sync_lock));
}

// Runs on an NNG thread, or on the sending thread for a refused request; takes the pool lock.
// The slot goes back before the callback runs, from a copy of what the callback needs: a
// caller can tell when its callback ends, not when the slot is released after it, so a slot
// still held then would make a caller that keeps 16 requests outstanding hit the limit.
void async_completion(requester_ctx* ctx) {
    requester_msg reply = ctx->reply;
    requester_async_callback callback = ctx->callback;
    void* callback_arg = ctx->callback_arg;
    requester_ctx_release(ctx);
    callback(&reply, callback_arg);
}

// Ends a request that is never sent (offline socket, or too long for the daemon) on the
// sending thread; the socket took its message and releases it. The synchronous sender holds
// sync_lock around the start, so its completion is the bare flag: taking the non-recursive
// lock again would deadlock, and the sender tests `done` before waiting.
void complete_refused(requester_ctx* ctx, requester_msg* request) {
    nng_msg_free(request->transport_msg);
    ctx->reply = requester_msg{nullptr, 0, 1, nullptr};
    if (ctx->on_complete == sync_completion) {
        ctx->done = 1;
    } else {
        ctx->on_complete(ctx);
    }
}

void requester_ctx_start(requester_ctx* ctx, requester_msg* request, void (*on_complete)(requester_ctx*),
                         std::int32_t timeout_ms) {
    if (ctx->state != REQUESTER_CTX_IDLE) FAIL_FAST("Must be in IDLE state.");
    ctx->on_complete = on_complete;
    nng_aio_set_timeout(ctx->aio, timeout_ms == 0 ? NNG_DURATION_INFINITE : timeout_ms);
    // Measured on the message, which is what would go out.
    if (vesk::is_request_too_long(nng_msg_len(request->transport_msg))) {
        complete_refused(ctx, request);
        return;
    }

    PTHREAD_CHECKED(pthread_mutex_lock(&ctx->lock));
    if (ctx->offline) {
        PTHREAD_CHECKED(pthread_mutex_unlock(&ctx->lock));
        complete_refused(ctx, request);
        return;
    }
    ctx->state = REQUESTER_CTX_SENDING;
    nng_aio_set_msg(ctx->aio, request->transport_msg);
    nng_ctx_send(ctx->ctx, ctx->aio);
    PTHREAD_CHECKED(pthread_mutex_unlock(&ctx->lock));
}

// The results that end a request without a reply: its time-out, a cancellation (set offline),
// and the loss of the connection that the request went out on. Nothing is re-sent (see
// init_context), so NNG's REQ side fails such a request with NNG_ECONNRESET: the pending
// receive at once, or a receive started after the loss. The daemon may or may not have run it.
bool is_no_reply(int rv) {
    return rv == NNG_ETIMEDOUT || rv == NNG_ECANCELED || rv == NNG_ECONNRESET;
}

// Runs on an NNG thread. True when the phase just ended also ended the request.
[[nodiscard]] bool requester_ctx_check_result(requester_ctx* ctx) {
    int rv = nng_aio_result(ctx->aio);
    bool is_no_reply = ::is_no_reply(rv);
    // A send that did not go out hands the request back in the aio; nobody else frees it.
    // Clearing the aio also keeps a stale pointer from reaching a later phase.
    nng_msg* msg = nng_aio_get_msg(ctx->aio);
    nng_aio_set_msg(ctx->aio, nullptr);
    ctx->reply.body = nullptr;
    ctx->reply.no_reply = is_no_reply ? 1 : 0;
    if (is_no_reply) {
        nng_msg_free(msg);  // NULL-safe
        ctx->reply.len = 0;
        ctx->reply.transport_msg = nullptr;
        ctx->state = REQUESTER_CTX_IDLE;
        ctx->on_complete(ctx);
        return true;
    }
    if (rv != 0) FAIL_FAST("Sending request failed with error: %s", nng_strerror(rv));
    ctx->reply.transport_msg = msg;
    return false;
}

// Runs on an NNG thread between the phases; takes the context's lock. Set offline finds
// nothing in flight to cancel while a request is between its phases, so a receive that
// starts after it is cancelled here: without a time-out it would otherwise wait for good.
// Cancelling rather than skipping the receive lets NNG retire the request on the context.
void start_receive(requester_ctx* ctx) {
    PTHREAD_CHECKED(pthread_mutex_lock(&ctx->lock));
    ctx->state = REQUESTER_CTX_RECEIVING;
    nng_ctx_recv(ctx->ctx, ctx->aio);
    if (ctx->offline) nng_aio_cancel(ctx->aio);
    PTHREAD_CHECKED(pthread_mutex_unlock(&ctx->lock));
}

// Runs on an NNG thread each time an operation on the context's aio ends.
void requester_ctx_callback(void* arg) {
    auto* ctx = static_cast<requester_ctx*>(arg);
    switch (ctx->state) {
        case REQUESTER_CTX_SENDING:
            if (requester_ctx_check_result(ctx)) return;
            start_receive(ctx);
            return;
        case REQUESTER_CTX_RECEIVING:
            if (requester_ctx_check_result(ctx)) return;
            ctx->reply.body = static_cast<std::uint8_t*>(nng_msg_body(ctx->reply.transport_msg));
            ctx->reply.len = static_cast<std::uint32_t>(nng_msg_len(ctx->reply.transport_msg));
            ctx->state = REQUESTER_CTX_IDLE;
            ctx->on_complete(ctx);
            return;
        case REQUESTER_CTX_IDLE:
            VESK_LOG("IDLE is not a valid state here.");
            return;
        default:
            // Only this file writes the state: another value means the slot was overwritten.
            FAIL_FAST("Request context in unknown state %u.", static_cast<unsigned>(ctx->state));
    }
}

void init_context(requester_socket* sock, requester_ctx* ctx) {
    ctx->owner = sock;
    if (pthread_mutex_init(&ctx->lock, nullptr) != 0) FAIL_FAST("Error initing mutex.");
    if (int rv = nng_ctx_open(&ctx->ctx, sock->socket); rv != 0)
        FAIL_FAST("Creating the requext ctx failed: %s", nng_strerror(rv));
    if (int rv = nng_aio_alloc(&ctx->aio, requester_ctx_callback, ctx); rv != 0)
        FAIL_FAST("Creating the req aio failed: %s", nng_strerror(rv));
    // At most once: with any resend time NNG's REQ side sends a request again after that time
    // and whenever the connection it went out on closes, so a daemon that had already run it (or
    // its successor on the endpoint) would run it twice. With none, a lost connection ends the
    // request instead (is_no_reply). A context that cannot be told so is not used.
    // Once, not before every send: the context is this slot's alone, so nothing changes the value.
    if (int rv = nng_ctx_set_ms(ctx->ctx, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE); rv != 0)
        FAIL_FAST("Cannot turn off re-sending on a request context: %s", nng_strerror(rv));
    ctx->done = 0;
    if (pthread_mutex_init(&ctx->sync_lock, nullptr) != 0) FAIL_FAST("Error initing lock.");
    if (pthread_cond_init(&ctx->sync_cond, nullptr) != 0) FAIL_FAST("Error initing cond.");
}

}  // namespace

bool vesk::is_request_too_long(std::size_t len) {
    if (len <= VESK_MSG_SIZE_MAX) return false;
    VESK_LOG("Request of %zu bytes exceeds the bound of %u bytes; not sent.", len,
             static_cast<unsigned>(VESK_MSG_SIZE_MAX));
    return true;
}

extern "C" {

int requester_socket_init(requester_socket* sock, const char* url) {
    if (int rv = nng_req0_open(&sock->socket); rv != 0) {
        VESK_LOG("Cannot open socket: %s", nng_strerror(rv));
        return rv;
    }
    // Before the dial, so that the connection has it. Every reply the daemon's replier sends fits
    // (it refuses longer ones); a longer frame, from whatever listens on the URL, closes the
    // connection unread and so ends the requests on it without a reply.
    if (int rv =
            nng_socket_set_size(sock->socket, NNG_OPT_RECVMAXSZ, VESK_MSG_SIZE_MAX + VESK_MSG_HEADER_SIZE);
        rv != 0) {
        VESK_LOG("Cannot bound the reply size: %s", nng_strerror(rv));
        (void)nng_close(sock->socket);
        return rv;
    }
    // Non-blocking: init succeeds before the daemon listens, NNG connects in the background.
    if (int rv = nng_dial(sock->socket, url, nullptr, NNG_FLAG_NONBLOCK); rv != 0) {
        VESK_LOG("Could not connect to %s: %s", url, nng_strerror(rv));
        (void)nng_close(sock->socket);  // nothing else holds it yet; a failure leaves nothing to do
        return rv;
    }
    if (int rv = pthread_mutex_init(&sock->pool_lock, nullptr); rv != 0) {
        VESK_LOG("Cannot initialize mutex");
        (void)nng_close(sock->socket);
        return rv;
    }
    for (requester_ctx& ctx : sock->contexts) ctx = requester_ctx{};
    for (requester_ctx& ctx : sock->contexts) init_context(sock, &ctx);
    return 0;
}

void requester_socket_set_offline(requester_socket* sock) {
    PTHREAD_CHECKED(pthread_mutex_lock(&sock->pool_lock));
    for (requester_ctx& ctx : sock->contexts) {
        PTHREAD_CHECKED(pthread_mutex_lock(&ctx.lock));
        ctx.offline = 1;  // before the cancel: a request is either refused or cancelled
        // NNG runs the cancelled completion later on a worker thread, never inside this
        // call; an asynchronous completion takes the pool lock held here.
        nng_aio_cancel(ctx.aio);
        PTHREAD_CHECKED(pthread_mutex_unlock(&ctx.lock));
    }
    PTHREAD_CHECKED(pthread_mutex_unlock(&sock->pool_lock));
}

void requester_socket_msg_alloc_mem(std::uint32_t size, requester_msg* msg) {
    nng_msg* m = nullptr;
    if (int rv = nng_msg_alloc(&m, size); rv != 0) FAIL_FAST("Failed to alloc nng mem: %s", nng_strerror(rv));
    msg->body = static_cast<std::uint8_t*>(nng_msg_body(m));
    msg->len = static_cast<std::uint32_t>(nng_msg_len(m));
    msg->transport_msg = m;
}

void requester_socket_msg_free(requester_msg* msg) {
    nng_msg_free(msg->transport_msg);
}

void requester_socket_msg_send_sync(requester_socket* sock, requester_msg* request, requester_msg* reply,
                                    std::int32_t timeout_ms) {
    requester_ctx* ctx = requester_ctx_acquire(sock);
    PTHREAD_CHECKED(pthread_mutex_lock(&ctx->sync_lock));
    ctx->done = 0;
    requester_ctx_start(ctx, request, sync_completion, timeout_ms);
    while (!ctx->done) PTHREAD_CHECKED(pthread_cond_wait(&ctx->sync_cond, &ctx->sync_lock));
    PTHREAD_CHECKED(pthread_mutex_unlock(&ctx->sync_lock));
    *reply = ctx->reply;
    requester_ctx_release(ctx);
}

void requester_socket_msg_send_async(requester_socket* sock, requester_msg* request,
                                     requester_async_callback callback, void* arg) {
    requester_ctx* ctx = requester_ctx_acquire(sock);
    ctx->callback = callback;
    ctx->callback_arg = arg;
    requester_ctx_start(ctx, request, async_completion, 0);
}

}  // extern "C"
