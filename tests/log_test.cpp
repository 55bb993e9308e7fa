// Result-code names, print_bytes, the line format and the ring file. Lines are logged in forked
// children, so that each scenario starts with a fresh ring and reads only its own file while
// other processes log into the shared "/tmp/vesklogs".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulation.h"
#include "internal.h"
#include "log_ring.h"
#include "test_support.h"
#include "whorl.h"

namespace {

constexpr std::size_t SLOT_SIZE = vesk::RING_LINE_SIZE;
constexpr std::size_t SLOT_COUNT = vesk::RING_SLOT_COUNT;
constexpr std::size_t RING_SIZE = vesk::RING_SIZE;

// The anchor matters because after_stamps searches instead of matching the whole line: without it,
// stamps further into a line would be accepted and the cut made at the wrong place.
const std::regex STAMPS("^" + vesk_test::stamps_pattern());

// Length of the two stamps right now, as a child needs it to size a message to the byte.
std::size_t stamps_len_now() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds field is at least 8 characters wide and grows only when the clock needs more
    // digits. ".000000 " adds 8 characters and the date with its space 18, each sizeof less its
    // NUL. Up to 99999999 seconds the result is therefore 8 + 8 + 18 = 34, which leaves 254 - 34 =
    // 220 bytes for location and message.
    std::size_t digits = std::to_string(static_cast<std::uint64_t>(now.tv_sec)).size();
    return std::max<std::size_t>(digits, 8) + sizeof ".000000 " - 1 + sizeof "19.12.24/13:05:09 " - 1;
}

// The ring file of a finished child; removed afterwards so the shared directory does not fill up.
struct Ring {
    // Reads the whole file once, here, so the child must have ended before a Ring is made. The
    // accessors then work on this copy and do not touch the file again.
    explicit Ring(pid_t pid) : path(vesk_test::ring_path_of(pid)), bytes(vesk_test::read_file(path)) {}
    ~Ring() { std::remove(path.c_str()); }
    // Each object removes its path when it is destroyed. A copy would remove the same path a
    // second time, so copying is ruled out.
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    // substr throws when the slot starts beyond the end of the data, so a test that reads past
    // slot 0 should first know that the file has its full size.
    std::string slot(std::size_t k) const { return bytes.substr(k * SLOT_SIZE, SLOT_SIZE); }
    // The text of slot k up to its NUL.
    std::string line(std::size_t k) const {
        // A slot that was never written yields an empty string. Without a NUL, find returns npos
        // and the whole slot comes back, so a missing terminator shows up as a line that is too
        // long.
        std::string s = slot(k);
        return s.substr(0, s.find('\0'));
    }
    // Must stay declared before bytes: members are initialised in the order of their declaration,
    // and bytes is read from path.
    std::string path;
    std::string bytes;
};

// The text after the two stamps; fails the test when the stamps are malformed.
std::string after_stamps(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, STAMPS)) {
        // ADD_FAILURE records the failure but does not leave the calling test, which goes on with
        // the empty text returned here.
        ADD_FAILURE() << "no stamps in \"" << line << '"';
        return {};
    }
    return line.substr(static_cast<std::size_t>(m.length(0)));
}

struct NameCase {
    vesk_result code;
    const char* name;
};
// The codes are written as plain numbers so that renumbering or renaming a result code fails here.
// 14 is the first value past the named ones and UINT32_MAX the far end of the range. The strings
// are compared letter by letter, so their spelling is part of what is checked.
constexpr NameCase NAME_CASES[] = {{0, "SUCCESS"},
                                   {1, "UNINITIALIZED"},
                                   {2, "UNKNOWN"},
                                   {3, "NO_PERMISSION"},
                                   {4, "API_MISSMATCH"},
                                   {5, "INVALID_HANDLE"},
                                   {6, "INVALID_INPUT"},
                                   {7, "BUFFER_TOO_SMALL"},
                                   {8, "BACKOFF"},
                                   {9, "INTERNAL"},
                                   {10, "CONNECTION_FAILED"},
                                   {11, "OOM"},
                                   {12, "AUTH"},
                                   {13, "FAIL"},
                                   {14, "UNKNOWN"},
                                   {UINT32_MAX, "UNKNOWN"}};

TEST(LogStrerror, NamesKnownCodesAndCallsTheRestUnknown) {
    for (const NameCase& c : NAME_CASES) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.name, log_strerror(c.code));
    }
}

struct BytesCase {
    std::uint32_t len;
    const char* printed;
};
// The lengths sit around the line break after twelve values. Length 0 leaves an empty line between
// the braces, 12 fills one line and has no comma at its end, and 13 ends the first line with a
// comma and puts the last value on a second one.
const BytesCase BYTES_CASES[] = {
    {0, "static uint8_t data[] = {\n\n};\n"},
    {3, "static uint8_t data[] = {\n 0x00, 0xab, 0x7f\n};\n"},
    {12,
     "static uint8_t data[] = {\n 0x00, 0xab, 0x7f, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, "
     "0xff\n};\n"},
    {13,
     "static uint8_t data[] = {\n 0x00, 0xab, 0x7f, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xff,\n"
     " 0x10\n};\n"},
};

TEST(PrintBytes, PrintsTwelveValuesPerLineWithoutTrailingComma) {
    // Thirteen bytes, as many as the longest case prints; a case with a larger len would read past
    // the array.
    const std::uint8_t data[] = {0x00, 0xAB, 0x7F, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF, 0x10};
    for (const BytesCase& c : BYTES_CASES) {
        SCOPED_TRACE(c.len);
        char* text = nullptr;
        std::size_t size = 0;
        // open_memstream collects the output in a buffer it allocates. text and size are valid
        // only once the stream is flushed or closed, hence the fclose before the comparison, and
        // the buffer must be freed by the caller.
        FILE* stream = open_memstream(&text, &size);
        ASSERT_NE(stream, nullptr);
        print_bytes(stream, "data", data, c.len);
        std::fclose(stream);
        EXPECT_EQ(std::string(text, size), c.printed);
        std::free(text);
    }
}

