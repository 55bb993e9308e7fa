// Diagnostics: result-code names, the process-wide logger with its memory-mapped ring file, and
// the dump that gathers the ring files of every process. No safeclib here: the logger also builds
// where that library is unavailable.
#include "veskutils/log.h"

#include <algorithm>
#include <cinttypes>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"
#include "whorl.h"

namespace {

constexpr std::uint32_t RESULT_NAME_COUNT = 14;
// Indexed by code; 2 is part of the numbering but has no name of its own.
constexpr const char* RESULT_NAMES[RESULT_NAME_COUNT] = {"SUCCESS",
                                                         "UNINITIALIZED",
                                                         "UNKNOWN",
                                                         "NO_PERMISSION",
                                                         "API_MISSMATCH",
                                                         "INVALID_HANDLE",
                                                         "INVALID_INPUT",
                                                         "BUFFER_TOO_SMALL",
                                                         "BACKOFF",
                                                         "INTERNAL",
                                                         "CONNECTION_FAILED",
                                                         "OOM",
                                                         "AUTH",
                                                         "FAIL"};
static_assert(RESULT_NAME_COUNT == FAIL + 1, "one name per code up to FAIL");

constexpr std::uint32_t BYTES_PER_LINE = 12;

constexpr std::size_t LINE_SIZE = vesk::RING_LINE_SIZE;
// Each field is formatted with room that ends at byte 254, so bytes 254 and 255 stay NUL.
constexpr std::size_t LINE_ROOM = LINE_SIZE - 1;
// Longest text of a stored line; the "\n" and the NUL follow it.
constexpr std::size_t MAX_TEXT_LEN = LINE_SIZE - 2;
constexpr std::size_t DATE_SIZE = 32;
constexpr std::uint32_t NSEC_PER_USEC = 1000;
constexpr std::uint64_t USEC_PER_SEC = 1000000;
constexpr std::uint64_t DECIMAL_BASE = 10;

constexpr std::uint32_t SLOT_COUNT = vesk::RING_SLOT_COUNT;
constexpr std::uint32_t SLOT_MASK = SLOT_COUNT - 1;
constexpr std::size_t RING_SIZE = vesk::RING_SIZE;
static_assert((SLOT_COUNT & SLOT_MASK) == 0, "slot index wraps with a mask");

constexpr mode_t LOG_DIR_MODE = 0755;
// Owner may write; only a reader exempt from permission checks (the dump as root) may read.
constexpr mode_t RING_FILE_MODE = 0200;
// Nobody but the owner may add, rename or remove entries of the ring directory.
constexpr mode_t FOREIGN_WRITE_BITS = S_IWGRP | S_IWOTH;
constexpr uid_t ROOT_UID = 0;
const char* const LOG_DIR_PREFIX = "/tmp/vesklogs/";
// What /proc/<pid>/exe adds to the target when the executable was replaced or removed.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";
// Room for "/proc/<pid>/exe" and "/proc/<pid>/comm".
constexpr std::size_t PROC_EXE_PATH_SIZE = 32;
// A task name holds at most 15 bytes of the executable's name; /proc adds a newline.
constexpr std::size_t TASK_NAME_MAX = 15;
constexpr std::size_t TASK_NAME_SIZE = TASK_NAME_MAX + 1;
// Largest pid a ring name may carry; the kernel's limit is far below.
constexpr std::uint64_t MAX_PID = INT32_MAX;
// Control characters: never in a ring name, whose header would carry them to a terminal.
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE_CHAR = 0x7f;

constexpr std::size_t DUMP_SIZE = 131072;
// The text always leaves room for its NUL.
constexpr std::size_t DUMP_TEXT_MAX = DUMP_SIZE - 1;
// Ring files are read, and their blocks backed, 16 records at a time.
constexpr std::size_t CHUNK_SIZE = 16 * LINE_SIZE;
static_assert(RING_SIZE % CHUNK_SIZE == 0, "whole chunks make a ring");

struct log_ring {
    std::uint8_t* map;
    int fd;
    std::uint32_t next_slot;
    // Process that made the mapping: a forked child inherits it but must write a file of its own.
    pid_t owner;
    // Set once the fork handlers are in place: from then on a child learns at fork that the
    // mapping is its parent's, and a line needs no getpid() call (a system call per line).
    bool is_fork_watched;
    bool is_inherited;
    pthread_mutex_t lock;
};

// Constant-initialised: lines may be logged before main and while other threads exit.
log_ring ring = {nullptr, -1, 0, 0, false, false, PTHREAD_MUTEX_INITIALIZER};

// Runs in the child of a fork, which has this one thread: the mapping it inherited is its
// parent's, so its next line maps a file of its own.
void mark_ring_inherited() {
    ring.is_inherited = true;
}

pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

// Registered before the first line takes the lock, not under it (the C library has a lock of its
// own around fork handlers). Without the handler every line asks getpid().
void watch_forks() {
    ring.is_fork_watched = pthread_atfork(nullptr, nullptr, mark_ring_inherited) == 0;
}

// Caller holds ring.lock. Whether the mapping, which exists, belongs to this process.
bool is_own_mapping() {
    return ring.is_fork_watched ? !ring.is_inherited : ring.owner == getpid();
}

// The text after the last "/", or all of `path` when it has none.
const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Copies the directory part of `path` (text before its last "/") into `dir`; false when there is none.
[[nodiscard]] bool directory_part(const char (&path)[vesk::LOG_PATH_SIZE], char (&dir)[vesk::LOG_PATH_SIZE]) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::size_t len = std::max<std::size_t>(static_cast<std::size_t>(slash - path), 1);
    std::memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}

