// `veskctl logs`: the dump of every process's ring file, as gathered or
// merged into one timeline by the lines' monotonic stamps.
#include "veskctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libgen.h>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "internal.h"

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
    const std::string dir = dirname(path);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "veskctl logs: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (e->d_type == DT_REG && is_wanted(e->d_name, pids)) names.emplace_back(e->d_name);
    }
    (void)closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "r");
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
        std::printf("%-*s | %.*s\n", static_cast<int>(width), l.name->c_str(),
                    static_cast<int>(l.text.size()), l.text.data());
    }
}

}  // namespace

int run_logs(bool is_merged, const std::vector<int>& pids) {
    std::vector<section> sections;
    if (pids.empty()) {
        vesk_blob dump{};
        const vesk_result r = dump_logs(&dump);
        if (r != SUCCESS) {
            std::fprintf(stderr, "veskctl logs: cannot gather the logs: %s\n", log_strerror(r));
            return EXIT_DAEMON_REFUSED;
        }
        sections = parse_dump(std::string_view(reinterpret_cast<const char*>(dump.data), dump.len));
        std::free(dump.data);
    } else if (!read_rings(pids, &sections)) {
        return EXIT_DAEMON_REFUSED;
    }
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
            std::printf("[ %s ]\n", s->name.c_str());
            for (const std::string& line : s->lines) std::printf("%s\n", line.c_str());
            std::printf("%.*s\n", static_cast<int>(SEPARATOR.size()), SEPARATOR.data());
        }
    }
    if (!has_lines && geteuid() != 0)
        std::fprintf(stderr,
                     "veskctl logs: ring files can be written by their owner but read only by root\n");
    return EXIT_OK;
}

}  // namespace veskctl
