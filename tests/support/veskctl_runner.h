// The one way the tests run veskctl (or another program of the build, such as an example): its
// arguments, standard input, user, environment and deadline in; its exit code, standard output
// and standard error, and whether it outlived the deadline, out. run_veskctl runs a command to
// its end; VeskctlProcess keeps one running (a daemon, a monitor, a command that waits for its
// input) while the test works beside it. The exit codes are veskctl's own
// (tools/veskctl/exit_codes.h).
#ifndef VESK_VESKCTL_RUNNER_H
#define VESK_VESKCTL_RUNNER_H

#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk_test {

struct VeskctlOptions {
    // Standard input of run_veskctl, closed after it (a pipe: empty means end of file at once).
    std::string input;
    // Runs as this user (the test needs root). veskctl then runs from veskctl_for_others(),
    // which that user can reach; a `program` must be reachable already.
    const passwd* as_user = nullptr;
    // "NAME=VALUE" each, over the test's own environment.
    std::vector<std::string> env;
    // How long one wait for the process may take; run_veskctl and finish() kill it with SIGKILL
    // once that has passed. Zero: scaled_ms(60000).
    std::chrono::milliseconds deadline{0};
    // The program to run instead of veskctl (a full path).
    std::string program;
    // When set, the process runs in this folder with no limit on its core file and SIGQUIT at
    // its default action (a shell's background job would pass it on ignored).
    std::string core_dir;
};

struct VeskctlResult {
    int exit_code = -1;      // -1: ended by a signal, killed at the deadline or never started
    int status = 0;          // as waitpid reports it
    bool timed_out = false;  // killed at the deadline
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};  // from the start to the end
};

// "exit N\nstdout:\n...\nstderr:\n...", for a failed assertion.
std::string describe(const VeskctlResult& r);

// One running process with pipes on its standard input, output and error. The destructor kills
// what still runs with SIGKILL and reaps it.
class VeskctlProcess {
public:
    explicit VeskctlProcess(const std::vector<std::string>& args, const VeskctlOptions& options = {});
    ~VeskctlProcess();
    VeskctlProcess(const VeskctlProcess&) = delete;
    VeskctlProcess& operator=(const VeskctlProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the child runs the program itself, no longer the forked test. Its command line
    // tells: /proc/PID/exe names the emulator under qemu, and the kernel names the new executable
    // a moment before it fills in the arguments.
    bool wait_exec() const;

    // Queues `text` for standard input; it is written as the process reads it.
    void write_input(const std::string& text);
    // Ends standard input once the queued text is written.
    void close_input();

    // Reads what the process writes (and writes its queued input) until `done` holds for the
    // output so far; false when the deadline passes or the output ends first.
    bool wait_until(const std::function<bool(const VeskctlResult&)>& done);
    // wait_until `text` shows on standard output (or error).
    bool wait_output(const std::string& text, bool is_stderr = false);
    // The output read so far.
    const VeskctlResult& seen() const { return seen_; }

    // Ends standard input, reads everything and reaps the process; killed at the deadline.
    VeskctlResult finish();
    // Sends `sig`, then as finish().
    VeskctlResult stop(int sig);

    // Waits for the process to end without reading its output; its wait status, or nullopt when
    // it still runs after `limit`. finish() still returns what is left in the pipes.
    std::optional<int> wait_unread(std::chrono::milliseconds limit);

private:
    bool pump(std::chrono::milliseconds slice);
    void write_pending();
    void reap(std::chrono::steady_clock::time_point deadline);

    std::string program_;
    std::chrono::milliseconds deadline_;
    std::chrono::steady_clock::time_point start_;
    pid_t pid_ = -1;
    bool is_reaped_ = false;
    bool is_input_closing_ = false;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_input_;
    VeskctlResult seen_;
};

// `veskctl ARGS...` (or `options.program`) run to its end.
VeskctlResult run_veskctl(const std::vector<std::string>& args, const VeskctlOptions& options = {});
// The same with `input` on its standard input and the other options left as they are.
VeskctlResult run_veskctl(const std::vector<std::string>& args, const std::string& input);

}  // namespace vesk_test

#endif  // VESK_VESKCTL_RUNNER_H