// strerror_r comes in two flavours: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] const char* error_text_of(int rv, const char* buf) {
    return rv == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* error_text_of(const char* text, const char* /*buf*/) {
    return text;
}

// Adds a formatter's reported length to n without overflow; false on a formatter error.
[[nodiscard]] bool advance(std::size_t& n, int reported) {
    if (reported < 0) return false;
    n += static_cast<std::size_t>(reported);
    return true;
}

// Drops NUL, LF and CR so that a line is one line of text, then ends it in "\n". The text
// before byte 254 is kept, so the result has at most 254 text bytes. `len` is the length the
// formatters reported: past it (and past byte 254) the zero-filled buffer holds only NULs, which
// the walk would drop anyway, so it stops there and compacts in place.
void filter_line(char (&buf)[LINE_SIZE], std::size_t len) {
    const std::size_t end = std::min(len, MAX_TEXT_LEN);
    std::size_t k = 0;
    for (std::size_t i = 0; i < end; ++i) {
        char c = buf[i];
        if (c != '\0' && c != '\n' && c != '\r') buf[k++] = c;
    }
    // What the compaction left behind it goes back to zero, as in a zero-filled slot.
    if (end > k) std::memset(buf + k, 0, end - k);
    buf[k] = '\n';
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < FIRST_PRINTABLE || byte == DELETE_CHAR;
}

bool is_older(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The kernel's name of process `pid` (/proc/<pid>/comm without its newline) into `buf`; empty
// when it cannot be read.
std::string_view task_name_of(pid_t pid, char (&buf)[TASK_NAME_SIZE]) {
    char path[PROC_EXE_PATH_SIZE];
    (void)std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = read(fd, buf, sizeof buf);
    (void)close(fd);
    if (got <= 0) return {};
    std::string_view name(buf, static_cast<std::size_t>(got));
    if (name.ends_with('\n')) name.remove_suffix(1);
    return name;
}

// Whether a word of process `pid`'s command line has `name` as its last path component; `buf`
// is room for the command line, whose tail beyond it is not looked at.
bool is_named_on_command_line(pid_t pid, std::string_view name, char (&buf)[vesk::LOG_PATH_SIZE]) {
    char path[PROC_EXE_PATH_SIZE];
    (void)std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    (void)close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    for (const char* word = buf; word < buf + got; word += std::strlen(word) + 1) {
        if (last_component(word) == name) return true;
    }
    return false;
}

// A directory that only its owner, this user or root, may change: nobody else can rename,
// remove or plant entries in it.
bool is_safe_dir(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == ROOT_UID) &&
           (st.st_mode & FOREIGN_WRITE_BITS) == 0;
}

