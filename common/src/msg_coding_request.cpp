// Client-side coding: sizes and encodes requests, decodes replies; the bytes are the serializer's.
#include "veskutils/msg_coding.h"

#include <cstdint>

#include "internal.h"
#include "veskutils_tool.h"

extern "C" {

uint32_t msg_calc_encoded_request_len(const msg_request* request) {
    const lmv_size_result r = __internal_get_encoded_size(vesk::msg_request_schema, request, 0);
    if (r.error != LMV_OK) {
        // The caller reports INVALID_INPUT for a request it cannot send; nothing else is wrong.
        VESK_LOG("Could not encode request: %s", lmv_get_error(r.error));
        return 0;
    }
    return r.size;
}

void msg_encode_request(msg_request* request, uint32_t len, uint8_t* buf) {
    const lmv_result r = __internal_encode_with_buffer(vesk::msg_request_schema, request, 0, len, buf);
    if (r.error != LMV_OK) FAIL_FAST("Encode request failed with %s", lmv_get_error(r.error));
    // Last: the hook may release what the record points to, never the record itself.
    if (request->fn_free != nullptr) request->fn_free(request);
}

void msg_decode_reply(const uint8_t* buf, uint32_t len, msg_reply** out) {
    const lmv_result r = __internal_decode(vesk::msg_reply_schema, len, buf, 0);
    if (r.error != LMV_OK) {
        // Any local peer can send bytes that do not decode: limited per peer and interval.
        vesk::log_decode_failure(__FILE__, __LINE__, lmv_get_error(r.error));
        *out = nullptr;
        return;
    }
    *out = static_cast<msg_reply*>(r.record);
}

}  // extern "C"
