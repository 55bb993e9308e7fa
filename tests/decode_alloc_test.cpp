// The daemon's socket is open to every local user, so no length field of an encoding may make a
// decoder allocate more than a small multiple of the bytes it was given. Every allocation is
// counted while the decoders run on valid encodings whose 32-bit words are overwritten, one
// position at a time, with lengths near 2^32.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "veskutils_tool.h"
#include "lumivane.h"
#include "msg_samples.h"
#include "veskutils/msg_coding.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface (GCC installs no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define VESK_SANITIZER_HOOKS 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> total{0};

void count(std::size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    total.fetch_add(size, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

#ifdef VESK_SANITIZER_HOOKS
// The sanitizers' allocators report every allocation that succeeded; one too large to be made
// ends the test as an allocation-size-too-big report instead.
extern "C" void on_malloc(const volatile void* /*ptr*/, std::size_t size) {
    count(size);
}
extern "C" void on_free(const volatile void* /*ptr*/) {}
#else
// Without sanitizers the test interposes the allocator itself, for the whole process
// (the serializer's library included), and counts what is asked for, granted or not. The
// C library's own functions are found with dlsym(RTLD_NEXT), which works with glibc and musl
// alike. One call is one allocation: musl's calloc calls malloc, whose interposed copy then
// counts nothing while the outer call runs (nor does it while realloc runs).
namespace {

thread_local int inside_allocator = 0;

template <typename F>
F next_function(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        // No stdio here: it may allocate.
        static const char text[] = "decode_alloc_test: the C library's allocator is not found: ";
        (void)!write(2, text, sizeof text - 1);
        (void)!write(2, name, std::strlen(name));
        (void)!write(2, "\n", 1);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

using malloc_fn = void* (*)(std::size_t);
using calloc_fn = void* (*)(std::size_t, std::size_t);
using realloc_fn = void* (*)(void*, std::size_t);

// dlsym allocates nothing when it finds a name, with glibc and musl; a C library that did
// would re-enter the allocator while it is being resolved, which ends the test plainly.
bool resolving = false;

[[noreturn]] void reentered() {
    static const char text[] = "decode_alloc_test: the C library allocates inside dlsym\n";
    (void)!write(2, text, sizeof text - 1);
    std::abort();
}

struct Allocator {
    malloc_fn malloc_next;
    calloc_fn calloc_next;
    realloc_fn realloc_next;
};

const Allocator* allocator() {
    static const Allocator* ready = nullptr;
    if (ready == nullptr) {
        static Allocator a;
        resolving = true;
        a.malloc_next = next_function<malloc_fn>("malloc");
        a.calloc_next = next_function<calloc_fn>("calloc");
        a.realloc_next = next_function<realloc_fn>("realloc");
        resolving = false;
        ready = &a;
    }
    return ready;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (resolving) reentered();
    if (inside_allocator == 0) count(size);
    return allocator()->malloc_next(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    if (resolving) reentered();
    const Allocator* a = allocator();
    if (inside_allocator == 0) count(size != 0 && n > SIZE_MAX / size ? SIZE_MAX : n * size);
    ++inside_allocator;
    void* p = a->calloc_next(n, size);
    --inside_allocator;
    return p;
}
extern "C" void* realloc(void* ptr, std::size_t size) {
    if (resolving) reentered();
    const Allocator* a = allocator();
    if (inside_allocator == 0) count(size);
    ++inside_allocator;
    void* p = a->realloc_next(ptr, size);
    --inside_allocator;
    return p;
}
#endif

namespace {

using bytes = std::vector<std::uint8_t>;

// A decoded record may be bigger than its encoding (a 5-byte keepalive becomes a whole
// msg_request), but only by the records' fixed sizes and a few bytes per element.
constexpr std::size_t FIXED_ALLOWANCE = 4096;
constexpr std::size_t PER_INPUT_BYTE = 8;

// Values near 2^32 that a length or count field might take, written big- and little-endian.
constexpr std::uint32_t HUGE_VALUES[] = {0xffffffffu, 0xfffffff0u, 0x80000000u,
                                         0x7fffffffu, 0x40000001u, 0x10000000u};

void put_word(bytes& b, std::size_t at, std::uint32_t v, bool big_endian) {
    for (std::size_t k = 0; k < 4; ++k) {
        unsigned shift = big_endian ? 24 - 8 * static_cast<unsigned>(k) : 8 * static_cast<unsigned>(k);
        b[at + k] = static_cast<std::uint8_t>(v >> shift);
    }
}

struct Worst {
    std::size_t inputs = 0;
    std::size_t decoded = 0;
    double ratio = 0;
};

// Decodes `in` with the serializer directly (no log line per failure, so that hundreds of
// thousands of inputs run fast) and checks what was allocated.
void check_decode(const schema_type_ref& type, const bytes& in, Worst& worst) {
    largest = 0;
    total = 0;
    counting = true;
    lmv_result r = __internal_decode(type, static_cast<std::uint32_t>(in.size()), in.data(), 0);
    counting = false;
    const std::size_t bound = FIXED_ALLOWANCE + PER_INPUT_BYTE * in.size();
    ++worst.inputs;
    if (r.record != nullptr) ++worst.decoded;
    if (r.error != LMV_OK) {
        EXPECT_EQ(r.record, nullptr);
    }
    std::free(r.record);
    ASSERT_LE(total.load(), bound) << in.size() << " input bytes";
    worst.ratio =
        std::max(worst.ratio, static_cast<double>(total.load()) / static_cast<double>(in.size() + 1));
}

void sweep(const schema_type_ref& type, const bytes& valid, Worst& worst) {
    check_decode(type, valid, worst);
    for (std::size_t at = 0; at + 4 <= valid.size(); ++at) {
        for (std::uint32_t v : HUGE_VALUES) {
            for (bool big_endian : {true, false}) {
                bytes in = valid;
                put_word(in, at, v, big_endian);
                check_decode(type, in, worst);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(DecodeAllocation, NoLengthFieldMakesTheDecodersAllocateMoreThanASmallMultipleOfTheInput) {
#ifdef VESK_SANITIZER_HOOKS
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), 0);
#endif
    vesk_test::SampleArena arena;
    Worst worst;
    for (vesk_test::Nullables n : {vesk_test::Nullables::kNull, vesk_test::Nullables::kSet}) {
        for (std::uint32_t t = 0; t < MSG_TYPE_COUNT; ++t) {
            SCOPED_TRACE(testing::Message() << "type " << t);
            msg_request request = vesk_test::sample_request(t, n, arena);
            bytes req(msg_calc_encoded_request_len(&request));
            msg_encode_request(&request, static_cast<std::uint32_t>(req.size()), req.data());
            sweep(vesk::msg_request_schema, req, worst);
            ASSERT_FALSE(HasFatalFailure());
            msg_reply reply = vesk_test::sample_reply(t, n, arena);
            bytes rep(msg_calc_encoded_reply_len(&reply));
            msg_encode_reply(&reply, static_cast<std::uint32_t>(rep.size()), rep.data());
            sweep(vesk::msg_reply_schema, rep, worst);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    std::printf("decode allocation: %zu inputs (%zu decoded), worst total/input ratio %.1f\n", worst.inputs,
                worst.decoded, worst.ratio);
}

// The same through the library's own decoders, on a smaller set: the wrappers add nothing
// of their own, and a failure returns NULL after its one log line.
TEST(DecodeAllocation, TheLibraryDecodersAllocateNothingForAHugeLength) {
#ifdef VESK_SANITIZER_HOOKS
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), 0);
#endif
    vesk_test::SampleArena arena;
    msg_request request = vesk_test::sample_request(MSG_TYPE_STORE_SECRET, vesk_test::Nullables::kSet, arena);
    bytes valid(msg_calc_encoded_request_len(&request));
    msg_encode_request(&request, static_cast<std::uint32_t>(valid.size()), valid.data());
    for (std::size_t at = 0; at + 4 <= valid.size(); at += 4) {
        SCOPED_TRACE(at);
        bytes in = valid;
        put_word(in, at, 0xffffffffu, true);
        msg_request* out = nullptr;
        largest = 0;
        counting = true;
        msg_decode_request(in.data(), static_cast<std::uint32_t>(in.size()), &out);
        counting = false;
        // The log line is built on the stack; a rejected input allocates nothing that stays.
        EXPECT_LE(largest.load(), FIXED_ALLOWANCE + PER_INPUT_BYTE * in.size());
        std::free(out);
    }
}

}  // namespace
