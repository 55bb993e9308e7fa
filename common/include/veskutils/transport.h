/* The transport's bounds: what the requester and replier sockets carry in
 * one message, whatever its bytes are. The coding layer (msg_coding.h)
 * includes this header, so a caller finds the bound there as well.
 */
#ifndef VESKUTILS_TRANSPORT_H
#define VESKUTILS_TRANSPORT_H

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

#endif /* VESKUTILS_TRANSPORT_H */
