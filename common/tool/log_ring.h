// The ring file's place, format and checked reading, owned by log_ring.cpp: the logger writes rings
// in this form, and the dump, `veskctl logs` and the tests read them only through these calls and
// constants, so that every reader applies the same checks to the world-writable /tmp.
#ifndef VESKUTILS_LOG_RING_H
#define VESKUTILS_LOG_RING_H

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "veskutils/log.h"

namespace vesk {

// Where every process keeps its ring file, named "<exe>-<pid>": the last path component of its
// executable, "-", its process id.
constexpr char RING_DIR[] = "/tmp/vesklogs";

// Size of the buffers that hold a ring file's name or path.
constexpr std::size_t LOG_PATH_SIZE = 4096;

// The name in RING_DIR of the ring file of process `pid` of this executable.
void ring_file_name(pid_t pid, char (&buf)[LOG_PATH_SIZE]);
// The path of that file: RING_DIR, "/" and its name.
void ring_file_path(pid_t pid, char (&buf)[LOG_PATH_SIZE]);
// This process's ring file path ("/tmp/vesklogs/<exe>-<pid>").
void log_file_path(char (&buf)[LOG_PATH_SIZE]);

// 128 slots of one 256-byte line each, nothing else in the file.
constexpr std::size_t RING_LINE_SIZE = 256;
constexpr std::uint32_t RING_SLOT_COUNT = 128;
constexpr std::size_t RING_SIZE = RING_LINE_SIZE * RING_SLOT_COUNT;
// Ring files are read, and their blocks backed, 16 records at a time.
constexpr std::size_t RING_CHUNK_SIZE = 16 * RING_LINE_SIZE;
static_assert(RING_SIZE % RING_CHUNK_SIZE == 0, "whole chunks make a ring");

// Every line starts with the monotonic stamp (whole seconds, ".", microseconds, a blank), then
// the wall-clock stamp in UTC and its blank.
constexpr char RING_MONO_STAMP_FORMAT[] = "%08" PRIu64 ".%06" PRIu32 " ";
constexpr std::size_t RING_MONO_MICRO_DIGITS = 6;
constexpr char RING_WALL_STAMP_FORMAT[] = "%d.%m.%y/%H:%M:%S";

// The dump's layout: per file a header, its lines, and this separator.
constexpr char RING_HEADER_FORMAT[] = "[ %s ]\n";
constexpr char RING_SEPARATOR[] = "--------------------\n";

// Ring files of ended processes that a process keeps when it creates its own.
constexpr std::uint32_t RING_KEEP_ENDED = LOG_KEEP_ENDED_RINGS;

// The monotonic stamp at the start of `line`, in microseconds; false when it has none.
[[nodiscard]] bool ring_line_stamp_us(std::string_view line, std::uint64_t* stamp_us);

// A ring file's name: an executable's name without control characters, "-", a process id.
struct ring_name {
    std::size_t exe_len;  // the name before the last "-"
    pid_t pid;
};
[[nodiscard]] bool parse_ring_name(const char* name, ring_name* parts);

// Whether the process that writes ring file `name` of the ring directory still runs: its writer
// holds a lock on the file for as long as it lives (whatever its pid or pid namespace), and the
// system drops the lock when it ends. True too when the system will not tell (a file this user
// may not open, a kernel without such locks): such a ring is never taken for an ended one.
[[nodiscard]] bool is_ring_process_running(int dir_fd, const char* name);

// The ring directory, opened without following a link. It is used only when it is a directory
// owned by the effective user or root that nobody else may write; otherwise `fd` is -1 and
// `err` holds the error number, or 0 when the directory is there but unsafe.
struct ring_dir {
    int fd;
    int err;
};
[[nodiscard]] ring_dir open_ring_dir(const char* dir);
// Why a ring directory with `err` 0 was refused, for messages.
extern const char* const RING_DIR_UNSAFE_TEXT;

// Opens entry `name` of the ring directory for reading when it is a regular file: no link is
// followed and a FIFO swapped in does not block. Any name, size and owner is taken (the dump's
// reading: only this user or root can add entries to a directory that passed the check, and at
// most a ring's size is read). Returns the descriptor or -1; `st` gets the file's status.
[[nodiscard]] int open_ring_dir_entry(int dir_fd, const char* name, struct stat* st);

// Opens entry `name` of the ring directory for reading when it is a ring file: a regular file
// as above, owned by the effective user or root, of exactly RING_SIZE bytes. Returns the
// descriptor or -1; `mtime` gets its modification time.
[[nodiscard]] int open_ring_for_reading(int dir_fd, const char* name, timespec* mtime);

// Reads at most RING_SIZE bytes of an open ring file; collects, in slot order, every record
// that holds a NUL and some text before it. Returns how many.
std::uint32_t read_ring_lines(int fd, char (&lines)[RING_SLOT_COUNT][RING_LINE_SIZE]);

// For tools: the entries of the ring directory that have a ring file's name, in listing order,
// and one of them read through the checks above.
struct ring_listing_entry {
    std::string name;
    ring_name parts;
};
[[nodiscard]] bool list_ring_names(int dir_fd, std::vector<ring_listing_entry>* names);
struct ring_contents {
    timespec mtime;
    std::vector<std::string> lines;  // each text up to its NUL
};
[[nodiscard]] bool read_ring_file(int dir_fd, const char* name, ring_contents* out);

}  // namespace vesk

#endif  // VESKUTILS_LOG_RING_H
