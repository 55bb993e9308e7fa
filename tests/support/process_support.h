// Helpers for the tests that run real processes on real sockets: the helper programs
// (echo daemon, load client), child processes that the test always ends, bounded waits and
// what /proc tells about a process.
#ifndef VESK_PROCESS_SUPPORT_H
#define VESK_PROCESS_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veskutils/requester_socket.h"

#include "emulation.h"

namespace vesk_test {

// Full path of a helper program built next to the tests (vesk_echo_daemon, vesk_load_client).
std::string helper_program(const char* name);

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A child process whose standard output and error are collected into one text. The test
// ends it: the destructor kills what still runs with SIGKILL and reaps it.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the child wrote so far.
    std::string output() const;
    // Waits until the output holds `count` occurrences of `text`.
    bool wait_output(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const;
    void signal(int sig) const;
    // Waits for the child to end; false when it still runs after `limit`.
    bool wait_exit(std::chrono::milliseconds limit);
    bool exited() const { return reaped_; }
    // The wait status once exited().
    int status() const { return status_; }
    bool exited_ok() const;

private:
    struct Reader;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::unique_ptr<Reader> reader_;
};

// A daemon process, started at construction and waited for until its output shows
// `ready_text` (it listens by then).
class Daemon {
public:
    Daemon(std::vector<std::string> argv, std::string ready_text);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    Child& child() { return *child_; }
    // Kills the daemon with SIGKILL and reaps it.
    void kill_hard();
    // Starts a fresh daemon process with the same arguments.
    void restart();
    // Stops it with SIGTERM; true when it then exited with status 0.
    bool stop();

private:
    void start();
    std::vector<std::string> argv_;
    std::string ready_text_;
    std::unique_ptr<Child> child_;
};

// The test echo daemon (tests/vesk_echo_daemon.cpp) on `url`; extra arguments are passed on
// (e.g. "--delay-ms", "500").
class EchoDaemon : public Daemon {
public:
    explicit EchoDaemon(const std::string& url, const std::vector<std::string>& extra = {});
};

// The path of veskctl, whose `serve` is the example daemon; "" when the tools are not built.
std::string veskctl_program();

// The build's program `program` (veskctl, a helper program) where another user can run it: in
// place when the build tree and the libraries the build's programs load are open to other
// users; otherwise (a tree in a 0700 home) a copy with those libraries in a private folder of
// mode 0755, made once per program and test process, and removed when it exits.
std::string program_for_others(const std::string& program);

// program_for_others(veskctl_program()).
std::string veskctl_for_others();

// `veskctl --url URL serve` with extra arguments (e.g. "--async").
class ExampleDaemon : public Daemon {
public:
    explicit ExampleDaemon(const std::string& url, const std::vector<std::string>& extra = {});
};

// A requester socket dialled to `url` in storage that stays in place for the rest of the
// process (the library has no close), kept reachable so that leak checkers do not count it.
requester_socket* lasting_requester(const std::string& url);

// The ring file of process `pid` when it runs the executable named `exe`.
std::string ring_file_of(const std::string& exe, pid_t pid);

// The whole content of a file ("" when it cannot be read).
std::string file_content(const std::string& path);

// Resident set size of process `pid` in KiB, from /proc/<pid>/status; -1 when unknown.
long resident_kib(pid_t pid);

// True in builds with AddressSanitizer or ThreadSanitizer, whose allocators keep freed
// memory and whose shadow memory grows with use.
bool sanitized_build();

}  // namespace vesk_test

#endif  // VESK_PROCESS_SUPPORT_H
