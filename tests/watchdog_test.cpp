// Keepalive watchdog: its clock arithmetic directly, and its life against a test daemon.
// The watchdog's state is per process, so every start runs in a child of its own.
#include "veskutils/watchdog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulation.h"
#include "test_support.h"
#include "transport_support.h"
#include "watchdog_timing.h"

namespace {

using namespace vesk_test;
using Clock = std::chrono::steady_clock;

struct PauseCase {
    const char* name;
    timespec start;
    timespec end;
    std::uint32_t period_ms;
    std::uint64_t pause_ms;
};
constexpr long MS = 1000000;  // nanoseconds
const PauseCase PAUSE_CASES[] = {
    {"quick answer", {10, 0}, {10, 30 * MS}, 1000, 970},
    {"across a whole second", {1, 990 * MS}, {2, 40 * MS}, 1000, 950},
    {"sub-millisecond parts are cut", {5, 999999}, {6, 999999}, 1000, 0},
    {"just at the end of the period", {7, 0}, {8, 0}, 1000, 0},
    {"longer than the period", {7, 0}, {9, 500 * MS}, 1000, 0},
    {"period 0: no pause", {3, 0}, {3, 1 * MS}, 0, 0},
    {"period above 4,294,967 ms", {100, 0}, {100, 10 * MS}, 5000000, 4999990},
    {"largest period", {100, 0}, {100, 0}, UINT32_MAX, UINT32_MAX},
    {"readings past 2^32 ms", {4294968, 0}, {4294968, 200 * MS}, 1000, 800},
    {"clock going backwards counts as no time", {9, 0}, {8, 0}, 1000, 1000},
};

TEST(WatchdogTiming, PauseIsTheRestOfThePeriod) {
    for (const PauseCase& c : PAUSE_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pause_ms, vesk::watchdog_pause_ms(c.start, c.end, c.period_ms));
    }
}

TEST(WatchdogTiming, ReadingsAreWholeMillisecondsIn64Bits) {
    EXPECT_EQ(1990u, vesk::watchdog_reading_ms(timespec{1, 990 * MS + 999999}));
    EXPECT_EQ(5000000000123u, vesk::watchdog_reading_ms(timespec{5000000000, 123 * MS}));
}

TEST(WatchdogTiming, PauseSpanHoldsEveryPeriodWithoutWrapping) {
    const std::pair<std::uint64_t, timespec> cases[] = {{0, {0, 0}},
                                                        {950, {0, 950 * MS}},
                                                        {1000, {1, 0}},
                                                        {4294968, {4294, 968 * MS}},
                                                        {4999990, {4999, 990 * MS}},
                                                        {UINT32_MAX, {4294967, 295 * MS}}};
    for (auto [pause_ms, span] : cases) {
        SCOPED_TRACE(pause_ms);
        timespec got = vesk::watchdog_pause_span(pause_ms);
        EXPECT_EQ(span.tv_sec, got.tv_sec);
        EXPECT_EQ(span.tv_nsec, got.tv_nsec);
    }
}

TEST(WatchdogTiming, TimeOutIsThePeriodCappedAtTheLargestTheSocketTakes) {
    const std::pair<std::uint32_t, std::int32_t> cases[] = {
        {0, 0}, {1000, 1000}, {INT32_MAX, INT32_MAX}, {1u + INT32_MAX, INT32_MAX}, {UINT32_MAX, INT32_MAX}};
    for (auto [period, timeout] : cases) {
        SCOPED_TRACE(period);
        EXPECT_EQ(timeout, vesk::watchdog_timeout_ms(period));
    }
}

// What the child's daemon does with each keepalive.
enum class Answer { kSuccess, kFail, kSilent };
std::atomic<Answer> g_answer{Answer::kSuccess};
std::atomic<int> g_failures{0};
std::mutex g_arrivals_mutex;
std::vector<Clock::time_point> g_arrivals;

void on_failure() {
    ++g_failures;
}

void daemon_handler(replier_ctx* ctx, replier_msg* request) {
    {
        std::lock_guard<std::mutex> guard(g_arrivals_mutex);
        g_arrivals.push_back(Clock::now());
    }
    switch (g_answer.load()) {
        case Answer::kSuccess:
            answer_typed(ctx, request, vesk_return{SUCCESS, 0});
            return;
        case Answer::kFail:
            answer_typed(ctx, request, vesk_return{FAIL, 0});
            return;
        case Answer::kSilent:
            replier_socket_msg_free(request);  // the context stays busy for good
            return;
    }
}

std::size_t arrivals() {
    std::lock_guard<std::mutex> guard(g_arrivals_mutex);
    return g_arrivals.size();
}

constexpr std::uint32_t PERIOD_MS = 300;

// Child exit codes: 0 when all held, else the first check that failed.
enum Exit {
    kOk = 0,
    kNoCadence = 2,
    kTooFast = 3,
    kFailureNotOnce = 4,
    kSecondStartActed = 5,
    kOffPeriod = 6
};