// One line each: what is logged (sized with the stamps' length p) and the text after the stamps.
struct LineCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Whatever they
    // use besides p has to live at namespace scope, as LONG_NAME does.
    void (*log)(std::size_t p);
    // This p is measured from the line that was really written, while the one given to log is
    // computed in the child just before logging.
    std::string (*tail)(std::size_t p);
};
// The part after the slash is 300 bytes, longer than the room left in a line, so the location
// alone fills it. With 34 bytes of stamps, 220 of the f's remain, and neither the line number nor
// the message appears.
const std::string LONG_NAME = "src/" + std::string(300, 'f');
// Case k is read back from slot k, so the order is free but the table may not grow past 128
// entries, or the first lines would be overwritten. The cut comes before the filtering: with 34
// bytes of stamps "ab\r\ncd" takes 6 of the 220 bytes left, 214 x's fit, and dropping CR and LF
// then leaves a line two bytes shorter than the limit.
const LineCase LINE_CASES[] = {
    {"log_line has no location", [](std::size_t) { log_line(0, "plain %d", 7); },
     [](std::size_t) -> std::string { return "plain 7\n"; }},
    {"null file has no location", [](std::size_t) { log_line_with_file(0, nullptr, 5, "plain"); },
     [](std::size_t) -> std::string { return "plain\n"; }},
    {"last path component",
     [](std::size_t) {
         log_line_with_file(0, "common/src/log", 412, "Cannot open log file dir: %s", "Permission denied");
     },
     [](std::size_t) -> std::string { return "log:412 Cannot open log file dir: Permission denied\n"; }},
    {"file without slash", [](std::size_t) { log_line_with_file(0, "noslash.cpp", 7, "m"); },
     [](std::size_t) -> std::string { return "noslash.cpp:7 m\n"; }},
    {"file ending in slash", [](std::size_t) { log_line_with_file(0, "dir/", 7, "m"); },
     [](std::size_t) -> std::string { return ":7 m\n"; }},
    {"CR and LF removed", [](std::size_t) { log_line(0, "a\r\nb"); },
     [](std::size_t) -> std::string { return "ab\n"; }},
    {"LF before CR removed", [](std::size_t) { log_line(0, "a\nb\rc\nd"); },
     [](std::size_t) -> std::string { return "abcd\n"; }},
    {"NUL before LF dropped", [](std::size_t) { log_line(0, "x%cy\nz", 0); },
     [](std::size_t) -> std::string { return "xyz\n"; }},
    {"line numbers 0 and the largest", [](std::size_t) { log_line_with_file(0, "a/b.c", 0, "%u", UINT_MAX); },
     [](std::size_t) -> std::string { return "b.c:0 4294967295\n"; }},
    {"largest line number", [](std::size_t) { log_line_with_file(0, "b.c", UINT_MAX, "m"); },
     [](std::size_t) -> std::string { return "b.c:4294967295 m\n"; }},
    {"NUL dropped, text after it kept", [](std::size_t) { log_line(0, "x%cy", 0); },
     [](std::size_t) -> std::string { return "xy\n"; }},
    {"empty message", [](std::size_t) { log_line(0, "%s", ""); },
     [](std::size_t) -> std::string { return "\n"; }},
    {"254 text bytes stay whole", [](std::size_t p) { log_line(0, "%s", std::string(254 - p, 'w').c_str()); },
     [](std::size_t p) { return std::string(254 - p, 'w') + "\n"; }},
    {"255 text bytes lose the last",
     [](std::size_t p) { log_line(0, "%s", (std::string(254 - p, 'y') + "z").c_str()); },
     [](std::size_t p) { return std::string(254 - p, 'y') + "\n"; }},
    {"cut to 254 text bytes", [](std::size_t) { log_line(0, "%s", std::string(300, 'x').c_str()); },
     [](std::size_t p) { return std::string(254 - p, 'x') + "\n"; }},
    {"cut line is filtered too",
     [](std::size_t) { log_line(0, "ab\r\ncd%s", std::string(300, 'x').c_str()); },
     [](std::size_t p) { return "abcd" + std::string(254 - p - 6, 'x') + "\n"; }},
    {"cut line keeps the text after a NUL",
     [](std::size_t) { log_line(0, "ab%c%s", 0, std::string(300, 'x').c_str()); },
     [](std::size_t p) { return "ab" + std::string(254 - p - 3, 'x') + "\n"; }},
    {"location too long for the line",
     [](std::size_t) { log_line_with_file(0, LONG_NAME.c_str(), 1, "lost"); },
     [](std::size_t p) { return std::string(254 - p, 'f') + "\n"; }},
};

TEST(LogLine, WritesStampsLocationAndFilteredMessage) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        // All cases run in one child with a fresh ring, one line per case, which puts case k into
        // slot k. The stamp length is taken anew for each case, as some messages must hit the
        // limit to the byte.
        for (const LineCase& c : LINE_CASES) c.log(stamps_len_now());
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    Ring ring(child.pid);
    ASSERT_EQ(ring.bytes.size(), RING_SIZE);
    for (std::size_t k = 0; k < std::size(LINE_CASES); ++k) {
        SCOPED_TRACE(LINE_CASES[k].what);
        std::string line = ring.line(k);
        // The stamps' length is whatever after_stamps cut off, so the expected text does not
        // depend on the clock of the parent.
        std::size_t p = line.size() - after_stamps(line).size();
        EXPECT_EQ(after_stamps(line), LINE_CASES[k].tail(p));
        // 254 bytes of text and the newline make 255, which leaves the last byte of the slot for
        // the NUL.
        EXPECT_LE(line.size(), 255u);
        EXPECT_EQ(ring.slot(k).find_first_not_of('\0', line.size()), std::string::npos)
            << "slot not zero-padded";
    }
}

