// The tests' one way of running veskctl.
#include "veskctl_runner.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulation.h"
#include "process_support.h"

// Runs veskctl as a child process with its standard streams on pipes, and gathers output, wait
// status and running time in one VeskctlResult. The constructor forks and executes the program;
// after that, pump moves data both ways, so that neither side stays stuck on a full pipe. The
// waiting calls pump until their condition holds, while finish closes the input, drains the
// outputs and reaps the child. A descriptor becomes -1 once it is closed, and is_reaped_ marks
// that the pid has been collected and must no longer be signalled.
extern char** environ;

namespace vesk_test {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t DEFAULT_DEADLINE_MS = 60000;
constexpr auto REAP_POLL = std::chrono::milliseconds(5);
// Upper bound on one poll, so that a silent process still has its condition and deadline checked
// about ten times a second.
constexpr auto PUMP_SLICE = std::chrono::milliseconds(100);
// The child cannot throw into the test, so each failed step before the program runs has its own
// exit code.
constexpr int SETUP_FAILED = 126;
constexpr int USER_FAILED = 125;
constexpr int EXEC_FAILED = 127;

// The test's environment with `overrides` ("NAME=VALUE") set over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& o : overrides) {
        // The '=' stays in the prefix, so the override "A=1" replaces "A=0" but leaves "AB=2"
        // alone.
        const std::string name = o.substr(0, o.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(o);
    }
    return env;
}

// The pointers lead into `texts`, which must outlive them unchanged. The closing null is the end
// mark execve expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string describe(const VeskctlResult& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (killed at the deadline)" : "") +
           "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// An explicit program wins over the choice made by user. A deadline of zero or less selects the
// default, stretched by the time scale: with a factor of 3, 60000 ms becomes 180000 ms.
VeskctlProcess::VeskctlProcess(const std::vector<std::string>& args, const VeskctlOptions& options)
    : program_(!options.program.empty()     ? options.program
               : options.as_user != nullptr ? veskctl_for_others()
                                            : veskctl_program()),
      deadline_(options.deadline.count() > 0 ? options.deadline : scaled_ms(DEFAULT_DEADLINE_MS)),
      start_(clock_type::now()) {
    if (program_.empty()) throw std::runtime_error("veskctl is not built");
    // Everything the child needs is made before the fork: after it, only calls that are safe in
    // the child of a threaded process.
    std::vector<std::string> argv_texts = {program_};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<std::string> env_texts = environment_with(options.env);
    std::vector<char*> envp = pointers_to(env_texts);
    const bool has_user = options.as_user != nullptr;
    const uid_t uid = has_user ? options.as_user->pw_uid : 0;
    const gid_t gid = has_user ? options.as_user->pw_gid : 0;
    const std::string& core_dir = options.core_dir;
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec: children started meanwhile by other threads must not hold these pipes.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ == 0) {
        // The copies dup2 makes do not inherit close-on-exec, so descriptors 0, 1 and 2 survive
        // execve while the original pipe ends close.
        if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0)
            _exit(SETUP_FAILED);
        const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        // Must come before the user change, since raising a hard limit needs privilege. SIGQUIT is
        // reset because an ignored signal stays ignored across execve, and then it would not dump
        // core.
        if (!core_dir.empty() && (chdir(core_dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0 ||
                                  signal(SIGQUIT, SIG_DFL) == SIG_ERR))
            _exit(SETUP_FAILED);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        if (has_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(USER_FAILED);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test.
        _exit(EXEC_FAILED);
    }
    // The parent drops the child's ends. If it kept the write ends, reading the outputs would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        for (int fd : {in_, out_, err_}) close(fd);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    // The process may stop reading its input at any time: writes must not block the test.
    (void)fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
}

VeskctlProcess::~VeskctlProcess() {
    if (!is_reaped_) {
        ::kill(pid_, SIGKILL);
        // Collects the killed child so that no zombie stays behind; a signal that interrupts the
        // wait only repeats it.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
    }
}

bool VeskctlProcess::wait_exec() const {
    return wait_for(
        [&] {
            // Until execve succeeds, the child still shows the test program's own command line. A
            // child that has already ended shows an empty one, so the wait then runs to the
            // deadline.
            return file_content("/proc/" + std::to_string(pid_) + "/cmdline").find(program_) !=
                   std::string::npos;
        },
        deadline_);
}

void VeskctlProcess::write_input(const std::string& text) {
    pending_input_ += text;
    write_pending();
}

void VeskctlProcess::close_input() {
    // Only a request to close: the pipe is closed once the queue is empty, so text already queued
    // is still delivered.
    is_input_closing_ = true;
    write_pending();
}

