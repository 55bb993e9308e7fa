// Helpers shared by the test programs.
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"

namespace vesk_test {

// Gives tests temporary folders, child processes with captured output, a private /tmp, a
// background logger and hand-made ring files. The run_child functions fork, run the body in the
// child and collect its output through a pipe, and the private variant first moves the child into
// its own mount namespace. RunningLogger uses two more pipes, one to learn that its child has
// logged and one to end it. The ring helpers build files slot by slot and plant a set of odd ones
// beside a good one.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesktest-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code form keeps remove_all from throwing out of the destructor, so a folder that
    // can't be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// The folders of this checkout and its build, where they lie under /tmp: the programs that a
// test with a private /tmp starts must still be found there.
std::vector<std::string> tree_paths_under_tmp() {
    std::vector<std::string> paths;
    for (const char* var : {"VESK_TEST_BINARY_DIR", "VESK_SOURCE_DIR"}) {
        const char* value = std::getenv(var);  // NOLINT(concurrency-mt-unsafe): read-only here
        if (value == nullptr) continue;
        std::error_code ec;
        // Links are resolved first, so a tree that is reached through a link into /tmp is found
        // too.
        std::string path = std::filesystem::weakly_canonical(value, ec).string();
        // Kept relative to /tmp: "/tmp/build/x" becomes "build/x".
        if (!ec && path.starts_with("/tmp/")) paths.push_back(path.substr(std::strlen("/tmp/")));
    }
    return paths;
}

}  // namespace

// Call this only in a mount namespace of its own: it covers /tmp for the whole namespace, and a
// failure halfway leaves the earlier mounts in place.
bool mount_tmpfs_on_tmp(const char* options) {
    const std::vector<std::string> trees = tree_paths_under_tmp();
    // Opened before the mount, because this descriptor is the only way left to the old folders
    // once the new /tmp hides them.
    const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = old_tmp >= 0 && mount("tmpfs", "/tmp", "tmpfs", 0, options) == 0;
    for (const std::string& rel : trees) {
        if (!ok) break;
        std::error_code ec;
        // A bind mount needs an existing folder to sit on, and the new /tmp starts empty.
        std::filesystem::create_directories("/tmp/" + rel, ec);
        const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + rel;
        ok = !ec && mount(from.c_str(), ("/tmp/" + rel).c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (old_tmp >= 0) close(old_tmp);
    // The suite's TMPDIR, where it lies in /tmp, exists in the new one too (empty), so that
    // the temporary folders made there stay as private as the rest.
    const char* tmpdir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read-only here
    if (ok && tmpdir != nullptr && std::string_view(tmpdir).starts_with("/tmp/")) {
        std::error_code ec;
        std::filesystem::create_directories(tmpdir, ec);
        ok = !ec && chmod(tmpdir, 0755) == 0;
    }
    return ok;
}

namespace {

// Exit code of a child that could not get its private /tmp.
constexpr int SKIP_EXIT = 77;

int private_tmp_or_skip() {
    if (geteuid() != 0) {
        std::fputs("a private /tmp needs root", stderr);
        return SKIP_EXIT;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS) failed: %s (no permission, or under qemu-user)",
                     std::strerror(errno));
        return SKIP_EXIT;
    }
    // The mounts are made private first. In a shared tree the new /tmp would spread to the
    // parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mount_tmpfs_on_tmp("mode=1777")) {
        std::fprintf(stderr, "cannot mount a private /tmp: %s", std::strerror(errno));
        return SKIP_EXIT;
    }
    return 0;
}