// Opens this process's ring file in the checked ring directory without following links: the
// daemon runs as root, so a planted link or someone else's file must never be truncated or
// written. Returns the descriptor or -1.
[[nodiscard]] int open_ring_file(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, RING_FILE_MODE);
    if (fd < 0) return -1;
    struct stat st = {};
    // A second link could make the ring a name for any file of ours, so only a lone link is used.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Backs every page of the ring with memory now: in a sparse file the first line stored into a
// page that a full /tmp cannot back would end the process with SIGBUS. Where the file system
// has no fallocate, each block is written back as it stands, which allocates it as well.
[[nodiscard]] bool back_ring_pages(int fd) {
    int rv = EINTR;
    while (rv == EINTR) rv = posix_fallocate(fd, 0, static_cast<off_t>(RING_SIZE));
    if (rv == 0) return true;
    if (rv != EOPNOTSUPP && rv != ENOSYS) return false;  // no room, mostly
    char block[CHUNK_SIZE];
    for (std::size_t at = 0; at < RING_SIZE; at += sizeof block) {
        const auto offset = static_cast<off_t>(at);
        if (pread(fd, block, sizeof block, offset) != static_cast<ssize_t>(sizeof block) ||
            pwrite(fd, block, sizeof block, offset) != static_cast<ssize_t>(sizeof block)) {
            return false;
        }
    }
    return true;
}

// The ended rings that pruning keeps, the newest seen so far. Guarded by ring.lock, under which
// pruning runs; static, so that it needs neither the heap nor the logging thread's stack.
struct kept_ring {
    char name[sizeof(dirent::d_name)];
    timespec mtime;
};
kept_ring kept_rings[vesk::RING_KEEP_ENDED];

// Pruning lists the directory with getdents64 into this buffer (guarded by ring.lock as well):
// a listing stream would take a heap block, and the logger takes none. Records are those of the
// kernel's linux_dirent64: inode, offset, record length, type, then the NUL-terminated name.
constexpr std::size_t DIRENT_BUF_SIZE = 4096;
constexpr std::size_t DIRENT_RECLEN_OFFSET = 16;
constexpr std::size_t DIRENT_TYPE_OFFSET = 18;
constexpr std::size_t DIRENT_NAME_OFFSET = 19;
alignas(std::uint64_t) char dirent_buf[DIRENT_BUF_SIZE];

void keep_ring(kept_ring& slot, const char* name, const timespec& mtime) {
    const std::size_t len = strnlen(name, sizeof slot.name - 1);
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.mtime = mtime;
}

// Caller holds ring.lock; `dir_fd` is the checked ring directory. Removes the ring files of this
// user's ended processes but the RING_KEEP_ENDED newest, so that the last lines of processes
// that ended or crashed lately stay. Only regular files owned by this user whose process no
// longer runs under that name go, and only by name in this directory (unlinkat follows no link).
void remove_ended_rings(int dir_fd, const char* own_name) {
    const uid_t euid = geteuid();
    std::uint32_t kept = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, dir_fd, dirent_buf, sizeof dirent_buf);
        if (got <= 0) break;  // the end, or a listing that failed: what is left stays
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            std::uint16_t record_len = 0;
            std::memcpy(&record_len, dirent_buf + at + DIRENT_RECLEN_OFFSET, sizeof record_len);
            const auto type = static_cast<unsigned char>(dirent_buf[at + DIRENT_TYPE_OFFSET]);
            const char* name = dirent_buf + at + DIRENT_NAME_OFFSET;
            at += record_len;
            if (record_len == 0) break;
            if (type != DT_REG && type != DT_UNKNOWN) continue;
            vesk::ring_name parts = {};
            if (std::strcmp(name, own_name) == 0 || !vesk::parse_ring_name(name, &parts)) continue;
            struct stat st = {};
            if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != euid) {
                continue;
            }
            if (vesk::is_ring_process_running(name, parts)) continue;
            if (kept < vesk::RING_KEEP_ENDED) {
                keep_ring(kept_rings[kept++], name, st.st_mtim);
                continue;
            }
            std::uint32_t oldest = 0;
            for (std::uint32_t i = 1; i < kept; ++i) {
                if (is_older(kept_rings[i].mtime, kept_rings[oldest].mtime)) oldest = i;
            }
            if (is_older(kept_rings[oldest].mtime, st.st_mtim)) {
                (void)unlinkat(dir_fd, kept_rings[oldest].name, 0);  // gone already: nothing to do
                keep_ring(kept_rings[oldest], name, st.st_mtim);
            } else {
                (void)unlinkat(dir_fd, name, 0);
            }
        }
    }
}

