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
 * VESK_MSG_HEADER_SIZE) bytes of unfinished requests, beside the requests
 * that its handlers hold (docs/RELIABILITY.md, "Memory budget"). */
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
 * longer than VESK_MSG_SIZE_MAX (msg_coding.h) close the connection that
 * sent them. The library sets no allocator option: a daemon that wants freed
 * frames back at once fixes glibc's mmap threshold (mallopt) below
 * VESK_MSG_SIZE_MAX, as `veskctl serve` does. */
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
