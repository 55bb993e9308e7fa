// Helpers shared by the test programs: private temporary directories and
// captured ring-file lines.
#ifndef VESK_TEST_SUPPORT_H
#define VESK_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "log_ring.h"

namespace vesk_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // An IPC URL for a socket file named `name` inside the directory.
    std::string ipc_url(const std::string& name) const { return "ipc://" + path_ + "/" + name; }

private:
    std::string path_;
};

// What a forked child left behind: its pid, how it ended and everything it wrote to standard
// output and standard error (one pipe, in order).
struct ChildResult {
    pid_t pid = -1;
    int status = 0;  // as waitpid reports it
    std::string output;
    bool skipped = false;  // a private /tmp could not be set up; `output` says why
    bool exited_ok() const;
};

// Runs `body` in a forked child and returns its exit code; the child's ring state is its own
// (the logger maps a file of the child's pid). Only the child runs `body`, so it must report
// through its exit code and output, not through GoogleTest assertions.
ChildResult run_child(const std::function<int()>& body);

// As run_child, but the child first gets a private mount namespace with an empty tmpfs on /tmp,
// so that it may shape "/tmp/vesklogs" freely. Needs root; `skipped` is set where namespaces
// are unavailable (no permission, or a multithreaded emulator such as qemu-user).
ChildResult run_child_with_private_tmp(const std::function<int()>& body);

// Mounts an empty tmpfs with `options` on /tmp (in a mount namespace the caller has made its
// own) and binds this checkout and its build back in where they lay under /tmp, so that the
// programs a test starts are still found. False, with errno set, when a mount fails.
bool mount_tmpfs_on_tmp(const char* options);

// A forked process that logs one line, so that it has a ring, and runs until stop(). With
// `is_in_new_pid_namespace` it is the first process of a pid namespace of its own (needs root):
// `pid` is then the namespace's creator, which waits for it, and the ring is that of pid 1. When
// it cannot start, `pid` is -1 and `failed_status` its exit code: NO_PID_NAMESPACE when the
// namespace was refused.
struct RunningLogger {
    pid_t pid = -1;
    int stop_fd = -1;
    int failed_status = 0;

    static RunningLogger start(bool is_in_new_pid_namespace = false);
    // Ends the process; its exit code, or 1 when it did not exit.
    int stop() const;
};
constexpr int NO_PID_NAMESPACE = 77;

// The ring file path of process `pid` of this executable (log_file_path with another pid), and
// its name in the ring directory.
std::string ring_path_of(pid_t pid);
std::string ring_name_of(pid_t pid);

// The path of entry `name` of the ring directory (vesk::RING_DIR).
std::string ring_dir_entry(const std::string& name);

// Writes a file in the form of a ring: slot k holds slots[k] (empty: never written), zero-padded
// to a line's size; the file is cut (or sparsely extended) to `size` bytes, a ring's size by
// default. Made fresh (O_EXCL) with `mode`; false when any step fails.
bool write_ring_file(const std::string& path, const std::vector<std::string>& slots, mode_t mode,
                     off_t size = static_cast<off_t>(vesk::RING_SIZE));

// Makes "/tmp/vesklogs" (0755) and plants in it the ring file "good-11" of this user, holding
// GOOD_RING_TEXT, and files that are no ring file of this user or root, each holding "forged
// line": another user's, too short, too long, a sparse 1 TiB one, and names of no ring (a line
// feed, escape codes, no pid, a pid of 0 or with a leading zero, no executable name). Needs root.
bool plant_forged_rings();
// Its lines hold control codes as they stand: a printer must escape them.
extern const std::string GOOD_RING_TEXT;

// The whole content of the file at `path` (empty when it cannot be read). Ring files are mode
// 0200, so a reader that is not exempt from permission checks makes its own file readable first.
std::string read_file(const std::string& path);

// The monotonic stamp that starts every logged line, as regular-expression text: whole seconds
// (eight digits at least), a dot, six digits of microseconds and a blank.
inline std::string mono_stamp_pattern() {
    return R"([0-9]{8,}\.[0-9]{6} )";
}

// Both stamps of a line: the monotonic one, then the wall clock in UTC ("25.12.26/13:05:09") and
// its blank. Where the wall-clock time could not be converted, the line has only the blank there.
inline std::string stamps_pattern() {
    return mono_stamp_pattern() + R"([0-3][0-9]\.[01][0-9]\.[0-9]{2}/[0-2][0-9]:[0-5][0-9]:[0-6][0-9] )";
}

}  // namespace vesk_test

#endif  // VESK_TEST_SUPPORT_H
