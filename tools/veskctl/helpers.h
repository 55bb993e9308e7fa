// What veskctl's subcommands share besides the schema table and the endpoint: writing to the
// terminal, durations and names as the command line writes them, and the process's own set-up.
#ifndef VESKCTL_HELPERS_H
#define VESKCTL_HELPERS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

namespace veskctl {

// Standard output and standard error. A failed write (a closed pipe) goes
// unreported: there is nowhere left to report it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error number, from any thread.
std::string error_text(int errnum);

// A duration as the command line writes it: milliseconds, or a number with
// the unit ms, s or min. Nullopt outside [min_ms, max_ms] or not a duration,
// with `*error` saying why in words and what is accepted.
std::optional<std::int64_t> parse_duration_ms(std::string_view text, std::int64_t min_ms, std::int64_t max_ms,
                                              std::string* error);
// "500ms", "2s", "1min": the largest unit that divides `ms`.
std::string duration_text(std::int64_t ms);

// Milliseconds on the monotonic clock since `since`.
double elapsed_ms(std::chrono::steady_clock::time_point since);

// The names of `known` nearest to `wanted` by edit distance, when any is near enough to be a
// slip of the keyboard; empty otherwise.
std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& known);
// "; did you mean a or b?" for those names, "" for none.
std::string did_you_mean(const std::vector<std::string>& names);

// Blocks SIGINT and SIGTERM before any thread exists (NNG's threads and any workers inherit
// the mask), so that only a sigwait on `*signals` takes them; false after a message naming
// `command` when it cannot.
bool block_stop_signals(const char* command, sigset_t* signals);

// Makes the process non-dumpable (no core file, no ptrace or /proc/PID/mem for other processes
// of its user) before it reads a secret; false after a message naming `command` when it cannot.
bool make_undumpable(const char* command);

}  // namespace veskctl

#endif  // VESKCTL_HELPERS_H
