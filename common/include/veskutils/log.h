/* Diagnostics: result-code names, the process-wide logger and its ring file,
 * and the dump that gathers the ring files of every process.
 *
 * Every line carries a monotonic and a wall-clock stamp, goes to the crash
 * handler as its current message, to standard error when the level is
 * nonzero, and into this process's 32 KiB ring file of 128 lines under
 * "/tmp/vesklogs". The logger is callable from any thread and never fails
 * visibly: a ring that cannot be made is retried on the next line.
 *
 * /tmp is writable by every local user, so the ring directory is used only
 * when it is a directory (not a link) owned by the effective user or root
 * that nobody else may write; otherwise no ring is made or written there.
 * A ring file is created with mode 0200 and its pages are backed by memory
 * at once, so that a full /tmp cannot fault a later line: when they cannot
 * be backed, the process has no ring for now. On creating its ring a process
 * removes the ring files of ended processes of its own user, all but the
 * LOG_KEEP_ENDED_RINGS newest by modification time; it never removes
 * another user's file, a link or anything that is not a ring file.
 */
#ifndef VESKUTILS_LOG_H
#define VESKUTILS_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* Ring files of ended processes that survive the creation of a new ring. */
#define LOG_KEEP_ENDED_RINGS 32

#if defined(__GNUC__)
#define VESK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VESK_PRINTF(fmt_index, first_arg)
#endif

/* Name of a result code ("SUCCESS", ..., "FAIL"); "UNKNOWN" for 2 and for
 * every code above 13. The text is static and must not be freed. */
const char* log_strerror(vesk_result code);

/* Debug aid: prints `len` bytes as a C array initialiser named `name`,
 * twelve values per line. Write errors of `stream` are not reported. */
void print_bytes(FILE* stream, const char* name, const uint8_t* data, uint32_t len);

/* Logs one line without a source location. Level 0 writes to the ring and
 * the crash handler only; any other level writes to standard error too. */
void log_line(int level, const char* format, ...) VESK_PRINTF(2, 3);

/* Logs one line with the last path component of `file` (may be NULL) and
 * `line` as its location. Every call inside the library uses level 1. */
void log_line_with_file(int level, const char* file, unsigned int line, const char* format, ...)
    VESK_PRINTF(4, 5);

/* Creates "/tmp/vesklogs" (mode 0755) if it is missing; failures are ignored. */
void create_log_dir(void);

/* Gathers the ring files of all processes into one text of at most 131071
 * bytes, in directory order: per file a "[ name ]" header, its stored lines
 * in slot order and a line of 20 "-". Every regular file that this process
 * can open is taken, whatever its name, size or owner (only this user or root
 * can add entries to a directory that passes the check above); links, FIFOs
 * and subdirectories are left out, and no more than 32 KiB of a file is read:
 * a file shorter than 256 bytes gives its header and the separator only. On
 * SUCCESS `out->data` (== `out->_backptr`) is a heap buffer the caller
 * releases with free(); `len` excludes its NUL. INTERNAL when the directory
 * cannot be opened or is not safe to use (see above), OOM when the buffer
 * cannot be allocated; `out` is then untouched. Takes no lock; thread-safe. */
vesk_result dump_logs(vesk_blob* out);

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_LOG_H */