// The logger formats the usual conversions itself and leaves the rest to vsnprintf: either way
// each message must come out as vsnprintf writes it, in every room up to and past the line's.
using message_formatter = int (*)(char*, std::size_t, const char*, va_list);

// Turns the arguments of a call into a va_list, so that different formatters can be run on the
// same message. Every call starts its own list, because a formatter uses up the one it is given.
int format_with(message_formatter formatter, char* out, std::size_t room, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rv = formatter(out, room, format, args);
    va_end(args);
    return rv;
}

// Gives vsnprintf the exact type of message_formatter, so that the reference result goes through
// format_with like the logger's own functions.
int libc_vsnprintf(char* out, std::size_t room, const char* format, va_list args) {
    return std::vsnprintf(out, room, format, args);
}

struct MessageCase {
    const char* what;
    bool is_formatted_by_logger;  // false: left to vsnprintf
    // Evaluates the case's arguments anew on every call. Temporaries such as std::string(200, 'a')
    // thus live until format_with has returned, and the pointers taken from them stay valid.
    int (*format)(message_formatter formatter, char* out, std::size_t room);
};
// Builds one table entry from a format and its arguments. Their source text becomes the name shown
// in failure traces, and the same arguments go into a lambda without captures, which converts to
// the function pointer.
#define MESSAGE_CASE(is_formatted_by_logger, ...)                                   \
    {                                                                               \
#__VA_ARGS__, is_formatted_by_logger,                                       \
            [](message_formatter f, char* out,                                      \
               std::size_t room) { return format_with(f, out, room, __VA_ARGS__); } \
    }
// Longer than the largest room tried, so a message containing it is cut in every room.
const std::string LONG_TEXT(300, 'x');
// The length modifiers are given values that do not fit, to show that the value is narrowed before
// printing: 200 as %hhd gives -56, 511 as %hhu 255, 40000 as %hd -25536, 70000 as %hu 4464 and
// -129 as %hhi 127. The flag in front tells which path is expected; moving a conversion from one
// path to the other means changing the flag here.
const MessageCase MESSAGE_CASES[] = {
    MESSAGE_CASE(true, "plain text"),
    MESSAGE_CASE(true, ""),
    MESSAGE_CASE(true, "Answered %s from uid %llu: %s", "keepalive", 1000ULL, "SUCCESS"),
    MESSAGE_CASE(true, "%s|%s|", "", "a"),
    MESSAGE_CASE(true, "%s", LONG_TEXT.c_str()),
    MESSAGE_CASE(true, "ab%sc%dd", LONG_TEXT.c_str(), 42),
    MESSAGE_CASE(true, "%d %i %d %d", INT_MIN, INT_MAX, 0, -1),
    MESSAGE_CASE(true, "%u %u", 0U, UINT_MAX),
    MESSAGE_CASE(true, "%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX),
    MESSAGE_CASE(true, "%hhd %hhu %hd %hu %hhi", 200, 511, 40000, 70000, -129),
    MESSAGE_CASE(true, "%zu %zd %zi", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<ssize_t>(7)),
    MESSAGE_CASE(true, "%jd %ju %td %tu", INTMAX_MIN, UINTMAX_MAX, static_cast<std::ptrdiff_t>(-7),
                 static_cast<std::size_t>(9)),
    MESSAGE_CASE(true, "%x %X %x %llx %hhx %hX", 0xdeadbeefU, 0xabcdefU, 0U, ULLONG_MAX, 0x1ff, 0x12345),
    MESSAGE_CASE(true, "[%c%c%c]", 'A', 0, 0x1ff),
    MESSAGE_CASE(true, "100%% %%%s%%", "a"),
    MESSAGE_CASE(true, "%s:%d:%s", std::string(200, 'a').c_str(), 12345, std::string(100, 'b').c_str()),
    MESSAGE_CASE(false, "%5d|%-3s|%.2s|%08x|%+d|% d|%#x", 1, "a", "abc", 2U, 3, 4, 5U),
    MESSAGE_CASE(false, "%o %p %f %e %g", 8U, static_cast<void*>(nullptr), 1.5, 2.5, 3.5),
    MESSAGE_CASE(false, "%*d %.*s", 4, 1, 2, "abc"),
    MESSAGE_CASE(false, "%2$s %1$s", "a", "b"),
    MESSAGE_CASE(false, "%ls %lc", L"w", static_cast<wint_t>(L'c')),
    MESSAGE_CASE(false, "%Lf %qd", 1.5L, 3LL),
    MESSAGE_CASE(false, "%s", static_cast<const char*>(nullptr)),
    // Left over halfway: the text formatted before the unhandled conversion must not remain.
    MESSAGE_CASE(false, "%s and %s then %5d", LONG_TEXT.c_str(), "more", 7),
    MESSAGE_CASE(false, "ends in %"),
};
#undef MESSAGE_CASE

// Where two buffers of `size` bytes first differ, or `size`.
std::size_t first_difference(const char* a, const char* b, std::size_t size) {
    // Compares raw bytes, so the NUL and everything after it count too, which a string comparison
    // would miss.
    return static_cast<std::size_t>(std::mismatch(a, a + size, b).first - a);
}

TEST(LogLine, MessagesComeOutAsVsnprintfWritesThemInEveryRoom) {
    // Larger than the largest room of 256 bytes, so a write beyond the room lands inside the
    // buffer and shows up as a difference.
    constexpr std::size_t BUF_SIZE = 400;
    const char zeros[BUF_SIZE] = {};
    for (const MessageCase& c : MESSAGE_CASES) {
        SCOPED_TRACE(c.what);
        // Starts at 0, where nothing may be written at all, and goes up to a full slot, so that
        // the cut falls at each position in turn, including inside a number and just before the
        // NUL.
        for (std::size_t room = 0; room <= SLOT_SIZE; ++room) {
            SCOPED_TRACE(room);
            char expected[BUF_SIZE] = {};
            char fast[BUF_SIZE] = {};
            char line[BUF_SIZE] = {};
            // vsnprintf returns the length the whole message would have had, not the length that
            // fitted, and the logger's functions must report the same number in every room.
            const int expected_rv = c.format(libc_vsnprintf, expected, room);
            const int fast_rv = c.format(vesk::format_message_fast, fast, room);
            const int line_rv = c.format(vesk::format_message, line, room);
            ASSERT_EQ(line_rv, expected_rv);
            ASSERT_EQ(first_difference(line, expected, BUF_SIZE), BUF_SIZE) << "first differing byte";
            // The fast formatter is also tested alone, because format_message gives the right text
            // whichever path it takes. Only here does it show that a usual conversion is handled
            // by the logger and the others are declined.
            if (c.is_formatted_by_logger) {
                ASSERT_EQ(fast_rv, expected_rv);
            } else {
                ASSERT_EQ(fast_rv, vesk::MESSAGE_NOT_HANDLED);
                // A declined message must leave the buffer all zero, even when text was formatted
                // before the conversion that was declined.
                ASSERT_EQ(first_difference(fast, zeros, BUF_SIZE), BUF_SIZE) << "first byte left behind";
            }
        }
    }
}

TEST(LogLine, FormatterErrorKeepsTextSoFarWithoutNewline) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        // The C locale cannot encode this wide character, so the formatter reports an error.
        log_line_with_file(0, "a/b.cpp", 3, "before %ls", L"\u00e9");
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    Ring ring(child.pid);
    std::string tail = after_stamps(ring.line(0));
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The
    // location is written even though the message could not be formatted completely.
    EXPECT_EQ(tail.rfind("b.cpp:3 ", 0), 0u) << tail;
    EXPECT_NE(tail.back(), '\n');
}

