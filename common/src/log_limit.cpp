// Lines that outside peers can cause at will, limited per peer and interval, so that no local
// user can wash a process's other lines out of its 128-line ring.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "internal.h"

namespace vesk {
namespace {

thread_local std::uint64_t t_current_peer = PEER_UNKNOWN;

limited_line_table g_decode_lines = {PTHREAD_MUTEX_INITIALIZER, {}, {}};

}  // namespace

// The coarse clock: milliseconds need no more than the kernel's tick, which it reads without
// the clock source (its vDSO answers it even where the precise clock is a system call), and the
// replier reads it twice per request.
std::int64_t monotonic_ms() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);  // cannot fail with this clock
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool limited_line_is_open(const limited_line_window& w, std::int64_t now_ms) {
    return w.is_used && now_ms - w.start_ms < LIMITED_LINE_INTERVAL_MS;
}

bool limited_line_admit(limited_line_window* w, std::int64_t now_ms, std::uint64_t* untold) {
    if (limited_line_is_open(*w, now_ms)) {
        ++w->untold;
        return false;
    }
    *untold = w->untold;
    *w = {now_ms, 0, true};
    return true;
}

namespace {

// The slot for `peer`: its own, a free one, the one whose window ended first, or the shared one.
limited_line_peer* slot_of(limited_line_table* table, std::uint64_t peer, std::int64_t now_ms) {
    limited_line_peer* free_slot = nullptr;
    limited_line_peer* ended = nullptr;
    for (limited_line_peer& p : table->peers) {
        if (p.window.is_used && p.key == peer) return &p;
        if (!p.window.is_used) {
            if (free_slot == nullptr) free_slot = &p;
        } else if (!limited_line_is_open(p.window, now_ms) &&
                   (ended == nullptr || p.window.start_ms < ended->window.start_ms)) {
            ended = &p;
        }
    }
    if (free_slot != nullptr) return free_slot;
    return ended != nullptr ? ended : &table->others;
}

}  // namespace

limited_line_verdict limited_line_check(limited_line_table* table, std::uint64_t peer, std::int64_t now_ms) {
    PTHREAD_CHECKED(pthread_mutex_lock(&table->lock));
    limited_line_peer* slot = slot_of(table, peer, now_ms);
    // A slot's window is open only while it is its own peer's (another's open slot is never
    // handed out), and one that has ended tells its count, whether the slot goes on with the same
    // peer or passes to another.
    limited_line_verdict verdict{false, slot->key, 0};
    verdict.is_logged = limited_line_admit(&slot->window, now_ms, &verdict.untold);
    if (verdict.is_logged) slot->key = slot == &table->others ? PEER_OTHERS : peer;
    PTHREAD_CHECKED(pthread_mutex_unlock(&table->lock));
    return verdict;
}

const char* limited_line_peer_name(std::uint64_t peer, char (&buf)[32]) {
    if (peer == PEER_UNKNOWN) return "a peer of unknown user";
    if (peer == PEER_OTHERS) return "other peers";
    (void)std::snprintf(buf, sizeof buf, "uid %" PRIu64, peer);
    return buf;
}

std::uint64_t current_peer() {
    return t_current_peer;
}

current_peer_scope::current_peer_scope(std::uint64_t peer) : previous_(t_current_peer) {
    t_current_peer = peer;
}

current_peer_scope::~current_peer_scope() {
    t_current_peer = previous_;
}

bool is_privileged_peer(std::uint64_t peer) {
    return peer == 0 || peer == geteuid();
}

void log_decode_failure(const char* file, unsigned int line, const char* error_text) {
    const std::uint64_t peer = current_peer();
    if (is_privileged_peer(peer)) {
        log_line_with_file(1, file, line, "Decoding failed with: %s", error_text);
        return;
    }
    const limited_line_verdict v = limited_line_check(&g_decode_lines, peer, monotonic_ms());
    if (v.untold > 0) {
        char name[32];
        log_line_with_file(1, file, line,
                           "Decoding failed %" PRIu64 " more times for %s in %lld s; not logged one by one",
                           v.untold, limited_line_peer_name(v.key, name),
                           static_cast<long long>(LIMITED_LINE_INTERVAL_MS / 1000));
    }
    if (v.is_logged) log_line_with_file(1, file, line, "Decoding failed with: %s", error_text);
}

}  // namespace vesk
