// Writes the fuzzers' seed corpus: valid encodings of every request and reply type (nullables
// NULL and set) and a few inputs per conversion, under <dir>/<target>/.
//   fuzz_seed_generator <dir>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msg_samples.h"
#include "veskutils/conversion.h"
#include "veskutils/msg_coding.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Creates missing parent directories too, and accepts a directory that exists. A failed open
// leaves the stream in a failed state in which write does nothing, so the one test at the end
// covers both opening and writing.
bool write_seed(const fs::path& dir, const std::string& name, const bytes& content) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// The braces make a vector holding the selector as its one element; parentheses would make
// `selector` zero bytes instead.
bytes with_selector(std::uint8_t selector, const bytes& rest) {
    bytes b{selector};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Copies by iterator, so a NUL inside the string is kept.
bytes text_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

}  // namespace

// Writes the record seeds first, then the conversion seeds. `is_ok` stands before each call in the
// && chain, so after the first failure nothing more is written and the exit code is 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    bool is_ok = true;
    for (vesk_test::Nullables n : {vesk_test::Nullables::kNull, vesk_test::Nullables::kSet}) {
        const std::string variant = n == vesk_test::Nullables::kNull ? "-null" : "-set";
        for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type) {
            // A fresh arena per type, alive until both records of this round are encoded.
            vesk_test::SampleArena arena;
            const std::string suffix = std::to_string(type) + variant;

            msg_request request = vesk_test::sample_request(type, n, arena);
            bytes req(msg_calc_encoded_request_len(&request));
            msg_encode_request(&request, static_cast<std::uint32_t>(req.size()), req.data());
            is_ok = is_ok && write_seed(root / "msg_decode_request", "request-" + suffix, req);
            // Selector 0 means request and 1 reply, matching the parity test in the round-trip
            // target.
            is_ok = is_ok && write_seed(root / "msg_round_trip", "request-" + suffix, with_selector(0, req));

            msg_reply reply = vesk_test::sample_reply(type, n, arena);
            bytes rep(msg_calc_encoded_reply_len(&reply));
            msg_encode_reply(&reply, static_cast<std::uint32_t>(rep.size()), rep.data());
            is_ok = is_ok && write_seed(root / "msg_decode_reply", "reply-" + suffix, rep);
            is_ok = is_ok && write_seed(root / "msg_round_trip", "reply-" + suffix, with_selector(1, rep));
        }
    }
    // Conversions: selector, then (for the first two) the output size, then the input.
    const fs::path conv = root / "conversion";
    // The size byte 0x40 allows 64 output bytes; the 8 letters need 16, so the exact ASCII
    // comparison runs.
    is_ok = is_ok && write_seed(conv, "utf16le-ascii", with_selector(0, text_bytes("\x40password")));
    // Holds sequences of 2, 3 and 4 bytes. The last one becomes a surrogate pair, which makes 9
    // units or 18 bytes in all.
    is_ok = is_ok &&
            write_seed(conv, "utf16le-multibyte",
                       with_selector(0, text_bytes("\x40gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91")));
    // The literal is split because a hex escape takes every hex digit after it: joined, the zeros
    // would belong to \x10. The 10 digits stand for 5 bytes, within the 16 allowed.
    is_ok = is_ok && write_seed(conv, "hex-mixed-case",
                                with_selector(1, text_bytes("\x10"
                                                            "00ff7Fa0Bc")));
    // The explicit length 8 keeps what follows the NUL: one size byte, four digits, the NUL and
    // two more digits. Only the digits before the NUL count, so a successful decode writes 2
    // bytes.
    is_ok = is_ok && write_seed(conv, "hex-with-nul",
                                with_selector(1, text_bytes(std::string("\x10"
                                                                        "abcd\0ef",
                                                                        8))));
    // No size byte here: all six bytes are input and print as 12 digits.
    is_ok = is_ok && write_seed(conv, "bytes", with_selector(2, {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}));
    // The upper-case digits make the comparison depend on case folding, as the printed form is
    // lower-case.
    is_ok = is_ok &&
            write_seed(conv, "handle", with_selector(3, text_bytes("00112233-4455-6677-8899-AABBCCDDEEFF")));
    // Cut after the third group, so it is too short for the strict comparison.
    is_ok = is_ok && write_seed(conv, "handle-short", with_selector(3, text_bytes("00112233-4455-6677")));
    if (!is_ok) std::fprintf(stderr, "could not write the corpus under %s\n", argv[1]);
    return is_ok ? 0 : 1;
}
