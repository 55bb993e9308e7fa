// `veskctl logs`: the dump of every process's ring file, as gathered or
// merged into one timeline by the lines' monotonic stamps.
#include "veskctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "veskutils_tool.h"

namespace veskctl {
namespace {

constexpr std::string_view SEPARATOR = "--------------------";
constexpr std::uint64_t MICROS_PER_SECOND = 1000000;
constexpr std::size_t MICROS_DIGITS = 6;
// The ring file's layout: 128 slots of one 256-byte line each.
constexpr std::size_t RING_SLOT_LEN = 256;
constexpr std::size_t RING_SLOTS = 128;

struct section {
    std::string name;
    std::vector<std::string> lines;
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
            sections.back().lines.emplace_back(line);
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

bool is_wanted(std::string_view name, const std::vector<int>& pids) {
    return std::any_of(pids.begin(), pids.end(),
                       [&](int pid) { return name.ends_with("-" + std::to_string(pid)); });
}

// The ring files of the processes in `pids`, read slot by slot as the dump
// reads them. The dump itself cannot serve here: it stops at 128 KiB over
// all files, so on a busy machine the files asked for may lie beyond it.
[[nodiscard]] bool read_rings(const std::vector<int>& pids, std::vector<section>* sections) {
    char path[vesk::LOG_PATH_SIZE] = {};
    vesk::log_file_path(path);
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir, ec)) {
        // Links are skipped, as in the dump.
        const std::string name = e.path().filename().string();
        std::error_code status_ec;
        if (e.symlink_status(status_ec).type() == std::filesystem::file_type::regular &&
            is_wanted(name, pids))
            names.push_back(name);
    }
    if (ec) {
        warn("veskctl logs: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::FILE* f = std::fopen((dir / name).c_str(), "r");
        if (f == nullptr) continue;  // not readable by us, as in the dump
        section s{name, {}};
        char slot[RING_SLOT_LEN];
        for (std::size_t i = 0; i < RING_SLOTS && std::fread(slot, 1, sizeof slot, f) == sizeof slot; ++i) {
            const std::size_t len = strnlen(slot, sizeof slot);
            if (len == 0 || len == sizeof slot) continue;  // never written, or no NUL
            std::string_view line(slot, len);
            if (line.ends_with('\n')) line.remove_suffix(1);
            s.lines.emplace_back(line);
        }
        (void)std::fclose(f);
        sections->push_back(std::move(s));
    }
    return true;
}

// "SECONDS[.FRACTION]" of the monotonic clock, as the lines carry it.
std::optional<std::uint64_t> parse_since(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1));
    if (whole.empty() || fraction.size() > MICROS_DIGITS) return std::nullopt;
    fraction.resize(MICROS_DIGITS, '0');
    return monotonic_stamp(std::string(whole) + "." + fraction);
}

// Keeps the lines stamped at or after `since_us`; a line without a stamp
// goes with the one before it.
void drop_lines_before(std::vector<section>* sections, std::uint64_t since_us) {
    for (section& s : *sections) {
        std::vector<std::string> kept;
        std::uint64_t last = 0;
        for (std::string& line : s.lines) {
            last = monotonic_stamp(line).value_or(last);
            if (last >= since_us) kept.push_back(std::move(line));
        }
        s.lines = std::move(kept);
    }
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
        for (const std::string& line : s->lines) {
            last = monotonic_stamp(line).value_or(last);
            lines.push_back({last, &s->name, line});
        }
    }
    // Stable: lines of one stamp keep their file's order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const stamped_line& a, const stamped_line& b) { return a.stamp_us < b.stamp_us; });
    for (const stamped_line& l : lines) {
        say("%-*s | %.*s\n", static_cast<int>(width), l.name->c_str(), static_cast<int>(l.text.size()),
            l.text.data());
    }
}

}  // namespace

int run_logs(bool is_merged, const std::vector<int>& pids, const std::string& since) {
    std::optional<std::uint64_t> since_us = 0;
    if (!since.empty()) since_us = parse_since(since);
    if (!since_us) {
        warn("veskctl logs: --since wants seconds of the monotonic clock, like 1234.5, not \"%s\"\n",
             since.c_str());
        return EXIT_USAGE;
    }
    std::vector<section> sections;
    if (pids.empty()) {
        vesk_blob dump{};
        const vesk_result r = dump_logs(&dump);
        if (r != SUCCESS) {
            warn("veskctl logs: cannot gather the logs: %s\n", log_strerror(r));
            return EXIT_DAEMON_REFUSED;
        }
        sections = parse_dump(std::string_view(reinterpret_cast<const char*>(dump.data), dump.len));
        std::free(dump.data);
    } else if (!read_rings(pids, &sections)) {
        return EXIT_DAEMON_REFUSED;
    }
    drop_lines_before(&sections, *since_us);
    std::vector<const section*> all;
    bool has_lines = false;
    for (const section& s : sections) {
        all.push_back(&s);
        has_lines = has_lines || !s.lines.empty();
    }
    if (is_merged) {
        print_merged(all);
    } else {
        for (const section* s : all) {
            say("[ %s ]\n", s->name.c_str());
            for (const std::string& line : s->lines) say("%s\n", line.c_str());
            say("%.*s\n", static_cast<int>(SEPARATOR.size()), SEPARATOR.data());
        }
    }
    if (!has_lines && geteuid() != 0)
        warn("veskctl logs: ring files can be written by their owner but read only by root\n");
    return EXIT_OK;
}

}  // namespace veskctl
