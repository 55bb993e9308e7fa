// Keepalive watchdog: proves at start that the daemon answers, then checks it once per period.
#include "veskutils/watchdog.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "internal.h"
#include "veskutils/qvl_util.h"
#include "watchdog_timing.h"

namespace {

constexpr std::uint64_t MS_PER_S = 1000;
constexpr std::uint64_t NS_PER_MS = 1000000;

// One per process. Written by watchdog_start before the thread exists, only read after.
struct watchdog_state {
    pthread_t thread;
    requester_socket* socket;
    std::uint32_t period_ms;
    void (*on_failure)(void);  // also the started flag: set once, never cleared
};

watchdog_state g_state{};

vesk_return send_keepalive(requester_socket* socket, std::uint32_t period_ms) {
    msg_request request{};  // every byte zero: no fn_free, keepalive's dummy 0
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    vesk_return result =
        msg_send_request_timed(socket, &request, &reply, vesk::watchdog_timeout_ms(period_ms));
    std::free(reply);  // the reply carries nothing beyond its result
    return result;
}

timespec monotonic_now() {
    timespec now{};
    // CLOCK_MONOTONIC always exists on Linux: a failure here leaves a zero reading, which
    // at worst shortens one pause.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// A signal only interrupts the pause; the rest is slept.
void sleep_ms(std::uint64_t ms) {
    timespec rest = vesk::watchdog_pause_span(ms);
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void* watchdog_thread(void* arg) {
    auto* state = static_cast<watchdog_state*>(arg);
    for (;;) {
        timespec start = monotonic_now();
        if (send_keepalive(state->socket, state->period_ms).result != SUCCESS) {
            state->on_failure();
            return nullptr;
        }
        timespec end = monotonic_now();
        if (std::uint64_t pause_ms = vesk::watchdog_pause_ms(start, end, state->period_ms); pause_ms > 0)
            sleep_ms(pause_ms);
    }
}

}  // namespace

namespace vesk {

std::uint64_t watchdog_reading_ms(const timespec& reading) {
    return static_cast<std::uint64_t>(reading.tv_sec) * MS_PER_S +
           static_cast<std::uint64_t>(reading.tv_nsec) / NS_PER_MS;
}

std::uint64_t watchdog_pause_ms(const timespec& start, const timespec& end, std::uint32_t period_ms) {
    std::uint64_t start_ms = watchdog_reading_ms(start);
    std::uint64_t end_ms = watchdog_reading_ms(end);
    std::uint64_t elapsed_ms = end_ms > start_ms ? end_ms - start_ms : 0;
    return elapsed_ms < period_ms ? period_ms - elapsed_ms : 0;
}

timespec watchdog_pause_span(std::uint64_t pause_ms) {
    timespec span{};
    span.tv_sec = static_cast<time_t>(pause_ms / MS_PER_S);
    span.tv_nsec = static_cast<long>((pause_ms % MS_PER_S) * NS_PER_MS);
    return span;
}

std::int32_t watchdog_timeout_ms(std::uint32_t period_ms) {
    return period_ms > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX
                                                             : static_cast<std::int32_t>(period_ms);
}

}  // namespace vesk

extern "C" {

void watchdog_start(requester_socket* sock, std::uint32_t period_ms, void (*on_failure)(void)) {
    if (g_state.on_failure != nullptr) return;
    if (vesk_return r = send_keepalive(sock, period_ms); r.result != SUCCESS)
        FAIL_FAST("Initial keepalive FAILED with result %i", static_cast<int>(r.result));
    g_state.period_ms = period_ms;
    g_state.socket = sock;
    g_state.on_failure = on_failure;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) FAIL_FAST("Attr init failed");
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        FAIL_FAST("Setting deatched attribute failed.");
    if (int rv = pthread_create(&g_state.thread, &attr, watchdog_thread, &g_state); rv != 0)
        FAIL_FAST("Watchdog thread creation failed: %d", rv);
    if (pthread_attr_destroy(&attr) != 0) FAIL_FAST("Error destroying pthread attribute.");
    VESK_LOG("Keepalive watchdog init OK");
}

}  // extern "C"
