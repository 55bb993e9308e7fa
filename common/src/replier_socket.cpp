// Replier socket: 16 receive contexts over one NNG REP socket, each cycling receive -> handler -> reply.
#include "veskutils/replier_socket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <safe_str_lib.h>

#include "internal.h"

namespace {

// Every local user's process may talk to the daemon: read and write for all.
constexpr mode_t SOCKET_FILE_MODE = 0666;
// Room for "ipc" and its NUL, the bound of the scheme comparison.
constexpr rsize_t SCHEME_CMP_MAX = 4;

// Runs on an NNG thread, except for the one direct call per context from init that
// posts its first receive. No lock: a state is written before the operation it names
// is started and read after that operation completed.
void replier_ctx_callback(void* arg) {
    auto* ctx = static_cast<replier_ctx*>(arg);
    switch (ctx->state) {
        case REPLIER_CTX_IDLE:
            ctx->state = REPLIER_CTX_RECEIVING;
            nng_ctx_recv(ctx->ctx, ctx->aio);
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
            replier_msg request{static_cast<std::uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg), msg};
            replier_socket* owner = ctx->owner;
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
            if (int rv = nng_aio_result(ctx->aio); rv != 0)
                FAIL_FAST("Sending the reply failed: %s", nng_strerror(rv));
            ctx->state = REPLIER_CTX_RECEIVING;
            nng_ctx_recv(ctx->ctx, ctx->aio);
            return;
        default:
            // Only this file writes the state: another value means the context was overwritten.
            FAIL_FAST("Replier context in unknown state %u.", static_cast<unsigned>(ctx->state));
    }
}

// Opens the socket file of an "ipc" URL to every user; other transports have no file.
void grant_socket_file_to_all(const char* url) {
    nng_url* parsed = nullptr;
    if (int rv = nng_url_parse(&parsed, url); rv != 0)
        FAIL_FAST("Failed to change socket permissions: %s", nng_strerror(rv));
    int diff = 1;
    int chmod_errno = 0;
    if (strcmp_s(parsed->u_scheme, SCHEME_CMP_MAX, "ipc", &diff) == 0 && diff == 0) {
        if (chmod(parsed->u_path, SOCKET_FILE_MODE) != 0) chmod_errno = errno;
    }
    nng_url_free(parsed);
    if (chmod_errno != 0) {
        char err_buf[vesk::ERROR_TEXT_SIZE];
        FAIL_FAST("Failed to change socket permissions: %s", vesk::error_text(chmod_errno, err_buf));
    }
}

void replier_socket_init_common(replier_socket* sock, const char* url) {
    if (int rv = nng_rep0_open(&sock->socket); rv != 0)
        FAIL_FAST("Opening socket failed with error: %s", nng_strerror(rv));
    if (int rv = nng_listen(sock->socket, url, nullptr, 0); rv != 0)
        FAIL_FAST("Listening on %s failed with error: %s", url, nng_strerror(rv));
    grant_socket_file_to_all(url);
    for (replier_ctx& ctx : sock->contexts) {
        ctx.owner = sock;
        if (int rv = nng_ctx_open(&ctx.ctx, sock->socket); rv != 0)
            FAIL_FAST("Creating context failed: %s", nng_strerror(rv));
        if (int rv = nng_aio_alloc(&ctx.aio, replier_ctx_callback, &ctx); rv != 0)
            FAIL_FAST("Creating aio failed: %s\n", nng_strerror(rv));
        replier_ctx_callback(&ctx);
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
    nng_msg* m = nullptr;
    if (int rv = nng_msg_alloc(&m, size); rv != 0) FAIL_FAST("Failed to alloc nng mem: %s", nng_strerror(rv));
    out->body = static_cast<std::uint8_t*>(nng_msg_body(m));
    out->len = nng_msg_len(m);
    out->transport_msg = m;
}

void replier_socket_msg_free(replier_msg* m) {
    nng_msg_free(m->transport_msg);
}

// Any thread, once per request delivered on `ctx`.
void replier_socket_msg_send_reply(replier_ctx* ctx, const replier_msg* reply) {
    ctx->state = REPLIER_CTX_SENDING;
    nng_aio_set_msg(ctx->aio, reply->transport_msg);
    nng_ctx_send(ctx->ctx, ctx->aio);
}

}  // extern "C"