TEST(LogLine, OnlyNonzeroLevelsReachStandardError) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        log_line(0, "quiet line");
        log_line(1, "loud line");
        log_line_with_file(-1, "x.cpp", 9, "negative level");
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    // regex_match has to cover the whole output, so the level 0 line or any other extra text on
    // standard error would fail the test. Level -1 must appear just as level 1 does, while the
    // ring gets all three lines in order.
    std::regex expected(vesk_test::stamps_pattern() + "loud line\n" + vesk_test::stamps_pattern() +
                        R"(x\.cpp:9 negative level\n)");
    EXPECT_TRUE(std::regex_match(child.output, expected)) << child.output;
    Ring ring(child.pid);
    EXPECT_EQ(after_stamps(ring.line(0)), "quiet line\n");
    EXPECT_EQ(after_stamps(ring.line(1)), "loud line\n");
    EXPECT_EQ(after_stamps(ring.line(2)), "x.cpp:9 negative level\n");
}

TEST(LogRing, IsAWriteOnlyFileOf128SlotsOwnedByTheProcess) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        // Fixes the child's umask, so that the mode checked below does not depend on the one the
        // tests were started with.
        umask(022);
        log_line(0, "first");
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    std::string path = vesk_test::ring_path_of(child.pid);
    EXPECT_EQ(path, "/tmp/vesklogs/log_test-" + std::to_string(child.pid));
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner's write bit is set: the ring cannot be opened for reading by its mode, not
    // even by its owner. The mask also covers the set-id and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    EXPECT_EQ(st.st_uid, geteuid());
    Ring ring(child.pid);
    ASSERT_EQ(ring.bytes.size(), RING_SIZE);
    EXPECT_EQ(after_stamps(ring.line(0)), "first\n");
    EXPECT_EQ(ring.bytes.find_first_not_of('\0', SLOT_SIZE), std::string::npos) << "only slot 0 written";
}

TEST(LogRing, Line129OverwritesSlot0) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        for (int i = 1; i <= 130; ++i) log_line(0, "line %d", i);
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    Ring ring(child.pid);
    EXPECT_EQ(after_stamps(ring.line(0)), "line 129\n");
    EXPECT_EQ(after_stamps(ring.line(1)), "line 130\n");
    for (std::size_t k = 2; k < SLOT_COUNT; ++k) {
        EXPECT_EQ(after_stamps(ring.line(k)), "line " + std::to_string(k + 1) + "\n");
    }
}

TEST(LogRing, LeftoverFileIsReusedFromSlot0) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        char path[vesk::LOG_PATH_SIZE];
        // The path contains the process id, so it has to be built in the child that will log, and
        // the directory must exist before the file can be put there.
        vesk::log_file_path(path);
        create_log_dir();
        std::string old(RING_SIZE, '\0');
        // Replaces four bytes by four, so the string keeps the exact size of a ring and each slot
        // stays padded with zeros.
        for (std::size_t k = 0; k < SLOT_COUNT; ++k) old.replace(k * SLOT_SIZE, 4, "old\n");
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size())) return 1;
        close(fd);
        log_line(0, "new");
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    Ring ring(child.pid);
    ASSERT_EQ(ring.bytes.size(), RING_SIZE);
    EXPECT_EQ(after_stamps(ring.line(0)), "new\n");
    // The old text in the other slots shows that the file was taken over as it stood: it was
    // neither cleared nor made anew, and writing began at slot 0 and not after the old lines. The
    // text has no stamps, so it is compared without after_stamps.
    EXPECT_EQ(ring.line(1), "old\n");
    EXPECT_EQ(ring.line(127), "old\n");
}

