// Fuzzes the daemon's decoder, which every local user can reach: any bytes give NULL or one whole
// request that a single free() releases, and a request that decodes encodes to the same length.
#include <cstdint>
#include <cstdlib>

#include "veskutils/msg_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    msg_request* out = nullptr;
    msg_decode_request(data, static_cast<std::uint32_t>(size), &out);
    if (out == nullptr) return 0;
    if (out->type >= MSG_TYPE_COUNT) std::abort();  // the tag program accepts 0 to 20 only
    // A whole record: every member it points to is readable, which sizing walks through.
    if (msg_calc_encoded_request_len(out) != size) std::abort();
    std::free(out);
    return 0;
}
