// Heap-call counter of the benchmark programs: every malloc-family call of
// the process (the library, NNG and the alternatives alike) is counted, so
// a benchmark can report heap calls per operation next to its time.
#ifndef VESK_BENCH_MALLOC_COUNT_H
#define VESK_BENCH_MALLOC_COUNT_H

#include <cstdint>

namespace vesk_bench {

// Allocations (malloc, calloc, realloc, aligned forms) made so far by all
// threads of the process. Frees are not counted.
std::uint64_t malloc_calls();

// Allocations made so far by the calling thread alone.
std::uint64_t thread_malloc_calls();

}  // namespace vesk_bench

#endif  // VESK_BENCH_MALLOC_COUNT_H
