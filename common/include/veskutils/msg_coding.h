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

/* The largest encoded message either end takes from its peer, in bytes:
 * 2 MiB. The largest legitimate message is one that carries the device's
 * database: an import request, an export reply, or any reply to a request
 * that changes the store. Every other member of the schema is small and
 * bounded (handles of 16 bytes, texts of at most 32, 16 and 128 characters,
 * strings that the library handles within its 4096-character bound, a log
 * dump of at most 131072 bytes), so a message is the database blob plus at
 * most a few KiB, and a handle list of 16 bytes per secret. The bound lets a
 * device keep a database of up to about 2 MiB (hundreds of keys with their
 * certificates); the largest values anywhere else in the system (1 MiB,
 * veskctl's and the benchmarks') fit twice over. A daemon should refuse to
 * grow its database beyond what one message can carry.
 *
 * Each socket sets NNG's receive bound from it, so a longer frame closes the
 * connection that sent it instead of being read. NNG allocates a whole frame
 * as soon as it has read the frame's length, so every connection can make
 * its receiver hold up to this much (replier_socket.h says how the daemon
 * bounds the sum). */
#define VESK_MSG_SIZE_MAX (2u * 1024u * 1024u)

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
