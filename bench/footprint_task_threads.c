/* Preloaded into the example daemon by vesk_bench_footprint to measure a
 * daemon that asks NNG for more task threads than the build's profile gives:
 * the call a daemon's author makes first thing in main, before any NNG call
 * (docs/PERFORMANCE.md). The count comes from VESK_BENCH_NNG_TASK_THREADS. */
#include <stdlib.h>

#include <nng/nng.h>

__attribute__((constructor)) static void raise_task_threads(void) {
    const char* text = getenv("VESK_BENCH_NNG_TASK_THREADS");
    if (text != NULL && *text != '\0')
        nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, strtoull(text, NULL, 10));
}
