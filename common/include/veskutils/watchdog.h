/* Keepalive watchdog: proves at start that the daemon answers, then checks
 * it once per period on a detached thread. */
#ifndef VESKUTILS_WATCHDOG_H
#define VESKUTILS_WATCHDOG_H

#include <stdint.h>

#include "requester_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; what it declares here is its ABI. */
#pragma GCC visibility push(default)

/* Sends a keepalive with `period_ms` as its time-out on the calling thread
 * and ends the process when it does not succeed; then starts the watchdog
 * thread, which sends one keepalive per period (occupying one request slot
 * while it waits) and calls `on_failure` once, on its own thread, when one
 * fails (no reply within the period, its connection lost, or a result other
 * than SUCCESS), then stops for good. A keepalive is never sent twice, so a
 * lost connection counts even with a period of 0, however soon the daemon is
 * back. A period of 0 means no time-out and no pause; a time-out is at most
 * INT32_MAX ms (about 24.8 days), a pause any period.
 * Later calls do nothing. Not to be called from two threads at once. */
void watchdog_start(requester_socket* sock, uint32_t period_ms, void (*on_failure)(void));

#pragma GCC visibility pop

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_WATCHDOG_H */
