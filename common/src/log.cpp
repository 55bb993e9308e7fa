// The logger: formats lines and writes them to standard error, the crash handler and this
// process's memory-mapped ring file, which it creates, maps again in a forked child and keeps
// locked for its life. The ring format's reading, listing and pruning are log_ring.cpp's, the dump
// log_dump.cpp's. No safeclib here: the logger also builds where that library is unavailable.
#include "veskutils/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"
#include "whorl.h"

namespace {

constexpr std::size_t LINE_SIZE = vesk::RING_LINE_SIZE;
// Each field is formatted with room that ends at byte 254, so bytes 254 and 255 stay NUL.
constexpr std::size_t LINE_ROOM = LINE_SIZE - 1;
// Longest text of a stored line; the "\n" and the NUL follow it.
constexpr std::size_t MAX_TEXT_LEN = LINE_SIZE - 2;
constexpr std::size_t DATE_SIZE = 32;
constexpr std::uint32_t NSEC_PER_USEC = 1000;

constexpr std::uint32_t SLOT_COUNT = vesk::RING_SLOT_COUNT;
constexpr std::uint32_t SLOT_MASK = SLOT_COUNT - 1;
constexpr std::size_t RING_SIZE = vesk::RING_SIZE;
static_assert((SLOT_COUNT & SLOT_MASK) == 0, "slot index wraps with a mask");

constexpr mode_t LOG_DIR_MODE = 0755;
// Owner may write; only a reader exempt from permission checks (the dump as root) may read.
constexpr mode_t RING_FILE_MODE = 0200;
constexpr std::size_t CHUNK_SIZE = vesk::RING_CHUNK_SIZE;

struct log_ring {
    std::uint8_t* map;
    int fd;
    std::uint32_t next_slot;
    // Process that made the mapping: a forked child inherits it but must write a file of its own.
    pid_t owner;
    // Set once the fork handlers are in place: from then on a child drops its parent's mapping
    // at fork, and a line needs no getpid() call (a system call per line).
    bool is_fork_watched;
    // The system's page size, read when the ring is mapped rather than on every line's flush.
    std::size_t page_size;
    pthread_mutex_t lock;
};

// Constant-initialised: lines may be logged before main and while other threads exit.
log_ring ring = {nullptr, -1, 0, 0, false, 0, PTHREAD_MUTEX_INITIALIZER};

// Set when a fatal line keeps the lock until the process ends.
std::atomic<bool> is_ending{false};

// A fork is taken with the ring's lock held, so that no other thread is halfway through a line
// at that moment: the child, whose one thread is the forking one, would find the lock taken for
// good. Default mutexes: these calls fail only when misused.
// Once a fatal line holds the lock for good, a fork (a crash handler's, say) takes it no more:
// set under the lock and never cleared, so all three handlers see the same value.
void lock_ring_for_fork() {
    if (!is_ending.load()) (void)pthread_mutex_lock(&ring.lock);
}

void unlock_ring_in_parent() {
    if (!is_ending.load()) (void)pthread_mutex_unlock(&ring.lock);
}

// Unmaps and closes the ring; nothing else refers to its file then.
void drop_ring() {
    (void)munmap(ring.map, RING_SIZE);
    (void)close(ring.fd);
    ring.map = nullptr;
    ring.fd = -1;
    ring.next_slot = 0;
}

// The mapping the child inherited is its parent's: dropped at once, as the parent's file stays
// locked for as long as any process keeps it open or mapped, and the child would make an ended
// parent look alive. The child's next line maps a file of its own. Its one thread is this one,
// so no line is being stored or flushed meanwhile.
void unlock_ring_in_child() {
    if (ring.map != nullptr) drop_ring();
    if (!is_ending.load()) (void)pthread_mutex_unlock(&ring.lock);
}

pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

// Registered before the first line takes the lock, not under it (the C library has a lock of its
// own around fork handlers); a thread that holds the lock has passed here. Without the handlers
// every line asks getpid().
void watch_forks() {
    ring.is_fork_watched =
        pthread_atfork(lock_ring_for_fork, unlock_ring_in_parent, unlock_ring_in_child) == 0;
}

// Also at load, before the program's threads can log: handlers registered by a first line while
// another thread forks may miss that fork, which then copies the lock as the line holds it.
__attribute__((constructor)) void watch_forks_from_the_start() {
    (void)pthread_once(&fork_watch_once, watch_forks);  // fails only when misused
}

// Caller holds ring.lock. Whether the mapping, which exists, belongs to this process.
bool is_own_mapping() {
    return ring.is_fork_watched || ring.owner == getpid();
}

// The text after the last "/", or all of `path` when it has none.
const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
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
// the walk would drop anyway, so it stops there and compacts in place. Most lines hold none of
// the three: the C library's scans find the first one, and the byte walk starts there.
void filter_line(char (&buf)[LINE_SIZE], std::size_t len) {
    const std::size_t end = std::min(len, MAX_TEXT_LEN);
    std::size_t first = strnlen(buf, end);
    for (const char c : {'\n', '\r'}) {
        const void* found = std::memchr(buf, c, first);
        if (found != nullptr) first = static_cast<std::size_t>(static_cast<const char*>(found) - buf);
    }
    std::size_t k = first;
    for (std::size_t i = first; i < end; ++i) {
        char c = buf[i];
        if (c != '\0' && c != '\n' && c != '\r') buf[k++] = c;
    }
    // What the compaction left behind it goes back to zero, as in a zero-filled slot.
    if (end > k) std::memset(buf + k, 0, end - k);
    buf[k] = '\n';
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

// Caller holds ring.lock. Opens, sizes, backs and maps this process's ring file; false, with
// nothing kept open, when any step fails.
[[nodiscard]] bool map_ring_file(int dir_fd, const char* name) {
    int fd = open_ring_file(dir_fd, name);
    if (fd < 0) return false;
    if (!vesk::lock_ring_file(fd)) {
        (void)close(fd);
        return false;
    }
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
    ring.page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return true;
}

// Caller holds ring.lock. Maps the ring file on first use (and again in a forked child); true
// when the ring can take a line. A failure leaves the ring unavailable until the next line.
[[nodiscard]] bool ensure_ring() {
    if (ring.map != nullptr) {
        if (is_own_mapping()) return true;
        drop_ring();  // the parent's mapping: its file is not ours to write
    }
    char name[vesk::LOG_PATH_SIZE];
    vesk::ring_file_name(getpid(), name);
    create_log_dir();
    const vesk::ring_dir checked = vesk::open_ring_dir(vesk::RING_DIR);
    if (checked.fd < 0) return false;
    const bool is_mapped = map_ring_file(checked.fd, name);
    if (is_mapped) vesk::remove_ended_rings(checked.fd, name);
    (void)close(checked.fd);  // only needed to resolve names
    return is_mapped;
}

// Caller holds ring.lock. Copies the line into its slot and returns the part of the mapping that
// holds it, for the caller to flush once the lock is released.
[[nodiscard]] vesk::log_flush_range store_line(const char (&buf)[LINE_SIZE]) {
    std::size_t offset = std::size_t{ring.next_slot} * LINE_SIZE;
    std::memcpy(ring.map + offset, buf, LINE_SIZE);
    ring.next_slot = (ring.next_slot + 1) & SLOT_MASK;
    return vesk::log_flush_range_of(offset, ring.page_size);
}

// The C library's conversion may take a process-wide lock of its own (glibc's does), which a fork
// leaves taken in the child when another thread held it at that moment: it runs under the ring's
// lock, which the fork handlers hold across a fork, so that no thread of the logger is inside it
// then. False when the conversion fails.
[[nodiscard]] bool utc_of(time_t seconds, std::tm* utc) {
    if (pthread_mutex_lock(&ring.lock) != 0) return false;  // default mutex: fails only when misused
    const bool is_converted = gmtime_r(&seconds, utc) != nullptr;
    (void)pthread_mutex_unlock(&ring.lock);
    return is_converted;
}

// The fixed fields of a line are written here rather than by the formatter, which costs a line
// more than all of them together. Each writes what snprintf(buf + at, LINE_ROOM - at, ...) would:
// the field's bytes that fall before byte 254, and returns the position after the whole field.
std::size_t put_text(char (&buf)[LINE_SIZE], std::size_t at, const char* text, std::size_t len) {
    if (at < LINE_ROOM - 1) std::memcpy(buf + at, text, std::min(len, LINE_ROOM - 1 - at));
    return at + len;
}

// The wall-clock part of a stamp changes once a second: each thread keeps the text of the last
// second it formatted, which spares a line the conversion (and the lock around it) and the strftime.
std::size_t put_wall_stamp(char (&buf)[LINE_SIZE], std::size_t at, time_t sec) {
    struct wall_text {
        time_t sec;
        std::size_t len;
        char text[DATE_SIZE];
    };
    thread_local wall_text cached = {-1, 0, {}};
    if (sec != cached.sec) {
        std::tm utc = {};
        cached.len = 0;
        if (utc_of(sec, &utc))
            cached.len = std::strftime(cached.text, DATE_SIZE - 1, vesk::RING_WALL_STAMP_FORMAT, &utc);
        cached.sec = sec;
    }
    return put_text(buf, at, cached.text, cached.len);
}

// The text of a number field, built from its end: at most 20 digits and a few characters
// around them. Indices rather than pointers: the build traps signed overflow, so every pointer
// difference would be a checked call.
struct field_text {
    static constexpr std::size_t SIZE = 32;
    char text[SIZE];
    std::size_t start = SIZE;

    void push(char c) { text[--start] = c; }
    // Both bounded by SIZE in so many words: the compiler cannot follow `start` through the
    // pushes, and some builds (the thread sanitizer's) then see a copy reach past the field.
    std::size_t len() const { return start <= SIZE ? SIZE - start : 0; }
    const char* data() const { return text + (SIZE - len()); }
};

// Two decimal digits per step: half the divisions of one digit at a time.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Puts `value` in decimal, zero-padded to `width` digits (at most 20), before what `field` holds.
// The position is kept in a local: through `field`, each character stored might change it.
void push_decimal(field_text& field, std::uintmax_t value, std::size_t width = 1) {
    constexpr std::uintmax_t HUNDRED = 100;
    constexpr std::uintmax_t TEN = 10;
    const std::size_t end = field.start;
    std::size_t at = end;
    while (value >= HUNDRED) {
        const char* pair = DIGIT_PAIRS + 2 * (value % HUNDRED);
        value /= HUNDRED;
        field.text[--at] = pair[1];
        field.text[--at] = pair[0];
    }
    if (value >= TEN) {
        field.text[--at] = DIGIT_PAIRS[2 * value + 1];
        field.text[--at] = DIGIT_PAIRS[2 * value];
    } else {
        field.text[--at] = static_cast<char>('0' + value);
    }
    while (end - at < width) field.text[--at] = '0';
    field.start = at;
}

// Puts `value` in base 16, written with `digits`, before what `field` holds.
void push_hex(field_text& field, std::uintmax_t value, const char* digits) {
    constexpr unsigned int NIBBLE_BITS = 4;
    constexpr std::uintmax_t NIBBLE_MASK = 0xf;
    do {
        field.push(digits[value & NIBBLE_MASK]);
        value >>= NIBBLE_BITS;
    } while (value != 0);
}

// vesk::RING_MONO_STAMP_FORMAT, "%08lu.%06lu ", at the start of the line.
std::size_t put_mono_stamp(char (&buf)[LINE_SIZE], std::uint64_t sec, std::uint32_t usec) {
    constexpr std::size_t SEC_DIGITS = 8;
    constexpr std::size_t USEC_DIGITS = vesk::RING_MONO_MICRO_DIGITS;
    field_text field;
    field.push(' ');
    push_decimal(field, usec, USEC_DIGITS);
    field.push('.');
    push_decimal(field, sec, SEC_DIGITS);
    return put_text(buf, 0, field.data(), field.len());
}

// "%s:%u ": the last path component of `file` and the line number.
std::size_t put_location(char (&buf)[LINE_SIZE], std::size_t at, const char* file, unsigned int line) {
    const char* name = last_component(file);
    at = put_text(buf, at, name, std::strlen(name));
    field_text field;
    field.push(' ');
    push_decimal(field, line);
    field.push(':');
    return put_text(buf, at, field.data(), field.len());
}

// A line's message, written as vsnprintf writes into `room` bytes: what falls before the last
// byte is kept, the rest only counted, and a NUL ends what was kept.
struct message_sink {
    char* out;
    std::size_t room;
    std::size_t len;
};

// False when the message would grow past INT_MAX bytes, which vsnprintf does not report as a length.
[[nodiscard]] bool put_message_text(message_sink& sink, const char* text, std::size_t len) {
    if (len > static_cast<std::size_t>(INT_MAX) - sink.len) return false;
    if (sink.len + 1 < sink.room)
        std::memcpy(sink.out + sink.len, text, std::min(len, sink.room - 1 - sink.len));
    sink.len += len;
    return true;
}

// The length modifiers of an integer conversion.
enum class int_size { plain, hh, h, l, ll, z, j, t };

// Reads the modifier at `*at` and steps over it. Comparisons, not a switch: the build traps
// signed overflow, and a switch on a character subtracts in int.
int_size read_int_size(const char*& at) {
    const char c = *at;
    if (c == 'l' || c == 'h') {
        const bool is_double = at[1] == c;
        at += is_double ? 2 : 1;
        if (c == 'l') return is_double ? int_size::ll : int_size::l;
        return is_double ? int_size::hh : int_size::h;
    }
    if (c == 'z' || c == 'j' || c == 't') {
        ++at;
        return c == 'z' ? int_size::z : c == 'j' ? int_size::j : int_size::t;
    }
    return int_size::plain;
}

// The argument of a signed conversion, converted as printf converts it. Some of the types are
// the same on one target and differ on another: so do the branches.
std::intmax_t signed_arg(int_size size, va_list* args) {
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (size) {
        case int_size::hh:
            return static_cast<signed char>(va_arg(*args, int));
        case int_size::h:
            return static_cast<short>(va_arg(*args, int));
        case int_size::l:
            return va_arg(*args, long);
        case int_size::ll:
            return va_arg(*args, long long);
        case int_size::z:
            return va_arg(*args, std::make_signed_t<std::size_t>);
        case int_size::j:
            return va_arg(*args, std::intmax_t);
        case int_size::t:
            return va_arg(*args, std::ptrdiff_t);
        case int_size::plain:
            break;
    }
    // NOLINTEND(bugprone-branch-clone)
    return va_arg(*args, int);
}

std::uintmax_t unsigned_arg(int_size size, va_list* args) {
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (size) {
        case int_size::hh:
            return static_cast<unsigned char>(va_arg(*args, unsigned int));
        case int_size::h:
            return static_cast<unsigned short>(va_arg(*args, unsigned int));
        case int_size::l:
            return va_arg(*args, unsigned long);
        case int_size::ll:
            return va_arg(*args, unsigned long long);
        case int_size::z:
            return va_arg(*args, std::size_t);
        case int_size::j:
            return va_arg(*args, std::uintmax_t);
        case int_size::t:
            return va_arg(*args, std::make_unsigned_t<std::ptrdiff_t>);
        case int_size::plain:
            break;
    }
    // NOLINTEND(bugprone-branch-clone)
    return va_arg(*args, unsigned int);
}

// One conversion of the handled set, after its "%" and length modifier; false when it is not
// one of them (or would make the message too long), with nothing written for it. Comparisons, not
// a switch, for the same reason as above.
[[nodiscard]] bool put_conversion(message_sink& sink, char conversion, int_size size, va_list* args) {
    const bool is_plain = size == int_size::plain;
    if (conversion == 's') {
        if (!is_plain) return false;  // %ls is a wide string
        const char* text = va_arg(*args, const char*);
        // What a null pointer prints is the C library's choice.
        return text != nullptr && put_message_text(sink, text, std::strlen(text));
    }
    field_text field;
    if (conversion == 'd' || conversion == 'i') {
        const std::intmax_t value = signed_arg(size, args);
        // The magnitude in unsigned arithmetic, where the most negative value has one too.
        const auto magnitude = value < 0 ? std::uintmax_t{0} - static_cast<std::uintmax_t>(value)
                                         : static_cast<std::uintmax_t>(value);
        push_decimal(field, magnitude);
        if (value < 0) field.push('-');
    } else if (conversion == 'u') {
        push_decimal(field, unsigned_arg(size, args));
    } else if (conversion == 'x' || conversion == 'X') {
        push_hex(field, unsigned_arg(size, args),
                 conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF");
    } else if (conversion == 'c' && is_plain) {  // %lc is a wide character
        field.push(static_cast<char>(static_cast<unsigned char>(va_arg(*args, int))));
    } else if (conversion == '%' && is_plain) {
        field.push('%');
    } else {
        return false;
    }
    return put_message_text(sink, field.data(), field.len());
}

// With `is_fatal` the line is the process's last: see vesk::log_fatal.
void write_line(int level, const char* file, unsigned int line, const char* format, va_list args,
                bool is_fatal = false) {
    char buf[LINE_SIZE] = {};
    timespec mono = {};
    timespec real = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);  // cannot fail for these clocks
    (void)clock_gettime(CLOCK_REALTIME, &real);

    // Fixed-width values: time_t and long differ in width between targets (64-bit time on 32 bits).
    const auto mono_sec = static_cast<std::uint64_t>(mono.tv_sec);
    const auto mono_usec = static_cast<std::uint32_t>(mono.tv_nsec / NSEC_PER_USEC);
    std::size_t n = std::min(put_mono_stamp(buf, mono_sec, mono_usec), LINE_ROOM - 1);

    (void)pthread_once(&fork_watch_once, watch_forks);  // fails only when misused
    n = put_wall_stamp(buf, n, real.tv_sec);            // "%s "
    n = std::min(put_text(buf, n, " ", 1), LINE_ROOM - 1);

    bool formatted = true;
    if (file != nullptr) n = put_location(buf, n, file, line);
    // A location too long for the line leaves no room for the message: the line is cut.
    if (formatted && n < LINE_SIZE)
        formatted = advance(n, vesk::format_message(buf + n, LINE_ROOM - n, format, args));
    // A formatter error sends the text formatted so far as it stands. Any other line, whole or
    // cut, is filtered: a cut line must not keep a NUL that hides its rest or a newline that
    // splits it in two.
    if (formatted) filter_line(buf, n);

    if (pthread_mutex_lock(&ring.lock) != 0) return;  // default mutex: fails only when misused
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
        is_ending.store(true);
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

}  // namespace

namespace vesk {

// What each line pays most for is the C library's formatter, whose set-up alone costs more than
// a whole message of the conversions the library's lines use: those are formatted here. The
// arguments are read from a copy, so that the caller's stay unread for that formatter. The
// helpers take the copy by address: a va_list passed on by value and read there is spent for its
// owner on some targets.
int format_message_fast(char* out, std::size_t room, const char* format, va_list args) {
    message_sink sink = {out, room, 0};
    va_list own_args;
    va_copy(own_args, args);
    const char* at = format;
    bool is_handled = true;
    while (is_handled) {
        // The text up to the next "%", a byte at a time: the runs between conversions are short.
        // The length is kept in a local: through the sink, each byte stored might change it.
        std::size_t len = sink.len;
        for (; *at != '\0' && *at != '%'; ++at) {
            if (len + 1 < room) out[len] = *at;
            ++len;
        }
        sink.len = len;
        // A format longer than INT_MAX bytes: the length only grew by one per byte from below.
        is_handled = sink.len <= static_cast<std::size_t>(INT_MAX);
        if (*at == '\0') break;
        ++at;  // the "%"
        const int_size size = read_int_size(at);
        is_handled = is_handled && put_conversion(sink, *at++, size, &own_args);
    }
    va_end(own_args);
    if (!is_handled) {
        // Back to the zeros it found, for the C library's formatter to start afresh.
        if (room > 0) std::memset(out, 0, std::min(sink.len, room - 1));
        return MESSAGE_NOT_HANDLED;
    }
    if (room > 0) out[std::min(sink.len, room - 1)] = '\0';
    return static_cast<int>(sink.len);
}

int format_message(char* out, std::size_t room, const char* format, va_list args) {
    int len = format_message_fast(out, room, format, args);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started by the caller
    if (len == MESSAGE_NOT_HANDLED) len = std::vsnprintf(out, room, format, args);
    return len;
}

const char* error_text(int err, char (&buf)[ERROR_TEXT_SIZE]) {
    return error_text_of(strerror_r(err, buf, sizeof buf), buf);
}

void log_fatal(const char* file, unsigned int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(1, file, line, format, args, true);
    va_end(args);
    std::abort();  // reached only when the logger's lock could not be taken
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
    (void)mkdir(vesk::RING_DIR, LOG_DIR_MODE);  // exists already, mostly
}

}  // extern "C"
