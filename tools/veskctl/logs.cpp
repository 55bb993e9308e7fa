// `veskctl logs`: the dump of every process's ring file, as gathered or
// merged into one timeline by the lines' monotonic stamps.
#include "veskctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace veskctl {
namespace {

constexpr std::string_view SEPARATOR = "--------------------";
constexpr std::uint64_t MICROS_PER_SECOND = 1000000;
constexpr std::size_t MICROS_DIGITS = 6;

struct section {
    std::string name;
    std::vector<std::string_view> lines;
};

// The dump's layout: per file "[ name ]", its lines, then the separator.
std::vector<section> parse_dump(std::string_view text) {
    std::vector<section> sections;
    bool is_inside = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!is_inside && line.starts_with("[ ") && line.ends_with(" ]")) {
            sections.push_back({std::string(line.substr(2, line.size() - 4)), {}});
            is_inside = true;
        } else if (is_inside && line == SEPARATOR) {
            is_inside = false;
        } else if (is_inside) {
            sections.back().lines.push_back(line);
        }
    }
    return sections;
}

// "%08lu.%06lu " at the start of a line, in microseconds.
std::optional<std::uint64_t> monotonic_stamp(std::string_view line) {
    const std::size_t dot = line.find('.');
    if (dot == 0 || dot == std::string_view::npos || line.size() < dot + 1 + MICROS_DIGITS)
        return std::nullopt;
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (line[i] < '0' || line[i] > '9' || seconds > UINT64_MAX / 10 / MICROS_PER_SECOND)
            return std::nullopt;
        seconds = seconds * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    for (std::size_t i = dot + 1; i < dot + 1 + MICROS_DIGITS; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        micros = micros * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    return seconds * MICROS_PER_SECOND + micros;
}

bool is_wanted(const section& s, const std::vector<int>& pids) {
    if (pids.empty()) return true;
    return std::any_of(pids.begin(), pids.end(),
                       [&](int pid) { return s.name.ends_with("-" + std::to_string(pid)); });
}

struct stamped_line {
    std::uint64_t stamp_us;
    const std::string* name;
    std::string_view text;
};

void print_merged(const std::vector<const section*>& sections) {
    std::vector<stamped_line> lines;
    std::size_t width = 0;
    for (const section* s : sections) {
        width = std::max(width, s->name.size());
        // A line without a stamp keeps its place after the one before it.
        std::uint64_t last = 0;
        for (std::string_view line : s->lines) {
            last = monotonic_stamp(line).value_or(last);
            lines.push_back({last, &s->name, line});
        }
    }
    // Stable: lines of one stamp keep their file's order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const stamped_line& a, const stamped_line& b) { return a.stamp_us < b.stamp_us; });
    for (const stamped_line& l : lines) {
        std::printf("%-*s | %.*s\n", static_cast<int>(width), l.name->c_str(),
                    static_cast<int>(l.text.size()), l.text.data());
    }
}

}  // namespace

int run_logs(bool is_merged, const std::vector<int>& pids) {
    vesk_blob dump{};
    const vesk_result r = dump_logs(&dump);
    if (r != SUCCESS) {
        std::fprintf(stderr, "veskctl logs: cannot gather the logs: %s\n", log_strerror(r));
        return EXIT_DAEMON_REFUSED;
    }
    const std::string_view text(reinterpret_cast<const char*>(dump.data), dump.len);
    const std::vector<section> sections = parse_dump(text);
    std::vector<const section*> wanted;
    bool has_lines = false;
    for (const section& s : sections) {
        if (!is_wanted(s, pids)) continue;
        wanted.push_back(&s);
        has_lines = has_lines || !s.lines.empty();
    }
    if (is_merged) {
        print_merged(wanted);
    } else {
        for (const section* s : wanted) {
            std::printf("[ %s ]\n", s->name.c_str());
            for (std::string_view line : s->lines)
                std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
            std::printf("%.*s\n", static_cast<int>(SEPARATOR.size()), SEPARATOR.data());
        }
    }
    if (!has_lines && geteuid() != 0)
        std::fprintf(stderr,
                     "veskctl logs: ring files can be written by their owner but read only by root\n");
    std::free(dump.data);
    return EXIT_OK;
}

}  // namespace veskctl
