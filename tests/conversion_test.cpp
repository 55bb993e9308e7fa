// Conversions: UTF-16LE, hex text and bytes, the handle text form, handle comparison and lists.
#include "veskutils/conversion.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One conversion. The result is the number of bytes written, or -1 on failure, in which case the
// expected bytes are not looked at.
struct Utf16Case {
    std::string in;  // may hold NULs
    // Capacity in bytes, not in 16-bit units: "AB" needs 4, so 3 must fail.
    std::size_t out_len;
    int result;
    std::string out;  // the bytes written when result >= 0
};

// Expected strings that hold NULs are built with an explicit length, because a plain literal would
// be cut at the first NUL. The surrogate pair works out as follows: U+1F600 less 0x10000 is
// 0xF600; its upper ten bits are 0x3D, giving 0xD83D, and its lower ten are 0x200, giving 0xDE00.
// Stored low byte first that is 3d d8 00 de.
const Utf16Case UTF16_CASES[] = {
    {"A", 8, 2, std::string("A\0", 2)},
    {"", 8, 0, ""},
    {"\xc3\xa9", 8, 2, std::string("\xe9\0", 2)},
    {"\xe2\x82\xac", 8, 2, "\xac\x20"},
    {"\xf0\x9f\x98\x80", 8, 4, std::string("\x3d\xd8\x00\xde", 4)},  // a surrogate pair
    {std::string("a\0b", 3), 8, 6, std::string("a\0\0\0b\0", 6)},
    {"AB", 4, 4, std::string("A\0B\0", 4)},  // exactly fits
    {"AB", 3, -1, ""},                       // output too small
    {"\xc3", 8, -1, ""},                     // incomplete
    {"\xff", 8, -1, ""},                     // invalid
    {"a\xc3(", 8, -1, ""},                   // invalid continuation
};

TEST(ConvUtf8ToUtf16le, ConvertsExactlyTheInputWithoutBomOrTerminator) {
    // glibc loads this converter as a module, which the big-endian MIPS cross toolchain's
    // glibc does not ship (musl has it built in).
    iconv_t probe = iconv_open("UTF-16LE", "UTF-8");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv_open's failure value
    if (probe == reinterpret_cast<iconv_t>(-1)) {
        GTEST_SKIP() << "this C library has no UTF-8 to UTF-16LE converter";
    }
    (void)iconv_close(probe);
    for (const Utf16Case& c : UTF16_CASES) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " into " + std::to_string(c.out_len));
        // The filler makes a stray write visible: a terminator stored after the result would
        // replace a 0x55 in the tail.
        std::vector<char> out(c.out_len, '\x55');
        // The input goes in with its length, so the NUL inside "a\0b" is converted like another
        // character, giving 6 bytes.
        const int result = conv_utf8_to_utf16le(c.in.data(), c.in.size(), out.data(), out.size());
        // ASSERT rather than EXPECT, because the result is used below as a length into the buffer.
        ASSERT_EQ(c.result, result);
        if (result < 0) continue;
        EXPECT_EQ(c.out, std::string(out.data(), static_cast<std::size_t>(result)));
        for (std::size_t i = static_cast<std::size_t>(result); i < out.size(); ++i) EXPECT_EQ('\x55', out[i]);
    }
}

// A start value for the written count that no row can produce, the longest output being 2048
// bytes. Finding it after a failure shows that the count was not stored.
constexpr std::size_t UNTOUCHED = 12345;

// One parse of hex text. hex_len is kept apart from the string's own size so that a row can set
// the bound before or beyond the end of the text.
struct HexCase {
    const char* label;
    std::string hex;  // may hold NULs
    bool is_null;
    std::size_t hex_len;
    std::size_t out_len;
    int result;
    Bytes out;
};