ChildResult run_forked(const std::function<int()>& body, bool private_tmp) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);  // nothing buffered may be written twice
    ChildResult result;
    result.pid = fork();
    if (result.pid < 0) throw std::runtime_error("fork failed");
    if (result.pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        int rv = private_tmp ? private_tmp_or_skip() : 0;
        // Ring files outlive their processes, so a reused pid may find one of its own name
        // left behind (by a test that planted something there, say): start from none.
        std::error_code ec;
        if (rv == 0) std::filesystem::remove_all(ring_path_of(getpid()), ec);
        if (rv == 0) rv = body();
        // _exit doesn't flush stdio, and it also skips the exit handlers and static destructors
        // inherited from the parent.
        std::fflush(nullptr);
        _exit(rv);
    }
    // While the parent holds a write end, its read loop can't reach end of file.
    close(fds[1]);
    char buf[4096];
    // The pipe is emptied before waitpid: a child that fills it blocks until someone reads, and
    // would never exit.
    for (;;) {
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    while (waitpid(result.pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    // With a private /tmp a body must not return 77 itself, since that would count as skipped.
    result.skipped = private_tmp && WIFEXITED(result.status) && WEXITSTATUS(result.status) == SKIP_EXIT;
    return result;
}

}  // namespace

bool ChildResult::exited_ok() const {
    // A child killed by a signal doesn't count as ok.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildResult run_child(const std::function<int()>& body) {
    return run_forked(body, false);
}

ChildResult run_child_with_private_tmp(const std::function<int()>& body) {
    return run_forked(body, true);
}

RunningLogger RunningLogger::start(bool is_in_new_pid_namespace) {
    int ready[2];
    int stop[2];
    RunningLogger logger;
    if (pipe(ready) != 0) return logger;
    if (pipe(stop) != 0) {
        close(ready[0]);
        close(ready[1]);
        return logger;
    }
    logger.pid = fork();
    if (logger.pid == 0) {
        close(ready[0]);
        close(stop[1]);
        if (is_in_new_pid_namespace) {
            if (unshare(CLONE_NEWPID) != 0) _exit(NO_PID_NAMESPACE);
            // unshare(CLONE_NEWPID) moves only later children, so a second fork is needed. That
            // child is process 1 there, and the one between passes on its exit code.
            const pid_t first = fork();
            if (first > 0) {
                close(ready[1]);
                close(stop[0]);
                int status = 0;
                _exit(waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 4);
            }
            if (first < 0) _exit(5);
        }
        // Logged before the ready byte is sent, so the call has been made by the time start()
        // returns.
        log_line(0, "running as %d", static_cast<int>(getpid()));
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1) _exit(6);
        // No byte is ever sent: the read ends when stop() closes the other end.
        while (read(stop[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    logger.stop_fd = stop[1];
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    // End of file without a byte means the child ended early. stop() then collects its exit code,
    // and pid becomes -1.
    if (logger.pid > 0 && got != 1) {
        logger.failed_status = logger.stop();
        logger.pid = -1;
    }
    return logger;
}

// Call it once, as it closes the descriptor and reaps the child. A failed wait or a death by
// signal gives 1.
int RunningLogger::stop() const {
    close(stop_fd);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

std::string ring_path_of(pid_t pid) {
    char path[vesk::LOG_PATH_SIZE];
    vesk::ring_file_path(pid, path);
    return path;
}

std::string ring_name_of(pid_t pid) {
    char name[vesk::LOG_PATH_SIZE];
    vesk::ring_file_name(pid, name);
    return name;
}

std::string ring_dir_entry(const std::string& name) {
    return std::string(vesk::RING_DIR) + "/" + name;
}

bool write_ring_file(const std::string& path, const std::vector<std::string>& slots, mode_t mode,
                     off_t size) {
    std::string bytes(vesk::RING_SIZE, '\0');
    // Slot k starts at k * RING_LINE_SIZE. Shorter text leaves zeros behind it, and slots beyond
    // RING_SLOT_COUNT are ignored.
    for (std::size_t k = 0; k < slots.size() && k < vesk::RING_SLOT_COUNT; ++k)
        bytes.replace(k * vesk::RING_LINE_SIZE, std::min(slots[k].size(), vesk::RING_LINE_SIZE), slots[k]);
    // Compared as file offsets: a size_t of 32 bits would cut a sparse size of 1 TiB to nothing.
    if (size < static_cast<off_t>(bytes.size())) bytes.resize(static_cast<std::size_t>(size));
    // O_EXCL makes an existing file a failure, so nothing is overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // ftruncate extends the file without writing, which keeps the 1 TiB one sparse. fchmod sets
    // the exact mode, since the umask may have cut the one given to open.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ftruncate(fd, size) == 0 && fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
}

// The literal is split after \x07 because "be" would otherwise be read as more hex digits. The
// text must end in a newline, as plant_forged_rings relies on it.
const std::string GOOD_RING_TEXT =
    "good line\n\x1b[31mred\n\x07"
    "bell \xc2\x9b csi \xc3\xa9\n";

namespace {

struct forged_ring {
    const char* name;
    uid_t owner;
    off_t size;
};
constexpr uid_t NOBODY_UID = 65534;
constexpr auto RING_BYTES = static_cast<off_t>(vesk::RING_SIZE);
// Each entry is odd in one respect: the first in its owner, the next three in their size, the
// others in their name.
const forged_ring FORGED_RINGS[] = {
    {"forged-12", NOBODY_UID, RING_BYTES},
    {"short-13", 0, RING_BYTES - 1},
    {"long-14", 0, RING_BYTES + static_cast<off_t>(vesk::RING_LINE_SIZE)},
    {"huge-15", 0, off_t{1} << 40},  // sparse: would take minutes to read
    {"x ]\n[ veskctl-4242", 0, RING_BYTES},
    {"\x1b[2Jclear-16", 0, RING_BYTES},
    {"nopid", 0, RING_BYTES},
    {"app-0", 0, RING_BYTES},
    {"app-017", 0, RING_BYTES},
    {"app-99999999999", 0, RING_BYTES},
    {"-18", 0, RING_BYTES},
};

}  // namespace

bool plant_forged_rings() {
    // Fails if the folder already exists, so start with a fresh /tmp.
    if (mkdir(vesk::RING_DIR, 0755) != 0) return false;
    std::vector<std::string> good;
    for (std::size_t at = 0, end = 0; at < GOOD_RING_TEXT.size(); at = end) {
        // Each slot keeps its newline: the first runs from 0 to 10. Without a last newline, find
        // would give npos, end would wrap to 0 and the loop would start over.
        end = GOOD_RING_TEXT.find('\n', at) + 1;
        good.push_back(GOOD_RING_TEXT.substr(at, end - at));
    }
    if (!write_ring_file(ring_dir_entry("good-11"), good, 0644)) return false;
    for (const forged_ring& f : FORGED_RINGS) {
        const std::string path = ring_dir_entry(f.name);
        if (!write_ring_file(path, {"forged line\n"}, 0644, f.size) ||
            chown(path.c_str(), f.owner, f.owner) != 0) {
            std::fprintf(stderr, "cannot plant %s\n", f.name);
            return false;
        }
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file is made readable and opened again, and it keeps the new mode. A missing
    // file gives an empty string, just like an empty one.
    if (!in && chmod(path.c_str(), 0600) == 0) in.open(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace vesk_test
