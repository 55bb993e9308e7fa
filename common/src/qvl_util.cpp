// qvl_util: typed requests to the daemon, and the helpers that tie a process to its surroundings.
#include "veskutils/qvl_util.h"

#include <cstdint>
#include <cstdlib>

#include "internal.h"
#include "pardex.h"
#include "veskutils/msg_coding.h"
#include "veskutils/requester_socket.h"
#include "whorl.h"

namespace {

// One asynchronous request from its send until its callback has returned.
struct pending_async_request {
    msg_reply_callback callback;
    std::uint32_t request_type;
    void* user_arg;
};

constexpr vesk_return result_of(vesk_result code) {
    return vesk_return{code, 0};
}

// Sizes the request and encodes it into a new transport message; false (nothing allocated
// or encoded, and so no fn_free hook run) when the coder cannot size it or the daemon would
// not take its length, either logged.
[[nodiscard]] bool encode_request(msg_request* request, requester_msg* out) {
    std::uint32_t len = msg_calc_encoded_request_len(request);
    if (len == 0 || vesk::is_request_too_long(len)) return false;
    requester_socket_msg_alloc_mem(len, out);
    msg_encode_request(request, out->len, out->body);
    return true;
}

// Decodes the reply bytes and releases their transport message; a reply that does not
// decode or answers another type ends the process.
msg_reply* decode_reply(requester_msg* reply, std::uint32_t request_type) {
    msg_reply* decoded = nullptr;
    msg_decode_reply(reply->body, reply->len, &decoded);
    requester_socket_msg_free(reply);
    if (decoded == nullptr) FAIL_FAST("Decoding Reply to Request-Type %u failed", request_type);
    if (decoded->type != request_type) FAIL_FAST("Reply has wrong type");
    return decoded;
}

vesk_return send_request_common(requester_socket* sock, msg_request* request, msg_reply** reply,
                                std::int32_t timeout_ms) {
    requester_msg request_msg{};
    if (!encode_request(request, &request_msg)) return result_of(INVALID_INPUT);
    requester_msg reply_msg{};
    requester_socket_msg_send_sync(sock, &request_msg, &reply_msg, timeout_ms);
    if (reply_msg.no_reply) return result_of(CONNECTION_FAILED);
    // The type is read after the encoder ran the request's fn_free: that releases what the
    // record points to, never the record.
    *reply = decode_reply(&reply_msg, request->type);
    return (*reply)->result;
}

// The socket's raw callback: runs once per request on an NNG thread, or on the sending
// thread once the socket is offline; the request slot is already free again when it runs.
void async_reply_completion(requester_msg* reply, void* arg) {
    auto* pending = static_cast<pending_async_request*>(arg);
    // Without a reply (offline socket, lost connection) the caller still hears of the end,
    // with NULL, so that it can release its argument.
    msg_reply* decoded = reply->no_reply ? nullptr : decode_reply(reply, pending->request_type);
    pending->callback(decoded, pending->user_arg);
    std::free(pending);
}

}  // namespace

extern "C" {

vesk_return msg_send_request(requester_socket* sock, msg_request* request, msg_reply** reply) {
    return send_request_common(sock, request, reply, 0);
}

vesk_return msg_send_request_timed(requester_socket* sock, msg_request* request, msg_reply** reply,
                                   std::int32_t timeout_ms) {
    return send_request_common(sock, request, reply, timeout_ms);
}

vesk_return msg_send_request_async(requester_socket* sock, msg_request* request, msg_reply_callback callback,
                                   void* user_arg) {
    requester_msg request_msg{};
    if (!encode_request(request, &request_msg)) return result_of(INVALID_INPUT);
    auto* pending = static_cast<pending_async_request*>(std::calloc(1, sizeof(pending_async_request)));
    if (pending == nullptr) FAIL_FAST("OOM on msg send");
    pending->callback = callback;
    pending->request_type = request->type;
    pending->user_arg = user_arg;
    requester_socket_msg_send_async(sock, &request_msg, async_reply_completion, pending);
    return result_of(SUCCESS);
}

}  // extern "C"

// Daemon integration helpers.
extern "C" {

const char* quenvale_endpoint(void) {
    // Not copied: callers must not change the environment while they use the result.
    const char* endpoint = std::getenv("QUENVALED");  // NOLINT(concurrency-mt-unsafe)
    return endpoint != nullptr ? endpoint : "ipc:///var/run/quenvale.ipc";
}

void notify_initsystem(void) {
    // A daemon that cannot tell the init system still serves: log and carry on.
    if (int rv = pardex_notify_ready(); rv != 1) VESK_LOG("Notify pardex failed: %d", rv);
}

// Every process registers under the daemon's name, whatever its own program is called.
int install_crashhandler(void) {
    return install_crash_handler("quenvaled");
}

}  // extern "C"
