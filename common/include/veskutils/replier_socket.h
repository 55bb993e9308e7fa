/* Replier socket: the daemon's end, 16 receive contexts over one NNG REP
 * socket, each carrying one request at a time around receive -> handler ->
 * reply. The bytes are never looked into here: the handler decodes the
 * request and encodes the reply (msg_coding.h). Every failure is logged and
 * ends the process, so a call that returns has succeeded.
 *
 * The caller provides zero-filled storage that stays in place for the rest
 * of the process (NNG keeps pointers into it; there is no close). Callers
 * touch no field.
 */
#ifndef VESKUTILS_REPLIER_SOCKET_H
#define VESKUTILS_REPLIER_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <nng/nng.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

enum { REPLIER_CONTEXT_COUNT = 16 };

enum { REPLIER_CTX_IDLE = 0, REPLIER_CTX_RECEIVING = 1, REPLIER_CTX_SENDING = 2 };

/* A reply that its peer has not taken within this many milliseconds is
 * dropped and the peer's connection closed (one line is logged), so that a
 * client which sends requests and never reads the replies cannot hold the
 * contexts that serve everybody else. On a local link a reply that is read
 * at all is taken within microseconds. */
enum { REPLIER_REPLY_TIMEOUT_MS = 1000 };

/* Message bytes inside the NNG message that owns them. */
typedef struct replier_msg {
    uint8_t* body;
    size_t len;
    nng_msg* transport_msg;
} replier_msg;

typedef struct replier_socket replier_socket;

typedef struct replier_ctx {
    nng_ctx ctx;
    nng_aio* aio;
    uint32_t state;
    replier_socket* owner;
} replier_ctx;

/* Runs on an NNG task thread, as many at once as NNG has task threads. Owns `request->transport_msg`
 * (release it with replier_socket_msg_free) and must leave an allocated
 * reply in `reply`, which arrives zero-filled; the socket sends it. */
typedef void (*replier_sync_handler)(replier_msg* request, replier_msg* reply);

/* Runs on an NNG thread. `request` lives only for the call (copy it; its
 * transport_msg stays valid until released). Reply later, from any thread,
 * exactly once, with replier_socket_msg_send_reply(ctx, ...); until then the
 * context takes no new request. */
typedef void (*replier_async_handler)(replier_ctx* ctx, replier_msg* request);

struct replier_socket {
    replier_sync_handler sync_handler;
    replier_async_handler async_handler;
    nng_socket socket;
    replier_ctx contexts[REPLIER_CONTEXT_COUNT];
};

/* Listens on `url` and starts the 16 contexts with a synchronous handler.
 * An "ipc" socket file is made readable and writable by every user; the mode
 * is set on the socket itself, never through a link, and anything but a
 * socket of this process's user at that path ends the process. Requests
 * longer than VESK_MSG_SIZE_MAX (msg_coding.h) close the connection that
 * sent them. */
void replier_socket_init_sync(replier_socket* sock, const char* url, replier_sync_handler handler);

/* As replier_socket_init_sync, with an asynchronous handler. */
void replier_socket_init_async(replier_socket* sock, const char* url, replier_async_handler handler);

/* Allocates a transport message of `size` bytes (body not cleared). */
void replier_socket_msg_alloc_mem(size_t size, replier_msg* out);

/* Frees `m->transport_msg`; the record itself is not changed. */
void replier_socket_msg_free(replier_msg* m);

/* Sends `reply->transport_msg` (ownership passes to NNG) on the context that
 * delivered the request, and returns at once. Any thread, once per request. */
void replier_socket_msg_send_reply(replier_ctx* ctx, const replier_msg* reply);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_REPLIER_SOCKET_H */