// Caller holds ring.lock. Opens, sizes, backs and maps this process's ring file; false, with
// nothing kept open, when any step fails.
[[nodiscard]] bool map_ring_file(int dir_fd, const char* name) {
    int fd = open_ring_file(dir_fd, name);
    if (fd < 0) return false;
    // Does not truncate: a leftover file of the same name keeps its slots and is written from slot 0.
    if (ftruncate(fd, static_cast<off_t>(RING_SIZE)) != 0 || !back_ring_pages(fd)) {
        (void)close(fd);
        return false;
    }
    void* map = mmap(nullptr, RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        (void)close(fd);
        return false;
    }
    ring.map = static_cast<std::uint8_t*>(map);
    ring.fd = fd;
    ring.owner = getpid();
    return true;
}

// Caller holds ring.lock. Maps the ring file on first use (and again in a forked child); true
// when the ring can take a line. A failure leaves the ring unavailable until the next line.
[[nodiscard]] bool ensure_ring() {
    if (ring.map != nullptr) {
        if (is_own_mapping()) return true;
        (void)munmap(ring.map, RING_SIZE);  // the parent's mapping: its file is not ours to write
        (void)close(ring.fd);
        ring.map = nullptr;
        ring.fd = -1;
        ring.next_slot = 0;
    }
    ring.is_inherited = false;
    char path[vesk::LOG_PATH_SIZE];
    vesk::log_file_path(path);
    char dir[vesk::LOG_PATH_SIZE];
    if (!directory_part(path, dir)) return false;
    create_log_dir();
    const vesk::ring_dir checked = vesk::open_ring_dir(dir);
    if (checked.fd < 0) return false;
    const char* name = last_component(path);
    const bool is_mapped = map_ring_file(checked.fd, name);
    if (is_mapped) remove_ended_rings(checked.fd, name);
    (void)close(checked.fd);  // only needed to resolve names
    return is_mapped;
}

