/* Requester socket: the client's link to the daemon, a pool of 16 request
 * slots over one NNG REQ socket. It carries encoded request bytes and hands
 * back reply bytes, synchronously (optionally with a time-out) or through a
 * callback. Unexpected failures are logged and end the process.
 *
 * Delivery is at most once: neither the socket nor NNG ever sends a request
 * twice. A request waits for a connection (up to its time-out) and goes out
 * once one is made. If that connection is lost before the reply has come (the
 * daemon died or restarted, or it closed the connection, for instance after
 * this process stopped reading for a while), the request ends at once without
 * a reply: the daemon may or may not have run it, and it is never sent again,
 * to that daemon or the next. The socket reconnects by itself for the requests
 * that follow. A request body longer than VESK_MSG_SIZE_MAX (transport.h) is
 * refused before it is sent, with a logged line, and likewise ends without a
 * reply.
 *
 * The caller provides the storage, which must stay in place for the rest of
 * the process: NNG and every slot keep pointers into it, and there is no
 * close. Callers touch no field; the layout is complete only so that it can
 * be allocated statically.
 */
#ifndef VESKUTILS_REQUESTER_SOCKET_H
#define VESKUTILS_REQUESTER_SOCKET_H

#include <pthread.h>
#include <stdint.h>

#include <nng/nng.h>

#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

enum { REQUESTER_CONTEXT_COUNT = 16 };

enum { REQUESTER_CTX_IDLE = 0, REQUESTER_CTX_SENDING = 1, REQUESTER_CTX_RECEIVING = 2 };

/* Message bytes. As a request: filled by requester_socket_msg_alloc_mem.
 * As a reply: filled by the sends; when `no_reply` is true the request ended
 * without a reply (time-out, offline socket, lost connection, a request too
 * long to send) and the other fields must not be used. */
typedef struct requester_msg {
    uint8_t* body;
    uint32_t len;
    uint8_t no_reply;
    nng_msg* transport_msg;
} requester_msg;

/* Called once when an asynchronous request ends; `reply` is valid only
 * during the call. Runs on an NNG thread, or on the sending thread when the
 * request is refused (offline socket, request too long). */
typedef void (*requester_async_callback)(requester_msg* reply, void* arg);

typedef struct requester_socket requester_socket;

typedef struct requester_ctx {
    uint8_t in_use; /* under the owner's pool_lock */
    requester_socket* owner;
    nng_ctx ctx;
    nng_aio* aio;
    uint32_t state;
    requester_msg reply;
    void (*on_complete)(struct requester_ctx* ctx);
    pthread_mutex_t lock; /* pairs the offline test with the start of a send */
    uint8_t offline;
    pthread_mutex_t sync_lock;
    pthread_cond_t sync_cond;
    uint8_t done; /* under sync_lock */
    requester_async_callback callback;
    void* callback_arg;
} requester_ctx;

struct requester_socket {
    nng_socket socket;
    requester_ctx contexts[REQUESTER_CONTEXT_COUNT];
    pthread_mutex_t pool_lock;
};

/* Opens the socket and dials `url` without waiting for the daemon: NNG
 * connects, and reconnects, in the background. Returns 0, or the NNG error
 * of the open, of setting the reply bound or of the dial, or the error number
 * of the pool mutex; a failed init leaves no socket open. Call once per
 * object, before anything else. A reply longer than VESK_MSG_SIZE_MAX
 * (transport.h), which the daemon's replier never sends, closes the
 * connection instead of being read: the requests on it end without a reply.
 * A request context that cannot be set never to re-send ends the process. */
int requester_socket_init(requester_socket* sock, const char* url);

/* Gives the link up for good: requests in flight end without a reply, and
 * every later request ends at once without one. Any thread; idempotent. */
void requester_socket_set_offline(requester_socket* sock);

/* Allocates a transport message of `size` bytes into `msg` (body, len,
 * transport_msg). `no_reply` is not written. */
void requester_socket_msg_alloc_mem(uint32_t size, requester_msg* msg);

/* Frees `msg->transport_msg` (a reply whose bytes have been consumed). */
void requester_socket_msg_free(requester_msg* msg);

/* Sends `request->transport_msg` (ownership passes to the socket) and blocks
 * until the request ends; `timeout_ms` 0 means none, otherwise it bounds the
 * send and the wait for the reply each. A lost connection ends the request
 * at once, time-out or not. Unless `reply->no_reply`, the caller owns
 * `reply->transport_msg`. At most 16 requests may be outstanding on one
 * socket: a 17th ends the process. */
void requester_socket_msg_send_sync(requester_socket* sock, requester_msg* request, requester_msg* reply,
                                    int32_t timeout_ms);

/* Sends `request->transport_msg` without time-out and returns at once;
 * `callback` runs exactly once when the request ends: with the reply, or
 * without one when the connection is lost, the socket goes offline or the
 * request is too long (then before this returns). Unless `no_reply`, the
 * callback owns the reply's transport_msg. The slot is back in the pool
 * before the callback runs: a request counts as outstanding until its
 * callback starts, and the callback may send the next one. */
void requester_socket_msg_send_async(requester_socket* sock, requester_msg* request,
                                     requester_async_callback callback, void* arg);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_REQUESTER_SOCKET_H */
