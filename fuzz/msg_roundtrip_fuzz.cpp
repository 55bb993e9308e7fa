// Round trip of both record kinds: whatever decodes encodes to exactly its input's bytes and
// decodes again into an equal record. The first byte picks requests (even) or replies (odd).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg_samples.h"
#include "veskutils/msg_coding.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "round trip broken: %s %s\n", what, detail.c_str());
    std::abort();
}

template <typename Record, typename Decode, typename Size, typename Encode, typename Diff>
void round_trip(const std::uint8_t* data, std::uint32_t size, Decode decode, Size calc, Encode encode,
                Diff difference) {
    Record* first = nullptr;
    decode(data, size, &first);
    if (first == nullptr) return;
    std::uint32_t len = calc(first);
    if (len != size) fail("size", std::to_string(len) + " != " + std::to_string(size));
    std::vector<std::uint8_t> again(len);
    first->fn_free = nullptr;  // not carried: the decoder's choice, never to be called
    encode(first, len, again.data());
    if (std::memcmp(again.data(), data, size) != 0) fail("bytes", "differ after re-encoding");
    Record* second = nullptr;
    decode(again.data(), len, &second);
    if (second == nullptr) fail("decode", "of the re-encoding failed");
    std::string diff = difference(*first, *second);
    if (!diff.empty()) fail("record", diff);
    std::free(first);
    std::free(second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size - 1 > UINT32_MAX) return 0;
    auto len = static_cast<std::uint32_t>(size - 1);
    if (data[0] % 2 == 0) {
        round_trip<msg_request>(data + 1, len, msg_decode_request, msg_calc_encoded_request_len, msg_encode_request,
                                vesk_test::request_difference);
    } else {
        round_trip<msg_reply>(data + 1, len, msg_decode_reply, msg_calc_encoded_reply_len, msg_encode_reply,
                              vesk_test::reply_difference);
    }
    return 0;
}
