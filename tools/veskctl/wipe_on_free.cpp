// Every heap block of this program is wiped before it goes back to the heap.
// Secrets pass through blocks that other code frees: NNG's transport
// messages (a read_secret reply is freed by NNG once it has been written),
// the serializer's decoded records, the C++ library's strings. A freed block
// keeps its bytes until the heap hands it out again, so without this a
// deleted secret would still be in the daemon's memory.
//
// The program's `free` and `realloc` take the place of the C library's for
// every object in the process (the shared libraries' calls bind to the
// executable's definitions first). glibc 2.34 or later only: it exports the
// allocator's own entry points to forward to, and keys its thread caches
// with one process-wide value. Sanitizer runtimes own the heap of their
// builds, so there the C library's functions stay; the explicit wipes of
// `serve` still hold there and on other C libraries.
//
// What the wipe must leave to glibc, whose checks end the process on a
// double free or a broken heap:
// - A block in a thread cache carries glibc's cache key in its second word.
//   A block that carries it is not wiped (it is free already, or holds the
//   key by a chance of 2^-64): glibc then finds the double free itself.
// - A block in any other free list is not in use, and malloc_usable_size
//   gives 0 for it: nothing is wiped, and glibc's checks see its lists as
//   they are.
// - A pointer that glibc would call invalid (misaligned, a size it rejects,
//   a block that reaches past its heap) goes to glibc untouched.
// - A block of its own mapping goes back to the kernel, which clears it
//   before anybody else sees its pages: it is never wiped, so its untouched
//   pages (a 2 MiB frame of which a peer sent 17 bytes) are never committed.
// - Of a heap block, only the pages that are resident are wiped: a page that
//   was never touched holds nothing, and wiping it would commit it.
#include "wipe_on_free.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESKCTL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESKCTL_SANITIZED 1
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(VESKCTL_SANITIZED)

extern "C" {
// glibc's allocator under its own names, which nothing replaces.
void* __libc_malloc(std::size_t size);            // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void* p, std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void __libc_free(void* p);                        // NOLINT(bugprone-reserved-identifier)
}

namespace {

// glibc's chunk layout: a size word in front of the block, its low three bits flags.
constexpr std::uintptr_t SIZE_SZ = sizeof(std::size_t);
constexpr std::uintptr_t IS_MMAPPED = 0x2;
constexpr std::uintptr_t NON_MAIN_ARENA = 0x4;
constexpr std::uintptr_t FLAG_BITS = 0x7;
constexpr std::uintptr_t MALLOC_ALIGNMENT = 2 * SIZE_SZ > alignof(long double) ? 2 * SIZE_SZ
                                                                               : alignof(long double);
constexpr std::uintptr_t MINSIZE = (4 * SIZE_SZ + MALLOC_ALIGNMENT - 1) & ~(MALLOC_ALIGNMENT - 1);
// The address range of one heap of a secondary arena, aligned to its size; its header holds
// the arena, the previous heap and then the bytes in use.
constexpr std::uintptr_t HEAP_MAX_SIZE = SIZE_SZ == 8 ? 64u << 20 : 1u << 20;
constexpr std::size_t HEAP_INFO_SIZE_OFFSET = 2 * sizeof(void*);
// Pages looked up with one mincore call.
constexpr std::size_t RESIDENCY_BATCH = 256;

std::uintptr_t g_tcache_key = 0;
bool g_is_key_known = false;
// Under valgrind, whose allocator serves the blocks (and keeps glibc's checks' place), free and
// realloc only forward.
bool g_is_forward_only = false;
std::uintptr_t g_page_size = 4096;

std::uintptr_t size_word(std::uintptr_t chunk) {
    return *reinterpret_cast<const std::uintptr_t*>(chunk + SIZE_SZ);
}

// The cache key that glibc writes into every block it caches, read from a block of our own
// right after glibc cached it. A pattern that stays means there is no cache to protect.
__attribute__((constructor)) void learn_tcache_key() {
    g_page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const char* preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe): before any thread
    g_is_forward_only = preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
    if (g_is_forward_only) return;
    constexpr std::size_t PROBE_WORDS = 4;
    constexpr std::uintptr_t PATTERN = static_cast<std::uintptr_t>(0xa5a5a5a5a5a5a5a5ull);
    auto* probe = static_cast<std::uintptr_t*>(__libc_malloc(PROBE_WORDS * sizeof(std::uintptr_t)));
    if (probe == nullptr) return;
    for (std::size_t i = 0; i < PROBE_WORDS; ++i) probe[i] = PATTERN;
    __libc_free(probe);
    const std::uintptr_t key = static_cast<volatile std::uintptr_t*>(probe)[1];
    g_tcache_key = key;
    g_is_key_known = key != PATTERN && key != 0;
}

