// What the library's areas share and callers never see; private to the library's sources (the
// tests see it too). What veskctl and the tests may use is the tool interface in common/tool.
#ifndef VESKUTILS_INTERNAL_H
#define VESKUTILS_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>

#include "veskutils/log.h"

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

// The logger's formatter of a line's message: writes into `out` and returns exactly what
// vsnprintf(out, room, format, args) would, provided `out` holds `room` zero bytes (a line's
// buffer does). The conversions of the library's own lines, %s %c %% and %d %i %u %x %X with the
// length modifiers hh h l ll z j t, and with no flag, width or precision, it formats itself; for
// any other format it calls vsnprintf. `args` stays unread when vsnprintf is called.
int format_message(char* out, std::size_t room, const char* format, va_list args);
// Its own part alone: MESSAGE_NOT_HANDLED, with `out` zero again, for a format it leaves to vsnprintf.
constexpr int MESSAGE_NOT_HANDLED = -2;
int format_message_fast(char* out, std::size_t room, const char* format, va_list args);

// Byte range of the ring mapping that is flushed after a line lands at `slot_offset`: it starts
// on a page boundary, holds the slot and stays inside the ring, whatever the page size.
struct log_flush_range {
    std::size_t offset;
    std::size_t len;
};
log_flush_range log_flush_range_of(std::size_t slot_offset, std::size_t page_size);

// Lines that a local peer can cause as often as it likes (a request that does not decode, a
// connection that is refused) are limited per peer: one line per peer and interval, and the
// count of those not logged goes out in one summary line with that peer's next line after the
// interval. A peer is its user id, or one of the two keys below.
constexpr std::uint64_t PEER_UNKNOWN = UINT64_MAX;     // the thread serves no request of a known user
constexpr std::uint64_t PEER_OTHERS = UINT64_MAX - 1;  // every peer that found the table full
constexpr std::int64_t LIMITED_LINE_INTERVAL_MS = 10000;
// Peers tracked at once: enough for every user of a device, small enough to scan.
constexpr std::size_t LIMITED_LINE_PEERS = 16;

// One peer's interval: its first line is logged, the others only counted. Zero-initialised: no
// line yet.
struct limited_line_window {
    std::int64_t start_ms;
    std::uint64_t untold;  // lines not logged since the start
    bool is_used;
};

// Whether the interval that `w` started is still running at monotonic time `now_ms`.
bool limited_line_is_open(const limited_line_window& w, std::int64_t now_ms);

// Decides on one line at `now_ms`: within the interval it is counted and false comes back;
// otherwise a new interval starts with it, `*untold` gets the count of the interval that ended,
// and true comes back (log it).
bool limited_line_admit(limited_line_window* w, std::int64_t now_ms, std::uint64_t* untold);

struct limited_line_peer {
    std::uint64_t key;
    limited_line_window window;
};

// Zero-initialised (static storage) is ready to use.
struct limited_line_table {
    pthread_mutex_t lock;
    limited_line_peer peers[LIMITED_LINE_PEERS];
    limited_line_peer others;  // key PEER_OTHERS
};

struct limited_line_verdict {
    bool is_logged;        // log this line
    std::uint64_t key;     // the peer of the summary, when `untold` > 0
    std::uint64_t untold;  // that peer's lines not logged in its window that has ended
};

// Decides on one line of `peer`, at monotonic time `now_ms`; counts it when it is not logged.
limited_line_verdict limited_line_check(limited_line_table* table, std::uint64_t peer, std::int64_t now_ms);

// "uid 1000", "a peer of unknown user", "other peers": the summary's name of `peer`.
const char* limited_line_peer_name(std::uint64_t peer, char (&buf)[32]);

// The peer whose request this thread handles now: set by the replier around its handler call
// (a handler decodes on the thread it runs on); PEER_UNKNOWN elsewhere.
std::uint64_t current_peer();
class current_peer_scope {
public:
    explicit current_peer_scope(std::uint64_t peer);
    ~current_peer_scope();
    current_peer_scope(const current_peer_scope&) = delete;
    current_peer_scope& operator=(const current_peer_scope&) = delete;

private:
    std::uint64_t previous_;
};

// Root and the process's own user: they could stop the process anyway, so their lines are
// never limited.
bool is_privileged_peer(std::uint64_t peer);

// Milliseconds of CLOCK_MONOTONIC_COARSE: the monotonic clock to the kernel's tick.
std::int64_t monotonic_ms();

// "Decoding failed with: <text>" at the decoder's file and line, limited per current_peer()
// unless that peer is privileged.
void log_decode_failure(const char* file, unsigned int line, const char* error_text);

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