TEST(LogRing, EveryProcessWritesItsOwnFile) {
    log_line(0, "parent before fork %d", static_cast<int>(getpid()));  // the child inherits a mapped ring
    vesk_test::ChildResult first = vesk_test::run_child([] {
        log_line(0, "child line");
        return 0;
    });
    vesk_test::ChildResult second = vesk_test::run_child([] {
        log_line(0, "child line");
        return 0;
    });
    ASSERT_TRUE(first.exited_ok() && second.exited_ok()) << first.output << second.output;
    Ring a(first.pid);
    Ring b(second.pid);
    EXPECT_NE(a.path, b.path);
    EXPECT_EQ(after_stamps(a.line(0)), "child line\n");
    EXPECT_EQ(after_stamps(b.line(0)), "child line\n");
    // Read without a Ring object, whose destructor would remove the file while this process still
    // logs into it.
    std::string own = vesk_test::read_file(vesk_test::ring_path_of(getpid()));
    EXPECT_NE(own.find("parent before fork"), std::string::npos);
    EXPECT_EQ(own.find("child line"), std::string::npos) << "a child wrote into its parent's ring";
}

// A fork while another thread is storing a line must leave the child a logger it can use: each
// child logs one line into a ring of its own and ends. A child that hangs is killed and counted.
TEST(LogRing, ForkWhileAnotherThreadLogsLeavesTheChildALoggerThatWorks) {
    constexpr int FORKS = 200;
    vesk_test::ChildResult child = vesk_test::run_child([] {
        std::atomic<bool> stop{false};
        // Keeps the logger busy, so that some of the forks happen while this thread is in the
        // middle of a line. Only the forking thread lives on in a child, so a lock held by this
        // one would have nobody left there to release it.
        std::thread noisy([&] {
            while (!stop.load()) log_line(0, "noise");
        });
        int failures = 0;
        for (int i = 0; i < FORKS; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                log_line(0, "child %d", i);
                // _exit ends the child without running destructors or exit handlers, which belong
                // to the process it was forked from.
                _exit(0);
            }
            if (pid < 0) return 2;
            const auto deadline = std::chrono::steady_clock::now() + vesk_test::scaled_ms(10000);
            int status = 0;
            pid_t done = 0;
            // waitpid has no timeout, so the child is polled: with WNOHANG it returns 0 while the
            // child still runs. Leaving the loop with 0 means the deadline has passed.
            while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done == 0) {
                kill(pid, SIGKILL);
                (void)waitpid(pid, &status, 0);
                std::fprintf(stderr, "child %d hung\n", i);
                ++failures;
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "child %d ended with status %d\n", i, status);
                ++failures;
            }
            const std::string path = vesk_test::ring_path_of(pid);
            // A child that was killed has already been counted as hung and is not counted again
            // for its missing line.
            if (done != 0 &&
                vesk_test::read_file(path).find("child " + std::to_string(i) + "\n") == std::string::npos) {
                std::fprintf(stderr, "child %d's line is not in its ring\n", i);
                ++failures;
            }
            std::remove(path.c_str());
        }
        // Has to come before join, since the noisy thread ends only once it sees the flag.
        stop.store(true);
        noisy.join();
        return failures;
    });
    // Needed only for its destructor, which removes the child's ring file.
    Ring ring(child.pid);
    EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
}

TEST(LogRing, LinesOfConcurrentThreadsLandWholeInDistinctSlots) {
    vesk_test::ChildResult child = vesk_test::run_child([] {
        std::vector<std::thread> threads;
        // 8 threads with 16 lines each make 128 lines, exactly one per slot, so nothing is
        // overwritten. As all expected lines differ, a lost, doubled or torn line leaves the two
        // sets unequal, while the order of the threads does not matter.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 16; ++i) log_line(0, "thread %d line %d", t, i);
            });
        }
        for (std::thread& thread : threads) thread.join();
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    Ring ring(child.pid);
    std::set<std::string> lines;
    for (std::size_t k = 0; k < SLOT_COUNT; ++k) lines.insert(after_stamps(ring.line(k)));
    std::set<std::string> expected;
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 16; ++i)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(lines, expected);
}

// What may already stand at the ring file's path in the world-writable /tmp.
enum class Plant { symlink_to_file, dangling_symlink, hard_link, foreign_owner, fifo, directory };
struct PlantCase {
    const char* what;
    Plant plant;
};
constexpr PlantCase PLANT_CASES[] = {
    {"symbolic link to a file", Plant::symlink_to_file},
    {"dangling symbolic link", Plant::dangling_symlink},
    {"hard link to a file", Plant::hard_link},
    {"file of another user", Plant::foreign_owner},
    {"FIFO", Plant::fifo},
    {"directory", Plant::directory},
};
const std::string PRECIOUS = "precious";
// This case runs only as root, so the id merely has to differ from 0 to make the file another
// user's.
constexpr uid_t OTHER_UID = 65534;

