// The fuzzers' assertion: a broken promise prints what broke and aborts, which libFuzzer reports
// as a crash with the input that caused it.
#ifndef VESK_FUZZ_CHECK_H
#define VESK_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: promise broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

#endif  // VESK_FUZZ_CHECK_H
