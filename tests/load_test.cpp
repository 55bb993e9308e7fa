// Load on one daemon: eight client processes, each with a full pool of requests outstanding
// (sync threads and async callbacks together), every request answered once with its own blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace {

constexpr int CLIENTS = 8;
// 8 sync threads and 8 async requests in flight: all 16 slots of each client's socket. The
// async window refills from inside the callbacks' completions, which once hit "Too many
// contexts." while a finished callback's slot was still taken.
const char* const SYNC_THREADS = "8";
const char* const ASYNC_WINDOW = "8";
constexpr unsigned long DEFAULT_REQUESTS = 20000;

// VESK_LOAD_REQUESTS sets the count per client (valgrind runs lower it); under emulation
// (a time scale above 1) the default shrinks by that scale, so that the test's time limit holds.
unsigned long requests_per_client() {
    const char* text = std::getenv("VESK_LOAD_REQUESTS");
    unsigned long n = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
    return n != 0 ? n : DEFAULT_REQUESTS / vesk_test::time_scale();
}

struct Outcome {
    unsigned answered = 0;
    unsigned mismatched = 0;
    unsigned failed = 0;
    double seconds = 0;
};

bool parse(const std::string& output, Outcome& o) {
    std::size_t at = output.rfind("answered ");
    return at != std::string::npos &&
           std::sscanf(output.c_str() + at, "answered %u mismatched %u failed %u seconds %lf", &o.answered,
                       &o.mismatched, &o.failed, &o.seconds) == 4;
}

TEST(Load, EightClientProcessesEachWithSixteenOutstandingGetEveryReplyOnce) {
    for (const char* mode : {"sync", "async"}) {
        SCOPED_TRACE(mode);
        vesk_test::TempDir dir;
        std::string url = dir.ipc_url("daemon.ipc");
        std::vector<std::string> daemon_args;
        if (std::string(mode) == "async") daemon_args.push_back("--async");
        vesk_test::EchoDaemon daemon(url, daemon_args);
        const unsigned long requests = requests_per_client();

        std::vector<std::unique_ptr<vesk_test::Child>> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(std::make_unique<vesk_test::Child>(std::vector<std::string>{
                vesk_test::helper_program("vesk_load_client"), url, std::to_string(i),
                std::to_string(requests), SYNC_THREADS, ASYNC_WINDOW}));
        }
        unsigned long total = 0;
        double slowest = 0;
        for (int i = 0; i < CLIENTS; ++i) {
            SCOPED_TRACE(i);
            vesk_test::Child& c = *clients[static_cast<std::size_t>(i)];
            ASSERT_TRUE(c.wait_exit(vesk_test::scaled_ms(600000))) << c.output();
            EXPECT_TRUE(c.exited_ok()) << "status " << c.status() << ": " << c.output();
            Outcome o;
            ASSERT_TRUE(parse(c.output(), o)) << c.output();
            EXPECT_EQ(o.answered, requests);
            EXPECT_EQ(o.mismatched, 0u);
            EXPECT_EQ(o.failed, 0u);
            total += o.answered;
            slowest = std::max(slowest, o.seconds);
        }
        // The figure for docs/RELIABILITY.md; no timed assertion.
        std::printf("load (%s daemon): %lu requests from %d processes in %.2f s: %.0f requests/s\n", mode,
                    total, CLIENTS, slowest, slowest > 0 ? static_cast<double>(total) / slowest : 0.0);
        RecordProperty(
            std::string(mode) + "_requests_per_second",
            std::to_string(slowest > 0 ? static_cast<long>(static_cast<double>(total) / slowest) : 0));
        daemon.child().signal(SIGTERM);
        EXPECT_TRUE(daemon.child().wait_exit(vesk_test::scaled_ms(20000)));
        EXPECT_TRUE(daemon.child().exited_ok()) << daemon.child().output();
    }
}

}  // namespace
