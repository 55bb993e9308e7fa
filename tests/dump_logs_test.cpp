// The log dump: its layout, what it skips, its size limit and its failures. Scenarios that need a
// known directory content run in a child with a private /tmp; the child compares and reports
// through its exit status and output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"
#include "test_support.h"

namespace {

// The cases below spell out 256 and 1000 as plain numbers. They hold for a record of 256 bytes, so
// a change of this constant needs them changed too.
constexpr std::size_t SLOT_SIZE = vesk::RING_LINE_SIZE;
constexpr std::size_t SLOT_COUNT = vesk::RING_SLOT_COUNT;
// Longest text a dump may hold. The NUL at data[len] is not counted, so the block behind it needs
// one byte more.
constexpr std::size_t DUMP_TEXT_MAX = 131071;
// 21 bytes long, by the sums of the limit cases: 32424 for a file, less 8 for its header and 32395
// for its lines.
const std::string SEPARATOR = vesk::RING_SEPARATOR;
// The unprivileged user a child turns into once root has made its files, and the foreign owner in
// the unsafe directory cases.
constexpr uid_t NOBODY = 65534;

// The default size is that of a full ring. Cases pass another one to get a cut, an overlong or a
// sparse file.
bool write_ring(const std::string& path, const std::vector<std::string>& slots, mode_t mode,
                off_t size = static_cast<off_t>(SLOT_SIZE * SLOT_COUNT)) {
    return vesk_test::write_ring_file(path, slots, mode, size);
}

// Names in "/tmp/vesklogs" in the order in which a listing yields them.
std::vector<std::string> listing_order() {
    // The names come unsorted and include "." and "..", so a directory with one file gives three.
    // One that cannot be opened gives none.
    std::vector<std::string> names;
    DIR* dir = opendir(vesk::RING_DIR);
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);  // NOLINT(concurrency-mt-unsafe)
    closedir(dir);
    return names;
}

// Compares in the child, where GoogleTest assertions cannot report; returns 1 on a mismatch.
int differs(const std::string& what, const std::string& got, const std::string& want) {
    // Returns a count rather than a bool, so that callers can add it to their other failures.
    if (got == want) return 0;
    // Both sizes are printed because %s stops at the first NUL: texts that differ only after one
    // would look alike.
    std::fprintf(stderr, "%s differs:\n--- got (%zu bytes)\n%s\n--- want (%zu bytes)\n%s\n", what.c_str(),
                 got.size(), got.c_str(), want.size(), want.c_str());
    return 1;
}

// Runs dump_logs and checks what every successful dump promises; the text goes to `text`.
int dump_into(std::string& text) {
    // Returns the number of failed checks, 0 for a good dump. `text` stays as it was when the dump
    // fails or its record is malformed.
    vesk_blob out = {};
    vesk_result rv = dump_logs(&out);
    if (rv != SUCCESS) {
        std::fprintf(stderr, "dump_logs: %s\n", log_strerror(rv));
        return 1;
    }
    int failures = 0;
    // This check returns at once, since the next one reads data[len] and must not do so through a
    // null pointer or a length beyond the limit.
    if (out.data == nullptr || out.data != out._backptr || out.len > DUMP_TEXT_MAX) {
        std::fputs("output record malformed\n", stderr);
        return 1;
    }
    // The byte at len is tested first, so strlen runs only when it is sure to stop there. A
    // smaller result then means a NUL inside the text.
    if (out.data[out.len] != '\0' || std::strlen(reinterpret_cast<const char*>(out.data)) != out.len) {
        std::fputs("text not NUL-terminated at len, or holds a NUL\n", stderr);
        ++failures;
    }
    text.assign(reinterpret_cast<const char*>(out.data), out.len);
    // `data` points into the block that `_backptr` owns, so the text must be copied before this.
    std::free(out._backptr);
    return failures;
}

// A child scenario in a private /tmp, skipped where that cannot be had.
#define RUN_WITH_PRIVATE_TMP(...)                                                            \
    do {                                                                                     \
        vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp(__VA_ARGS__);   \
        if (child.skipped) GTEST_SKIP() << child.output;                                     \
        EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output; \
    } while (0)

