/* The processes measured by vesk_bench_footprint tell it when they have their
 * first reply (or, for the bare process, when main runs) by writing the
 * CLOCK_MONOTONIC reading of that moment, 8 bytes in host order, to file
 * descriptor 3, then wait idle until they are killed. C and C++. */
#ifndef VESK_BENCH_FOOTPRINT_READY_H
#define VESK_BENCH_FOOTPRINT_READY_H

#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum { FOOTPRINT_READY_FD = 3 };

static inline uint64_t footprint_now_ns(void) {
    struct timespec t;
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Reports the moment and never returns: the process idles in pause() until it
 * is killed, at the latest when the benchmark that started it ends. */
static inline void footprint_ready_then_idle(void) {
    uint64_t now = footprint_now_ns();
    if (write(FOOTPRINT_READY_FD, &now, sizeof now) != (ssize_t)sizeof now) _exit(1);
    (void)close(FOOTPRINT_READY_FD);
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    for (;;) (void)pause();
}

#endif /* VESK_BENCH_FOOTPRINT_READY_H */
