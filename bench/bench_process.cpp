/*
 * Starts child processes with posix_spawn, connects their descriptors to pipes and talks to them
 * with timed reads. `spawn` records each pid in `g_living` and hands the parent's pipe ends to the
 * caller in a `child`; `reap` waits for the process, takes the pid off the list and closes those
 * ends. `stop` is the forced way to the same point, and `stop_all_living` kills whatever is still
 * listed. System errors during set-up end the program through `fail`.
 */
#include "bench_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "footprint_ready.h"

extern char** environ;

std::vector<pid_t> g_living;

void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", bench_program, what.c_str());
    std::exit(1);
}

void write_or_fail(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) fail("cannot write " + path);
}

child spawn(const std::vector<std::string>& args, bool want_stdout, bool want_stdin, bool quiet_stderr) {
    int report[2];
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe ends out of this child and later ones. The dup2 actions
    // give the child just the copies it needs, as dup2 does not carry the flag over.
    if (pipe2(report, O_CLOEXEC) != 0 || (want_stdout && pipe2(out, O_CLOEXEC) != 0) ||
        (want_stdin && pipe2(in, O_CLOEXEC) != 0))
        fail("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], BENCH_REPORT_FD);
    if (want_stdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (want_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    child c;
    c.spawned_ns = footprint_now_ns();
    // posix_spawn returns the error number instead of setting errno, so `rv` goes to strerror.
    if (int rv = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ); rv != 0)
        fail("cannot start " + args[0] + ": " + std::strerror(rv));
    posix_spawn_file_actions_destroy(&actions);
    g_living.push_back(c.pid);
    // The parent must drop its copy of the write end, or a read of `report_fd` would never see the
    // end of the pipe after the child closes its own.
    close(report[1]);
    c.report_fd = report[0];
    if (want_stdout) {
        close(out[1]);
        c.out_fd = out[0];
    }
    if (want_stdin) {
        close(in[0]);
        c.go_fd = in[1];
    }
    return c;
}

bool read_within(int fd, void* into, std::size_t len, int wait_ms) {
    auto* p = static_cast<char*>(into);
    std::size_t done = 0;
    // A pipe may deliver a message in pieces: with `len` 16, a read of 10 leaves `done` at 10 and
    // the next asks for 6.
    while (done < len) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the writer closed before `len` bytes came; `into` may then be partly filled.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The logger's ring files outlive their processes; these are the benchmark's own.
void remove_ring_file(const std::string& exe, pid_t pid) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string name = exe.substr(exe.rfind('/') + 1);
    (void)unlink(("/tmp/vesklogs/" + name + "-" + std::to_string(pid)).c_str());
}

int reap(child& c) {
    int status = 0;
    (void)waitpid(c.pid, &status, 0);
    // Once waited for, the pid may be reused by the system, so it must leave the list that
    // `stop_all_living` kills from.
    g_living.erase(std::remove(g_living.begin(), g_living.end(), c.pid), g_living.end());
    for (int* fd : {&c.report_fd, &c.out_fd, &c.go_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    return status;
}

// The kill comes first because `reap` blocks until the process has ended. `reap` leaves `c.pid`
// set, which the ring file's name still needs.
void stop(child& c, const std::string& exe) {
    (void)kill(c.pid, SIGKILL);
    (void)reap(c);
    remove_ring_file(exe, c.pid);
}

std::string program_of(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char path[4096];
    const ssize_t len = readlink(link.c_str(), path, sizeof path - 1);
    if (len <= 0) fail("readlink " + link);
    return std::string(path, static_cast<std::size_t>(len));
}

void stop_all_living() {
    for (pid_t pid : g_living) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
    }
}