// What may stand in the ring directory, and the lines its section shows (none: no section).
struct EntryCase {
    const char* what;
    const char* name;
    // Runs in the child while it is still root, which chown needs. False ends the scenario with
    // status 3.
    bool (*make)(const std::string& path);
    std::string lines;
    // False means that not even a header appears. True with empty `lines` means a header followed
    // directly by the separator.
    bool is_taken;
};

// Neither root nor the user who reads, so the dump can take this file only through its permission
// bits for others.
constexpr uid_t OTHER_UID = 1;

const std::vector<EntryCase>& entry_cases() {
    // Built at run time, once, because the lines of the full ring are put together in a loop.
    static const std::vector<EntryCase> cases = [] {
        std::string full_lines;
        for (std::size_t k = 0; k < SLOT_COUNT; ++k) full_lines += "slot " + std::to_string(k) + "\n";
        return std::vector<EntryCase>{
            {"a ring with unwritten slots and a record without a NUL", "app-1",
             [](const std::string& p) {
                 // The empty third slot must not end the section, as "four" still follows. The 256
                 // q's fill their record and leave no room for a NUL, so that record is left out.
                 return write_ring(p, {"one\n", "two\n", "", "four\n", "", std::string(256, 'q')}, 0644);
             },
             "one\ntwo\nfour\n", true},
            {"a ring with no stored line", "idle-2",
             [](const std::string& p) { return write_ring(p, {}, 0644); }, "", true},
            {"a 5-byte file", "tiny-3",
             [](const std::string& p) { return write_ring(p, {"five\n"}, 0644, 5); }, "", true},
            {"a file one byte short of a record", "short-4",
             [](const std::string& p) { return write_ring(p, {"short\n"}, 0644, SLOT_SIZE - 1); }, "", true},
            {"a 1000-byte file: three whole records, then a cut one", "part-5",
             [](const std::string& p) {
                 // Three records take 768 bytes, and 232 of the fourth's 256 remain. "r3" lies
                 // wholly within them, yet a cut record is not shown.
                 return write_ring(p, {"r0\n", "r1\n", "r2\n", "r3\n"}, 0644, 1000);
             },
             "r0\nr1\nr2\n", true},
            {"a file of any name", "notes.txt",
             [](const std::string& p) { return write_ring(p, {"note\n"}, 0644); }, "note\n", true},
            {"another user's file", "other-7",
             [](const std::string& p) {
                 return write_ring(p, {"other\n"}, 0644) && chown(p.c_str(), OTHER_UID, OTHER_UID) == 0;
             },
             "other\n", true},
            {"a ring whose 128 slots are all written", "full-8",
             [](const std::string& p) {
                 std::vector<std::string> slots;
                 for (std::size_t k = 0; k < SLOT_COUNT; ++k)
                     slots.push_back("slot " + std::to_string(k) + "\n");
                 return write_ring(p, slots, 0644);
             },
             full_lines, true},
            {"a line past the ring's size is not read", "long-9",
             [](const std::string& p) {
                 // One record longer than a ring: 129 records, with the text put at the start of
                 // the last, just past the 128 that are read.
                 if (!write_ring(p, {}, 0644, static_cast<off_t>(SLOT_SIZE * (SLOT_COUNT + 1)))) return false;
                 const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
                 const bool ok =
                     fd >= 0 && pwrite(fd, "late\n", 5, static_cast<off_t>(SLOT_SIZE * SLOT_COUNT)) == 5;
                 // close comes before `ok` in the condition, so the descriptor is closed after a
                 // failed write too.
                 return fd >= 0 && close(fd) == 0 && ok;
             },
             "", true},
            {"a sparse 1 TiB file", "huge-10",
             [](const std::string& p) { return write_ring(p, {"first\n"}, 0644, off_t{1} << 40); }, "first\n",
             true},
            {"a file the reader may not open", "locked-11",
             [](const std::string& p) { return write_ring(p, {"secret\n"}, 0200); }, "", false},
            {"a subdirectory", "sub-12",
             [](const std::string& p) {
                 // The inner file is a good ring, so a dump that went down into subdirectories
                 // would show its line.
                 return mkdir(p.c_str(), 0755) == 0 && write_ring(p + "/inner-1", {"inner\n"}, 0644);
             },
             "", false},
            {"a symbolic link", "link-13",
             [](const std::string& p) {
                 // The target is a readable ring outside the directory, so being a link is the
                 // only reason to leave the entry out.
                 return write_ring("/tmp/outside-13", {"outside\n"}, 0644) &&
                        symlink("/tmp/outside-13", p.c_str()) == 0;
             },
             "", false},
            {"a FIFO", "fifo-14", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, "",
             false},
        };
    }();
    return cases;
}

