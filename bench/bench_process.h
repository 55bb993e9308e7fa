// The child processes a benchmark starts: each gets a report pipe on
// descriptor 3 and, when asked, pipes on its standard output and input. Every
// child started is kept in a list so that the driver can kill what is left
// when it ends early; `fail` ends such a run. Used by vesk_bench_footprint and
// vesk_bench_scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// The descriptor on which a child reports to its driver.
constexpr int BENCH_REPORT_FD = 3;

struct child {
    pid_t pid = -1;
    int report_fd = -1;            // read end of the child's descriptor 3
    int out_fd = -1;               // read end of its standard output, when asked for
    int go_fd = -1;                // write end of its standard input, when asked for
    std::uint64_t spawned_ns = 0;  // CLOCK_MONOTONIC just before the spawn
};

// The children started and not yet stopped.
extern std::vector<pid_t> g_living;

// The program's name, for its messages; each program defines it.
extern const char bench_program[];

// Writes "<program>: <what>" to standard error and exits with 1.
[[noreturn]] void fail(const std::string& what);

// Writes the run's result to `path`; fails with "cannot write PATH".
void write_or_fail(const std::string& path, const std::string& text);

// Starts `args` with descriptor 3 on a pipe (and standard output or input on
// pipes when asked); standard output goes to /dev/null otherwise. With
// `quiet_stderr`, standard error goes to /dev/null too.
child spawn(const std::vector<std::string>& args, bool want_stdout, bool want_stdin,
            bool quiet_stderr = false);

// Reads exactly `len` bytes from `fd` within the wait; false on end or time-out.
bool read_within(int fd, void* into, std::size_t len, int wait_ms);

// Removes the ring file that the logger left for process `pid` of program `exe`.
void remove_ring_file(const std::string& exe, pid_t pid);

// Reaps the child once it has ended, drops it from the living and closes its pipes; its wait
// status.
int reap(child& c);

// Kills and reaps the child, closes its pipes and removes its ring file.
void stop(child& c, const std::string& exe);

// The program that process `pid` runs (/proc/PID/exe); fails when it cannot be read.
std::string program_of(pid_t pid);

// Kills and reaps every child still living (for atexit).
void stop_all_living();
