// Daemon-side coding: sizes and encodes replies, decodes requests; the bytes are the serializer's.
#include "veskutils/msg_coding.h"

#include <cstdint>

#include "internal.h"
#include "veskutils_tool.h"

extern "C" {

uint32_t msg_calc_encoded_reply_len(const msg_reply* reply) {
    const lmv_size_result r = __internal_get_encoded_size(vesk::msg_reply_schema, reply, 0);
    // A reply the daemon built itself and cannot size is a broken invariant, not input to reject.
    if (r.error != LMV_OK) FAIL_FAST("Could not encode reply: %s", lmv_get_error(r.error));
    return r.size;
}

void msg_encode_reply(msg_reply* reply, uint32_t len, uint8_t* buf) {
    const lmv_result r = __internal_encode_with_buffer(vesk::msg_reply_schema, reply, 0, len, buf);
    if (r.error != LMV_OK) FAIL_FAST("Encode reply failed with: %s", lmv_get_error(r.error));
    // Last: the hook may release what the record points to, never the record itself.
    if (reply->fn_free != nullptr) reply->fn_free(reply);
}

void msg_decode_request(const uint8_t* buf, uint32_t len, msg_request** out) {
    const lmv_result r = __internal_decode(vesk::msg_request_schema, len, buf, 0);
    if (r.error != LMV_OK) {
        // Any local peer can send bytes that do not decode: limited per peer and interval.
        vesk::log_decode_failure(__FILE__, __LINE__, lmv_get_error(r.error));
        *out = nullptr;
        return;
    }
    *out = static_cast<msg_request*>(r.record);
}

}  // extern "C"