// All entries stand in one directory, so one dump must tell them apart. The child makes them as
// root, then drops its group before its user, as it could no longer change the group afterwards.
TEST(DumpLogs, ShowsEachRegularFileAsHeaderLinesAndSeparatorAndSkipsTheRest) {
    RUN_WITH_PRIVATE_TMP([] {
        // Owned by root and writable by no one else; the dump refuses a directory that others
        // control.
        if (mkdir(vesk::RING_DIR, 0755) != 0) return 2;
        std::map<std::string, std::string> sections;
        for (const EntryCase& c : entry_cases()) {
            if (!c.make(vesk_test::ring_dir_entry(c.name))) {
                std::fprintf(stderr, "cannot make %s\n", c.what);
                return 3;
            }
            if (c.is_taken) sections[c.name] = std::string("[ ") + c.name + " ]\n" + c.lines + SEPARATOR;
        }
        // Ring files are 0200: a reader without the exemption of root cannot open them.
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return 4;
        // The dump follows the directory's own order, so the wanted text is put together in that
        // order. Names without a section, "." and ".." among them, add nothing.
        std::string want;
        for (const std::string& name : listing_order()) {
            if (auto it = sections.find(name); it != sections.end()) want += it->second;
        }
        std::string got;
        int failures = dump_into(got);
        // The comparison of the whole text would fail as well; this loop says which entry is to
        // blame.
        for (const EntryCase& c : entry_cases()) {
            const bool is_shown = got.find(std::string("[ ") + c.name + " ]\n") != std::string::npos;
            if (is_shown != c.is_taken) {
                std::fprintf(stderr, "%s: %s\n", c.what, is_shown ? "shown" : "left out");
                ++failures;
            }
        }
        return failures + differs("dump", got, want);
    });
}

// Ways in which the ring directory may be in others' hands, as another user who made it first
// leaves it, or as a careless one does.
struct UnsafeDirCase {
    const char* what;
    uid_t owner;
    mode_t mode;
};
// Each row departs from an acceptable directory in one respect, the owner or the mode. The sticky
// bit does not help, since it limits removal but still lets others create files.
constexpr UnsafeDirCase UNSAFE_DIR_CASES[] = {
    {"made by another user", NOBODY, 0755},
    {"writable by all", 0, 0777},
    {"writable by all, sticky", 0, 01777},
    {"writable by its group", 0, 0775},
};

TEST(DumpLogs, DirectoryThatOthersControlIsNeitherWrittenNorDumped) {
    for (const UnsafeDirCase& c : UNSAFE_DIR_CASES) {
        SCOPED_TRACE(c.what);
        vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([&] {
            // chmod sets the final mode because mkdir's is subject to the umask, which would take
            // away the write bits under test.
            if (mkdir(vesk::RING_DIR, 0700) != 0 || chown(vesk::RING_DIR, c.owner, c.owner) != 0 ||
                chmod(vesk::RING_DIR, c.mode) != 0 ||
                !write_ring(vesk_test::ring_dir_entry("planted-1"), {"planted line\n"}, 0644)) {
                return 2;
            }
            log_line(1, "not stored");
            vesk_blob out = {};
            // The failing dump logs its reason, so a second line has met the unsafe directory
            // before the entries are counted: ".", ".." and "planted-1".
            if (dump_logs(&out) != INTERNAL || out.data != nullptr) return 3;
            // Nothing was made in it: the planted file is all there is.
            if (listing_order().size() != 3) return 4;
            // Once the directory is safe, the next line makes the ring.
            if (chown(vesk::RING_DIR, 0, 0) != 0 || chmod(vesk::RING_DIR, 0755) != 0) return 5;
            // Same process as before: an earlier refusal must not keep later lines from trying the
            // ring again.
            log_line(1, "stored");
            char path[vesk::LOG_PATH_SIZE];
            vesk::log_file_path(path);
            return vesk_test::read_file(path).find("stored\n") == std::string::npos ? 6 : 0;
        });
        if (child.skipped) GTEST_SKIP() << child.output;
        EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
        EXPECT_NE(child.output.find("not stored\n"), std::string::npos)
            << "standard error still gets the line";
        EXPECT_NE(child.output.find(
                      "Cannot open log file dir: not owned by this user or root, or writable by others\n"),
                  std::string::npos)
            << child.output;
    }
}