// A second start, running or stopped, must neither send nor wait: the socket it is given
// leads nowhere, so a keepalive would take a whole period and then end the process.
bool second_start_does_nothing(const TempDir& dir) {
    Requester nowhere(dir.ipc_url("nobody.ipc"));
    auto start = Clock::now();
    watchdog_start(nowhere.get(), PERIOD_MS, on_failure);
    return Clock::now() - start < std::chrono::milliseconds(PERIOD_MS);
}

// Runs a watchdog against a daemon that answers until `stop` takes over.
int run_watchdog(Answer stop) {
    TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    Replier replier(url, daemon_handler);
    Requester requester(url);
    watchdog_start(requester.get(), PERIOD_MS, on_failure);
    if (!second_start_does_nothing(dir)) return kSecondStartActed;

    // The initial keepalive and three of the thread's, one period apart.
    if (!wait_until([] { return arrivals() >= 4; })) return kNoCadence;
    {
        std::lock_guard<std::mutex> guard(g_arrivals_mutex);
        for (std::size_t i = 2; i < g_arrivals.size(); ++i)
            if (g_arrivals[i] - g_arrivals[i - 1] < std::chrono::milliseconds(PERIOD_MS * 2 / 3))
                return kTooFast;
    }
    g_answer = stop;
    if (!wait_until([] { return g_failures.load() > 0; })) return kFailureNotOnce;
    // The thread has stopped: a few periods bring neither keepalives nor calls.
    std::size_t seen = arrivals();
    std::this_thread::sleep_for(std::chrono::milliseconds(PERIOD_MS * 3));
    if (g_failures.load() != 1 || arrivals() != seen) return kFailureNotOnce;
    if (!second_start_does_nothing(dir)) return kSecondStartActed;
    std::fputs("watchdog child done\n", stderr);
    return kOk;
}

class WatchdogTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string url_ = dir_.ipc_url("daemon.ipc");
};

TEST_F(WatchdogTest, FailureCallbackRunsOnceWhenTheDaemonStopsAnsweringOrFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(run_watchdog(Answer::kSilent)), ::testing::ExitedWithCode(kOk),
                "watchdog.cpp:[0-9]+ Keepalive watchdog init OK.*watchdog child done");
    EXPECT_EXIT(std::_Exit(run_watchdog(Answer::kFail)), ::testing::ExitedWithCode(kOk),
                "watchdog child done");
}

// The period against a daemon that takes `answer_ms` to answer: the thread's keepalives start a
// period apart, its pause being the rest of the period after the answer.
constexpr std::uint32_t TIMED_PERIOD_MS = 1000;
std::atomic<std::uint32_t> g_answer_ms{0};
std::vector<Clock::time_point> g_answered_at;  // under g_arrivals_mutex

void slow_daemon_handler(replier_ctx* ctx, replier_msg* request) {
    {
        std::lock_guard<std::mutex> guard(g_arrivals_mutex);
        g_arrivals.push_back(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_answer_ms.load()));
    {
        std::lock_guard<std::mutex> guard(g_arrivals_mutex);
        g_answered_at.push_back(Clock::now());
    }
    answer_typed(ctx, request, vesk_return{SUCCESS, 0});
}

