// Load client for the echo daemon: sends REQUESTS sign requests over one requester socket from
// SYNC threads and an asynchronous window of ASYNC requests at once, each carrying a blob with
// this client's id and the request's sequence number, and checks that every request is answered
// exactly once and with its own blob.
//   vesk_load_client URL CLIENT_ID REQUESTS SYNC ASYNC [TIMEOUT_MS [BLOB_BYTES]]
// Prints "answered N mismatched M failed F seconds S" and exits 0 when every request was
// answered once with its own blob. With TIMEOUT_MS (which may be 0) the sync threads use it as
// their time-out and a request that ends without a reply (CONNECTION_FAILED, or an asynchronous
// callback without one) is counted as failed, not as an error (fault tests). BLOB_BYTES (at
// least 16, default 16) sizes each blob, and so each reply.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veskutils.h"

namespace {

constexpr std::size_t TAG_LEN = 16;
constexpr std::uint32_t TAG_MAGIC = 0x564c4431u;  // "VLD1"

using Blob = std::vector<std::uint8_t>;

struct Load {
    requester_socket sock;
    std::uint32_t client_id = 0;
    std::uint32_t requests = 0;
    std::int32_t timeout_ms = 0;
    bool may_fail = false;  // TIMEOUT_MS given
    std::uint32_t blob_bytes = TAG_LEN;
    std::atomic<std::uint32_t> next{0};
    std::unique_ptr<std::atomic<std::uint32_t>[]> answers;
    std::atomic<std::uint32_t> mismatched{0};
    std::atomic<std::uint32_t> failed{0};
    std::mutex window_lock;
    std::condition_variable window_changed;
    std::uint32_t in_flight = 0;  // under window_lock
};

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t check_word(std::uint32_t client, std::uint32_t seq) {
    return (client * 0x9e3779b1u) ^ (seq * 0x85ebca77u) ^ 0xa5a5a5a5u;
}

// The tag, then bytes that follow from it, up to the blob's size.
Blob make_blob(const Load& load, std::uint32_t seq) {
    Blob blob(load.blob_bytes);
    put_u32(blob.data(), TAG_MAGIC);
    put_u32(blob.data() + 4, load.client_id);
    put_u32(blob.data() + 8, seq);
    put_u32(blob.data() + 12, check_word(load.client_id, seq));
    for (std::size_t i = TAG_LEN; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(seq + i);
    return blob;
}

msg_request sign_request(Blob& blob) {
    msg_request request = {};
    request.type = MSG_TYPE_SIGN;
    request.msg.sign.signee = {nullptr, static_cast<std::uint32_t>(blob.size()), blob.data()};
    return request;
}

// Counts the reply to request `seq` (UINT32_MAX: unknown); anything but its own tag is a mismatch.
void record(Load& load, std::uint32_t seq, const msg_reply* reply) {
    Blob expected = seq < load.requests ? make_blob(load, seq) : Blob();
    bool own = seq < load.requests && reply != nullptr && reply->type == MSG_TYPE_SIGN &&
               reply->result.result == SUCCESS && reply->msg.sign.signature.len == expected.size() &&
               reply->msg.sign.signature.data != nullptr &&
               std::memcmp(reply->msg.sign.signature.data, expected.data(), expected.size()) == 0;
    if (!own) {
        load.mismatched.fetch_add(1);
        return;
    }
    load.answers[seq].fetch_add(1);
}

void sync_worker(Load* load) {
    for (;;) {
        std::uint32_t seq = load->next.fetch_add(1);
        if (seq >= load->requests) return;
        Blob blob = make_blob(*load, seq);
        msg_request request = sign_request(blob);
        msg_reply* reply = nullptr;
        vesk_return rv = msg_send_request_timed(&load->sock, &request, &reply, load->timeout_ms);
        if (load->may_fail && rv.result == CONNECTION_FAILED && reply == nullptr) {
            load->failed.fetch_add(1);
            continue;
        }
        record(*load, seq, reply);
        std::free(reply);
    }
}

struct AsyncArg {
    Load* load;
    std::uint32_t seq;
};

// Runs on an NNG thread.
void async_done(msg_reply* reply, void* user_arg) {
    std::unique_ptr<AsyncArg> arg(static_cast<AsyncArg*>(user_arg));
    Load& load = *arg->load;
    if (reply == nullptr)
        load.failed.fetch_add(1);
    else
        record(load, arg->seq, reply);
    std::free(reply);
    std::lock_guard<std::mutex> hold(load.window_lock);
    --load.in_flight;
    load.window_changed.notify_all();
}

// Keeps `window` asynchronous requests in flight until the sequence numbers run out.
void async_feeder(Load* load, std::uint32_t window) {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(load->window_lock);
            load->window_changed.wait(hold, [&] { return load->in_flight < window; });
        }
        std::uint32_t seq = load->next.fetch_add(1);
        if (seq >= load->requests) break;
        {
            std::lock_guard<std::mutex> hold(load->window_lock);
            ++load->in_flight;
        }
        Blob blob = make_blob(*load, seq);
        msg_request request = sign_request(blob);
        auto* arg = new AsyncArg{load, seq};
        vesk_return rv = msg_send_request_async(&load->sock, &request, async_done, arg);
        if (rv.result != SUCCESS) {
            delete arg;
            load->mismatched.fetch_add(1);
            std::lock_guard<std::mutex> hold(load->window_lock);
            --load->in_flight;
        }
    }
    std::unique_lock<std::mutex> hold(load->window_lock);
    load->window_changed.wait(hold, [&] { return load->in_flight == 0; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fputs("usage: vesk_load_client URL CLIENT_ID REQUESTS SYNC ASYNC [TIMEOUT_MS [BLOB_BYTES]]\n",
                   stderr);
        return 2;
    }
    auto load = std::make_unique<Load>();
    load->client_id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    load->requests = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    auto sync_threads = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    auto window = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
    if (argc > 6) {
        load->timeout_ms = static_cast<std::int32_t>(std::strtol(argv[6], nullptr, 10));
        load->may_fail = true;
    }
    if (argc > 7) load->blob_bytes = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
    if (load->blob_bytes < TAG_LEN) {
        std::fputs("vesk_load_client: BLOB_BYTES must be at least 16\n", stderr);
        return 2;
    }
    // 16 slots per socket: the sync threads hold one each while they wait, and an async
    // request holds one until its callback starts.
    if (sync_threads + window > REQUESTER_CONTEXT_COUNT) {
        std::fputs("vesk_load_client: SYNC + ASYNC must not exceed the 16 slots\n", stderr);
        return 2;
    }
    load->answers = std::make_unique<std::atomic<std::uint32_t>[]>(load->requests);
    if (int rv = requester_socket_init(&load->sock, argv[1]); rv != 0) {
        std::fprintf(stderr, "vesk_load_client: init failed: %d\n", rv);
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < sync_threads; ++i) threads.emplace_back(sync_worker, load.get());
    if (window != 0) threads.emplace_back(async_feeder, load.get(), window);
    for (std::thread& t : threads) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    std::uint32_t answered = 0;
    std::uint32_t twice = 0;
    for (std::uint32_t i = 0; i < load->requests; ++i) {
        std::uint32_t n = load->answers[i].load();
        if (n != 0) ++answered;
        if (n > 1) ++twice;
    }
    std::uint32_t failed = load->failed.load();
    std::uint32_t mismatched = load->mismatched.load() + twice;
    std::printf("answered %u mismatched %u failed %u seconds %.3f\n", answered, mismatched, failed,
                took.count());
    std::fflush(stdout);
    bool all_once = answered + failed == load->requests && mismatched == 0;
    bool none_failed = load->may_fail || failed == 0;
    // The requester socket stays open: the library has no close, and the process ends here.
    std::_Exit(all_once && none_failed ? 0 : 1);
}
