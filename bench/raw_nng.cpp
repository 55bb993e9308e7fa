// Raw-NNG baseline: the library's socket design without message coding.
#include "raw_nng.h"

#include <cstdio>
#include <cstdlib>

#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

namespace {

// Drives request/reply traffic through NNG contexts, each a small state machine advanced by its
// aio's completion callback. A request takes a free context from the pool, is sent, then received
// on the same aio, and ends in finish, which either runs the caller's callback or wakes the
// waiting thread. The replier's contexts loop between receiving and sending. The state field tells
// a callback which operation has just completed, so it is set before that operation starts.
constexpr std::uint32_t IDLE = 0;
constexpr std::uint32_t SENDING = 1;
constexpr std::uint32_t RECEIVING = 2;
constexpr nng_duration NO_RESEND = 2147483647;

void die(const char* what, int rv) {
    std::fprintf(stderr, "raw_nng: %s: %s\n", what, nng_strerror(rv));
    std::abort();
}

void check(const char* what, int rv) {
    if (rv != 0) die(what, rv);
}

// Claims the first free context under pool_lock. It does not wait: with all 16 in use, a 17th
// request aborts the process.
vesk_bench::raw_req_ctx* acquire(vesk_bench::raw_requester* req) {
    std::lock_guard<std::mutex> hold(req->pool_lock);
    for (vesk_bench::raw_req_ctx& c : req->contexts) {
        if (!c.in_use) {
            c.in_use = true;
            return &c;
        }
    }
    std::fprintf(stderr, "raw_nng: too many contexts\n");
    std::abort();
}

void release(vesk_bench::raw_req_ctx* c) {
    std::lock_guard<std::mutex> hold(c->owner->pool_lock);
    c->in_use = false;
}

void finish(vesk_bench::raw_req_ctx* c, nng_msg* reply) {
    c->state = IDLE;
    if (c->callback != nullptr) {
        c->callback(reply, c->callback_arg);
        // Released only after the callback returns, so a request sent from inside the callback
        // needs another context.
        release(c);
        return;
    }
    c->reply = reply;
    std::lock_guard<std::mutex> hold(c->sync_lock);
    c->done = true;
    c->sync_cond.notify_one();
}

// Runs on an NNG thread.
void req_callback(void* arg) {
    auto* c = static_cast<vesk_bench::raw_req_ctx*>(arg);
    int rv = nng_aio_result(c->aio);
    if (rv == NNG_ETIMEDOUT || rv == NNG_ECANCELED) {
        // A failed send leaves the message with the aio, so it is freed here; a failed receive has
        // no message to free.
        if (c->state == SENDING) nng_msg_free(nng_aio_get_msg(c->aio));
        finish(c, nullptr);
        return;
    }
    if (rv != 0) die("request failed", rv);
    if (c->state == SENDING) {
        c->state = RECEIVING;
        nng_ctx_recv(c->ctx, c->aio);
    } else if (c->state == RECEIVING) {
        finish(c, nng_aio_get_msg(c->aio));
    }
}

void start(vesk_bench::raw_req_ctx* c, nng_msg* request, std::int32_t timeout_ms) {
    // The timeout covers each aio operation, so the send and the receive each get timeout_ms. Zero
    // is mapped to infinite because NNG would take it as an immediate time-out.
    nng_aio_set_timeout(c->aio, timeout_ms == 0 ? NNG_DURATION_INFINITE : timeout_ms);
    c->state = SENDING;
    nng_aio_set_msg(c->aio, request);
    nng_ctx_send(c->ctx, c->aio);
}

// Runs on an NNG thread: receive, echo the same message, receive again.
void rep_callback(void* arg) {
    auto* c = static_cast<vesk_bench::raw_rep_ctx*>(arg);
    if (c->state == RECEIVING) {
        if (int rv = nng_aio_result(c->aio); rv != 0) die("receive failed", rv);
        c->state = SENDING;
        nng_msg* msg = nng_aio_get_msg(c->aio);
        if (const vesk_bench::raw_replier* rep = c->owner; rep->answer != nullptr) {
            // Only the body is replaced; the request's message itself is reused for the reply.
            nng_msg_clear(msg);
            if (int rv = nng_msg_append(msg, rep->answer, rep->answer_len); rv != 0) die("answer", rv);
        }
        nng_aio_set_msg(c->aio, msg);
        nng_ctx_send(c->ctx, c->aio);
        return;
    }
    if (c->state == SENDING) {
        if (int rv = nng_aio_result(c->aio); rv != 0) die("reply failed", rv);
    }
    c->state = RECEIVING;
    nng_ctx_recv(c->ctx, c->aio);
}

}  // namespace

namespace vesk_bench {

void raw_requester_init(raw_requester* req, const char* url) {
    check("req0 open", nng_req0_open(&req->socket));
    // Non-blocking, so the dial succeeds even if the replier is not listening yet; NNG keeps
    // trying in the background.
    check("dial", nng_dial(req->socket, url, nullptr, NNG_FLAG_NONBLOCK));
    for (raw_req_ctx& c : req->contexts) {
        c.owner = req;
        check("ctx open", nng_ctx_open(&c.ctx, req->socket));
        check("aio alloc", nng_aio_alloc(&c.aio, req_callback, &c));
        check("resend time", nng_ctx_set_ms(c.ctx, NNG_OPT_REQ_RESENDTIME, NO_RESEND));
    }
}

void raw_replier_init(raw_replier* rep, const char* url) {
    check("rep0 open", nng_rep0_open(&rep->socket));
    check("listen", nng_listen(rep->socket, url, nullptr, 0));
    for (raw_rep_ctx& c : rep->contexts) {
        c.owner = rep;
        check("ctx open", nng_ctx_open(&c.ctx, rep->socket));
        check("aio alloc", nng_aio_alloc(&c.aio, rep_callback, &c));
        // With state still 0, neither branch runs and the call falls through to the first receive.
        // From here requests can be answered, so answer and answer_len must be set before init.
        rep_callback(&c);
    }
}

nng_msg* raw_send_sync(raw_requester* req, nng_msg* request, std::int32_t timeout_ms) {
    raw_req_ctx* c = acquire(req);
    // Clears what an earlier asynchronous use may have left, so that finish signals sync_cond.
    c->callback = nullptr;
    std::unique_lock<std::mutex> hold(c->sync_lock);
    c->done = false;
    start(c, request, timeout_ms);
    c->sync_cond.wait(hold, [c] { return c->done; });
    hold.unlock();
    // Read before release, after which another thread may claim the context and overwrite it.
    nng_msg* reply = c->reply;
    release(c);
    return reply;
}

void raw_send_async(raw_requester* req, nng_msg* request, raw_callback callback, void* arg) {
    raw_req_ctx* c = acquire(req);
    c->callback = callback;
    c->callback_arg = arg;
    // The context may already be finished and reused when start returns, so it must not be touched
    // afterwards.
    start(c, request, 0);
}

}  // namespace vesk_bench