// Whether glibc would take the block at `mem` past its first checks and within its heap; a
// block it would refuse is left to glibc, which reports it.
bool is_plausible_heap_block(std::uintptr_t mem, std::uintptr_t field) {
    const std::uintptr_t chunk = mem - 2 * SIZE_SZ;
    const std::uintptr_t size = field & ~FLAG_BITS;
    if (chunk > static_cast<std::uintptr_t>(-size) || mem % MALLOC_ALIGNMENT != 0 || size < MINSIZE ||
        size % MALLOC_ALIGNMENT != 0)
        return false;
    const std::uintptr_t next_size_end = chunk + size + 2 * SIZE_SZ;
    if ((field & NON_MAIN_ARENA) == 0) {
        const auto brk_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
        return next_size_end <= brk_end && next_size_end > chunk;
    }
    const std::uintptr_t heap = chunk & ~(HEAP_MAX_SIZE - 1);
    const std::uintptr_t heap_bytes = *reinterpret_cast<const std::uintptr_t*>(heap + HEAP_INFO_SIZE_OFFSET);
    return heap_bytes <= HEAP_MAX_SIZE && next_size_end <= heap + heap_bytes;
}

// Clears the resident pages of [p, p + n). The first and last page of a heap block are always
// resident: they hold its size word and the next block's.
void wipe_resident(unsigned char* p, std::size_t n) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = start + n;
    const std::uintptr_t inner_start = (start + g_page_size - 1) & ~(g_page_size - 1);
    const std::uintptr_t inner_end = end & ~(g_page_size - 1);
    if (inner_end <= inner_start) {
        explicit_bzero(p, n);
        return;
    }
    explicit_bzero(p, inner_start - start);
    explicit_bzero(reinterpret_cast<void*>(inner_end), end - inner_end);
    unsigned char resident[RESIDENCY_BATCH];
    for (std::uintptr_t at = inner_start; at < inner_end;) {
        const std::size_t pages = std::min<std::uintptr_t>(RESIDENCY_BATCH, (inner_end - at) / g_page_size);
        const bool is_known = mincore(reinterpret_cast<void*>(at), pages * g_page_size, resident) == 0;
        for (std::size_t i = 0; i < pages; ++i, at += g_page_size) {
            if (!is_known || (resident[i] & 1) != 0) explicit_bzero(reinterpret_cast<void*>(at), g_page_size);
        }
    }
}

}  // namespace

extern "C" {

// Exported: the shared libraries' calls must reach these, not glibc's.
__attribute__((visibility("default"))) void free(void* p) noexcept {
    if (p == nullptr) return;
    if (g_is_forward_only) {
        __libc_free(p);
        return;
    }
    const auto mem = reinterpret_cast<std::uintptr_t>(p);
    // Misaligned: no block of glibc's, and its size word would be read misaligned (a bus error
    // on MIPS); glibc reports the pointer.
    if (mem % MALLOC_ALIGNMENT != 0) {
        __libc_free(p);
        return;
    }
    const std::uintptr_t field = size_word(mem - 2 * SIZE_SZ);
    const bool is_cached = g_is_key_known && reinterpret_cast<const std::uintptr_t*>(p)[1] == g_tcache_key;
    if ((field & IS_MMAPPED) == 0 && !is_cached && is_plausible_heap_block(mem, field)) {
        // 0 for a block that is in none of glibc's caches but free already.
        wipe_resident(static_cast<unsigned char*>(p), malloc_usable_size(p));
    }
    __libc_free(p);
}

// glibc's realloc moves or shrinks a heap block without calling free, which would leave the
// old bytes behind: every resize of one is a new block, a copy and a wiped free of the old one.
// A block of its own mapping is left to glibc, which remaps it or copies and unmaps it.
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) noexcept {
    if (p == nullptr) return __libc_malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    const auto mem = reinterpret_cast<std::uintptr_t>(p);
    if (mem % MALLOC_ALIGNMENT != 0) return __libc_realloc(p, size);  // glibc reports it, as in free
    if (!g_is_forward_only && (size_word(mem - 2 * SIZE_SZ) & IS_MMAPPED) != 0)
        return __libc_realloc(p, size);
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;  // the old block stays, as realloc promises
    const std::size_t old_size = malloc_usable_size(p);
    std::memcpy(moved, p, old_size < size ? old_size : size);
    free(p);
    return moved;
}

}  // extern "C"

bool veskctl::is_free_wiping() {
    return !g_is_forward_only;
}

#else

bool veskctl::is_free_wiping() {
    return false;
}

#endif