// Caller holds ring.lock. Copies the line into its slot and returns the part of the mapping that
// holds it, for the caller to flush once the lock is released.
[[nodiscard]] vesk::log_flush_range store_line(const char (&buf)[LINE_SIZE]) {
    std::size_t offset = std::size_t{ring.next_slot} * LINE_SIZE;
    std::memcpy(ring.map + offset, buf, LINE_SIZE);
    ring.next_slot = (ring.next_slot + 1) & SLOT_MASK;
    return vesk::log_flush_range_of(offset, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

// The wall-clock part of a stamp changes once a second: each thread keeps the text of the last
// second it formatted, which spares a line the calendar conversion and the strftime.
void wall_stamp(time_t sec, char (&date)[DATE_SIZE]) {
    thread_local time_t cached_sec = -1;
    thread_local char cached[DATE_SIZE] = {};
    if (sec != cached_sec) {
        std::tm utc = {};
        cached[0] = '\0';
        if (gmtime_r(&sec, &utc) != nullptr)
            (void)std::strftime(cached, DATE_SIZE - 1, vesk::RING_WALL_STAMP_FORMAT, &utc);
        cached_sec = sec;
    }
    std::memcpy(date, cached, DATE_SIZE);
}

// With `is_fatal` the line is the process's last: see vesk::log_fatal.
void write_line(int level, const char* file, unsigned int line, const char* format, va_list args,
                bool is_fatal = false) {
    char date[DATE_SIZE] = {};
    char buf[LINE_SIZE] = {};
    timespec mono = {};
    timespec real = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);  // cannot fail for these clocks
    (void)clock_gettime(CLOCK_REALTIME, &real);

    // Fixed-width values: time_t and long differ in width between targets (64-bit time on 32 bits).
    const auto mono_sec = static_cast<std::uint64_t>(mono.tv_sec);
    const auto mono_usec = static_cast<std::uint32_t>(mono.tv_nsec / NSEC_PER_USEC);
    int written = std::snprintf(buf, LINE_ROOM, vesk::RING_MONO_STAMP_FORMAT, mono_sec, mono_usec);
    std::size_t n = std::min<std::size_t>(written > 0 ? static_cast<std::size_t>(written) : 0, LINE_ROOM - 1);

    wall_stamp(real.tv_sec, date);
    written = std::snprintf(buf + n, LINE_ROOM - n, "%s ", date);
    n = std::min<std::size_t>(n + (written > 0 ? static_cast<std::size_t>(written) : 0), LINE_ROOM - 1);

    bool formatted = true;
    if (file != nullptr) {
        formatted = advance(n, std::snprintf(buf + n, LINE_ROOM - n, "%s:%u ", last_component(file), line));
    }
    // A location too long for the line leaves no room for the message: the line is cut.
    if (formatted && n < LINE_SIZE)
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started by the caller
        formatted = advance(n, std::vsnprintf(buf + n, LINE_ROOM - n, format, args));
    // A formatter error sends the text formatted so far as it stands. Any other line, whole or
    // cut, is filtered: a cut line must not keep a NUL that hides its rest or a newline that
    // splits it in two.
    if (formatted) filter_line(buf, n);

    (void)pthread_once(&fork_watch_once, watch_forks);  // fails only when misused
    if (pthread_mutex_lock(&ring.lock) != 0) return;    // default mutex: fails only when misused
    (void)crash_set_errormsg("%s", buf);
    if (level != 0) (void)std::fputs(buf, stderr);
    std::uint8_t* map = nullptr;
    vesk::log_flush_range range = {};
    if (ensure_ring()) {
        map = ring.map;
        range = store_line(buf);
    }
    if (is_fatal) {
        // The process ends holding the lock: another thread's line, logged between this one
        // and the abort, would otherwise become the crash report's reason and the ring's last.
        if (map != nullptr) (void)msync(map + range.offset, range.len, MS_SYNC);
        std::abort();
    }
    (void)pthread_mutex_unlock(&ring.lock);
    // The flush runs after the unlock, so that threads do not queue behind one another's disk
    // write: the copy above, under the lock, is what readers see, whole and in lock order, and
    // the mapping is never removed while this process can still reach this line (only a forked
    // child, whose one thread is this one, drops its parent's). A flush is idempotent: one that
    // overtakes another flushes the same page with both lines in it. Best effort, as before.
    if (map != nullptr) (void)msync(map + range.offset, range.len, MS_SYNC);
}

// Room left in the dump text after `len` bytes.
std::size_t dump_room(std::size_t len) {
    return DUMP_TEXT_MAX - len;
}

// Appends `len` bytes when they fit whole; false when they do not.
[[nodiscard]] bool append_whole(std::uint8_t* text, std::size_t& text_len, const char* piece,
                                std::size_t len) {
    if (len > dump_room(text_len)) return false;
    std::memcpy(text + text_len, piece, len);
    text_len += len;
    return true;
}

// Fills `chunk` from `fd` as far as the file goes; returns the bytes read (fewer only at the end
// of the file or on an error). Plain reads, not a stdio stream: the dump's only heap blocks are
// its text and the directory listing.
std::size_t read_chunk(int fd, char (&chunk)[CHUNK_SIZE]) {
    std::size_t got = 0;
    while (got < sizeof chunk) {
        ssize_t n = read(fd, chunk + got, sizeof chunk - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Appends one file's section; false when the dump has to stop (a header or separator did not fit).
[[nodiscard]] bool append_section(std::uint8_t* text, std::size_t& text_len, const char* name,
                                  const char (&lines)[SLOT_COUNT][LINE_SIZE], std::uint32_t count) {
    char header[sizeof(dirent::d_name) + sizeof vesk::RING_HEADER_FORMAT];
    int header_len = std::snprintf(header, sizeof header, vesk::RING_HEADER_FORMAT, name);
    if (header_len < 0 || static_cast<std::size_t>(header_len) >= sizeof header ||
        !append_whole(text, text_len, header, static_cast<std::size_t>(header_len))) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Pieces are never cut: the first line that does not fit ends this file's lines.
        if (!append_whole(text, text_len, lines[i], std::strlen(lines[i]))) break;
    }
    return append_whole(text, text_len, vesk::RING_SEPARATOR, sizeof vesk::RING_SEPARATOR - 1);
}

[[nodiscard]] vesk_result dump_log_dir(const char (&dir)[vesk::LOG_PATH_SIZE], vesk_blob* out) {
    // No link is followed and a directory that others may write is refused: a planted
    // "/tmp/vesklogs" must not turn the dump into a reader of files that others placed or swapped.
    const vesk::ring_dir checked = vesk::open_ring_dir(dir);
    DIR* listing = checked.fd < 0 ? nullptr : fdopendir(checked.fd);
    if (listing == nullptr) {
        const int err = checked.fd < 0 ? checked.err : errno;
        if (checked.fd >= 0) (void)close(checked.fd);
        char err_buf[vesk::ERROR_TEXT_SIZE];
        VESK_LOG("Cannot open log file dir: %s",
                 err == 0 ? vesk::RING_DIR_UNSAFE_TEXT : vesk::error_text(err, err_buf));
        return INTERNAL;
    }
    auto* text = static_cast<std::uint8_t*>(std::calloc(DUMP_SIZE, 1));
    if (text == nullptr) {
        (void)closedir(listing);
        return OOM;
    }
    std::size_t text_len = 0;
    char path[vesk::LOG_PATH_SIZE];
    char lines[SLOT_COUNT][LINE_SIZE];
    // The listing is this call's own stream: readdir's shared state is no concern here.
    while (const dirent* entry = readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
        std::memset(path, 0, sizeof path);
        std::memset(lines, 0, sizeof lines);
        vesk::ring_name parts = {};
        if (entry->d_type != DT_REG || !vesk::parse_ring_name(entry->d_name, &parts)) continue;
        // A path cut at the buffer's end is only tested for the directory; the file is opened by name.
        if (std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name) < 0) continue;
        if (std::strstr(path, LOG_DIR_PREFIX) == nullptr) continue;
        int fd = vesk::open_ring_for_reading(dirfd(listing), entry->d_name, nullptr);
        if (fd < 0) continue;
        std::uint32_t count = vesk::read_ring_lines(fd, lines);
        (void)close(fd);  // read-only: nothing to lose
        if (!append_section(text, text_len, entry->d_name, lines, count)) break;
    }
    (void)closedir(listing);
    out->_backptr = text;
    out->data = text;
    out->len = static_cast<std::uint32_t>(text_len);
    return SUCCESS;
}

}  // namespace

namespace vesk {

const char* error_text(int err, char (&buf)[ERROR_TEXT_SIZE]) {
    return error_text_of(strerror_r(err, buf, sizeof buf), buf);
}

void log_file_path(char (&buf)[LOG_PATH_SIZE]) {
    char exe[LOG_PATH_SIZE] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) std::memcpy(exe, "?", sizeof "?");
    (void)std::snprintf(buf, LOG_PATH_SIZE, "%s%s-%d", LOG_DIR_PREFIX, last_component(exe),
                        static_cast<int>(getpid()));
}

void log_fatal(const char* file, unsigned int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(1, file, line, format, args, true);
    va_end(args);
    std::abort();  // reached only when the logger's lock could not be taken
}

const char* const RING_DIR_UNSAFE_TEXT = "not owned by this user or root, or writable by others";

bool ring_line_stamp_us(std::string_view line, std::uint64_t* stamp_us) {
    const std::size_t dot = line.find('.');
    if (dot == 0 || dot == std::string_view::npos || line.size() < dot + 1 + RING_MONO_MICRO_DIGITS)
        return false;
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (line[i] < '0' || line[i] > '9' || seconds > UINT64_MAX / DECIMAL_BASE / USEC_PER_SEC)
            return false;
        seconds = seconds * DECIMAL_BASE + static_cast<std::uint64_t>(line[i] - '0');
    }
    for (std::size_t i = dot + 1; i < dot + 1 + RING_MONO_MICRO_DIGITS; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        micros = micros * DECIMAL_BASE + static_cast<std::uint64_t>(line[i] - '0');
    }
    *stamp_us = seconds * USEC_PER_SEC + micros;
    return true;
}

