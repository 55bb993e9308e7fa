// Conversions around the message records: UTF-8 to UTF-16LE, hex text and bytes, the text form of
// a handle, handle comparison and handle lists; and the text forms that diagnostics print (log.h):
// a result code's name and a byte array as C source. No state; only conv_bytes_to_hex logs.
#include "veskutils/conversion.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <safe_mem_lib.h>

#include "internal.h"
#include "veskutils/log.h"

namespace {

constexpr std::size_t HANDLE_SIZE = sizeof(vesk_handle);
// Bytes per group of the 8-4-4-4-12 text form.
constexpr std::size_t HANDLE_GROUPS[] = {4, 2, 2, 2, 6};
constexpr std::size_t HANDLE_GROUP_COUNT = sizeof HANDLE_GROUPS / sizeof HANDLE_GROUPS[0];
static_assert(HANDLE_GROUPS[0] + HANDLE_GROUPS[1] + HANDLE_GROUPS[2] + HANDLE_GROUPS[3] + HANDLE_GROUPS[4] ==
              HANDLE_SIZE);
static_assert(2 * HANDLE_SIZE + HANDLE_GROUP_COUNT == HANDLE_TEXT_SIZE);

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// Values per line of print_bytes.
constexpr std::uint32_t BYTES_PER_LINE = 12;

constexpr std::uint32_t RESULT_NAME_COUNT = 14;
// Indexed by code; 2 is part of the numbering but has no name of its own.
constexpr const char* RESULT_NAMES[RESULT_NAME_COUNT] = {"SUCCESS",
                                                         "UNINITIALIZED",
                                                         "UNKNOWN",
                                                         "NO_PERMISSION",
                                                         "API_MISSMATCH",
                                                         "INVALID_HANDLE",
                                                         "INVALID_INPUT",
                                                         "BUFFER_TOO_SMALL",
                                                         "BACKOFF",
                                                         "INTERNAL",
                                                         "CONNECTION_FAILED",
                                                         "OOM",
                                                         "AUTH",
                                                         "FAIL"};
static_assert(RESULT_NAME_COUNT == FAIL + 1, "one name per code up to FAIL");
constexpr int NOT_HEX = -1;

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return NOT_HEX;
}

// One or two hex digits at `pair`: the first must be a digit; a second digit that is not hex
// leaves the one-digit value. No blanks, signs or "0x" are accepted.
[[nodiscard]] bool parse_pair(const char* pair, std::uint8_t* value) {
    const int high = hex_value(pair[0]);
    if (high == NOT_HEX) return false;
    const int low = hex_value(pair[1]);
    *value = static_cast<std::uint8_t>(low == NOT_HEX ? high : (high << 4) | low);
    return true;
}

// Characters before the first NUL among the first `max_len`; 0 for NULL. Not safeclib's
// strnlen_s: it reads past its bound (a text that ends at the last byte of a mapped page faults),
// while memchr looks at no byte beyond `max_len`.
[[nodiscard]] std::size_t bounded_length(const char* text, std::size_t max_len) {
    if (text == nullptr) return 0;
    const void* nul = std::memchr(text, '\0', max_len);
    return nul == nullptr ? max_len : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
}

}  // namespace

