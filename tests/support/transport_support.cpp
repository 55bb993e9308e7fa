// Test peers for the transport (see transport_support.h).
#include "transport_support.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nng/nng.h>

#include "emulation.h"
#include "replier_internal.h"
#include "veskutils/msg_coding.h"

namespace vesk_test {

// Gives a test both ends of an NNG request/reply link and carries raw bytes between them. Bytes
// sent through send_bytes_sync or send_bytes_async reach the test's callable by way of dispatch,
// and usually come back through reply_bytes, on which echo is built. HeldRequests parks requests
// so that a test can choose when they are answered, and AsyncOutcome keeps what a callback
// reported. Both are filled on one thread and read on another, so a mutex guards their state and a
// condition variable wakes the waiter. Sockets must be closed before the storage they live in is
// deleted.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The NNG sockets themselves stay open: they keep no pointer into the storage once the
// aios are gone, and nng_close of a socket with busy contexts can hang, in NNG 1.12.0 as in
// 1.5.2 (closing both here makes the held-request tests wait for good).
void close_requester(requester_socket* sock) {
    // Stopping an aio cancels what is in flight and waits for its callback, so no NNG
    // thread is left inside the storage. (Freeing alone would end it as closed, which the
    // socket treats as fatal.)
    for (requester_ctx& ctx : sock->contexts) nng_aio_stop(ctx.aio);
    for (requester_ctx& ctx : sock->contexts) nng_aio_free(ctx.aio);
    // POSIX leaves destroying a mutex or condition variable that is in use undefined, so this
    // waits until no callback can run any more.
    for (requester_ctx& ctx : sock->contexts) {
        pthread_mutex_destroy(&ctx.lock);
        pthread_mutex_destroy(&ctx.sync_lock);
        pthread_cond_destroy(&ctx.sync_cond);
    }
    pthread_mutex_destroy(&sock->pool_lock);
}

void close_replier(replier_socket* sock) {
    // A peer that went offline may still have had replies due; the last ones get a moment.
    std::this_thread::sleep_for(scaled_ms(50));
    vesk::replier_socket_stop(sock);
}

Requester::Requester(const std::string& url) : sock_(new requester_socket{}) {
    // A constructor that throws gets no destructor call, so the storage is deleted here.
    if (requester_socket_init(sock_, url.c_str()) != 0) {
        delete sock_;
        throw std::runtime_error("requester_socket_init failed for " + url);
    }
}

Requester::~Requester() {
    // The contexts with their aios and locks lie inside *sock_, so they must be shut down before
    // the delete.
    close_requester(sock_);
    delete sock_;
}

std::vector<bool> Requester::slots_in_use() {
    std::vector<bool> in_use;
    pthread_mutex_lock(&sock_->pool_lock);
    for (const requester_ctx& ctx : sock_->contexts) in_use.push_back(ctx.in_use != 0);
    pthread_mutex_unlock(&sock_->pool_lock);
    return in_use;
}

// The socket comes first, so the handler finds the test's callable from ctx->owner.
struct Replier::Storage {
    replier_socket sock;
    Handle* handle;
};

namespace {
void dispatch(replier_ctx* ctx, replier_msg* request) {
    // The cast relies on ctx->owner pointing at the socket and on `sock` being the first member of
    // Storage: both then share one address. A member placed before it would break this.
    auto* storage = reinterpret_cast<Replier::Storage*>(ctx->owner);
    (*storage->handle)(ctx, request);
}
}  // namespace

Replier::Replier(const std::string& url, Handle handle) : storage_(new Storage{}) {
    // Set before the socket starts, because a request may reach dispatch on an NNG thread before
    // this constructor returns.
    storage_->handle = new Handle(std::move(handle));
    replier_socket_init_async(&storage_->sock, url.c_str(), dispatch);
}

Replier::~Replier() {
    // Stopping comes first: dispatch reads `handle` from the storage for as long as requests can
    // arrive.
    close_replier(&storage_->sock);
    delete storage_->handle;
    delete storage_;
}

replier_socket* Replier::get() {
    return &storage_->sock;
}

void reply_bytes(replier_ctx* ctx, replier_msg* request, const std::vector<std::uint8_t>& bytes) {
    replier_socket_msg_free(request);
    replier_msg reply{};
    replier_socket_msg_alloc_mem(bytes.size(), &reply);
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of zero.
    if (!bytes.empty()) std::memcpy(reply.body, bytes.data(), bytes.size());
    replier_socket_msg_send_reply(ctx, &reply);
}

void echo(replier_ctx* ctx, replier_msg* request) {
    std::vector<std::uint8_t> bytes(request->body, request->body + request->len);
    reply_bytes(ctx, request, bytes);
}

std::uint32_t take_request_type(replier_msg* request) {
    // Starts as null, which is how a failed decode is recognised below.
    msg_request* decoded = nullptr;
    msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &decoded);
    replier_socket_msg_free(request);
    if (decoded == nullptr) return UINT32_MAX;
    std::uint32_t type = decoded->type;
    std::free(decoded);
    return type;
}

