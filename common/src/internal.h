// What the library's areas share and callers never see.
#ifndef VESKUTILS_INTERNAL_H
#define VESKUTILS_INTERNAL_H

#include <cstddef>
#include <cstdlib>

#include "lumivane.h"
#include "veskutils/log.h"

// Every line the library writes is level 1 with the caller's own location.
#define VESK_LOG(...) log_line_with_file(1, __FILE__, __LINE__, __VA_ARGS__)

// Abort, don't limp on: the crash report then carries this line as its reason.
#define FAIL_FAST(...) vesk::log_fatal(__FILE__, __LINE__, __VA_ARGS__)

namespace vesk {

// Logs a level-1 line as log_line_with_file does and ends the process with abort, no other
// thread's line coming between the two.
[[noreturn]] void log_fatal(const char* file, unsigned int line, const char* format, ...) VESK_PRINTF(3, 4);

// Size of the buffer that log_file_path fills.
constexpr std::size_t LOG_PATH_SIZE = 4096;

// Room for a system error text.
constexpr std::size_t ERROR_TEXT_SIZE = 128;

// The system's text for `err`, thread-safe (strerror is not): in `buf`, or a static text.
const char* error_text(int err, char (&buf)[ERROR_TEXT_SIZE]);

// This process's ring file path ("/tmp/vesklogs/<exe>-<pid>") into `buf`.
void log_file_path(char (&buf)[LOG_PATH_SIZE]);

// Byte range of the ring mapping that is flushed after a line lands at `slot_offset`: it starts
// on a page boundary, holds the slot and stays inside the ring, whatever the page size.
struct log_flush_range {
    std::size_t offset;
    std::size_t len;
};
log_flush_range log_flush_range_of(std::size_t slot_offset, std::size_t page_size);

// The schema table and the two top-level types handed to the serializer.
constexpr std::size_t SCHEMA_RECORD_COUNT = 231;
extern const schema_record schema_table[SCHEMA_RECORD_COUNT];
extern const schema_type_ref msg_request_schema;
extern const schema_type_ref msg_reply_schema;

}  // namespace vesk

#endif  // VESKUTILS_INTERNAL_H
