// The logger under contention: many threads of one process logging at once must leave whole
// lines, one per slot, in lock order, and the ring must wrap without losing its place.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "log_ring.h"
#include "process_support.h"
#include "test_support.h"
#include "veskutils/log.h"

namespace {

constexpr int THREADS = 16;
// 16 x 1000 = 16000 = 125 x 128 lines: a fresh process ends with its next slot back at 0, so
// slot 0 holds the oldest line left and slot 127 the newest.
constexpr int LINES_PER_THREAD = 1000;
constexpr std::size_t SLOT_SIZE = vesk::RING_LINE_SIZE;
constexpr std::size_t SLOTS = vesk::RING_SLOT_COUNT;
static_assert(THREADS * LINES_PER_THREAD % SLOTS == 0, "the last line lands in the last slot");
// Long enough that a line torn by a second writer would show.
const std::string PADDING(150, 'x');

struct Slot {
    int thread;
    int number;
};

// Logs from THREADS threads at once in a forked child that logs nothing else, and returns the
// child's standard error; `pid` receives the child's process id.
std::string log_in_child(pid_t& pid) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t] {
                for (int n = 0; n < LINES_PER_THREAD; ++n)
                    log_line(1, "contention t=%02d n=%04d %s", t, n, PADDING.c_str());
            });
        }
        for (std::thread& th : threads) th.join();
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[65536];
    for (;;) {
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        err.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return err;
}

const std::regex LINE(vesk_test::stamps_pattern() + R"(contention t=(\d\d) n=(\d{4}) (x+)\n)");

bool parse(const std::string& line, Slot& slot) {
    std::smatch m;
    if (!std::regex_match(line, m, LINE) || m[3].length() != static_cast<long>(PADDING.size())) return false;
    slot = {std::stoi(m[1]), std::stoi(m[2])};
    return slot.thread < THREADS && slot.number < LINES_PER_THREAD;
}

TEST(LogStress, SixteenThreadsLeaveWholeLinesInLockOrderAndTheRingWraps) {
    pid_t pid = -1;
    std::string err = log_in_child(pid);
    std::string ring_path = vesk_test::ring_path_of(pid);
    std::string ring = vesk_test::file_content(ring_path);
    std::remove(ring_path.c_str());  // the child's file: nobody else reads it
    ASSERT_EQ(ring.size(), vesk::RING_SIZE);

    // Standard error: every line whole, none lost.
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end = err.find('\n'); end != std::string::npos; end = err.find('\n', start)) {
        Slot s = {};
        ASSERT_TRUE(parse(err.substr(start, end + 1 - start), s)) << err.substr(start, end + 1 - start);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(start, err.size());
    EXPECT_EQ(lines, static_cast<std::size_t>(THREADS * LINES_PER_THREAD));

    // Ring: one whole line per slot, zero-filled after its NUL; oldest at slot 0.
    std::vector<int> last(THREADS, -1);
    std::vector<int> seen(THREADS, 0);
    for (std::size_t k = 0; k < SLOTS; ++k) {
        SCOPED_TRACE(k);
        std::string slot = ring.substr(k * SLOT_SIZE, SLOT_SIZE);
        std::size_t nul = slot.find('\0');
        ASSERT_NE(nul, std::string::npos);
        EXPECT_EQ(slot.find_first_not_of('\0', nul), std::string::npos) << "bytes after the NUL";
        Slot s = {};
        ASSERT_TRUE(parse(slot.substr(0, nul), s)) << slot.substr(0, nul);
        // A thread's lines are taken by the lock in its own order, so along the slots each
        // thread's numbers follow one another without a gap.
        if (last[s.thread] >= 0) {
            EXPECT_EQ(s.number, last[s.thread] + 1) << "thread " << s.thread;
        }
        last[s.thread] = s.number;
        ++seen[s.thread];
    }
    // The newest 128 lines are in the ring: each thread that has any ends with its last one.
    for (int t = 0; t < THREADS; ++t) {
        if (seen[t] != 0) {
            EXPECT_EQ(last[t], LINES_PER_THREAD - 1) << "thread " << t;
        }
    }
}

}  // namespace