// Sets up `c` at `path`; the victim (if any) is `victim`, which holds PRECIOUS.
bool plant(const PlantCase& c, const std::string& path, const std::string& victim,
           const std::string& missing) {
    switch (c.plant) {
        case Plant::symlink_to_file:
            return symlink(victim.c_str(), path.c_str()) == 0;
        case Plant::dangling_symlink:
            // The target must not exist: if the logger followed the link, it would create that
            // file, which the test looks for afterwards.
            return symlink(missing.c_str(), path.c_str()) == 0;
        case Plant::hard_link:
            // A hard link works only within one file system, so the victim's directory has to be
            // on the same one as the ring directory.
            return link(victim.c_str(), path.c_str()) == 0;
        case Plant::foreign_owner: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            // The parts run in order and stop at the first failure, so nothing is written after a
            // failed open. The 8 is the length of PRECIOUS. The owner changes last, once the text
            // is in the file.
            bool ok = fd >= 0 && write(fd, PRECIOUS.data(), PRECIOUS.size()) == 8 &&
                      fchown(fd, OTHER_UID, OTHER_UID) == 0;
            if (fd >= 0) close(fd);
            return ok;
        }
        case Plant::fifo:
            // A plain open for writing waits on a FIFO until somebody reads from it, so this case
            // also shows that logging does not hang on what it finds.
            return mkfifo(path.c_str(), 0600) == 0;
        case Plant::directory:
            return mkdir(path.c_str(), 0700) == 0;
    }
    return false;
}

