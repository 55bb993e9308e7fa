// Test peers for the transport: sockets in heap storage that the tests close again (the
// library never closes one), a replier whose handler the test supplies, requests held
// unanswered until the test releases them, and bounded waits.
#ifndef VESK_TRANSPORT_SUPPORT_H
#define VESK_TRANSPORT_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veskutils/replier_socket.h"
#include "veskutils/requester_socket.h"
#include "veskutils/schema.h"

namespace vesk_test {

using namespace std::chrono_literals;

// Generous bound for every wait on an event: a loaded machine or a sanitizer slows things down.
constexpr std::chrono::milliseconds WAIT_LIMIT = 20s;

// Polls `done` until it holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT);

// Stops every aio (each in-flight operation ends cancelled) and frees what init allocated,
// so that the storage may go. Nothing may be in flight that a caller still waits for, and
// no reply may be on its way out of a replier.
void close_requester(requester_socket* sock);
void close_replier(replier_socket* sock);

// A requester socket dialled to `url` at construction and closed at destruction.
class Requester {
public:
    explicit Requester(const std::string& url);
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;
    requester_socket* get() { return sock_; }
    // Takes the pool lock, as the library does, to read which slots are taken.
    std::vector<bool> slots_in_use();

private:
    requester_socket* sock_;
};

// A replier on `url` with an asynchronous handler that hands each request to `handle` on
// an NNG thread; `handle` must reply (now or later) or hold the request.
class Replier {
public:
    using Handle = std::function<void(replier_ctx* ctx, replier_msg* request)>;
    Replier(const std::string& url, Handle handle);
    ~Replier();
    Replier(const Replier&) = delete;
    Replier& operator=(const Replier&) = delete;
    replier_socket* get();
    struct Storage;

private:
    Storage* storage_;
};

// Sends the request's bytes back as the reply and releases the request.
void echo(replier_ctx* ctx, replier_msg* request);

// Sends `bytes` as the reply and releases the request.
void reply_bytes(replier_ctx* ctx, replier_msg* request, const std::vector<std::uint8_t>& bytes);

// Typed peers: the daemon's side of a request, through the library's own coding.
// The type of the encoded request in `request` (released here), or UINT32_MAX when the
// bytes do not decode.
std::uint32_t take_request_type(replier_msg* request);
// The encoding of a reply of `type` that carries `result` and otherwise zeros.
std::vector<std::uint8_t> encoded_reply(msg_type type, vesk_return result);
// The encoding of a keepalive request.
std::vector<std::uint8_t> encoded_keepalive_request();
// Answers the request in `request` with a reply of its own type that carries `result`.
void answer_typed(replier_ctx* ctx, replier_msg* request, vesk_return result);

// Requests a handler keeps unanswered until the test answers them. Destroy the Replier
// first: what is still held is released here.
class HeldRequests {
public:
    HeldRequests() = default;
    ~HeldRequests();
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;
    // The handler side (an NNG thread).
    void hold(replier_ctx* ctx, replier_msg* request);
    // True once `count` requests have arrived in all (answered ones included).
    bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds limit = WAIT_LIMIT);
    std::size_t arrivals();
    // Echoes the oldest held request; false when none is held.
    bool echo_oldest();

private:
    struct Held {
        replier_ctx* ctx;
        replier_msg request;
    };
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Held> held_;
    std::size_t arrivals_ = 0;
};

// One request end's outcome, filled by an asynchronous callback on any thread.
class AsyncOutcome {
public:
    static void callback(requester_msg* reply, void* arg);
    bool wait(std::chrono::milliseconds limit = WAIT_LIMIT);
    bool is_done();
    int calls();
    bool no_reply();
    std::vector<std::uint8_t> bytes();  // the reply's bytes (its message is freed on arrival)
    bool ran_on_thread(std::thread::id id);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int calls_ = 0;
    bool no_reply_ = false;
    std::vector<std::uint8_t> bytes_;
    std::thread::id thread_;
};

// A synchronous round trip's outcome; the reply's message is freed after copying its bytes.
struct SyncOutcome {
    bool no_reply = true;
    std::vector<std::uint8_t> bytes;
};
SyncOutcome send_bytes_sync(requester_socket* sock, const std::vector<std::uint8_t>& bytes,
                            std::int32_t timeout_ms);

// Hands `bytes` to the socket asynchronously, reporting to `outcome`.
void send_bytes_async(requester_socket* sock, const std::vector<std::uint8_t>& bytes, AsyncOutcome* outcome);

}  // namespace vesk_test

#endif  // VESK_TRANSPORT_SUPPORT_H
