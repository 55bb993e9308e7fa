// Helpers for the tests that run real processes on real sockets.
#include "process_support.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

extern char** environ;

namespace vesk_test {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);
// The daemon listens before it says so; a slow machine may take long to start it.
constexpr std::uint32_t DAEMON_START_MS = 20000;

}  // namespace

std::string helper_program(const char* name) {
    return std::string(VESK_HELPER_DIR) + "/" + name;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

// Drains the child's output pipe on a thread of its own, so that a chatty child never blocks.
struct Child::Reader {
    explicit Reader(int fd) : fd(fd), thread([this] { run(); }) {}
    ~Reader() {
        thread.join();
        close(fd);
    }
    void run() {
        char buf[4096];
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> hold(lock);
            if (got <= 0) {
                is_done = true;
                grew.notify_all();
                break;
            }
            text.append(buf, static_cast<std::size_t>(got));
            grew.notify_all();
        }
    }
    int fd;
    mutable std::mutex lock;
    mutable std::condition_variable grew;
    std::string text;
    bool is_done = false;  // end of file: the child and whoever inherited the pipe are gone
    std::thread thread;
};

Child::Child(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec: children spawned by other threads must not keep this pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own: the kernel sends SIGHUP to a stopped process whose group has
    // no parent left in the session (a suite run from a background job) whenever another member
    // of that group ends, and tests stop children on purpose.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rv = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rv != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rv));
    }
    reader_ = std::make_unique<Reader>(fds[0]);
}

Child::~Child() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    reader_.reset();
}

std::string Child::output() const {
    std::lock_guard<std::mutex> hold(reader_->lock);
    return reader_->text;
}

bool Child::wait_output(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    auto occurrences = [&] {
        std::size_t n = 0;
        for (std::size_t at = reader_->text.find(text); at != std::string::npos;
             at = reader_->text.find(text, at + text.size())) {
            ++n;
        }
        return n;
    };
    std::unique_lock<std::mutex> hold(reader_->lock);
    return reader_->grew.wait_for(hold, limit, [&] { return occurrences() >= count; });
}

void Child::signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
}

bool Child::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return true;
    auto end = std::chrono::steady_clock::now() + limit;
    reaped_ = wait_for(
        [this] {
            pid_t got = waitpid(pid_, &status_, WNOHANG);
            return got == pid_;
        },
        limit);
    if (!reaped_) return false;
    // What the child wrote last may still be in the pipe: output() is whole only after EOF.
    std::unique_lock<std::mutex> hold(reader_->lock);
    return reader_->grew.wait_until(hold, end + scaled_ms(1000), [this] { return reader_->is_done; });
}

bool Child::exited_ok() const {
    return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

Daemon::Daemon(std::vector<std::string> argv, std::string ready_text)
    : argv_(std::move(argv)), ready_text_(std::move(ready_text)) {
    start();
}

Daemon::~Daemon() = default;

void Daemon::start() {
    child_ = std::make_unique<Child>(argv_);
    if (!child_->wait_output(ready_text_, 1, scaled_ms(DAEMON_START_MS)))
        throw std::runtime_error(argv_[0] + " did not start: " + child_->output());
}

void Daemon::kill_hard() {
    child_->signal(SIGKILL);
    (void)child_->wait_exit(scaled_ms(DAEMON_START_MS));
}

void Daemon::restart() {
    child_.reset();
    start();
}

bool Daemon::stop() {
    child_->signal(SIGTERM);
    return child_->wait_exit(scaled_ms(DAEMON_START_MS)) && child_->exited_ok();
}

namespace {

std::vector<std::string> with_extra(std::vector<std::string> argv, const std::vector<std::string>& extra) {
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace

EchoDaemon::EchoDaemon(const std::string& url, const std::vector<std::string>& extra)
    : Daemon(with_extra({helper_program("vesk_echo_daemon"), url}, extra), "echo daemon ready\n") {}

std::string veskctl_program() {
    return VESK_VESKCTL;
}

namespace {

// The folder of program_for_others(): bin/PROGRAM, whose build RUNPATH ends with $ORIGIN/../lib,
// and lib/ with every file named like each library that the build's programs link
// (libveskutils.so*, libnng.so*, ...), whose paths VESK_PROGRAM_LIBS lists, separated by colons.
struct ReachableCopy {
    std::filesystem::path dir;
    std::string program;

    explicit ReachableCopy(const std::string& from) {
        namespace fs = std::filesystem;
        const char* base = std::getenv("TMPDIR");
        std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesktest-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = name;
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "lib");
        program = (dir / "bin" / fs::path(from).filename()).string();
        fs::copy_file(from, program);
        std::stringstream libs(VESK_PROGRAM_LIBS);
        for (std::string lib; std::getline(libs, lib, ':');) {
            const fs::path from(lib);
            for (const fs::directory_entry& entry : fs::directory_iterator(from.parent_path())) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(from.filename().string()) && !fs::exists(dir / "lib" / name))
                    fs::copy_file(fs::canonical(entry.path()), dir / "lib" / name);
            }
        }
        for (const fs::path& p : {dir, dir / "bin", dir / "lib"})
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~ReachableCopy() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
};

// Whether a user with no claim on the path's folders (neither their owner nor in their group)
// may reach `path`: every folder on the way, to the link and to what it names, lets others
// search it, and the file lets others have `file_bits`.
bool others_reach(const std::string& path, mode_t file_bits) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    for (const fs::path& p : {fs::absolute(path, ec), real}) {
        for (fs::path dir = p.parent_path(); !ec; dir = dir.parent_path()) {
            struct stat st {};
            if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
            if (dir == dir.root_path()) break;
        }
    }
    struct stat st {};
    return !ec && stat(real.c_str(), &st) == 0 && (st.st_mode & file_bits) == file_bits;
}

// Whether another user can run the build's `program` where it lies, with the libraries it loads.
bool others_can_run(const std::string& program) {
    if (!others_reach(program, S_IROTH | S_IXOTH)) return false;
    std::stringstream libs(VESK_PROGRAM_LIBS);
    for (std::string lib; std::getline(libs, lib, ':');)
        if (!others_reach(lib, S_IROTH)) return false;
    return true;
}

}  // namespace

std::string program_for_others(const std::string& program) {
    // A copy costs its size in the temporary folder (a tmpfs in a device's memory): made only
    // where the build tree is out of other users' reach.
    if (others_can_run(program)) return program;
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<ReachableCopy>> copies;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<ReachableCopy>& copy = copies[program];
    if (copy == nullptr) copy = std::make_unique<ReachableCopy>(program);
    return copy->program;
}

std::string veskctl_for_others() {
    return program_for_others(veskctl_program());
}

ExampleDaemon::ExampleDaemon(const std::string& url, const std::vector<std::string>& extra)
    : Daemon(with_extra({veskctl_program(), "--url", url, "serve"}, extra), "serving ") {}

requester_socket* lasting_requester(const std::string& url) {
    static std::mutex lock;
    static auto* kept = new std::vector<requester_socket*>;  // never freed: NNG points into them
    auto* sock = new requester_socket{};
    if (int rv = requester_socket_init(sock, url.c_str()); rv != 0)
        throw std::runtime_error("requester_socket_init failed: " + std::to_string(rv));
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(sock);
    return sock;
}

std::string ring_file_of(const std::string& exe, pid_t pid) {
    return ring_dir_entry(exe + "-" + std::to_string(pid));
}

std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace vesk_test