// The tables are built on the first call and live until the process ends, so the returned
// reference stays valid. long_hex has to come first, since a row copies it: 2048 pairs make 4096
// characters, the longest hex_len accepted here.
const std::vector<HexCase>& hex_cases() {
    static const std::string long_hex = [] {
        std::string s;
        for (int i = 0; i < 2048; ++i) s += "a5";
        return s;
    }();
    // The rows pin down an uneven rule. A pair whose first character is not a hex digit fails, but
    // a bad second character just ends the number, so "1g" gives 0x01 and "0x12" gives 0x00, 0x12.
    // Text ends at hex_len or at a NUL, whichever comes first: "00\0ff" with the odd bound 5 still
    // succeeds. The rows with 4097 and 5000 therefore fail because of the bound itself, not
    // because of the two characters behind it.
    static const std::vector<HexCase> cases = {
        {"empty", "", false, 0, 4, 0, {}},
        {"null", "", true, 8, 4, 0, {}},
        {"zero hex_len", "00ff", false, 0, 4, 0, {}},
        {"mixed case", "0A1b", false, 4, 2, 0, {0x0a, 0x1b}},
        {"all digits",
         "0123456789abcdefABCDEF",
         false,
         22,
         11,
         0,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
        {"bounded by hex_len", "00ff", false, 2, 4, 0, {0x00}},
        {"stops at NUL", std::string("00\0ff", 5), false, 5, 4, 0, {0x00}},
        {"hex_len past the text", "ff", false, 100, 4, 0, {0xff}},
        {"second character not hex", "1g", false, 2, 1, 0, {0x01}},
        {"0x is a digit and a non-digit", "0x12", false, 4, 2, 0, {0x00, 0x12}},
        {"odd length", "abc", false, 3, 4, -1, {}},
        {"output too small", "0A1b", false, 4, 1, -1, {}},
        {"minus sign", "-1", false, 2, 1, -1, {}},
        {"plus sign", "+1", false, 2, 1, -1, {}},
        {"leading blank", " 1", false, 2, 1, -1, {}},
        {"tab", "\t1", false, 2, 1, -1, {}},
        {"first character not hex", "g0", false, 2, 1, -1, {}},
        {"bad second pair", "00x0", false, 4, 2, -1, {}},
        {"longest text", long_hex, false, 4096, 2048, 0, Bytes(2048, 0xa5)},
        {"hex_len above the limit", "00", false, 4097, 2048, -1, {}},
        {"hex_len far above the limit", "00", false, 5000, 2048, -1, {}},
    };
    return cases;
}

TEST(ConvHexToBytes, ParsesPairsByTheStatedRuleAndNothingLooser) {
    for (const HexCase& c : hex_cases()) {
        SCOPED_TRACE(c.label);
        // The guard byte lies just past the length the parser is told, so a write one byte too far
        // lands in owned memory and is detected.
        Bytes out(c.out_len + 1, 0xee);  // one guard byte
        std::size_t written = UNTOUCHED;
        const char* hex = c.is_null ? nullptr : c.hex.c_str();
        ASSERT_EQ(c.result, conv_hex_to_bytes(out.data(), c.out_len, hex, c.hex_len, &written));
        if (c.result != 0) {
            // A failed parse must leave the count alone. The output bytes are not checked in that
            // case.
            EXPECT_EQ(UNTOUCHED, written);
            continue;
        }
        // This has to stop the test on a mismatch, because the next line uses the count to form an
        // iterator into the buffer.
        ASSERT_EQ(c.out.size(), written);
        EXPECT_EQ(c.out, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)));
        EXPECT_EQ(0xee, out[c.out_len]);
    }
}

struct ToHexCase {
    Bytes src;
    std::size_t dst_len;
    std::string text;
};

// The smallest room is two digits a byte plus the NUL: 3 bytes need 7 and 8 bytes need 17. The row
// with 12 leaves spare room that must stay unwritten.
const ToHexCase TO_HEX_CASES[] = {
    {{}, 1, ""},
    {{0x00, 0xff, 0x1a}, 7, "00ff1a"},
    {{0x00, 0xff, 0x1a}, 12, "00ff1a"},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, 17, "0123456789abcdef"},
};