extern "C" {

int conv_utf8_to_utf16le(const char* in, size_t in_len, char* out, size_t out_len) {
    iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv_open's failure value
    if (converter == reinterpret_cast<iconv_t>(-1)) return -1;
    // iconv's interface takes a non-const input pointer but never writes through it.
    char* in_at = const_cast<char*>(in);
    size_t in_left = in_len;
    char* out_at = out;
    size_t out_left = out_len;
    const size_t irreversible = iconv(converter, &in_at, &in_left, &out_at, &out_left);
    (void)iconv_close(converter);                      // nothing to recover: the result is already known
    if (irreversible != 0 || in_left != 0) return -1;  // also covers (size_t)-1, an error
    return static_cast<int>(out_len - out_left);
}

int conv_hex_to_bytes(uint8_t* out, size_t out_len, const char* hex, size_t hex_len, size_t* written) {
    if (hex_len > CONV_HEX_MAX_LEN) return -1;
    const size_t n = bounded_length(hex, hex_len);
    if (n % 2 != 0 || n / 2 > out_len) return -1;
    for (size_t i = 0; i < n / 2; ++i) {
        if (!parse_pair(hex + 2 * i, &out[i])) return -1;
    }
    *written = n / 2;
    return 0;
}

void conv_bytes_to_hex(char* dst, size_t dst_len, const uint8_t* src, size_t src_len) {
    // dst_len < 2 x src_len + 1, said without computing 2 x src_len + 1, which can wrap.
    if (dst_len == 0 || (dst_len - 1) / 2 < src_len) FAIL_FAST("Destination buffer to small");
    for (size_t i = 0; i < src_len; ++i) {
        dst[2 * i] = HEX_DIGITS[src[i] >> 4];
        dst[2 * i + 1] = HEX_DIGITS[src[i] & 0xf];
    }
    dst[2 * src_len] = '\0';
}

int conv_ascii_to_handle(const char* text, uint8_t* handle) {
    for (size_t group = 0; group < HANDLE_GROUP_COUNT; ++group) {
        const size_t size = HANDLE_GROUPS[group];
        size_t written = 0;
        if (conv_hex_to_bytes(handle, size, text, 2 * size, &written) != 0 || written < size) return -1;
        // A full group proves its 2 x size characters are there, so the separator can be read.
        if (group + 1 < HANDLE_GROUP_COUNT && text[2 * size] != '-') return -1;
        text += 2 * size + 1;
        handle += size;
    }
    return 0;
}

void conv_handle_to_ascii(const uint8_t* handle, char* text) {
    for (size_t group = 0; group < HANDLE_GROUP_COUNT; ++group) {
        const size_t size = HANDLE_GROUPS[group];
        conv_bytes_to_hex(text, 2 * size + 1, handle, size);
        if (group + 1 < HANDLE_GROUP_COUNT) text[2 * size] = '-';
        text += 2 * size + 1;
        handle += size;
    }
}

int is_handle_eq(const uint8_t* a, const uint8_t* b) {
    if (a == nullptr || b == nullptr) return 0;
    int diff = 0;
    if (memcmp_s(a, HANDLE_SIZE, b, HANDLE_SIZE, &diff) != 0) return 0;
    return diff == 0 ? 1 : 0;
}

vesk_handle_list* alloc_handle_list(uint32_t num) {
    // The header, then num handles; 16 x num can exceed a 32-bit size.
    constexpr size_t header = sizeof(vesk_handle_list);
    // In 64 bits: on a 64-bit host the bound cannot be reached, and clang rejects a comparison
    // of a u32 that is always false.
    if (std::uint64_t{num} * sizeof(vesk_handle) > SIZE_MAX - header) return nullptr;
    auto* list = static_cast<vesk_handle_list*>(std::calloc(1, header + num * sizeof(vesk_handle)));
    if (list == nullptr) return nullptr;
    list->num = num;
    return list;
}

}  // extern "C"

// The text forms that diagnostics print, declared in log.h.
extern "C" {

const char* log_strerror(vesk_result code) {
    return code < RESULT_NAME_COUNT ? RESULT_NAMES[code] : "UNKNOWN";
}

void print_bytes(FILE* stream, const char* name, const uint8_t* data, uint32_t len) {
    (void)std::fprintf(stream, "static uint8_t %s[] = {\n", name);  // write errors are not reported
    for (std::uint32_t i = 0; i < len; ++i) {
        if (i != 0 && i % BYTES_PER_LINE == 0) (void)std::fputs("\n", stream);
        (void)std::fprintf(stream, " 0x%02x", static_cast<unsigned int>(data[i]));
        if (i != len - 1) (void)std::fputs(",", stream);
    }
    (void)std::fputs("\n};\n", stream);
}

}  // extern "C"
