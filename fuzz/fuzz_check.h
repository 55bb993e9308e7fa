// The fuzzers' assertion: a broken promise prints what broke and aborts, which libFuzzer reports
// as a crash with the input that caused it.
#ifndef VESK_FUZZ_CHECK_H
#define VESK_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "log_ring.h"

#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: promise broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// The decoders log the inputs they refuse into this process's ring under /tmp, which would outlive
// the run there: a run that ends (libFuzzer exits at its time limit) removes it; a crash keeps it
// beside the artifact.
struct ring_file_removal {
    ~ring_file_removal() {
        char path[vesk::LOG_PATH_SIZE];
        vesk::log_file_path(path);
        (void)unlink(path);
    }
};
inline ring_file_removal remove_ring_file_at_exit;

#endif  // VESK_FUZZ_CHECK_H
