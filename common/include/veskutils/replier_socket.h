/* Replier socket: the daemon's end, one NNG REP socket whose requests reach
 * the daemon's handler through 16 handler slots (the replier_ctx array), so
 * that up to 16 requests are with handlers at once. Synchronous handlers run
 * on NNG's task threads, so only as many of them run at once as the process
 * has task threads: 3 with the host's default pools, 2 with the device's,
 * more when the daemon asks NNG for more before its first NNG call
 * (docs/PERFORMANCE.md says when and how many). The bytes are never looked
 * into here: the handler decodes the request and encodes the reply
 * (msg_coding.h). Every failure is logged and ends the process, so a call
 * that returns has succeeded.
 *
 * Fairness: a slot goes back as soon as its reply is handed over, and the
 * reply then leaves on its own. Peers are told apart by their user (IPC), or
 * by their connection where the transport names no user (TCP). Root and the
 * daemon's own user may use every slot; any other peer holds at most 8 slots,
 * and all of them together at most 12. A connection whose replies have not
 * moved for 50 ms gets no handler for its next request until one has left,
 * so a peer that does not read holds none of the slots that serve the
 * others.
 * Requests that may not reach a handler yet wait in the replier, within
 * bounds per peer and per connection; a request over a bound closes the
 * connection that sent it.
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

#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

enum { REPLIER_CONTEXT_COUNT = 16 };

/* A slot's state: IDLE before init, then RECEIVING while it takes or holds a
 * request. SENDING is no longer entered: a slot goes back when its reply is
 * handed over. */
enum { REPLIER_CTX_IDLE = 0, REPLIER_CTX_RECEIVING = 1, REPLIER_CTX_SENDING = 2 };

/* A reply that has waited this many milliseconds behind an earlier reply to
 * the same connection, unread, is dropped and that connection closed, which
 * ends its peer's outstanding requests with a connection error (nothing is
 * ever sent twice). Only that peer waits meanwhile: the slots serve the
 * others. A stopped or busy client that reads again within this time gets
 * every reply. At most one line per peer user in 10 s tells of it, with the
 * count since the last one. */
enum { REPLIER_REPLY_TIMEOUT_MS = 10000 };

/* Connections are admitted by the peer's user, which an IPC connection
 * tells (other transports do not: there every connection counts as a user's
 * other than root's). Root and the daemon's own user are always admitted.
 * Any other user may hold at most REPLIER_PEER_CONNECTION_MAX connections,
 * and all of them together at most the descriptor limit (RLIMIT_NOFILE, read
 * at each connection) less REPLIER_ROOT_DESCRIPTOR_RESERVE, which stays for
 * root and for the daemon's own files. A connection past either cap is
 * closed as soon as its handshake is done, before it can send a request; one
 * line per user and interval tells it. NNG reads a frame's length and then
 * allocates the whole frame, so one user other than root can make the
 * daemon hold at most REPLIER_PEER_CONNECTION_MAX x (VESK_MSG_SIZE_MAX +
 * VESK_MSG_HEADER_SIZE) bytes of unfinished requests. Its whole requests in
 * the replier (waiting, with a handler, or with a reply leaving) hold at most
 * 4 x VESK_MSG_SIZE_MAX bytes: a request past that closes the connection
 * that sent it (docs/RELIABILITY.md, "Memory budget"). */
enum { REPLIER_PEER_CONNECTION_MAX = 8, REPLIER_ROOT_DESCRIPTOR_RESERVE = 128 };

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
 * longer than VESK_MSG_SIZE_MAX (transport.h) close the connection that
 * sent them. A reply longer than VESK_MSG_SIZE_MAX is not sent: it is
 * logged and its connection closed, which ends the peer's request with a
 * connection error; the handler does not run again for it. The library sets
 * no allocator option: a daemon that wants freed frames back at once fixes
 * glibc's mmap threshold (mallopt) below VESK_MSG_SIZE_MAX, as
 * `veskctl serve` does. */
void replier_socket_init_sync(replier_socket* sock, const char* url, replier_sync_handler handler);

/* As replier_socket_init_sync, with an asynchronous handler. */
void replier_socket_init_async(replier_socket* sock, const char* url, replier_async_handler handler);

/* Allocates a transport message of `size` bytes (body not cleared). */
void replier_socket_msg_alloc_mem(size_t size, replier_msg* out);

/* Frees `m->transport_msg`; the record itself is not changed. */
void replier_socket_msg_free(replier_msg* m);

/* Sends `reply->transport_msg` (ownership passes to the library) on the
 * context that delivered the request, and returns at once; the context takes
 * its next request at once. Any thread, once per request: a context that
 * holds no request ends the process. */
void replier_socket_msg_send_reply(replier_ctx* ctx, const replier_msg* reply);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_REPLIER_SOCKET_H */
