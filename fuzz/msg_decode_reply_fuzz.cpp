// Fuzzes the client's decoder of the replies it receives: any bytes give NULL or one whole reply
// that a single free() releases, and a reply that decodes encodes to the same length.
#include <cstdint>
#include <cstdlib>

#include "veskutils/msg_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    msg_reply* out = nullptr;
    msg_decode_reply(data, static_cast<std::uint32_t>(size), &out);
    if (out == nullptr) return 0;
    if (out->type >= MSG_TYPE_COUNT) std::abort();  // the tag program accepts 0 to 20 only
    // A whole record: every member it points to is readable, which sizing walks through.
    if (msg_calc_encoded_reply_len(out) != size) std::abort();
    std::free(out);
    return 0;
}
