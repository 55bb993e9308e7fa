// The ring file's place, format and checked reading (log_ring.h), the listing of the ring directory,
// the pruning of ended processes' rings and the lock by which a ring's writer shows that it runs.
// The logger (log.cpp) writes rings; the dump (log_dump.cpp), `veskctl logs` and the tests read
// them through what is here.
#include "log_ring.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr std::size_t LINE_SIZE = vesk::RING_LINE_SIZE;
constexpr std::size_t CHUNK_SIZE = vesk::RING_CHUNK_SIZE;
constexpr std::uint64_t USEC_PER_SEC = 1000000;
constexpr std::uint64_t DECIMAL_BASE = 10;
// Nobody but the owner may add, rename or remove entries of the ring directory.
constexpr mode_t FOREIGN_WRITE_BITS = S_IWGRP | S_IWOTH;
constexpr uid_t ROOT_UID = 0;
// Largest pid a ring name may carry; the kernel's limit is far below.
constexpr std::uint64_t MAX_PID = INT32_MAX;
// Control characters: never in a ring name, whose header would carry them to a terminal.
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE_CHAR = 0x7f;

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < FIRST_PRINTABLE || byte == DELETE_CHAR;
}

bool is_older(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A directory that only its owner, this user or root, may change: nobody else can rename,
// remove or plant entries in it.
bool is_safe_dir(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == ROOT_UID) &&
           (st.st_mode & FOREIGN_WRITE_BITS) == 0;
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

// The ended rings that pruning keeps, the newest seen so far. Guarded by the logger's lock, under
// which pruning runs; static, so that it needs neither the heap nor the logging thread's stack.
struct kept_ring {
    char name[sizeof(dirent::d_name)];
    timespec mtime;
};
kept_ring kept_rings[vesk::RING_KEEP_ENDED];

// Pruning lists the directory with getdents64 into this buffer (guarded by that lock as well):
// a listing stream would take a heap block, and the logger takes none. Records are those of the
// kernel's linux_dirent64: inode, offset, record length, type, then the NUL-terminated name.
constexpr std::size_t DIRENT_BUF_SIZE = 4096;
constexpr std::size_t DIRENT_RECLEN_OFFSET = 16;
constexpr std::size_t DIRENT_TYPE_OFFSET = 18;
constexpr std::size_t DIRENT_NAME_OFFSET = 19;
alignas(std::uint64_t) char dirent_buf[DIRENT_BUF_SIZE];

// One record of a getdents64 listing, as the kernel wrote it (in this machine's byte order).
struct dirent_record {
    std::uint16_t len;  // to the next record; 0 only in a listing that is not the kernel's
    unsigned char type;
    const char* name;
};

// The record at byte `at` of a listing that getdents64 wrote into dirent_buf.
dirent_record dirent_record_at(std::size_t at) {
    dirent_record record = {};
    std::memcpy(&record.len, dirent_buf + at + DIRENT_RECLEN_OFFSET, sizeof record.len);
    record.type = static_cast<unsigned char>(dirent_buf[at + DIRENT_TYPE_OFFSET]);
    record.name = dirent_buf + at + DIRENT_NAME_OFFSET;
    return record;
}

// The last path component of this process's executable, read into `exe`; "?" when the link to
// it cannot be read.
const char* exe_name(char (&exe)[vesk::LOG_PATH_SIZE]) {
    std::memset(exe, 0, sizeof exe);
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) std::memcpy(exe, "?", sizeof "?");
    const char* slash = std::strrchr(exe, '/');
    return slash != nullptr ? slash + 1 : exe;
}

void keep_ring(kept_ring& slot, const char* name, const timespec& mtime) {
    const std::size_t len = strnlen(name, sizeof slot.name - 1);
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.mtime = mtime;
}

}  // namespace

namespace vesk {

void ring_file_name(pid_t pid, char (&buf)[LOG_PATH_SIZE]) {
    char exe[LOG_PATH_SIZE];
    (void)std::snprintf(buf, LOG_PATH_SIZE, "%s-%d", exe_name(exe), static_cast<int>(pid));
}

void ring_file_path(pid_t pid, char (&buf)[LOG_PATH_SIZE]) {
    char exe[LOG_PATH_SIZE];
    // A path too long for the buffer is cut.
    (void)std::snprintf(buf, LOG_PATH_SIZE, "%s/%s-%d", RING_DIR, exe_name(exe), static_cast<int>(pid));
}

void log_file_path(char (&buf)[LOG_PATH_SIZE]) {
    ring_file_path(getpid(), buf);
}

void remove_ended_rings(int dir_fd, const char* own_name) {
    const uid_t euid = geteuid();
    std::uint32_t kept = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, dir_fd, dirent_buf, sizeof dirent_buf);
        if (got <= 0) break;  // the end, or a listing that failed: what is left stays
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const dirent_record record = dirent_record_at(at);
            const char* name = record.name;
            at += record.len;
            if (record.len == 0) break;
            if (record.type != DT_REG && record.type != DT_UNKNOWN) continue;
            ring_name parts = {};
            if (std::strcmp(name, own_name) == 0 || !parse_ring_name(name, &parts)) continue;
            struct stat st = {};
            if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != euid) {
                continue;
            }
            if (is_ring_process_running(dir_fd, name)) continue;
            if (kept < RING_KEEP_ENDED) {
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

bool lock_ring_file(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file, however long
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 || errno == EINVAL;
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

bool is_ring_process_running(int dir_fd, const char* name) {
    // A write lock is asked for: any lock on the file conflicts with it. Reading needs no more
    // than a descriptor, of either access mode: a ring is 0200, so its owner may only write.
    constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_fd, name, O_RDONLY | FLAGS);
    if (fd < 0 && errno == EACCES) fd = openat(dir_fd, name, O_WRONLY | FLAGS);
    if (fd < 0) return errno != ENOENT;  // gone, or the system will not tell
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool is_held = fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    (void)close(fd);  // the lock asked about is another description's: closing this one keeps it
    return is_held;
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

int open_ring_dir_entry(int dir_fd, const char* name, struct stat* st) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

int open_ring_for_reading(int dir_fd, const char* name, timespec* mtime) {
    struct stat st = {};
    const int fd = open_ring_dir_entry(dir_fd, name, &st);
    if (fd < 0) return -1;
    if ((st.st_uid != geteuid() && st.st_uid != ROOT_UID) || st.st_size != static_cast<off_t>(RING_SIZE)) {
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

}  // namespace vesk