bool parse_ring_name(const char* name, ring_name* parts) {
    const char* dash = std::strrchr(name, '-');
    if (dash == nullptr || dash == name) return false;
    for (const char* c = name; c < dash; ++c) {
        if (is_control(*c)) return false;
    }
    const char* digits = dash + 1;
    if (*digits < '1' || *digits > '9') return false;  // empty, or a leading zero
    std::uint64_t pid = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        pid = pid * DECIMAL_BASE + static_cast<std::uint64_t>(*c - '0');
        if (pid > MAX_PID) return false;
    }
    parts->exe_len = static_cast<std::size_t>(dash - name);
    parts->pid = static_cast<pid_t>(pid);
    return true;
}

bool is_ring_process_running(const char* name, const ring_name& parts) {
    const std::string_view exe_name(name, parts.exe_len);
    // "?" stands for an executable that its process could not name: only the pid tells.
    if (exe_name == "?") return kill(parts.pid, 0) == 0 || errno == EPERM;
    char proc_exe[PROC_EXE_PATH_SIZE];
    (void)std::snprintf(proc_exe, sizeof proc_exe, "/proc/%d/exe", static_cast<int>(parts.pid));
    char target[LOG_PATH_SIZE] = {};
    if (readlink(proc_exe, target, sizeof target - 1) < 0) return errno != ENOENT && errno != ESRCH;
    std::string_view running = last_component(target);
    if (running == exe_name) return true;
    if (running.ends_with(DELETED_SUFFIX) &&
        running.substr(0, running.size() - DELETED_SUFFIX.size()) == exe_name)
        return true;
    // Under an emulator run by binfmt_misc (qemu-user) the link names the emulator; the task
    // name, the executable's name cut to 15 bytes, still names the program.
    char task_name[TASK_NAME_SIZE];
    if (task_name_of(parts.pid, task_name) == exe_name.substr(0, std::min(exe_name.size(), TASK_NAME_MAX)))
        return true;
    // An emulator or loader started by name ("qemu-mips prog ...") carries the program among
    // its words. A false match only keeps a file longer.
    return is_named_on_command_line(parts.pid, exe_name, target);
}