// Ends a child whose watchdog thread still uses its socket, which destructors would close under
// it; the child's own directory (its fixture's, in a death test) goes first.
[[noreturn]] void exit_at_once(const TempDir& dir, int code) {
    std::fflush(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(code);
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Prints each of the thread's keepalives: start-to-start and answer-to-start, in ms. Exit 0
// when every one started a period after the one before (within `slack_ms`, above only) and
// after a pause of the rest of the period.
[[noreturn]] void run_timed_watchdog(const TempDir& dir, std::uint32_t answer_ms, long long slack_ms) {
    g_answer_ms = answer_ms;
    std::string url = dir.ipc_url("daemon.ipc");
    Replier replier(url, slow_daemon_handler);
    Requester requester(url);
    watchdog_start(requester.get(), TIMED_PERIOD_MS, on_failure);
    // The initial keepalive, the thread's first right after it, then three a period apart.
    if (!wait_until([] { return arrivals() >= 5; })) exit_at_once(dir, kNoCadence);
    std::lock_guard<std::mutex> guard(g_arrivals_mutex);
    int rv = kOk;
    // Early starts are bounded tightly: only the daemon's view of the sends moves them. That view
    // lags by the delivery of each keepalive, which on a loaded machine varies by tens of
    // milliseconds, so a late-seen keepalive makes the next one look early by as much.
    constexpr long long EARLY_MS = 100;
    for (std::size_t i = 2; i < 5; ++i) {
        long long start_to_start = ms_between(g_arrivals[i - 1], g_arrivals[i]);
        long long pause = ms_between(g_answered_at[i - 1], g_arrivals[i]);
        std::fprintf(stderr, "keepalive %zu: %lld ms after the last one, %lld ms after its answer\n", i,
                     start_to_start, pause);
        long long period = TIMED_PERIOD_MS;
        if (start_to_start < period - EARLY_MS || start_to_start > period + slack_ms) rv = kOffPeriod;
        if (pause < period - static_cast<long long>(answer_ms) - EARLY_MS) rv = kOffPeriod;
    }
    if (rv == kOk) std::fputs("watchdog timing held\n", stderr);
    exit_at_once(dir, rv);
}

TEST_F(WatchdogTest, KeepalivesStartAPeriodApartWhateverTheAnswerTakes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Above: a late start, generous for a loaded machine; 600 ms of answer not taken off the
    // pause would show as 1600 ms from start to start.
    const long long slack_ms = scaled_ms(300).count();
    for (std::uint32_t answer_ms : {30u, 600u}) {
        SCOPED_TRACE(answer_ms);
        EXPECT_EXIT(run_timed_watchdog(dir_, answer_ms, slack_ms), ::testing::ExitedWithCode(kOk),
                    "watchdog timing held");
    }
}

// A second start, whatever socket it is given, neither sends, nor waits, nor logs.
TEST_F(WatchdogTest, SecondStartLogsNothing) {
    ChildResult child = run_child([this] {
        Replier replier(url_, daemon_handler);
        Requester requester(url_);
        Requester nowhere(dir_.ipc_url("nobody.ipc"));
        watchdog_start(requester.get(), PERIOD_MS, on_failure);
        watchdog_start(requester.get(), PERIOD_MS, on_failure);
        watchdog_start(nowhere.get(), 0, on_failure);
        std::fputs("child done\n", stderr);
        // A forked child: the directory is the parent's, which removes it.
        std::fflush(nullptr);
        std::_Exit(0);
        return 0;
    });
    ASSERT_TRUE(child.exited_ok()) << child.output;
    std::size_t lines = 0;
    for (std::size_t at = child.output.find(".cpp:"); at != std::string::npos;
         at = child.output.find(".cpp:", at + 1))
        ++lines;
    EXPECT_EQ(1u, lines) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("watchdog.cpp:")) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("Keepalive watchdog init OK\nchild done\n"))
        << child.output;
}

// Period 0: the initial keepalive has no time-out, so a start before the daemon listens waits
// for it; then the thread sends keepalives back to back, without a pause.
TEST_F(WatchdogTest, PeriodZeroWaitsForTheDaemonThenNeverPauses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static constexpr std::uint32_t DAEMON_LATE_MS = 700;
    auto body = [this] {
        Requester requester(url_);
        std::unique_ptr<Replier> replier;
        std::thread late_daemon([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(DAEMON_LATE_MS));
            replier = std::make_unique<Replier>(url_, daemon_handler);
        });
        auto begin = Clock::now();
        watchdog_start(requester.get(), 0, on_failure);
        auto waited = Clock::now() - begin;
        late_daemon.join();
        if (waited < std::chrono::milliseconds(DAEMON_LATE_MS)) exit_at_once(dir_, kNoCadence);
        // One period of 1000 ms would allow two keepalives here; none allows many.
        std::size_t seen = arrivals();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::size_t more = arrivals() - seen;
        std::fprintf(stderr, "%zu keepalives in one second\n", more);
        if (more < 10 || g_failures.load() != 0) exit_at_once(dir_, kNoCadence);
        std::fputs("no pause\n", stderr);
        exit_at_once(dir_, kOk);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(kOk), "no pause");
}

using WatchdogDeathTest = WatchdogTest;

TEST_F(WatchdogDeathTest, InitialKeepaliveWithoutDaemonAbortsAfterOnePeriod) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's keepalive waits its whole time-out, the period; the child's own start-up
    // comes on top, so only the upper bound is generous.
    constexpr std::uint32_t NO_DAEMON_PERIOD_MS = 1000;
    auto begin = Clock::now();
    EXPECT_DEATH(
        {
            Requester requester(url_);  // nobody listens
            watchdog_start(requester.get(), NO_DAEMON_PERIOD_MS, on_failure);
        },
        "watchdog.cpp:[0-9]+ Initial keepalive FAILED with result 10");
    auto took = Clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(NO_DAEMON_PERIOD_MS));
    EXPECT_LT(took, std::chrono::milliseconds(NO_DAEMON_PERIOD_MS) + scaled_ms(10000));
}

TEST_F(WatchdogDeathTest, InitialKeepaliveAnsweredWithFailureAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_answer = Answer::kFail;
            Replier replier(url_, daemon_handler);
            Requester requester(url_);
            watchdog_start(requester.get(), PERIOD_MS, on_failure);
        },
        "watchdog.cpp:[0-9]+ Initial keepalive FAILED with result 13");
}

}  // namespace
