// `veskctl logs`: the ring files of the processes on this machine, one section each or merged
// into one timeline by the lines' monotonic stamps. The files are read only through the
// library's checked ring reading, and what they hold is printed with control codes escaped:
// anybody may have planted things in /tmp, and root reads them on a terminal.
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <map>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "exit_codes.h"
#include "helpers.h"
#include "log_ring.h"

namespace veskctl {
namespace {

// Sections printed without --all or --pid: the running processes' rings and the newest others.
constexpr std::size_t DEFAULT_FILE_LIMIT = 16;
// How often --follow reads the rings again.
constexpr auto FOLLOW_INTERVAL = std::chrono::milliseconds(500);
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE_CHAR = 0x7f;
constexpr unsigned char C1_LEAD = 0xc2;  // U+0080..U+00BF in UTF-8
constexpr unsigned char C1_LAST = 0x9f;  // the second byte of U+009F, the last C1 control
constexpr unsigned char CONTINUATION_MASK = 0xc0;
constexpr unsigned char CONTINUATION = 0x80;
constexpr int HEX_SHIFT = 4;
constexpr unsigned char LOW_NIBBLE = 0x0f;

struct section {
    std::string name;
    std::vector<std::string> lines;
};

// A ring file before it is read: what orders the sections.
struct candidate {
    vesk::ring_listing_entry entry;
    bool is_running;
    timespec mtime;
};

bool is_continuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & CONTINUATION_MASK) == CONTINUATION;
}

// Length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, nothing
// beyond U+10FFFF); 0 when there is none.
std::size_t utf8_len(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t len = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (at + 1 >= text.size()) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (!is_continuation(text, at + i)) return 0;
    }
    return len;
}

// `text` with every byte that a terminal could take for a command written as "\xNN": C0
// controls but the tab, DEL, C1 controls (raw or UTF-8), and bytes of no valid UTF-8 sequence.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte >= FIRST_PRINTABLE && byte < DELETE_CHAR) || byte == '\t') {
            out.push_back(text[at++]);
            continue;
        }
        const std::size_t len = utf8_len(text, at);
        const bool is_c1 = len == 2 && byte == C1_LEAD && static_cast<unsigned char>(text[at + 1]) <= C1_LAST;
        if (len > 0 && !is_c1) {
            out.append(text.substr(at, len));
            at += len;
            continue;
        }
        out += "\\x";
        out.push_back(HEX_DIGITS[byte >> HEX_SHIFT]);
        out.push_back(HEX_DIGITS[byte & LOW_NIBBLE]);
        ++at;
    }
    return out;
}

bool is_newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Running processes' rings first, then the others; newest first within each.
bool comes_first(const candidate& a, const candidate& b) {
    if (a.is_running != b.is_running) return a.is_running;
    if (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec)
        return is_newer(a.mtime, b.mtime);
    return a.entry.name < b.entry.name;
}

// Which ring files to show: of these processes and programs, when given.
struct ring_filter {
    const std::vector<int>& pids;
    const std::vector<std::string>& names;
};

bool is_wanted(const ring_filter& filter, const vesk::ring_listing_entry& entry) {
    const std::string_view program = std::string_view(entry.name).substr(0, entry.parts.exe_len);
    return (filter.pids.empty() ||
            std::find(filter.pids.begin(), filter.pids.end(), entry.parts.pid) != filter.pids.end()) &&
           (filter.names.empty() ||
            std::find(filter.names.begin(), filter.names.end(), program) != filter.names.end());
}

// The ring files of `dir_fd` that `filter` wants and that pass the reader's checks, in the order
// in which they are shown.
std::vector<candidate> ring_candidates(int dir_fd, const ring_filter& filter) {
    std::vector<vesk::ring_listing_entry> names;
    std::vector<candidate> found;
    if (!vesk::list_ring_names(dir_fd, &names)) return found;
    for (vesk::ring_listing_entry& entry : names) {
        if (!is_wanted(filter, entry)) continue;
        timespec mtime = {};
        const int fd = vesk::open_ring_for_reading(dir_fd, entry.name.c_str(), &mtime);
        if (fd < 0) continue;  // not a ring file, or not readable by us: left out, as in the dump
        (void)close(fd);
        const bool is_running = vesk::is_ring_process_running(dir_fd, entry.name.c_str());
        found.push_back({std::move(entry), is_running, mtime});
    }
    std::sort(found.begin(), found.end(), comes_first);
    return found;
}

// "SECONDS[.FRACTION]" of the monotonic clock, as the lines carry it.
std::optional<std::uint64_t> parse_monotonic(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1));
    if (whole.empty() || fraction.size() > vesk::RING_MONO_MICRO_DIGITS) return std::nullopt;
    fraction.resize(vesk::RING_MONO_MICRO_DIGITS, '0');
    std::uint64_t stamp_us = 0;
    if (!vesk::ring_line_stamp_us(std::string(whole) + "." + fraction, &stamp_us)) return std::nullopt;
    return stamp_us;
}

