/* Conversions around the message records: UTF-8 to UTF-16LE, hex text and
 * bytes, the 36-character text form of a handle, handle comparison and
 * handle lists. Stateless; safe from any thread on distinct buffers. Only
 * conv_bytes_to_hex logs (and then ends the process). */
#ifndef VESKUTILS_CONVERSION_H
#define VESKUTILS_CONVERSION_H

#include <stddef.h>
#include <stdint.h>

#include "schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* Longest hex text that conv_hex_to_bytes converts, in characters. */
enum { CONV_HEX_MAX_LEN = 4096 };
/* Text form of a handle: 8-4-4-4-12 hex digits and a NUL. */
enum { HANDLE_TEXT_SIZE = 37 };

/* Converts exactly `in_len` bytes of UTF-8 into at most `out_len` bytes of
 * UTF-16LE (no byte-order mark, no terminator). Returns the bytes written,
 * or -1 for invalid or incomplete input or a too small output. */
int conv_utf8_to_utf16le(const char* in, size_t in_len, char* out, size_t out_len);

/* Parses the hex text before the first NUL among the first `hex_len`
 * characters (either case) into `out`, two characters per byte: the first
 * must be a hex digit; a second that is not leaves the one-digit value (no
 * blanks, signs or "0x"). Returns 0 and stores the bytes converted in
 * `*written`; -1 for an odd length, a too small output, a pair that does not
 * start with a hex digit, or `hex_len` above CONV_HEX_MAX_LEN (`*written`
 * untouched; bytes already parsed stay). */
int conv_hex_to_bytes(uint8_t* out, size_t out_len, const char* hex, size_t hex_len, size_t* written);

/* Writes 2 x `src_len` lower-case hex digits and a NUL. A `dst_len` below
 * that is a programming error: logged, then the process ends. */
void conv_bytes_to_hex(char* dst, size_t dst_len, const uint8_t* src, size_t src_len);

/* Parses the 36-character form (either case) into 16 bytes; text after the
 * 36th character is ignored. Returns 0, or -1 (groups already parsed stay). */
int conv_ascii_to_handle(const char* text, uint8_t* handle);

/* Writes the lower-case 36-character form and its NUL (HANDLE_TEXT_SIZE). */
void conv_handle_to_ascii(const uint8_t* handle, char* text);

/* 1 when both are non-NULL and their 16 bytes match, else 0. */
int is_handle_eq(const uint8_t* a, const uint8_t* b);

/* A zero-filled list with room for `num` handles, released with free();
 * NULL when it cannot be allocated or its size does not fit a size_t. */
vesk_handle_list* alloc_handle_list(uint32_t num);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_CONVERSION_H */