ring_dir open_ring_dir(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {-1, errno};
    if (!is_safe_dir(fd)) {
        (void)close(fd);
        return {-1, 0};
    }
    return {fd, 0};
}

int open_ring_for_reading(int dir_fd, const char* name, timespec* mtime) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != ROOT_UID) ||
        st.st_size != static_cast<off_t>(RING_SIZE)) {
        (void)close(fd);
        return -1;
    }
    if (mtime != nullptr) *mtime = st.st_mtim;
    return fd;
}

std::uint32_t read_ring_lines(int fd, char (&lines)[RING_SLOT_COUNT][RING_LINE_SIZE]) {
    std::uint32_t count = 0;
    char chunk[CHUNK_SIZE];
    // Reads a chunk of records at a time (a read per record cost a system call per slot), and
    // never past the ring's size, whatever the file has grown to since it was checked.
    for (std::size_t total = 0; count < RING_SLOT_COUNT && total < RING_SIZE;) {
        const std::size_t got = read_chunk(fd, chunk);
        total += got;
        // A record cut short by the end of the file is no record.
        for (std::size_t at = 0; at + LINE_SIZE <= got && count < RING_SLOT_COUNT; at += LINE_SIZE) {
            const char* record = chunk + at;
            // Unwritten slots are all zero; a record without a NUL is no line of the logger's.
            if (std::memchr(record, '\0', LINE_SIZE) != nullptr && record[0] != '\0') {
                std::memcpy(lines[count++], record, LINE_SIZE);
            }
        }
        if (got < sizeof chunk) break;
    }
    return count;
}

