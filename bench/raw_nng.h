// Raw-NNG baseline of the round-trip benchmarks: the library's socket design
// (a REQ socket with 16 contexts, each with its own aio and a condition
// variable for the waiting thread; a REP socket with 16 contexts whose aio
// callbacks answer) with no message coding at all. The replier echoes each
// request's message back unchanged.
#ifndef VESK_BENCH_RAW_NNG_H
#define VESK_BENCH_RAW_NNG_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <nng/nng.h>

namespace vesk_bench {

constexpr std::size_t RAW_CONTEXT_COUNT = 16;

struct raw_requester;

// Called once per asynchronous request on an NNG thread with the reply
// (owned by the callback; NULL when the request ended without one).
using raw_callback = void (*)(nng_msg* reply, void* arg);

struct raw_req_ctx {
    raw_requester* owner = nullptr;
    bool in_use = false;  // under the owner's pool_lock
    nng_ctx ctx{};
    nng_aio* aio = nullptr;
    std::uint32_t state = 0;
    nng_msg* reply = nullptr;
    int result = 0;
    raw_callback callback = nullptr;  // null for a synchronous request
    void* callback_arg = nullptr;
    std::mutex sync_lock;
    std::condition_variable sync_cond;
    bool done = false;  // under sync_lock
};

struct raw_requester {
    nng_socket socket{};
    std::mutex pool_lock;
    raw_req_ctx contexts[RAW_CONTEXT_COUNT];
};

struct raw_replier;

struct raw_rep_ctx {
    raw_replier* owner = nullptr;
    nng_ctx ctx{};
    nng_aio* aio = nullptr;
    std::uint32_t state = 0;
};

struct raw_replier {
    nng_socket socket{};
    // When set, each reply carries these bytes in the request's message (a
    // client that decodes replies gets a valid one); otherwise the request is
    // echoed unchanged.
    const std::uint8_t* answer = nullptr;
    std::size_t answer_len = 0;
    raw_rep_ctx contexts[RAW_CONTEXT_COUNT];
};

// Both objects must stay in place for the rest of the process. Failures end
// the process with a message on standard error.
void raw_requester_init(raw_requester* req, const char* url);
void raw_replier_init(raw_replier* rep, const char* url);

// Sends `request` (ownership passes) and waits; returns the reply message
// (the caller frees it) or NULL on time-out. `timeout_ms` 0 means none.
nng_msg* raw_send_sync(raw_requester* req, nng_msg* request, std::int32_t timeout_ms);

// Sends `request` and returns at once; `callback` runs once, then the
// context is free again. At most 16 requests may be outstanding.
void raw_send_async(raw_requester* req, nng_msg* request, raw_callback callback, void* arg);

}  // namespace vesk_bench

#endif  // VESK_BENCH_RAW_NNG_H
