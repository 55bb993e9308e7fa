// Every heap block of this program is wiped before it goes back to the heap.
// Secrets pass through blocks that other code frees: NNG's transport
// messages (a read_secret reply is freed by NNG once it has been written),
// the serializer's decoded records, the C++ library's strings. A freed block
// keeps its bytes until the heap hands it out again, so without this a
// deleted secret would still be in the daemon's memory, and in any core.
//
// The program's `free` and `realloc` take the place of the C library's for
// every object in the process (the shared libraries' calls bind to the
// executable's definitions first). glibc only: it exports the allocator's
// own entry points to forward to. Sanitizer runtimes own the heap of their
// builds, so there the C library's functions stay; the explicit wipes of
// `serve` still hold there and on other C libraries.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESKCTL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESKCTL_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(VESKCTL_SANITIZED)

extern "C" {

// glibc's allocator under its own names, which nothing replaces.
void* __libc_malloc(std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void __libc_free(void* p);              // NOLINT(bugprone-reserved-identifier)

// Exported: the shared libraries' calls must reach these, not glibc's.
__attribute__((visibility("default"))) void free(void* p) noexcept {
    if (p == nullptr) return;
    explicit_bzero(p, malloc_usable_size(p));
    __libc_free(p);
}

// glibc's realloc moves or shrinks a block without calling free, which would
// leave the old bytes behind: every resize here is a new block, a copy and a
// wiped free of the old one.
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) noexcept {
    if (p == nullptr) return __libc_malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;  // the old block stays, as realloc promises
    const std::size_t old_size = malloc_usable_size(p);
    std::memcpy(moved, p, old_size < size ? old_size : size);
    free(p);
    return moved;
}

}  // extern "C"

#endif
