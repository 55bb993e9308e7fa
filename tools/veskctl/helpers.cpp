// What veskctl's subcommands share: the terminal, durations, names and the process's set-up.
#include "helpers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <sys/prctl.h>
#include <system_error>

namespace veskctl {

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just above
    (void)std::vfprintf(stdout, format, args);
    va_end(args);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just above
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
}

bool block_stop_signals(const char* command, sigset_t* signals) {
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    // pthread_sigmask returns its error number instead of setting errno, so `rv` is what goes to
    // error_text. SIG_BLOCK adds to the mask already in force, and `signals` stays filled for the
    // caller's sigwait.
    if (int rv = pthread_sigmask(SIG_BLOCK, signals, nullptr); rv != 0) {
        warn("%s: cannot block signals: %s\n", command, error_text(rv).c_str());
        return false;
    }
    return true;
}

std::string error_text(int errnum) {
    return std::generic_category().message(errnum);
}

namespace {

// `text` in double quotes, appended in place: GCC 12 takes a literal prepended to a temporary
// string for an overlapping copy (-Wrestrict) in optimised builds.
std::string quoted(std::string_view text) {
    std::string q(1, '"');
    q.append(text);
    q.push_back('"');
    return q;
}

}  // namespace

// Strips at most one unit, reads the rest as a whole number and scales it to milliseconds: "2min"
// becomes 2 * 60000 = 120000. Both bounds are inclusive and `max_ms` must not be negative, because
// it is compared as unsigned. `*error` is written only on failure.
std::optional<std::int64_t> parse_duration_ms(std::string_view text, std::int64_t min_ms, std::int64_t max_ms,
                                              std::string* error) {
    struct unit {
        std::string_view suffix;
        std::int64_t ms;
    };
    // Longest suffix first: "ms" before "s", "min" before "m"-anything.
    constexpr unit UNITS[] = {{"min", 60000}, {"ms", 1}, {"s", 1000}};
    // A bare number is seconds, as the other tools of a shell take their time-outs.
    std::int64_t scale = 1000;
    std::string_view digits = text;
    for (const unit& u : UNITS) {
        if (digits.ends_with(u.suffix)) {
            digits.remove_suffix(u.suffix.size());
            scale = u.ms;
            break;
        }
    }
    std::uint64_t n = 0;
    // from_chars takes no sign for an unsigned type and skips no blanks, so "-5" and " 5" fail
    // here. It stops at the first character that is no digit, hence the test of `end`: "1.5s"
    // stops at the point and is refused.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool is_number = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    const std::string range = duration_text(min_ms) + " to " + duration_text(max_ms);
    // A number too large for 64 bits is still a number, so it goes on to the range message below.
    if (!is_number && ec != std::errc::result_out_of_range) {
        *error = quoted(text) + " is no duration: write a whole number of seconds, or with a unit " +
                 "(500ms, 2s, 1min), from " + range;
        return std::nullopt;
    }
    // Dividing the maximum first keeps the products after it from overflowing: with a maximum of
    // 90000, "2min" is refused because 2 > 90000 / 60000 = 1, before anything is multiplied.
    if (ec == std::errc::result_out_of_range || n > static_cast<std::uint64_t>(max_ms) / scale ||
        static_cast<std::int64_t>(n) * scale < min_ms || static_cast<std::int64_t>(n) * scale > max_ms) {
        *error = quoted(text) + " is out of range: from " + range;
        return std::nullopt;
    }
    return static_cast<std::int64_t>(n) * scale;
}

std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& known) {
    // A slip of the keyboard: a third of the name, at least one edit, at most three.
    const std::size_t limit = std::clamp<std::size_t>(wanted.size() / 3, 1, 3);
    std::vector<std::string> nearest;
    std::size_t best = limit + 1;
    std::vector<std::size_t> row;
    std::vector<std::size_t> previous;
    for (const std::string& name : known) {
        // Levenshtein distance, one row at a time.
        previous.resize(name.size() + 1);
        for (std::size_t j = 0; j <= name.size(); ++j) previous[j] = j;
        for (std::size_t i = 1; i <= wanted.size(); ++i) {
            // Column 0 is the cost of deleting the first `i` characters of `wanted`; the loop
            // overwrites the other columns.
            row.assign(name.size() + 1, i);
            for (std::size_t j = 1; j <= name.size(); ++j) {
                // Replacing a character costs one edit and a match costs none. Two neighbours
                // typed in the wrong order count as two edits: "pign" is 2 from "ping".
                const std::size_t swap = previous[j - 1] + (wanted[i - 1] == name[j - 1] ? 0 : 1);
                row[j] = std::min({previous[j] + 1, row[j - 1] + 1, swap});
            }
            std::swap(row, previous);
        }
        // The last swap left the finished row in `previous`. For an empty `wanted` it is still the
        // first row, which gives the length of `name`.
        const std::size_t distance = previous[name.size()];
        // A closer name empties the list and is then added by the next test; names at an equal
        // distance follow in the order of `known`.
        if (distance < best) {
            best = distance;
            nearest.clear();
        }
        if (distance == best) nearest.push_back(name);
    }
    return nearest;
}

std::string did_you_mean(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    std::string text = "; did you mean ";
    // Three names read "a, b or c".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text + "?";
}

std::string duration_text(std::int64_t ms) {
    // Zero divides by every unit, so it is kept out of the first two cases and reads "0ms". 90000
    // is no whole number of minutes and gives "90s"; 1500 gives "1500ms". parse_duration_ms reads
    // these forms back.
    if (ms != 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + "min";
    if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

bool make_undumpable(const char* command) {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return true;
    warn("%s: cannot make the process non-dumpable: %s\n", command, error_text(errno).c_str());
    return false;
}

}  // namespace veskctl
