/* One-call typed requests to the daemon, and the helpers that tie a process
 * to its surroundings: the daemon's endpoint, readiness notification and the
 * crash handler. */
#ifndef VESKUTILS_QVL_UTIL_H
#define VESKUTILS_QVL_UTIL_H

#include <stdint.h>

#include "requester_socket.h"
#include "schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* Receives the decoded reply of an asynchronous request, which it then owns
 * (release with free()). `reply` is NULL when the request ended without one:
 * the connection was lost after it was sent (the daemon may or may not have
 * run it; it is never sent again) or the socket has been set offline. Runs on
 * an NNG thread, or on the sending thread when the socket is offline. */
typedef void (*msg_reply_callback)(msg_reply* reply, void* user_arg);

/* msg_send_request_timed without time-out. */
vesk_return msg_send_request(requester_socket* sock, msg_request* request, msg_reply** reply);

/* Encodes and sends `request`, waits for the reply and decodes it into
 * `*reply` (a heap record the caller frees; written only when a reply was
 * decoded). Returns the reply's own `result`; INVALID_INPUT when the request
 * cannot be sized or its encoding is longer than VESK_MSG_SIZE_MAX
 * (transport.h): nothing is encoded or sent, so its fn_free hook does not
 * run; CONNECTION_FAILED when no reply came within `timeout_ms` (0: none;
 * bounds send and receive each), the connection was lost after the request
 * went out, or the socket is offline. A request is sent at most once
 * (requester_socket.h): after CONNECTION_FAILED the daemon may or may not have
 * run it, and only the caller can send it again. A reply that does not
 * decode or answers another type ends the process. Thread-safe. */
vesk_return msg_send_request_timed(requester_socket* sock, msg_request* request, msg_reply** reply,
                                   int32_t timeout_ms);

/* Encodes and sends `request` and returns SUCCESS at once; `callback` runs
 * exactly once with the reply (or NULL, see msg_reply_callback). The request
 * counts against the socket's 16 slots until its callback starts, so the
 * callback may send the next one. Returns INVALID_INPUT, without calling back
 * and without sending, when the request cannot be sized or is too long (as
 * msg_send_request_timed). */
vesk_return msg_send_request_async(requester_socket* sock, msg_request* request, msg_reply_callback callback,
                                   void* user_arg);

/* The daemon's URL: the value of "QUENVALED" when it is set (even empty),
 * else "ipc:///var/run/quenvale.ipc". Not copied; do not free. */
const char* quenvale_endpoint(void);

/* Tells the init system that the daemon is ready; a failure is logged only. */
void notify_initsystem(void);

/* Installs the crash handler under the name "quenvaled"; returns its result. */
int install_crashhandler(void);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_QVL_UTIL_H */