bool list_ring_names(int dir_fd, std::vector<ring_listing_entry>* names) {
    const int list_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);  // closedir closes the listing's own
    DIR* listing = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (listing == nullptr) {
        if (list_fd >= 0) (void)close(list_fd);
        return false;
    }
    while (const dirent* entry = readdir(listing)) {  // NOLINT(concurrency-mt-unsafe): own stream
        ring_name parts = {};
        if (entry->d_type == DT_REG && parse_ring_name(entry->d_name, &parts))
            names->push_back({entry->d_name, parts});
    }
    (void)closedir(listing);
    return true;
}

bool read_ring_file(int dir_fd, const char* name, ring_contents* out) {
    const int fd = open_ring_for_reading(dir_fd, name, &out->mtime);
    if (fd < 0) return false;
    struct slot_table {
        char lines[RING_SLOT_COUNT][RING_LINE_SIZE];
    };
    auto table = std::make_unique<slot_table>();
    const std::uint32_t count = read_ring_lines(fd, table->lines);
    (void)close(fd);  // read-only: nothing to lose
    out->lines.clear();
    for (std::uint32_t i = 0; i < count; ++i) out->lines.emplace_back(table->lines[i]);
    return true;
}

log_flush_range log_flush_range_of(std::size_t slot_offset, std::size_t page_size) {
    // Pages may be larger than the ring (64 KiB on some MIPS and ARM kernels): then the one page
    // that holds the mapping is flushed, up to the ring's end.
    std::size_t start = page_size == 0 ? slot_offset : slot_offset - slot_offset % page_size;
    std::size_t end = page_size == 0 ? RING_SIZE : std::min(start + page_size, RING_SIZE);
    end = std::max(end, slot_offset + LINE_SIZE);
    return {start, end - start};
}

}  // namespace vesk

extern "C" {

const char* log_strerror(vesk_result code) {
    return code < RESULT_NAME_COUNT ? RESULT_NAMES[code] : "UNKNOWN";
}

void print_bytes(FILE* stream, const char* name, const uint8_t* data, uint32_t len) {
    (void)std::fprintf(stream, "static uint8_t %s[] = {\n", name);  // write errors are not reported
    for (std::uint32_t i = 0; i < len; ++i) {
        if (i != 0 && i % BYTES_PER_LINE == 0) (void)std::fputs("\n", stream);
        (void)std::fprintf(stream, " 0x%02x", static_cast<unsigned int>(data[i]));
        if (i != len - 1) (void)std::fputs(",", stream);
    }
    (void)std::fputs("\n};\n", stream);
}

void log_line(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(level, nullptr, 0, format, args);
    va_end(args);
}

void log_line_with_file(int level, const char* file, unsigned int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(level, file, line, format, args);
    va_end(args);
}

void create_log_dir(void) {
    char path[vesk::LOG_PATH_SIZE];
    vesk::log_file_path(path);
    char dir[vesk::LOG_PATH_SIZE];
    if (directory_part(path, dir)) (void)mkdir(dir, LOG_DIR_MODE);  // exists already, mostly
}

vesk_result dump_logs(vesk_blob* out) {
    char path[vesk::LOG_PATH_SIZE];
    vesk::log_file_path(path);
    char dir[vesk::LOG_PATH_SIZE];
    if (!directory_part(path, dir)) return INTERNAL;
    return dump_log_dir(dir, out);
}

}  // extern "C"
