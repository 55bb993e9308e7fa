// Inputs that fuzzing found to break the library, kept so that they stay fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "veskutils/conversion.h"

namespace {

// Two pages, the second inaccessible: text placed at the end of the first has nothing after it.
class GuardPage : public testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<char*>(map);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    void TearDown() override { munmap(base_, 2 * page_); }
    // `text` copied so that its last character is the last byte before the guard page.
    const char* at_page_end(const char* text, std::size_t len) {
        char* at = base_ + page_ - len;
        std::memcpy(at, text, len);
        return at;
    }
    std::size_t page_ = 0;
    char* base_ = nullptr;
};

// The hex length was measured with safeclib's strnlen_s, which reads the byte at its bound
// before checking it: a text without NUL that ended at a page's end faulted.
TEST_F(GuardPage, HexTextWithoutNulIsReadNoFurtherThanItsLength) {
    for (std::size_t len = 1; len <= 40; ++len) {
        SCOPED_TRACE(len);
        std::uint8_t out[32] = {};
        std::size_t written = 99;
        const char* text = at_page_end("0123456789abcdef0123456789abcdef0123456789", len);
        int rv = conv_hex_to_bytes(out, sizeof out, text, len, &written);
        if (len % 2 == 0 && len / 2 <= sizeof out) {
            EXPECT_EQ(rv, 0);
            EXPECT_EQ(written, len / 2);
        } else {
            EXPECT_EQ(rv, -1);
        }
    }
}

TEST_F(GuardPage, HandleTextEndingAtAPageEndIsParsed) {
    const char text[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";
    std::uint8_t h[16] = {};
    EXPECT_EQ(conv_ascii_to_handle(at_page_end(text, sizeof text - 1), h), 0);
    EXPECT_EQ(h[15], 0x0f);
}

}  // namespace