TEST(LogRing, RefusesWhatOthersPlantedAtItsPathAndRetries) {
    for (const PlantCase& c : PLANT_CASES) {
        SCOPED_TRACE(c.what);
        if (c.plant == Plant::foreign_owner && geteuid() != 0) continue;  // chown needs root
        vesk_test::TempDir dir;
        std::string victim = dir.path() + "/victim";
        std::string missing = dir.path() + "/missing";
        {
            FILE* f = std::fopen(victim.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(PRECIOUS.c_str(), f);
            std::fclose(f);
        }
        vesk_test::ChildResult child = vesk_test::run_child([&] {
            char path[vesk::LOG_PATH_SIZE];
            vesk::log_file_path(path);
            create_log_dir();
            if (!plant(c, path, victim, missing)) return 2;
            log_line(1, "refused line");
            // Here the planted file itself is the victim and is removed by the next step, so its
            // text has to be checked inside the child. The other cases are checked by the parent
            // through victim and missing.
            if (c.plant == Plant::foreign_owner && vesk_test::read_file(path) != PRECIOUS) return 3;
            // Takes away the planted entry itself, be it a link, a FIFO or an empty directory, and
            // leaves a link's target alone.
            if (std::remove(path) != 0) return 4;
            log_line(1, "after removal");
            return 0;
        });
        ASSERT_TRUE(child.exited_ok()) << child.output;
        EXPECT_NE(child.output.find("refused line\n"), std::string::npos)
            << "standard error still gets the line";
        EXPECT_EQ(vesk_test::read_file(victim), PRECIOUS);
        EXPECT_FALSE(std::filesystem::exists(missing));
        Ring ring(child.pid);
        ASSERT_EQ(ring.bytes.size(), RING_SIZE);
        // The refused line took no slot: the first line after the removal is in slot 0, and slot 1
        // is empty.
        EXPECT_EQ(after_stamps(ring.line(0)), "after removal\n");
        EXPECT_EQ(ring.line(1), "");
    }
}

// Ways in which a private /tmp keeps the ring from being made, and how each is undone.
struct RetryCase {
    const char* what;
    // Returns 0 once the obstacle is in place. The same holds for unblock, and any other value
    // ends the child with an exit code that tells which of the two failed.
    int (*block)(const std::string& ring_path);
    int (*unblock)(const std::string& ring_path);
};
const RetryCase RETRY_CASES[] = {
    {"directory name taken by a file",
     [](const std::string&) {
         int fd = open(vesk::RING_DIR, O_WRONLY | O_CREAT, 0644);
         return fd < 0 ? -1 : close(fd);
     },
     [](const std::string&) { return unlink(vesk::RING_DIR); }},
    {"directory is a symbolic link",
     [](const std::string&) {
         // The two results are combined with a bitwise or, which is 0 only if both calls returned
         // 0.
         return mkdir("/tmp/elsewhere", 0755) | symlink("/tmp/elsewhere", vesk::RING_DIR);
     },
     [](const std::string&) {
         // Nothing may have been created through the link.
         return std::filesystem::is_empty("/tmp/elsewhere") ? unlink(vesk::RING_DIR) : -1;
     }},
    {"ring file cannot be created",
     [](const std::string& ring) { return mkdir(vesk::RING_DIR, 0755) | mkdir(ring.c_str(), 0700); },
     [](const std::string& ring) { return rmdir(ring.c_str()); }},
};

TEST(LogRing, RetriesOnEveryLineUntilTheRingCanBeMade) {
    for (const RetryCase& c : RETRY_CASES) {
        SCOPED_TRACE(c.what);
        // The cases replace the ring directory itself, which other processes log into, so each
        // runs with a /tmp of its own. That is also why the child reads the ring back and reports
        // through its exit code.
        vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([&] {
            char path[vesk::LOG_PATH_SIZE];
            vesk::log_file_path(path);
            if (c.block(path) != 0) return 2;
            log_line(1, "not stored %d", 1);
            log_line(1, "not stored %d", 2);
            if (c.unblock(path) != 0) return 3;
            log_line(1, "stored");
            std::string bytes = vesk_test::read_file(path);
            if (bytes.size() != RING_SIZE) return 4;
            std::string slot0 = bytes.substr(0, bytes.find('\0'));
            // Looks at the last 7 bytes, the length of "stored\n". The refused lines end in a
            // number, so "not stored 1\n" in slot 0 could not pass for the expected line.
            if (slot0.size() < 7 || slot0.compare(slot0.size() - 7, 7, "stored\n") != 0) return 5;
            // Slot 1 is still empty, so the two earlier lines were dropped and not caught up on
            // when the ring was made.
            if (bytes[SLOT_SIZE] != '\0') return 6;
            return 0;
        });
        if (child.skipped) GTEST_SKIP() << child.output;
        EXPECT_TRUE(child.exited_ok()) << "status " << child.status << ": " << child.output;
        EXPECT_NE(child.output.find("not stored 1\n"), std::string::npos) << child.output;
        EXPECT_NE(child.output.find("not stored 2\n"), std::string::npos) << child.output;
    }
}

// Whether `path` names a regular file (a link is not followed).
bool is_regular_file(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(LogRing, CreatingARingRemovesTheRingsOfEndedProcessesButTheNewest) {
    constexpr int CHILDREN = 200;
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        log_line(0, "the parent's own ring");
        char own[vesk::LOG_PATH_SIZE];
        vesk::log_file_path(own);
        // A running process, with a ring file of its own.
        const vesk_test::RunningLogger logger = vesk_test::RunningLogger::start();
        if (logger.pid < 0) return 2;
        const std::string running = vesk_test::ring_path_of(logger.pid);
        // Untouchable: a link, another user's file, a name of no ring, a directory. Removable: the
        // old file of a pid that runs but keeps no ring there.
        const std::string pid_reused = vesk_test::ring_dir_entry("other-" + std::to_string(logger.pid));
        const std::vector<std::string> kept = {running, vesk_test::ring_dir_entry("foreign-4194400"),
                                               vesk_test::ring_dir_entry("notes.txt")};
        // One second after the epoch, for both access and modification time, which makes a file
        // older than all the others here.
        const timespec long_ago[2] = {{1, 0}, {1, 0}};
        if (!vesk_test::write_ring_file("/tmp/target", {"precious\n"}, 0600) ||
            symlink("/tmp/target", vesk_test::ring_dir_entry("link-4194401").c_str()) != 0 ||
            mkdir(vesk_test::ring_dir_entry("dir-4194402").c_str(), 0700) != 0 ||
            !vesk_test::write_ring_file(pid_reused, {"ended\n"}, 0200) ||
            utimensat(AT_FDCWD, pid_reused.c_str(), long_ago, 0) != 0 ||
            !vesk_test::write_ring_file(kept[1], {"foreign\n"}, 0200) ||
            chown(kept[1].c_str(), OTHER_UID, OTHER_UID) != 0 ||
            !vesk_test::write_ring_file(kept[2], {"notes\n"}, 0600)) {
            return 2;
        }
        std::vector<std::string> rings;
        for (int i = 0; i < CHILDREN; ++i) {
            // Apart by more than the file system's clock step, so that modification times order them.
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
            const pid_t pid = fork();
            if (pid == 0) {
                log_line(0, "short-lived %d", i);
                _exit(0);
            }
            int status = 0;
            // Each child is waited for before the next is started, so its ring counts as ended by
            // the time the next child creates one and prunes the directory.
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
            rings.push_back(vesk_test::ring_path_of(pid));
        }
        int failures = 0;
        // The last child's ring and the newest ended ones before it remain; the others are gone.
        // A pid that the system handed out again names the later child's ring.
        for (int i = 0; i < CHILDREN; ++i) {
            // The last child ran while it pruned, so its ring comes on top of the limit. Were the
            // limit 16, children 183 to 199 would keep theirs, 17 rings in all.
            const bool is_kept = i >= CHILDREN - 1 - static_cast<int>(LOG_KEEP_ENDED_RINGS);
            const auto later = rings.begin() + i + 1;
            if (std::find(later, rings.end(), rings[static_cast<std::size_t>(i)]) != rings.end()) continue;
            if (is_regular_file(rings[static_cast<std::size_t>(i)]) != is_kept) {
                std::fprintf(stderr, "ring of child %d %s\n", i, is_kept ? "removed" : "kept");
                ++failures;
            }
        }
        for (const std::string& path : kept) {
            if (!is_regular_file(path)) {
                std::fprintf(stderr, "%s removed\n", path.c_str());
                ++failures;
            }
        }
        // The parent's own ring stays because its process still runs, although it is older than
        // every child's.
        if (!is_regular_file(own) || is_regular_file(pid_reused) ||
            vesk_test::read_file("/tmp/target").substr(0, 9) != "precious\n" ||
            !std::filesystem::is_symlink(vesk_test::ring_dir_entry("link-4194401")) ||
            !std::filesystem::is_directory(vesk_test::ring_dir_entry("dir-4194402"))) {
            std::fputs(
                "the own ring, the link, its target or the directory changed, or the reused pid's file "
                "stayed\n",
                stderr);
            ++failures;
        }
        return failures + logger.stop();
    });
    if (child.skipped) GTEST_SKIP() << child.output;
    EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
}