std::vector<std::uint8_t> encoded_reply(msg_type type, vesk_return result) {
    msg_reply reply{};
    reply.type = type;
    reply.result = result;
    std::vector<std::uint8_t> bytes(msg_calc_encoded_reply_len(&reply));
    msg_encode_reply(&reply, static_cast<std::uint32_t>(bytes.size()), bytes.data());
    return bytes;
}

std::vector<std::uint8_t> encoded_keepalive_request() {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    std::vector<std::uint8_t> bytes(msg_calc_encoded_request_len(&request));
    msg_encode_request(&request, static_cast<std::uint32_t>(bytes.size()), bytes.data());
    return bytes;
}

void answer_typed(replier_ctx* ctx, replier_msg* request, vesk_return result) {
    // This call also releases the request, so `request` must not be used after it.
    std::uint32_t type = take_request_type(request);
    replier_msg reply{};
    std::vector<std::uint8_t> bytes = encoded_reply(type, result);
    replier_socket_msg_alloc_mem(bytes.size(), &reply);
    std::memcpy(reply.body, bytes.data(), bytes.size());
    replier_socket_msg_send_reply(ctx, &reply);
}

HeldRequests::~HeldRequests() {
    // Only the messages are released. The ctx pointers lead into the storage of a Replier that is
    // already gone, so they must not be followed here.
    for (Held& h : held_) replier_socket_msg_free(&h.request);
}

void HeldRequests::hold(replier_ctx* ctx, replier_msg* request) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copies the message struct but not its body. The entry now owns that body, and either
    // echo_oldest or the destructor releases it, so the handler must not.
    held_.push_back(Held{ctx, *request});
    ++arrivals_;
    arrived_.notify_all();
}

bool HeldRequests::wait_for_arrivals(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    // Compares the running total, not the queue length: after three arrivals and one echo, held_
    // has 2 entries but arrivals_ is 3, so waiting for 3 succeeds at once.
    return arrived_.wait_for(guard, limit, [&] { return arrivals_ >= count; });
}

std::size_t HeldRequests::arrivals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_;
}

bool HeldRequests::echo_oldest() {
    Held h{};
    {
        // The lock covers only the removal from the queue. The reply is sent without it, so a
        // handler thread in hold() does not wait for the send.
        std::lock_guard<std::mutex> guard(mutex_);
        if (held_.empty()) return false;
        h = held_.front();
        held_.pop_front();
    }
    echo(h.ctx, &h.request);
    return true;
}

void AsyncOutcome::callback(requester_msg* reply, void* arg) {
    auto* self = static_cast<AsyncOutcome*>(arg);
    std::vector<std::uint8_t> bytes;
    if (!reply->no_reply) {
        bytes.assign(reply->body, reply->body + reply->len);
        requester_socket_msg_free(reply);
    }
    std::lock_guard<std::mutex> guard(self->mutex_);
    // A count rather than a flag, so a callback that ran twice shows as 2.
    ++self->calls_;
    self->no_reply_ = reply->no_reply != 0;
    self->bytes_ = std::move(bytes);
    self->thread_ = std::this_thread::get_id();
    // Notifying under the lock keeps a waiter from leaving wait() and destroying this object while
    // notify_all still uses the condition variable.
    self->cond_.notify_all();
}

bool AsyncOutcome::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate covers a callback that ran before the wait began, and ignores spurious
    // wake-ups.
    return cond_.wait_for(guard, limit, [&] { return calls_ > 0; });
}

bool AsyncOutcome::is_done() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_ > 0;
}

int AsyncOutcome::calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

bool AsyncOutcome::no_reply() {
    std::lock_guard<std::mutex> guard(mutex_);
    return no_reply_;
}

std::vector<std::uint8_t> AsyncOutcome::bytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

bool AsyncOutcome::ran_on_thread(std::thread::id id) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Holds the thread of the latest callback; before the first one it is a default id, which no
    // running thread has.
    return thread_ == id;
}

namespace {
requester_msg request_of(const std::vector<std::uint8_t>& bytes) {
    requester_msg request{};
    requester_socket_msg_alloc_mem(static_cast<std::uint32_t>(bytes.size()), &request);
    if (!bytes.empty()) std::memcpy(request.body, bytes.data(), bytes.size());
    return request;
}
}  // namespace

SyncOutcome send_bytes_sync(requester_socket* sock, const std::vector<std::uint8_t>& bytes,
                            std::int32_t timeout_ms) {
    requester_msg request = request_of(bytes);
    requester_msg reply{};
    requester_socket_msg_send_sync(sock, &request, &reply, timeout_ms);
    SyncOutcome outcome;
    outcome.no_reply = reply.no_reply != 0;
    if (!outcome.no_reply) {
        outcome.bytes.assign(reply.body, reply.body + reply.len);
        requester_socket_msg_free(&reply);
    }
    return outcome;
}

void send_bytes_async(requester_socket* sock, const std::vector<std::uint8_t>& bytes, AsyncOutcome* outcome) {
    requester_msg request = request_of(bytes);
    // The socket keeps the bare `outcome` pointer until the callback runs, so the object must live
    // at least that long.
    requester_socket_msg_send_async(sock, &request, AsyncOutcome::callback, outcome);
}

}  // namespace vesk_test
