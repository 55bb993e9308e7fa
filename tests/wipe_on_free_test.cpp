// veskctl's allocator (tools/veskctl/wipe_on_free.cpp, linked into this program): freed blocks
// are wiped, glibc still ends the process on a double free or a broken pointer with its own
// message, and no page is committed only to be wiped.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "process_support.h"

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))

// Valgrind's allocator serves malloc through its preloaded library.
bool is_under_valgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

#define SKIP_WITHOUT_INTERPOSER()                                                       \
    do {                                                                                \
        if (vesk_test::sanitized_build() || is_under_valgrind())                        \
            GTEST_SKIP() << "a checker's allocator takes the place of the wiping free"; \
    } while (0)

constexpr unsigned char SECRET_BYTE = 0x5a;

// The optimiser must not see through the allocator: the test frees what the heap handed out.
void* volatile g_sink = nullptr;

void* allocate(std::size_t n) {
    g_sink = std::malloc(n);
    return g_sink;
}

void release(void* p) {
    g_sink = p;
    std::free(g_sink);
}

// A double free, or a pointer glibc never handed out, and the line glibc ends the process with.
struct HeapFault {
    const char* what;
    void (*run)();
    const char* message;
};

const HeapFault FAULTS[] = {
    {"a cached block freed twice",
     [] {
         void* p = allocate(64);
         release(p);
         release(p);
     },
     "free\\(\\): double free detected in tcache 2"},
    {"a block of a bin freed twice",
     [] {
         void* p = allocate(4000);
         void* fence = allocate(5000);  // keeps p from merging with the top of the heap
         release(p);
         release(p);
         release(fence);
     },
     "double free or corruption \\(!prev\\)"},
    {"a cached-size block freed twice once the cache is full",
     [] {
         void* held[7];
         for (void*& h : held) h = allocate(48);
         void* p = allocate(48);
         for (void* h : held) release(h);
         release(p);
         release(p);
     },
     "double free or corruption \\(fasttop\\)"},
    {"a pointer into a block",
     [] {
         // Misaligned for every ABI's blocks (8 or 16 bytes), which glibc checks first; 8 bytes
         // in is a block's alignment on 32-bit targets, where glibc takes other words for its
         // size.
         auto* p = static_cast<unsigned char*>(allocate(256));
         release(p + 4);
     },
     "free\\(\\): invalid pointer"},
};

TEST(WipeOnFreeDeathTest, GlibcStillEndsTheProcessOnEveryHeapFault) {
    SKIP_WITHOUT_INTERPOSER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const HeapFault& f : FAULTS) {
        SCOPED_TRACE(f.what);
        EXPECT_DEATH(f.run(), f.message);
    }
}

bool holds_secret(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] == SECRET_BYTE) return true;
    return false;
}

TEST(WipeOnFree, AFreedBlockKeepsNoneOfItsBytes) {
    SKIP_WITHOUT_INTERPOSER();
    for (std::size_t size : {24u, 200u, 4000u, 60000u}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(allocate(size));
        void* fence = allocate(64);
        const std::size_t usable = malloc_usable_size(p);
        std::memset(p, SECRET_BYTE, usable);
        release(p);
        // glibc hands the same block out again for the same size, and writes only its own list
        // words into it meanwhile: the first two, whose cache link is a pointer mangled with
        // the block's address, so any byte value may stand there.
        auto* again = static_cast<unsigned char*>(allocate(size));
        ASSERT_EQ(again, p);
        constexpr std::size_t LIST_WORDS = 2 * sizeof(void*);
        EXPECT_FALSE(holds_secret(again + LIST_WORDS, usable - LIST_WORDS));
        release(again);
        release(fence);
    }
}

// Peak resident size of this process in KiB, after the kernel was told to start it afresh.
long reset_peak_kib() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return 0;
}

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A large block of which one page was written: freed, it must not cost the other pages.
int free_costs_no_untouched_page(bool is_heap_block) {
    constexpr std::size_t SIZE = 32u << 20;
    constexpr long SLACK_KIB = 4 * 1024;
    // Served from the heap's top rather than a mapping of its own: fresh pages there are
    // untouched too.
    if (is_heap_block && mallopt(M_MMAP_THRESHOLD, 64 << 20) != 1) return 2;
    auto* p = static_cast<unsigned char*>(allocate(SIZE));
    if (p == nullptr) return 3;
    void* fence = allocate(64);
    std::memset(p, SECRET_BYTE, 4096);
    reset_peak_kib();
    const long before = peak_kib();
    release(p);
    const long after = peak_kib();
    release(fence);
    if (before < 0 || after < 0) return 4;
    return after - before < SLACK_KIB ? 0 : 1;
}

TEST(WipeOnFree, FreeingCommitsNoPageThatWasNeverTouched) {
    SKIP_WITHOUT_INTERPOSER();
    EXPECT_EXIT(std::exit(free_costs_no_untouched_page(false)), testing::ExitedWithCode(0), "")
        << "a block of its own mapping";
    EXPECT_EXIT(std::exit(free_costs_no_untouched_page(true)), testing::ExitedWithCode(0), "")
        << "a block of the heap";
}

#else

TEST(WipeOnFree, IsBuiltForGlibcOnly) {
    GTEST_SKIP() << "the wiping free is built for glibc 2.34 or later";
}

#endif

}  // namespace
