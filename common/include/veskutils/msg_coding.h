/* Message coding: requests and replies to bytes and back.
 *
 * On either side: compute the length, get a buffer of exactly that length
 * (a transport message), encode into it, send; on receipt decode the bytes.
 * A decoded record is one heap block, pointed-to data included, released
 * with one free(). All six functions are stateless and thread-safe.
 */
#ifndef VESKUTILS_MSG_CODING_H
#define VESKUTILS_MSG_CODING_H

#include <stdint.h>

#include "schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* The largest message either end takes from its peer, in bytes: 4 MiB, room
 * for a database export or import several times over. Each socket sets it as
 * NNG's receive bound, so a longer frame closes the connection that sent it
 * instead of being read; one connection can make its receiver hold at most
 * this much (plus NNG's few bytes of header) for a frame it never finishes. */
#define VESK_MSG_SIZE_MAX (4u * 1024u * 1024u)

/* Bytes that the request/reply protocol puts in front of every message on
 * the wire: the request id. NNG's receive bound counts them, so each socket
 * bounds a frame at VESK_MSG_SIZE_MAX + VESK_MSG_HEADER_SIZE and a message of
 * exactly VESK_MSG_SIZE_MAX bytes goes through. A request longer than
 * VESK_MSG_SIZE_MAX is refused before it is sent (requester_socket.h). */
#define VESK_MSG_HEADER_SIZE 4u

/* Client side. */

/* Bytes of the request's encoding; 0 (after a logged line) when the request
 * is not valid for the schema, for instance a NULL where none is allowed. */
uint32_t msg_calc_encoded_request_len(const msg_request* request);

/* Writes the encoding into the `len` bytes at `buf` (the length from
 * msg_calc_encoded_request_len), then calls `request->fn_free` once if it is
 * set. Any failure is logged and ends the process. */
void msg_encode_request(msg_request* request, uint32_t len, uint8_t* buf);

/* Decodes a reply: `*out` is a new heap record owned by the caller, or NULL
 * (after a logged line) when the bytes are not exactly one valid reply. */
void msg_decode_reply(const uint8_t* buf, uint32_t len, msg_reply** out);

/* Daemon side. */

/* Bytes of the reply's encoding; a reply that cannot be sized ends the
 * process after a logged line. */
uint32_t msg_calc_encoded_reply_len(const msg_reply* reply);

/* As msg_encode_request, for a reply and `reply->fn_free`. */
void msg_encode_reply(msg_reply* reply, uint32_t len, uint8_t* buf);

/* As msg_decode_reply, for a request. */
void msg_decode_request(const uint8_t* buf, uint32_t len, msg_request** out);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_MSG_CODING_H */
