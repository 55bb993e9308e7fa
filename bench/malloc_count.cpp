// Heap-call counter: the program defines the malloc family itself, so that
// the dynamic linker binds every shared library's calls here, counts each
// one and forwards it to the C library's own allocator.
#include "malloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {
// Relaxed: only totals before and after a timed loop are compared.
std::atomic<std::uint64_t> calls{0};
// Static TLS of the program itself: reaching it never allocates.
thread_local std::uint64_t thread_calls = 0;
void count() {
    calls.fetch_add(1, std::memory_order_relaxed);
    ++thread_calls;
}
}  // namespace

namespace vesk_bench {
std::uint64_t malloc_calls() {
    return calls.load(std::memory_order_relaxed);
}
std::uint64_t thread_malloc_calls() {
    return thread_calls;
}
}  // namespace vesk_bench

extern "C" {

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count_, std::size_t size) {
    count();
    return __libc_calloc(count_, size);
}

void* realloc(void* ptr, std::size_t size) {
    count();
    return __libc_realloc(ptr, size);
}

void free(void* ptr) {
    __libc_free(ptr);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