// Keeps the lines stamped at or after `since_us`; a line without a stamp goes with the one
// before it.
void drop_lines_before(std::vector<section>* sections, std::uint64_t since_us) {
    for (section& s : *sections) {
        std::vector<std::string> kept;
        std::uint64_t last = 0;
        for (std::string& line : s.lines) {
            (void)vesk::ring_line_stamp_us(line, &last);  // keeps `last` when there is none
            if (last >= since_us) kept.push_back(std::move(line));
        }
        s.lines = std::move(kept);
    }
}

std::int64_t clock_us(clockid_t clock) {
    timespec t{};
    (void)clock_gettime(clock, &t);  // cannot fail for these clocks
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The monotonic stamp of the moment `wall_us` of the UTC wall clock (0 for one before the boot).
std::uint64_t monotonic_of_wall(std::int64_t wall_us) {
    const std::int64_t mono_us = clock_us(CLOCK_MONOTONIC) - (clock_us(CLOCK_REALTIME) - wall_us);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(mono_us, 0));
}

// A UTC wall-clock time: "HH:MM:SS" (the latest such moment up to now), or ISO 8601
// "YYYY-MM-DDTHH:MM:SS" with an optional "Z" (a blank may stand for the "T").
std::optional<std::int64_t> parse_wall_us(const std::string& text) {
    std::tm parts{};
    const char* end = nullptr;
    const bool is_time_only = text.size() == 8 && text[2] == ':';
    if (is_time_only) {
        const std::time_t now = std::time(nullptr);
        (void)gmtime_r(&now, &parts);
        end = strptime(text.c_str(), "%H:%M:%S", &parts);
    } else {
        std::string iso = text;
        if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
        end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
        if (end != nullptr && *end == 'Z') ++end;
        if (end != nullptr) end = text.c_str() + (end - iso.c_str());
    }
    if (end == nullptr || *end != '\0') return std::nullopt;
    std::int64_t at = static_cast<std::int64_t>(timegm(&parts)) * 1000000;
    constexpr std::int64_t DAY_US = 86400LL * 1000000;
    if (is_time_only && at > clock_us(CLOCK_REALTIME)) at -= DAY_US;  // that time of yesterday
    return at;
}

// The monotonic stamp from which --since shows lines.
std::optional<std::uint64_t> parse_since(const std::string& text) {
    if (text.starts_with('-')) {
        std::string ignored;
        const std::optional<std::int64_t> ago =
            parse_duration_ms(std::string_view(text).substr(1), 0, INT64_MAX / 1000, &ignored);
        if (!ago) return std::nullopt;
        return static_cast<std::uint64_t>(std::max<std::int64_t>(clock_us(CLOCK_MONOTONIC) - *ago * 1000, 0));
    }
    if (text.find(':') != std::string::npos) {
        const std::optional<std::int64_t> wall_us = parse_wall_us(text);
        if (!wall_us) return std::nullopt;
        return monotonic_of_wall(*wall_us);
    }
    return parse_monotonic(text);
}

struct stamped_line {
    std::uint64_t stamp_us;
    const std::string* name;
    const std::string* text;
};

// Every line after its file's name and "| ", the same in the backlog and in what --follow adds.
void print_merged(const std::vector<section>& sections) {
    std::vector<stamped_line> lines;
    for (const section& s : sections) {
        // A line without a stamp keeps its place after the one before it.
        std::uint64_t last = 0;
        for (const std::string& line : s.lines) {
            (void)vesk::ring_line_stamp_us(line, &last);
            lines.push_back({last, &s.name, &line});
        }
    }
    // Stable: lines of one stamp keep their file's order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const stamped_line& a, const stamped_line& b) { return a.stamp_us < b.stamp_us; });
    for (const stamped_line& l : lines) {
        say("%s | %s\n", l.name->c_str(), l.text->c_str());
    }
}