// Nothing to show is still a success. The record must then hold a real block with a NUL at data[0]
// and a length of 0, which dump_into checks.
TEST(DumpLogs, EmptyDirectoryGivesAnEmptyAllocatedText) {
    RUN_WITH_PRIVATE_TMP([] {
        if (mkdir(vesk::RING_DIR, 0755) != 0) return 2;
        std::string got;
        return dump_into(got) + differs("dump", got, "");
    });
}

// Identical files "f-1", "f-2", ... of `lines` lines of `line_len` bytes; the dump's length and
// the number of lines of its last section follow from the 131071-byte limit.
struct LimitCase {
    const char* what;
    int files;
    std::size_t lines;
    // Counts the newline, as does last_line_len. At 255 a line and its NUL just fill a record.
    std::size_t line_len;
    std::size_t last_line_len;  // length of the last line of each file
    std::size_t want_len;
    int want_sections;
    // Newlines left in the last section once its header and a closing separator are taken off.
    std::size_t want_last_lines;
    bool want_last_separator;
};
// A file adds an 8-byte header, its lines and a 21-byte separator: 127 * 255 + 10 + 29 = 32424 in
// the first row. There, four files, a header and five lines reach 130979. The 92 bytes left cannot
// take a 255-byte line, and the 10-byte one, which would fit, is not tried after it.
constexpr LimitCase LIMIT_CASES[] = {
    // 4 * 32424 bytes, then the fifth header, five lines (not the short last one) and the separator.
    {"a file's lines end at the first that does not fit", 5, 128, 255, 10, 131000, 5, 5, true},
    // 5 * 26214 bytes leave 1, too few for the sixth header.
    {"the dump ends before a header that does not fit", 6, 103, 255, 175, 131070, 5, 103, true},
    // 4 * 31773 bytes, the fifth header and 16 lines leave 3, too few for the separator.
    {"the dump ends before a separator that does not fit", 6, 128, 248, 248, 131068, 5, 16, false},
};

TEST(DumpLogs, NeverCutsAPieceAtTheSizeLimit) {
    for (const LimitCase& c : LIMIT_CASES) {
        SCOPED_TRACE(c.what);
        RUN_WITH_PRIVATE_TMP([&] {
            if (mkdir(vesk::RING_DIR, 0755) != 0) return 2;
            // All files have the same size and differ only in their letter, so the expected
            // numbers hold in whatever order the directory lists them.
            for (int f = 1; f <= c.files; ++f) {
                std::vector<std::string> slots(c.lines, std::string(c.line_len - 1, 'a' + f) + "\n");
                slots.back() = std::string(c.last_line_len - 1, 'a' + f) + "\n";
                if (!write_ring(vesk_test::ring_dir_entry("f-" + std::to_string(f)), slots, 0644)) return 3;
            }
            std::string got;
            int failures = dump_into(got);
            failures += differs("length", std::to_string(got.size()), std::to_string(c.want_len));
            std::vector<std::size_t> headers;
            // Matches one digit only, and the header's length below relies on that too, so a case
            // must stay under ten files.
            std::regex header(R"(\[ f-[0-9] \]\n)");
            for (auto it = std::sregex_iterator(got.begin(), got.end(), header); it != std::sregex_iterator();
                 ++it) {
                headers.push_back(static_cast<std::size_t>(it->position()));
            }
            failures += differs("sections", std::to_string(headers.size()), std::to_string(c.want_sections));
            // With no header, headers.back() would be undefined. The added 1 makes sure that the
            // child fails.
            if (headers.empty()) return failures + 1;
            // sizeof counts the literal's NUL, hence the 1 taken off: the section's text starts 8
            // bytes after its header does.
            std::string last = got.substr(headers.back() + sizeof "[ f-1 ]\n" - 1);
            // The size is compared first, because the unsigned subtraction would wrap round for a
            // text shorter than the separator.
            bool has_separator =
                last.size() >= SEPARATOR.size() &&
                last.compare(last.size() - SEPARATOR.size(), SEPARATOR.size(), SEPARATOR) == 0;
            // Taken off before the count, or the separator's own newline would pass for a line.
            if (has_separator) last.resize(last.size() - SEPARATOR.size());
            failures += differs("last separator", std::to_string(has_separator),
                                std::to_string(c.want_last_separator));
            std::size_t lines = 0;
            for (char ch : last) lines += ch == '\n' ? 1 : 0;
            return failures +
                   differs("last section's lines", std::to_string(lines), std::to_string(c.want_last_lines));
        });
    }
}

