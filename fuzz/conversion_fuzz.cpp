// The conversions on any input; the first byte picks the conversion. Besides staying in bounds,
// each checks what it can against its inverse.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "veskutils/conversion.h"

namespace {

// Each run exercises one conversion: the entry point takes the first byte modulo CONVERSION_COUNT
// as selector and hands on the bytes after it. The two functions that need an output size read it
// from the next byte, so those outputs hold at most 255 bytes. Results are converted back where
// possible and compared with case folded, because hex output must be lower-case while input may be
// mixed. No state survives a run. The values 0 to 3 are part of the seed format, so reordering
// them changes what a stored corpus tests.
enum : std::uint8_t { TO_UTF16LE, HEX_TO_BYTES, BYTES_TO_HEX, HANDLE_TEXT, CONVERSION_COUNT };

// The cast matters: isxdigit is undefined for a negative char, which bytes from 0x80 up can be.
bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A second byte gives the output's size, the rest is the input.
void to_utf16le(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::size_t out_len = data[0];
    const char* in = reinterpret_cast<const char*>(data + 1);
    const std::size_t in_len = size - 1;
    // One guard byte past `out_len` proves nothing is written beyond it.
    std::vector<char> out(out_len + 1, '\x5a');
    // The result is a count of bytes, not of UTF-16 units, hence the test for an even number.
    const int n = conv_utf8_to_utf16le(in, in_len, out.data(), out_len);
    FUZZ_CHECK(out[out_len] == '\x5a');
    FUZZ_CHECK(n == -1 || (n >= 0 && static_cast<std::size_t>(n) <= out_len && n % 2 == 0));
    bool is_ascii = true;
    for (std::size_t i = 0; i < in_len; ++i) is_ascii = is_ascii && static_cast<unsigned char>(in[i]) < 0x80;
    // ASCII that fits has one right answer: "abc" with out_len 6 must give 6 and the bytes 61 00
    // 62 00 63 00. A NUL in the input counts as ASCII and must be converted like the rest.
    if (is_ascii && 2 * in_len <= out_len) {
        FUZZ_CHECK(n == static_cast<int>(2 * in_len));
        for (std::size_t i = 0; i < in_len; ++i) FUZZ_CHECK(out[2 * i] == in[i] && out[2 * i + 1] == 0);
    }
}

void hex_to_bytes(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::size_t out_len = data[0];
    const char* hex = reinterpret_cast<const char*>(data + 1);
    const std::size_t hex_len = size - 1;
    std::vector<std::uint8_t> out(out_len + 1, 0x5a);
    // No real count can be SIZE_MAX, so a refusal that touches `written` shows.
    std::size_t written = SIZE_MAX;
    const int r = conv_hex_to_bytes(out.data(), out_len, hex, hex_len, &written);
    FUZZ_CHECK(out[out_len] == 0x5a);
    if (r != 0) {
        FUZZ_CHECK(r == -1 && written == SIZE_MAX);
        return;
    }
    FUZZ_CHECK(hex_len <= CONV_HEX_MAX_LEN && written <= out_len);
    // The text ends at the first NUL or at hex_len: "abcd", NUL, "ef" has 4 digits and must give 2
    // bytes. An odd digit count can never pass the next check.
    const std::size_t digits = strnlen(hex, hex_len);
    FUZZ_CHECK(digits == 2 * written);
    const std::string text(hex, digits);
    bool is_all_hex = true;
    for (char c : text) is_all_hex = is_all_hex && is_hex(c);
    if (is_all_hex) {
        std::vector<char> back(2 * written + 1);
        conv_bytes_to_hex(back.data(), back.size(), out.data(), written);
        FUZZ_CHECK(lower(text) == back.data());
    }
}

void bytes_to_hex(const std::uint8_t* data, std::size_t size) {
    // Longer input is cut so that its 2 * n digits stay within the length limit of the decoder
    // that reads them back.
    const std::size_t n = size < CONV_HEX_MAX_LEN / 2 ? size : CONV_HEX_MAX_LEN / 2;
    // Room for the digits, the NUL and a guard byte: n = 3 makes 8 bytes, of which the call is
    // told of 7.
    std::vector<char> hex(2 * n + 2, '\x5a');
    conv_bytes_to_hex(hex.data(), 2 * n + 1, data, n);
    FUZZ_CHECK(hex[2 * n] == '\0' && hex[2 * n + 1] == '\x5a');
    for (std::size_t i = 0; i < 2 * n; ++i)
        FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(hex[i])) &&
                   !std::isupper(static_cast<unsigned char>(hex[i])));
    std::vector<std::uint8_t> back(n + 1);
    std::size_t written = 0;
    FUZZ_CHECK(conv_hex_to_bytes(back.data(), n, hex.data(), 2 * n, &written) == 0);
    FUZZ_CHECK(written == n && (n == 0 || std::memcmp(back.data(), data, n) == 0));
}

void handle_text(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() adds the NUL
    std::uint8_t handle[sizeof(vesk_handle)] = {};
    if (conv_ascii_to_handle(text.c_str(), handle) == 0) {
        char back[HANDLE_TEXT_SIZE];
        conv_handle_to_ascii(handle, back);
        // Only text in the exact printed layout is compared: hyphens where `back` has them, hex
        // digits elsewhere. Characters after the full form are left out of the comparison.
        bool is_strict = text.size() >= HANDLE_TEXT_SIZE - 1;
        for (std::size_t i = 0; is_strict && i + 1 < HANDLE_TEXT_SIZE; ++i)
            is_strict = back[i] == '-' ? text[i] == '-' : is_hex(text[i]);
        if (is_strict) FUZZ_CHECK(lower(text.substr(0, HANDLE_TEXT_SIZE - 1)) == back);
    }
    // The other direction needs a whole handle of raw bytes, and any such bytes must survive
    // printing and parsing.
    if (size >= sizeof(vesk_handle)) {
        char form[HANDLE_TEXT_SIZE];
        conv_handle_to_ascii(data, form);
        FUZZ_CHECK(std::strlen(form) == HANDLE_TEXT_SIZE - 1);
        std::uint8_t again[sizeof(vesk_handle)] = {};
        FUZZ_CHECK(conv_ascii_to_handle(form, again) == 0);
        FUZZ_CHECK(is_handle_eq(data, again) == 1);
    }
    FUZZ_CHECK(is_handle_eq(nullptr, handle) == 0 && is_handle_eq(handle, nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0] % CONVERSION_COUNT) {
        case TO_UTF16LE:
            to_utf16le(data + 1, size - 1);
            break;
        case HEX_TO_BYTES:
            hex_to_bytes(data + 1, size - 1);
            break;
        case BYTES_TO_HEX:
            bytes_to_hex(data + 1, size - 1);
            break;
        // The modulo leaves only HANDLE_TEXT for this branch.
        default:
            handle_text(data + 1, size - 1);
            break;
    }
    return 0;
}
