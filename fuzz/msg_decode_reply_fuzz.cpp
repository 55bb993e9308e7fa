// msg_decode_reply on any bytes: NULL, or a whole reply whose encoding is exactly the input and
// decodes again into an equal record.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "msg_samples.h"
#include "veskutils/msg_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    const auto len = static_cast<std::uint32_t>(size);
    msg_reply* out = nullptr;
    msg_decode_reply(data, len, &out);
    if (out == nullptr) return 0;
    FUZZ_CHECK(out->fn_free == nullptr);
    // A decoded reply that cannot be sized would abort here: that too is a broken promise.
    FUZZ_CHECK(msg_calc_encoded_reply_len(out) == len);
    std::vector<std::uint8_t> again(len);
    msg_encode_reply(out, len, again.data());
    msg_reply* twice = nullptr;
    msg_decode_reply(again.data(), len, &twice);
    FUZZ_CHECK(twice != nullptr);
    FUZZ_CHECK(vesk_test::reply_difference(*out, *twice).empty());
    std::free(twice);
    std::free(out);
    return 0;
}
