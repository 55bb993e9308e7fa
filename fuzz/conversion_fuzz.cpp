// Fuzzes the conversions: hex text to bytes and back, the handle text form and UTF-8 to
// UTF-16LE. The first byte picks the conversion; outputs are checked against their contracts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "veskutils/conversion.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void hex(const std::uint8_t* data, std::size_t size, std::size_t out_len) {
    std::vector<std::uint8_t> out(out_len + 1, 0xee);
    std::size_t written = 12345;
    const char* text = reinterpret_cast<const char*>(data);
    int rv = conv_hex_to_bytes(out.data(), out_len, text, size, &written);
    check(out[out_len] == 0xee);  // nothing past the output
    if (rv != 0) {
        check(rv == -1 && written == 12345);
        return;
    }
    check(written <= out_len && written * 2 <= size);
    std::vector<char> back(written * 2 + 1);
    conv_bytes_to_hex(back.data(), back.size(), out.data(), written);
    check(std::strlen(back.data()) == written * 2);
}

void handle(const std::uint8_t* data, std::size_t size) {
    // The parser reads a NUL-terminated text: give it one.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::uint8_t h[16] = {};
    if (conv_ascii_to_handle(text.data(), h) != 0) return;
    char back[HANDLE_TEXT_SIZE];
    conv_handle_to_ascii(h, back);
    check(std::strlen(back) == HANDLE_TEXT_SIZE - 1);
    std::uint8_t again[16] = {};
    check(conv_ascii_to_handle(back, again) == 0 && is_handle_eq(h, again) == 1);
}

void utf16(const std::uint8_t* data, std::size_t size, std::size_t out_len) {
    std::vector<char> out(out_len + 1, '\x5a');
    int n = conv_utf8_to_utf16le(reinterpret_cast<const char*>(data), size, out.data(), out_len);
    check(out[out_len] == '\x5a');
    check(n == -1 || (n >= 0 && static_cast<std::size_t>(n) <= out_len && n % 2 == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t out_len = data[1];
    switch (data[0] % 3) {
        case 0:
            hex(data + 2, size - 2, out_len);
            break;
        case 1:
            handle(data + 2, size - 2);
            break;
        default:
            utf16(data + 2, size - 2, out_len * 4);
            break;
    }
    return 0;
}