TEST(ConvBytesToHex, WritesLowerCaseDigitsAndOneNulAndNothingMore) {
    for (const ToHexCase& c : TO_HEX_CASES) {
        SCOPED_TRACE(c.text + " into " + std::to_string(c.dst_len));
        std::vector<char> dst(c.dst_len + 1, 'X');
        conv_bytes_to_hex(dst.data(), c.dst_len, c.src.data(), c.src.size());
        EXPECT_STREQ(c.text.c_str(), dst.data());
        // The first index after the NUL is 2 x size + 1. For 3 bytes into 12 the loop checks
        // indexes 7 to 12, the last being the guard beyond dst_len.
        for (std::size_t i = 2 * c.src.size() + 1; i < dst.size(); ++i)
            EXPECT_EQ('X', dst[i]) << "index " << i;
    }
}

// Every byte equals its index, so a swapped or skipped byte shows up in the text as a digit pair
// out of sequence.
constexpr std::uint8_t COUNTING[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Groups of 4, 2, 2, 2 and 6 bytes: 32 digits and 4 dashes make 36 characters.
constexpr const char* COUNTING_TEXT = "00010203-0405-0607-0809-0a0b0c0d0e0f";

TEST(ConvHandleToAscii, WritesTheGroupsWithDashesAndANul) {
    char text[HANDLE_TEXT_SIZE + 1];
    // A guard after the stated size; the NUL must still fall inside it.
    text[HANDLE_TEXT_SIZE] = 'X';
    conv_handle_to_ascii(COUNTING, text);
    EXPECT_STREQ(COUNTING_TEXT, text);
    EXPECT_EQ('X', text[HANDLE_TEXT_SIZE]);

    // Bytes with the top bit set would print wrongly if they were widened as signed values, which
    // the small bytes of the first handle cannot show.
    const std::uint8_t high[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                   0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
    conv_handle_to_ascii(high, text);
    EXPECT_STREQ("fedcba98-7654-3210-ffee-ddccbbaa9988", text);
}

// No expected bytes are needed: each accepted row spells the same handle, COUNTING.
struct HandleTextCase {
    const char* label;
    std::string text;
    int result;
};

// Most rejected rows keep the full 36 characters, so a length check alone would let them through.
// "0001020-30405" moves the first dash one place to the left, and the signed and blank pairs are
// forms that strtol would accept.
const HandleTextCase HANDLE_TEXT_CASES[] = {
    {"lower case", COUNTING_TEXT, 0},
    {"upper case", "00010203-0405-0607-0809-0A0B0C0D0E0F", 0},
    {"text after the 36th character", "00010203-0405-0607-0809-0a0b0c0d0e0fXYZ", 0},
    {"35 characters", "00010203-0405-0607-0809-0a0b0c0d0e0", -1},
    {"empty", "", -1},
    {"9th character not a dash", "00010203x0405-0607-0809-0a0b0c0d0e0f", -1},
    {"last dash missing", "00010203-0405-0607-0809x0a0b0c0d0e0f", -1},
    {"group too short", "0001020-30405-0607-0809-0a0b0c0d0e0f", -1},
    {"first digit of a pair not hex", "g0010203-0405-0607-0809-0a0b0c0d0e0f", -1},
    {"signed pair", "-1010203-0405-0607-0809-0a0b0c0d0e0f", -1},
    {"blank in a pair", "00010203-0405-0607-0809-0a0b0c0d0e 1", -1},
    {"NUL in a group", std::string("00010203-04\0005-0607-0809-0a0b0c0d0e0f", 36), -1},
};

TEST(ConvAsciiToHandle, AcceptsTheTextFormOnly) {
    for (const HandleTextCase& c : HANDLE_TEXT_CASES) {
        SCOPED_TRACE(c.label);
        std::uint8_t handle[16] = {};
        ASSERT_EQ(c.result, conv_ascii_to_handle(c.text.c_str(), handle));
        if (c.result == 0) {
            EXPECT_EQ(0, std::memcmp(COUNTING, handle, sizeof handle));
        }
    }
}

TEST(ConvAsciiToHandle, ReadsBackWhatHandleToAsciiWrote) {
    std::uint8_t handle[16];
    // The multiplier is odd, so the 16 products stay distinct modulo 256: 0x9d, 0x3a, 0xd7 and so
    // on. A byte put back in the wrong place cannot go unnoticed.
    for (int i = 0; i < 16; ++i) handle[i] = static_cast<std::uint8_t>(0x9d * (i + 1));
    char text[HANDLE_TEXT_SIZE];
    conv_handle_to_ascii(handle, text);
    std::uint8_t back[16] = {};
    ASSERT_EQ(0, conv_ascii_to_handle(text, back));
    EXPECT_EQ(0, std::memcmp(handle, back, sizeof handle));
}

TEST(IsHandleEq, IsOneOnlyForTwoNonNullHandlesWithEqualBytes) {
    const std::uint8_t a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A separate array, so that equality has to come from the bytes and not from the address.
    const std::uint8_t same[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Differences at the two ends catch a comparison that stops one byte early or starts one late.
    const std::uint8_t last_differs[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
    const std::uint8_t first_differs[16] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* label;
        const std::uint8_t* a;
        const std::uint8_t* b;
        int result;
    };
    // Two NULLs are the case to watch: the pointers are equal, yet the answer must be 0.
    const Case cases[] = {
        {"same pointer", a, a, 1},           {"equal bytes", a, same, 1},   {"last byte", a, last_differs, 0},
        {"first byte", first_differs, a, 0}, {"first NULL", nullptr, a, 0}, {"second NULL", a, nullptr, 0},
        {"both NULL", nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, is_handle_eq(c.a, c.b));
    }
}

TEST(AllocHandleList, GivesAZeroFilledBlockWithRoomForEveryHandle) {
    // A count of 0 must still give a real block with its header, not NULL.
    for (std::uint32_t num : {0u, 1u, 3u, 1000u}) {
        SCOPED_TRACE(num);
        vesk_handle_list* list = alloc_handle_list(num);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(num, list->num);
        EXPECT_EQ(nullptr, list->_backptr);
        const std::size_t size = sizeof(vesk_handle_list) + 16 * std::size_t{num};
        // The usable size may be larger than the size requested, so this can only be a lower
        // bound.
        EXPECT_LE(size, malloc_usable_size(list));
        const auto* block = reinterpret_cast<const std::uint8_t*>(list);
        // The scan starts at the handles because num, ahead of them, is not zero for most counts.
        for (std::size_t i = offsetof(vesk_handle_list, handles); i < size; ++i)
            ASSERT_EQ(0, block[i]) << "byte " << i;
        std::free(list);
    }
}

TEST(AllocHandleList, RefusesCountsWhoseSizeDoesNotFit) {
    if (sizeof(std::size_t) > 4) GTEST_SKIP() << "16 x a 32-bit count cannot overflow a 64-bit size";
    // With 32-bit sizes 16 x the count wraps to 0xFFFFFFF0, and the header still leaves a huge
    // request that malloc would probably refuse by itself. The next count is the sharper test: its
    // wrapped size is tiny and could be granted, so an overflow check has to reject it.
    EXPECT_EQ(nullptr, alloc_handle_list(UINT32_MAX));
    EXPECT_EQ(nullptr, alloc_handle_list(0x10000000u));  // 8 + 16 x 2^28 wraps to 8
}

// A call that must abort, since dst_len is less than 2 x src_len + 1 in every row.
struct ShortDestination {
    const char* label;
    std::size_t dst_len;
    std::size_t src_len;
};

// The last row would pass an unguarded 2 x src_len + 1, which wraps to 1.
const ShortDestination SHORT_DESTINATIONS[] = {
    {"nothing to write into nothing", 0, 0},
    {"one short", 6, 3},
    {"no room for the NUL", 2, 1},
    {"size that wraps", 1, SIZE_MAX / 2 + 1},
};

TEST(ConversionDeathTest, BytesToHexIntoAShortBufferLogsAndAborts) {
    // Just 4 bytes exist here, so the row with the enormous src_len relies on the size check
    // coming before the first read. Each call dies in a child process, which lets the loop go on
    // to the next row.
    const std::uint8_t src[4] = {1, 2, 3, 4};
    char dst[8] = {};
    for (const ShortDestination& c : SHORT_DESTINATIONS) {
        SCOPED_TRACE(c.label);
        EXPECT_DEATH(conv_bytes_to_hex(dst, c.dst_len, src, c.src_len), "Destination buffer to small");
    }
}

}  // namespace
