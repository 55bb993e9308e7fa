// What the library's areas share and callers never see.
#ifndef VESKUTILS_INTERNAL_H
#define VESKUTILS_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <pthread.h>

#include "lumivane.h"
#include "veskutils/log.h"
#include "veskutils_tool.h"

// Every line the library writes is level 1 with the caller's own location.
#define VESK_LOG(...) log_line_with_file(1, __FILE__, __LINE__, __VA_ARGS__)

// Abort, don't limp on: the crash report then carries this line as its reason.
#define FAIL_FAST(...) vesk::log_fatal(__FILE__, __LINE__, __VA_ARGS__)

// Lock, unlock, wait and signal on the library's own mutexes and condition variables fail only
// when one was overwritten or used against its rules: the call's text and cause name the broken
// invariant, at the caller's line.
#define PTHREAD_CHECKED(call) vesk::pthread_checked((call), #call, __FILE__, __LINE__)

namespace vesk {

// Logs a level-1 line as log_line_with_file does and ends the process with abort, no other
// thread's line coming between the two.
[[noreturn]] void log_fatal(const char* file, unsigned int line, const char* format, ...) VESK_PRINTF(3, 4);

// Room for a system error text.
constexpr std::size_t ERROR_TEXT_SIZE = 128;

// The system's text for `err`, thread-safe (strerror is not): in `buf`, or a static text.
const char* error_text(int err, char (&buf)[ERROR_TEXT_SIZE]);

// PTHREAD_CHECKED's other half: returns when `rv` is 0, else logs the call and its cause and aborts.
inline void pthread_checked(int rv, const char* call, const char* file, int line) {
    if (rv == 0) [[likely]]
        return;
    char err_buf[ERROR_TEXT_SIZE];
    log_fatal(file, static_cast<unsigned int>(line), "%s failed: %s", call, error_text(rv, err_buf));
}

// Byte range of the ring mapping that is flushed after a line lands at `slot_offset`: it starts
// on a page boundary, holds the slot and stays inside the ring, whatever the page size.
struct log_flush_range {
    std::size_t offset;
    std::size_t len;
};
log_flush_range log_flush_range_of(std::size_t slot_offset, std::size_t page_size);

// The ring's open file description takes a write lock on the whole file, held for as long as
// this process keeps the ring: readers tell a running process's ring from an ended one by it
// (vesk::is_ring_process_running), and the system drops it when the process ends, however that
// happens. False when another running process holds the file (one of the same name and pid in
// another pid namespace): its ring is not ours to write. A kernel without open-file-description
// locks (before Linux 3.15) takes no lock, and readers, who cannot ask either, take every ring
// for a running one's.
[[nodiscard]] bool lock_ring_file(int fd);

// Removes the ring files of this user's ended processes in the checked ring directory `dir_fd`
// but the RING_KEEP_ENDED newest, so that the last lines of processes that ended or crashed
// lately stay. Only regular files owned by this user with a ring's name (not `own_name`) whose
// process no longer runs go, and only by name in this directory (unlinkat follows no link).
// Takes no heap block and logs nothing; it keeps its state in static storage, so the logger
// calls it under its lock only.
void remove_ended_rings(int dir_fd, const char* own_name);

}  // namespace vesk

#endif  // VESKUTILS_INTERNAL_H