// Each line of `s` with its monotonic stamp (an unstamped line takes the one before it), in
// stamp order: a ring's slots wrap, so slot order is not time order.
std::vector<std::pair<std::uint64_t, const std::string*>> by_stamp(const section& s) {
    std::vector<std::pair<std::uint64_t, const std::string*>> lines;
    std::uint64_t last = 0;
    for (const std::string& line : s.lines) {
        (void)vesk::ring_line_stamp_us(line, &last);
        lines.emplace_back(last, &line);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return lines;
}

// How far --follow has printed a file: its latest stamp, and how many lines of that stamp.
struct printed_mark {
    std::uint64_t stamp_us = 0;
    std::size_t at_stamp = 0;
};

// Keeps the lines of `s` that come after `mark`, and moves the mark past them.
void keep_unprinted(section* s, printed_mark* mark) {
    std::vector<std::string> fresh;
    std::size_t at_mark_stamp = 0;
    for (const auto& [stamp, line] : by_stamp(*s)) {
        if (stamp < mark->stamp_us) continue;
        if (stamp == mark->stamp_us && at_mark_stamp++ < mark->at_stamp) continue;
        fresh.push_back(*line);
    }
    for (const auto& [stamp, line] : by_stamp(*s)) {
        if (stamp > mark->stamp_us) *mark = {stamp, 0};
        if (stamp == mark->stamp_us) ++mark->at_stamp;
    }
    s->lines = std::move(fresh);
}

void print_sections(const std::vector<section>& sections) {
    const std::string_view separator = vesk::RING_SEPARATOR;
    for (const section& s : sections) {
        say(vesk::RING_HEADER_FORMAT, s.name.c_str());
        for (const std::string& line : s.lines) say("%s\n", line.c_str());
        say("%.*s", static_cast<int>(separator.size()), separator.data());
    }
}

// The files of `found`, read through the checks, their lines printable.
std::vector<section> read_sections(int dir_fd, const std::vector<candidate>& found) {
    std::vector<section> sections;
    for (const candidate& c : found) {
        vesk::ring_contents contents;
        if (!vesk::read_ring_file(dir_fd, c.entry.name.c_str(), &contents)) continue;  // gone meanwhile
        section s{printable(c.entry.name), {}};
        for (std::string_view line : contents.lines) {
            if (line.ends_with('\n')) line.remove_suffix(1);
            s.lines.push_back(printable(line));
        }
        sections.push_back(std::move(s));
    }
    return sections;
}

// --follow: reads the rings again every FOLLOW_INTERVAL and prints, merged, the lines that
// came after `seen` (every file's lines at the start, printed or left out), until the process
// is stopped. Files that appear later are followed too.
[[noreturn]] void follow(const std::string& dir, const ring_filter& filter, std::uint64_t since_us,
                         std::vector<section> seen) {
    std::map<std::string, printed_mark> marks;
    for (section& s : seen) keep_unprinted(&s, &marks[s.name]);
    for (;;) {
        (void)std::fflush(stdout);
        std::this_thread::sleep_for(FOLLOW_INTERVAL);
        const vesk::ring_dir checked = vesk::open_ring_dir(dir.c_str());
        if (checked.fd < 0) continue;  // gone or unsafe for now: asked again next time
        std::vector<section> sections = read_sections(checked.fd, ring_candidates(checked.fd, filter));
        (void)close(checked.fd);
        for (section& s : sections) keep_unprinted(&s, &marks[s.name]);
        drop_lines_before(&sections, since_us);
        print_merged(sections);
    }
}

}  // namespace

int run_logs(const logs_options& options) {
    std::optional<std::uint64_t> since_us = 0;
    if (!options.since.empty()) since_us = parse_since(options.since);
    if (!since_us) {
        warn(
            "veskctl logs: --since \"%s\" is no time: write seconds of the monotonic clock as the lines "
            "carry them (1234.5), a UTC wall-clock time (04:30:00 or 2026-12-25T04:30:00Z), or a time ago "
            "(-5min, -30s)\n",
            options.since.c_str());
        return EXIT_USAGE;
    }
    const ring_filter filter{options.pids, options.names};
    const bool is_merged = options.is_merged;
    const bool is_follow = options.is_follow;
    const bool is_chosen = !options.pids.empty() || !options.names.empty();
    const std::string dir = vesk::RING_DIR;
    const vesk::ring_dir checked = vesk::open_ring_dir(dir.c_str());
    if (checked.fd < 0) {
        if (checked.err == 0)
            warn("veskctl logs: %s is %s: its files are not read\n", dir.c_str(), vesk::RING_DIR_UNSAFE_TEXT);
        else
            warn("veskctl logs: cannot open %s: %s\n", dir.c_str(), error_text(checked.err).c_str());
        return EXIT_DAEMON_REFUSED;
    }
    std::vector<candidate> found = ring_candidates(checked.fd, filter);
    std::vector<section> seen;  // --follow prints only what comes after
    if (is_follow) seen = read_sections(checked.fd, found);
    std::size_t left_out = 0;
    if (!options.is_all && !is_chosen && found.size() > DEFAULT_FILE_LIMIT) {
        left_out = found.size() - DEFAULT_FILE_LIMIT;
        found.resize(DEFAULT_FILE_LIMIT);
    }
    std::vector<section> sections = read_sections(checked.fd, found);
    (void)close(checked.fd);
    const bool has_lines =
        std::any_of(sections.begin(), sections.end(), [](const section& s) { return !s.lines.empty(); });
    drop_lines_before(&sections, *since_us);
    // --follow prints what comes merged: so does it what was there.
    if (is_merged || is_follow)
        print_merged(sections);
    else
        print_sections(sections);
    if (left_out > 0)
        warn(
            "veskctl logs: %zu more ring files left out, the oldest; --all shows every file, --pid PID "
            "the file of one process\n",
            left_out);
    if (!has_lines && geteuid() != 0)
        warn("veskctl logs: ring files can be written by their owner but read only by root\n");
    if (is_follow) follow(dir, filter, *since_us, std::move(seen));
    return EXIT_OK;
}

}  // namespace veskctl
