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

// True, after a logged line, when a request body of `len` bytes is longer than the daemon takes
// (VESK_MSG_SIZE_MAX): the requester refuses such a request before anything is sent.
[[nodiscard]] bool is_request_too_long(std::size_t len);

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

}  // namespace vesk

#endif  // VESKUTILS_INTERNAL_H
