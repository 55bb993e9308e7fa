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
#include "transport.h" /* VESK_MSG_SIZE_MAX: the longest encoding the sockets carry */

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* Client side. */

/* Bytes of the request's encoding; 0 (after a logged line) when the request
 * is not valid for the schema, for instance a NULL where none is allowed. */
uint32_t msg_calc_encoded_request_len(const msg_request* request);

/* Writes the encoding into the `len` bytes at `buf` (the length from
 * msg_calc_encoded_request_len), then calls `request->fn_free` once if it is
 * set. Any failure is logged and ends the process. */
void msg_encode_request(msg_request* request, uint32_t len, uint8_t* buf);

/* Decodes a reply: `*out` is a new heap record owned by the caller, or NULL
 * (after a logged line) when the bytes are not exactly one valid reply.
 *
 * Any local user can send bytes that do not decode, as often as it likes, so
 * the line "Decoding failed with: ..." of both decoders is limited per peer:
 * one line per peer and 10 s, and the count of those not logged goes out in
 * one line ("Decoding failed N more times for uid U in 10 s; not logged one
 * by one") with that peer's next line after the interval. The peer is the
 * user of the connection whose request the replier's handler is running on
 * this thread; a decode on any other thread (the client side, or an
 * asynchronous handler that decodes elsewhere) counts as one peer, "a peer
 * of unknown user". 16 peers are told apart at once and all others share
 * one count. Lines of root and of the process's own user are never limited. */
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
