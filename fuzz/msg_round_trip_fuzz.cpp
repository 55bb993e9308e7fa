// Round trip: the first byte picks request (even) or reply (odd), the rest is decoded. Whatever
// decodes must size to the input's length, encode back to the very input bytes (the encoding is
// canonical) and decode again into an equal record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "msg_samples.h"
#include "veskutils/msg_coding.h"

namespace {

void round_trip_request(const std::uint8_t* in, std::uint32_t len) {
    msg_request* first = nullptr;
    msg_decode_request(in, len, &first);
    if (first == nullptr) return;
    FUZZ_CHECK(msg_calc_encoded_request_len(first) == len);
    std::vector<std::uint8_t> bytes(len);
    msg_encode_request(first, len, bytes.data());
    FUZZ_CHECK(len == 0 || std::memcmp(bytes.data(), in, len) == 0);
    msg_request* second = nullptr;
    msg_decode_request(bytes.data(), len, &second);
    FUZZ_CHECK(second != nullptr);
    FUZZ_CHECK(vesk_test::request_difference(*first, *second).empty());
    std::free(second);
    std::free(first);
}

void round_trip_reply(const std::uint8_t* in, std::uint32_t len) {
    msg_reply* first = nullptr;
    msg_decode_reply(in, len, &first);
    if (first == nullptr) return;
    FUZZ_CHECK(msg_calc_encoded_reply_len(first) == len);
    std::vector<std::uint8_t> bytes(len);
    msg_encode_reply(first, len, bytes.data());
    FUZZ_CHECK(len == 0 || std::memcmp(bytes.data(), in, len) == 0);
    msg_reply* second = nullptr;
    msg_decode_reply(bytes.data(), len, &second);
    FUZZ_CHECK(second != nullptr);
    FUZZ_CHECK(vesk_test::reply_difference(*first, *second).empty());
    std::free(second);
    std::free(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size - 1 > UINT32_MAX) return 0;
    const auto len = static_cast<std::uint32_t>(size - 1);
    if (data[0] % 2 == 0) {
        round_trip_request(data + 1, len);
    } else {
        round_trip_reply(data + 1, len);
    }
    return 0;
}