// Whether a ring's process runs is told by the lock its writer holds, not by its pid: the first
// process of another pid namespace has pid 1 there, which names another program here.
TEST(LogRing, ARingOfAProcessInAnotherPidNamespaceIsKeptWhileItRuns) {
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        const vesk_test::RunningLogger logger = vesk_test::RunningLogger::start(true);
        if (logger.pid < 0)
            return logger.failed_status == vesk_test::NO_PID_NAMESPACE ? vesk_test::NO_PID_NAMESPACE : 2;
        const std::string ring = vesk_test::ring_path_of(1);
        // The oldest ring: the first to go once it counts as ended.
        const timespec long_ago[2] = {{1, 0}, {1, 0}};
        // The running process has pid 1 in its own namespace, so that number is in the file's
        // name.
        if (!is_regular_file(ring) || utimensat(AT_FDCWD, ring.c_str(), long_ago, 0) != 0) return 3;
        // Rings of ended processes, each made after pruning the directory.
        const auto end_one = [] {
            const vesk_test::ChildResult ended = vesk_test::run_child([] {
                log_line(0, "ended");
                return 0;
            });
            return ended.exited_ok();
        };
        // Runs one child more than the limit. Were the limit 3, the fourth child would find three
        // ended rings besides this one; if this one were taken for ended too, there would be four,
        // and as the oldest it would go.
        for (std::uint32_t i = 0; i <= LOG_KEEP_ENDED_RINGS; ++i) {
            if (!end_one()) return 4;
        }
        int failures = 0;
        if (!is_regular_file(ring)) {
            std::fputs("the running process's ring was removed\n", stderr);
            ++failures;
        }
        failures += logger.stop();
        // Pruning happens when a ring is created, so one more process has to log before the ring
        // of the stopped one can disappear.
        if (!end_one()) return 5;
        if (is_regular_file(ring)) {
            std::fputs("the ring stayed once its process had ended\n", stderr);
            ++failures;
        }
        return failures;
    });
    if (child.skipped) GTEST_SKIP() << child.output;
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == vesk_test::NO_PID_NAMESPACE)
        GTEST_SKIP() << "no pid namespace of its own: unshare(CLONE_NEWPID) not permitted";
    EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
}

struct FlushCase {
    std::size_t slot;
    std::size_t page_size;
    std::size_t offset;
    std::size_t len;
};
// A slot starts at 256 times its number, and the offset is that rounded down to a page. Slot 15
// starts at 3840, still in the first 4096-byte page, and slot 16 at 4096, in the second. Slot 127
// starts at 32512, which gives 28672 for 4096-byte pages and 24576 for 8192. A 65536-byte page is
// larger than the ring, so the length is cut to 32768.
constexpr FlushCase FLUSH_CASES[] = {
    {0, 4096, 0, 4096},       {15, 4096, 0, 4096},        {16, 4096, 4096, 4096},
    {127, 4096, 28672, 4096}, {127, 16384, 16384, 16384}, {0, 65536, 0, 32768},
    {127, 65536, 0, 32768},   {64, 32768, 0, 32768},      {127, 8192, 24576, 8192},
};

TEST(LogRing, FlushesThePageThatHoldsTheSlotWhateverThePageSize) {
    for (const FlushCase& c : FLUSH_CASES) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << ", page " << c.page_size);
        vesk::log_flush_range range = vesk::log_flush_range_of(c.slot * SLOT_SIZE, c.page_size);
        EXPECT_EQ(range.offset, c.offset);
        EXPECT_EQ(range.len, c.len);
        // These three hold for any slot and page size, apart from the exact numbers: the range
        // starts on a page boundary, ends within the ring and covers the slot to its last byte.
        EXPECT_EQ(range.offset % c.page_size, 0u);
        EXPECT_LE(range.offset + range.len, RING_SIZE);
        EXPECT_GE(range.offset + range.len, (c.slot + 1) * SLOT_SIZE);
    }
}

// A fatal line is the crash report's reason and the last line written, whatever other threads
// log meanwhile: they wait on the logger until the process has ended. Several rounds, as the
// gap that another line could take is short.
TEST(LogFatalDeathTest, NoOtherThreadsLineComesBetweenTheFatalLineAndTheAbort) {
    // The threadsafe style runs the test binary again for the statement that dies, so the child
    // does not start as a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int ROUNDS = 20;
    constexpr int NOISY_THREADS = 4;
    // The crash handler's line must follow the reason directly, and the final $ allows nothing
    // after it. A noise line in either place breaks the match, while noise before the reason is
    // allowed, as the pattern is not anchored at its start.
    const std::string ending =
        "log_test\\.cpp:[0-9]+ the reason\n"
        "quenvaled: fatal signal 6, last message: [^\n]* log_test\\.cpp:[0-9]+ the reason\n" +
        vesk_test::emulator_signal_note() + "$";
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        EXPECT_DEATH(
            {
                if (install_crash_handler("quenvaled") != 0) std::_Exit(1);
                for (int i = 0; i < NOISY_THREADS; ++i)
                    std::thread([] {
                        // Never ends by itself, which is why the threads are detached; the abort
                        // takes them down with the process.
                        for (;;) log_line(1, "noise");
                    }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                FAIL_FAST("the reason");
            },
            ending);
    }
}

// A crash handler may fork while the fatal line holds the logger's lock for good: the fork must
// not wait for that lock.
TEST(LogFatalDeathTest, AForkInTheCrashHandlerDoesNotWaitForTheLogger) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports every fork in a signal handler as a signal-unsafe call";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            struct sigaction on_abort = {};
            on_abort.sa_handler = [](int) {
                // The signal arrives on the thread that wrote the fatal line and still holds the
                // logger's lock. If fork waited for that lock, the handler would never get past
                // this call and the message below would be missing.
                const pid_t pid = fork();
                if (pid == 0) _exit(0);
                if (pid > 0 && waitpid(pid, nullptr, 0) == pid) {
                    // Written only after the forked child has been waited for, so its presence
                    // proves that fork returned. It goes out through write, since stdio must not
                    // be used in a signal handler.
                    constexpr char done[] = "crash helper ended\n";
                    (void)!write(STDERR_FILENO, done, sizeof done - 1);
                }
                (void)signal(SIGABRT, SIG_DFL);
                (void)raise(SIGABRT);
            };
            if (sigaction(SIGABRT, &on_abort, nullptr) != 0) std::_Exit(1);
            FAIL_FAST("the reason");
        },
        "log_test\\.cpp:[0-9]+ the reason\ncrash helper ended\n");
}

}  // namespace