// Writes what it can of the queued input without blocking. A process that has closed its input
// gets no more: the write fails with EPIPE, and the SIGPIPE it raises is taken here, not by the
// test, while this thread blocks it.
void VeskctlProcess::write_pending() {
    if (in_ < 0) return;
    if (!pending_input_.empty()) {
        sigset_t pipe_signal;
        sigset_t before;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        const ssize_t n = write(in_, pending_input_.data(), pending_input_.size());
        // Saved at once, because the calls below may change errno.
        const int error = errno;
        if (n < 0 && error == EPIPE) {
            // A zero time-out, since no signal is pending when the test ignores SIGPIPE, and a
            // real wait would then hang.
            const timespec no_wait = {0, 0};
            (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
            pending_input_.clear();
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // A pipe may take only part: of 100000 queued bytes, 65536 may go now and 34464 stay for
        // the next pump. A full pipe gives n < 0 and leaves the queue as it was.
        if (n > 0) pending_input_.erase(0, static_cast<std::size_t>(n));
    }
    if (is_input_closing_ && pending_input_.empty()) {
        close(in_);
        in_ = -1;
    }
}

// Reads what comes within `slice` and writes queued input; false once both outputs have ended.
bool VeskctlProcess::pump(std::chrono::milliseconds slice) {
    // poll skips negative descriptors, which covers closed outputs. The input is listed only while
    // text is queued; otherwise an idle writable pipe would make every poll return at once.
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {pending_input_.empty() ? -1 : in_, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(slice.count())) < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        // Any event counts, a hang-up too: reading then yields what is left in the pipe, and
        // finally 0 for end of file.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? seen_.out : seen_.err).append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) write_pending();
    return out_ >= 0 || err_ >= 0;
}

bool VeskctlProcess::wait_until(const std::function<bool(const VeskctlResult&)>& done) {
    const auto deadline = clock_type::now() + deadline_;
    while (!done(seen_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // The condition is tested once more on the way out, as the last pump may have brought the
        // awaited text just before the outputs ended.
        if (left.count() <= 0 || !pump(std::min(left, PUMP_SLICE))) return done(seen_);
    }
    return true;
}

bool VeskctlProcess::wait_output(const std::string& text, bool is_stderr) {
    return wait_until(
        [&](const VeskctlResult& r) { return (is_stderr ? r.err : r.out).find(text) != std::string::npos; });
}

void VeskctlProcess::reap(clock_type::time_point deadline) {
    if (is_reaped_) return;
    int status = 0;
    // Tried before the deadline is looked at, so a child that has already ended is not reported as
    // timed out.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (clock_type::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            seen_.timed_out = true;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(REAP_POLL);
    }
    is_reaped_ = true;
    seen_.status = status;
    seen_.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start_);
}

VeskctlResult VeskctlProcess::finish() {
    close_input();
    // One deadline covers both draining the outputs and reaping.
    const auto deadline = clock_type::now() + deadline_;
    while (out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) break;
        (void)pump(std::min(left, PUMP_SLICE));
    }
    // After wait_unread the child is already reaped and its pid may belong to another process, so
    // no signal is sent then.
    if ((out_ >= 0 || err_ >= 0) && !is_reaped_) {
        // Still writing past the deadline.
        ::kill(pid_, SIGKILL);
        seen_.timed_out = true;
    }
    reap(deadline);
    // A wait status of 768 (3 shifted left by 8) gives exit code 3; a death by signal or a missed
    // deadline gives -1.
    seen_.exit_code = !seen_.timed_out && WIFEXITED(seen_.status) ? WEXITSTATUS(seen_.status) : -1;
    return seen_;
}

VeskctlResult VeskctlProcess::stop(int sig) {
    if (!is_reaped_) ::kill(pid_, sig);
    return finish();
}

std::optional<int> VeskctlProcess::wait_unread(std::chrono::milliseconds limit) {
    if (!is_reaped_) {
        int status = 0;
        // Reaps without reading the outputs, so a child blocked on a full output pipe does not end
        // and the result is nullopt. What it wrote stays in the pipes for a later finish().
        if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
        is_reaped_ = true;
        seen_.status = status;
        seen_.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start_);
    }
    // The raw wait status, to be taken apart with WIFEXITED and the like, not an exit code.
    return seen_.status;
}

VeskctlResult run_veskctl(const std::vector<std::string>& args, const VeskctlOptions& options) {
    VeskctlProcess p(args, options);
    // Input larger than the pipe is no problem: the rest stays queued and finish() sends it while
    // reading the outputs.
    p.write_input(options.input);
    return p.finish();
}

VeskctlResult run_veskctl(const std::vector<std::string>& args, const std::string& input) {
    VeskctlOptions options;
    options.input = input;
    return run_veskctl(args, options);
}

}  // namespace vesk_test