TEST(DumpLogs, MissingDirectoryIsInternalAndLogsWhy) {
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        // Marker values that are never dereferenced. Finding them again shows that a failed dump
        // leaves the caller's record alone.
        vesk_blob out = {reinterpret_cast<void*>(1), 7, reinterpret_cast<std::uint8_t*>(2)};
        if (dump_logs(&out) != INTERNAL) return 2;
        if (out._backptr != reinterpret_cast<void*>(1) || out.len != 7) return 3;
        // The message, being logged, made the directory and this process's ring file.
        char path[vesk::LOG_PATH_SIZE];
        vesk::log_file_path(path);
        std::string ring = vesk_test::read_file(path);
        return ring.find("Cannot open log file dir: No such file or directory\n") == std::string::npos ? 4
                                                                                                       : 0;
    });
    if (child.skipped) GTEST_SKIP() << child.output;
    EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
    EXPECT_TRUE(std::regex_search(
        child.output,
        std::regex(R"( log_dump\.cpp:[0-9]+ Cannot open log file dir: No such file or directory\n$)")))
        << child.output;
}

TEST(DumpLogs, DirectoryThatIsASymbolicLinkIsNotRead) {
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        // The directory behind the link would be acceptable by itself and holds a readable ring,
        // so only the link can be the reason for the refusal.
        if (mkdir("/tmp/elsewhere", 0755) != 0 || !write_ring("/tmp/elsewhere/key-1", {"secret\n"}, 0644) ||
            symlink("/tmp/elsewhere", vesk::RING_DIR) != 0) {
            return 2;
        }
        vesk_blob out = {};
        if (dump_logs(&out) != INTERNAL || out.data != nullptr) return 3;
        // Neither the dump nor its message went through the link.
        std::vector<std::string> names;
        // directory_iterator leaves out "." and "..", so the planted file must be the only name. A
        // second one would be a ring made through the link.
        for (const auto& entry : std::filesystem::directory_iterator("/tmp/elsewhere")) {
            names.push_back(entry.path().filename());
        }
        return names == std::vector<std::string>{"key-1"} ? 0 : 4;
    });
    if (child.skipped) GTEST_SKIP() << child.output;
    EXPECT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.output;
    // Linux reports a refused link as ENOTDIR when a directory is asked for, ELOOP otherwise.
    EXPECT_TRUE(std::regex_search(
        child.output,
        std::regex(R"(Cannot open log file dir: (Not a directory|Too many levels of symbolic links)\n)")))
        << child.output;
}

// Runs in the test process on the shared /tmp, where the content is unknown, so only the form of
// the record and its text is checked.
TEST(DumpLogs, LiveDirectoryGivesAWellFormedText) {
    log_line(0, "so that the directory exists");
    std::string got;
    EXPECT_EQ(dump_into(got), 0);  // other processes may be logging meanwhile
}

}  // namespace
