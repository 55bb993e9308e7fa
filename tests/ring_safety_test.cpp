// The ring files against a hostile local user, with real processes: a full /tmp under a running
// daemon, files forged, linked or swapped in the ring directory for `veskctl logs`, and a flood
// of refused requests to `veskctl serve`. Scenarios that shape /tmp run in a child with a private
// mount namespace and report through its exit status and output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../tools/veskctl/exit_codes.h"
#include "internal.h"
#include "log_ring.h"
#include "process_support.h"
#include "test_support.h"
#include "veskctl_runner.h"

namespace {

using namespace std::chrono_literals;

using vesk_test::run_veskctl;
using vesk_test::VeskctlResult;
using veskctl::EXIT_DAEMON_REFUSED;
using veskctl::EXIT_OK;

// How many sections plain "veskctl logs" is expected to print. The ordering test plants 21 rings,
// so 5 of them must be reported as left out.
constexpr int SECTIONS_SHOWN = 16;

// The search goes on one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// In the child, where GoogleTest assertions cannot report: prints what failed, returns 1.
int fails(const std::string& what, const std::string& output) {
    // The constant 1 lets a caller return it as the child's exit status at once, or add it to a
    // failure count and carry on with the next case.
    std::fprintf(stderr, "%s; output:\n%s\n", what.c_str(), output.c_str());
    return 1;
}

// Names the command line under test in a failure message, as in "veskctl logs --merge".
std::string joined(const std::vector<std::string>& args) {
    std::string text = "veskctl";
    for (const std::string& a : args) text += " " + a;
    return text;
}

// The "[ name ]" headers of veskctl's output, in order.
std::vector<std::string> headers_of(const std::string& output) {
    // A header has to fill its whole line, so brackets inside a log line are not taken for one.
    // Group 2 holds the bare name; group 1 is only the line start.
    std::vector<std::string> names;
    const std::regex header(R"((^|\n)\[ ([^\n]*) \]\n)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), header); it != std::sregex_iterator();
         ++it)
        names.push_back((*it)[2].str());
    return names;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on.
#define SKIP_WITHOUT_VESKCTL() \
    if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built"

// A child that could not set up its scenario turns into a skipped test, with its output as the
// reason, and the test returns here. A failed child is only an EXPECT, so checks after the macro
// still run. The do/while makes the whole a single statement.
#define EXPECT_CHILD_OK(child)                                                                     \
    do {                                                                                           \
        if ((child).skipped) GTEST_SKIP() << (child).output;                                       \
        EXPECT_TRUE((child).exited_ok()) << "status " << (child).status << "\n" << (child).output; \
    } while (0)

// The body runs in the child, whose return value becomes its exit status. Each step returns its
// own small number, so the status printed on failure tells which step went wrong; steps that go
// through fails() return 1 and print their output.
TEST(RingSafety, AFullTmpNeitherKillsNorSilencesTheDaemon) {
    SKIP_WITHOUT_VESKCTL();
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        // The small file system makes /tmp quick to fill. The ring directory and the socket
        // directory have to exist before that, since nothing new could be counted on to fit
        // afterwards.
        if (!vesk_test::mount_tmpfs_on_tmp("size=1m,mode=1777") || mkdir(vesk::RING_DIR, 0755) != 0 ||
            mkdir("/tmp/sock", 0700) != 0) {
            return 2;
        }
        // The socket lives on the private /tmp as well, in a directory of its own.
        const std::string url = "ipc:///tmp/sock/daemon.ipc";
        vesk_test::ExampleDaemon daemon(url);  // logs that it is ready: its ring exists from here
        // Another user fills /tmp to the last block.
        const int fill = open("/tmp/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Static, so the 64 KiB stay off the stack. The file system of 1 MiB takes at most sixteen
        // such blocks, so the loop is short. A last write may be partial; the loop ends only when
        // a write fails outright.
        static char block[65536];
        while (fill >= 0 && write(fill, block, sizeof block) > 0) {
        }
        // Checked before any other call can change errno. An ending other than "no space left"
        // would mean that /tmp is not full and that the rest of the scenario proves nothing.
        if (fill < 0 || errno != ENOSPC) return 3;
        (void)close(fill);
        // 300 more lines wrap the ring twice: every page of it takes lines.
        const VeskctlResult ping = run_veskctl({"--url", url, "ping", "-c", "300", "-i", "0"});
        if (ping.exit_code != EXIT_OK) return fails("ping while /tmp is full", describe(ping));
        // A zero wait only asks whether the daemon has already ended; a daemon that still runs is
        // what the test wants here.
        if (daemon.child().wait_exit(0ms)) return fails("the daemon ended", daemon.child().output());
        const std::string ring =
            vesk_test::read_file(vesk_test::ring_file_of("veskctl", daemon.child().pid()));
        // Equality, not a lower bound: the answers must have displaced every other line, the one
        // about being ready included. A write lost to the full disk would leave fewer.
        if (count_of(ring, "Answered keepalive") != vesk::RING_SLOT_COUNT)
            return fails("ring of the daemon", ring);
        // A process that begins to log now has no ring for now, and makes it once there is room.
        log_line(1, "while /tmp is full");
        // From here on the child itself is the logging process, so this path is that of its own
        // ring and not the daemon's.
        char path[vesk::LOG_PATH_SIZE];
        vesk::log_file_path(path);
        // The line must not have reached a ring. That it was not lost altogether is checked after
        // the child has ended, on its output.
        if (vesk_test::read_file(path).find("while /tmp is full") != std::string::npos) return 4;
        if (unlink("/tmp/fill") != 0) return 5;
        // This call has to create the ring by itself: the earlier failure must not have switched
        // the ring off for the rest of the process.
        log_line(1, "once there is room");
        const std::string own = vesk_test::read_file(path);
        // The ring must have its full size at once, and its first line must be the new one. The
        // line logged while /tmp was full is not stored afterwards, or it would stand first.
        if (own.size() != vesk::RING_SIZE ||
            own.substr(0, own.find('\n')).find("once there is room") == std::string::npos)
            return fails("own ring", own);
        // The daemon that lived through the full disk still answers, and must also stop in good
        // order.
        if (run_veskctl({"--url", url, "ping", "-c", "1"}).exit_code != EXIT_OK) return 6;
        return daemon.stop() ? 0 : 7;
    });
    EXPECT_CHILD_OK(child);
    // The newline in the pattern matters: the failure text "ping while /tmp is full" is followed
    // by a semicolon, so only the logged line can match.
    EXPECT_NE(child.output.find("while /tmp is full\n"), std::string::npos)
        << "standard error still gets the line";
}

TEST(RingSafety, VeskctlLogsShowsOnlyRingFilesAndEscapesWhatTheyHold) {
    SKIP_WITHOUT_VESKCTL();
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        if (!vesk_test::plant_forged_rings()) return 2;
        int failures = 0;
        // The same planted directory is read in each way of choosing files. The last list names
        // the forged files' neighbours by process id, so asking for a file outright must not get
        // round the checks.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"logs"},
                                                   {"logs", "--merge"},
                                                   {"logs", "--all"},
                                                   {"logs", "--pid", "4242", "--pid", "12", "--pid", "11"}}) {
            const VeskctlResult r = run_veskctl(args);
            const std::string output = r.out + r.err;
            // The size is tested first, as the plain {"logs"} has no second element.
            const bool is_merged = args.size() > 1 && args[1] == "--merge";
            // Merged output has no section headers and puts the ring's name before each line
            // instead, so the expected lines differ by this prefix.
            const std::string prefix = is_merged ? "good-11 | " : "";
            // No raw escape or bell byte may reach either stream; both must show up as the text
            // \x1b and \x07. The two bytes c2 9b are a control character in UTF-8 and are escaped
            // too, while c3 a9 is a printable letter and passes unchanged. Unmerged output must
            // have good-11 as its only section.
            const bool is_right =
                r.exit_code == EXIT_OK && output.find("forged line") == std::string::npos &&
                output.find_first_of("\x1b\x07") == std::string::npos &&
                r.out.find(prefix + "good line\n") != std::string::npos &&
                r.out.find(prefix + "\\x1b[31mred\n") != std::string::npos &&
                r.out.find(prefix + "\\x07bell \\xc2\\x9b csi \xc3\xa9\n") != std::string::npos &&
                (is_merged || headers_of(r.out) == std::vector<std::string>{"good-11"});
            if (!is_right) failures += fails(joined(args), describe(r));
        }
        // Failures are added up, not returned at the first, so one run reports each argument list
        // that went wrong.
        return failures;
    });
    EXPECT_CHILD_OK(child);
}

TEST(RingSafety, VeskctlLogsFollowsNoLinkAndWaitsForNoFifo) {
    SKIP_WITHOUT_VESKCTL();
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        // The target is a well-formed ring in a directory closed to others, so a reader that
        // followed the link would print the secret line instead of stumbling over the format.
        if (mkdir("/tmp/rootonly", 0700) != 0 ||
            !vesk_test::write_ring_file("/tmp/rootonly/key-1", {"secret line\n"}, 0600) ||
            symlink("/tmp/rootonly", vesk::RING_DIR) != 0) {
            return 2;
        }
        int failures = 0;
        // A link for the directory: nothing is read through it.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"logs"}, {"logs", "--pid", "1"}}) {
            const VeskctlResult r = run_veskctl(args);
            // A linked directory is an error for the whole command, with its message. Links and
            // FIFOs inside a real directory, further down, are passed over and the command still
            // succeeds.
            if (r.exit_code != EXIT_DAEMON_REFUSED ||
                (r.out + r.err).find("secret line") != std::string::npos ||
                r.err.find("veskctl logs: cannot open /tmp/vesklogs: ") == std::string::npos) {
                failures += fails("veskctl logs through a linked directory", describe(r));
            }
        }
        // A link and a FIFO at ring names.
        if (unlink(vesk::RING_DIR) != 0 || mkdir(vesk::RING_DIR, 0755) != 0 ||
            symlink("/tmp/rootonly/key-1", vesk_test::ring_dir_entry("link-21").c_str()) != 0 ||
            mkfifo(vesk_test::ring_dir_entry("fifo-22").c_str(), 0600) != 0) {
            return 3;
        }
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
        // a plain open would hang the command. Both ways of finding a file are tried: the listing
        // and the process id.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"logs"}, {"logs", "--pid", "21", "--pid", "22"}}) {
            const VeskctlResult r = run_veskctl(args);
            if (r.exit_code != EXIT_OK || (r.out + r.err).find("secret line") != std::string::npos ||
                !headers_of(r.out).empty())
                failures += fails("veskctl logs with a link and a FIFO", describe(r));
        }
        // Swapped in after the listing: the reader that veskctl uses refuses both at the open.
        if (!vesk_test::write_ring_file(vesk_test::ring_dir_entry("swap-23"), {"ring line\n"}, 0600) ||
            !vesk_test::write_ring_file(vesk_test::ring_dir_entry("swap-24"), {"ring line\n"}, 0600)) {
            return 4;
        }
        // Listing first and swapping afterwards reproduces, without a race, a file that changes
        // between the two steps of the reader.
        const vesk::ring_dir dir = vesk::open_ring_dir(vesk::RING_DIR);
        std::vector<vesk::ring_listing_entry> names;
        // Four names are in the directory by now, but link-21 and fifo-22 must be missing from the
        // listing, which leaves the two regular files.
        if (dir.fd < 0 || !vesk::list_ring_names(dir.fd, &names) || names.size() != 2) return 5;
        if (unlink(vesk_test::ring_dir_entry("swap-23").c_str()) != 0 ||
            symlink("/tmp/rootonly/key-1", vesk_test::ring_dir_entry("swap-23").c_str()) != 0 ||
            unlink(vesk_test::ring_dir_entry("swap-24").c_str()) != 0 ||
            mkfifo(vesk_test::ring_dir_entry("swap-24").c_str(), 0600) != 0) {
            return 6;
        }
        // The names are opened relative to the descriptor taken before the swap. Both reads must
        // return false, and the one on the FIFO must return at all.
        for (const vesk::ring_listing_entry& entry : names) {
            vesk::ring_contents contents;
            if (vesk::read_ring_file(dir.fd, entry.name.c_str(), &contents))
                failures += fails("read " + entry.name + " after the swap", "");
        }
        (void)close(dir.fd);
        return failures;
    });
    EXPECT_CHILD_OK(child);
}

TEST(RingSafety, VeskctlLogsShowsRunningProcessesFirstThenTheNewestAndTellsWhatItLeftOut) {
    SKIP_WITHOUT_VESKCTL();
    constexpr int ENDED = 20;
    vesk_test::ChildResult child = vesk_test::run_child_with_private_tmp([] {
        if (mkdir(vesk::RING_DIR, 0755) != 0) return 2;
        // Started before the files are stamped, because its ring must exist to be given an old
        // time.
        const vesk_test::RunningLogger logger = vesk_test::RunningLogger::start();
        if (logger.pid < 0) return 2;
        // The running process's ring is the oldest; the ended ones get newer with their number.
        std::vector<std::string> want = {vesk_test::ring_name_of(logger.pid)};
        // Newest first, from ended-5000019 down to ended-5000000. Linux process ids do not go
        // beyond 4194304, so none of these can belong to a running process.
        for (int i = ENDED - 1; i >= 0; --i) want.push_back("ended-" + std::to_string(5000000 + i));
        for (std::size_t k = 0; k < want.size(); ++k) {
            const std::string path = vesk_test::ring_dir_entry(want[k]);
            // The second entry is the modification time: 1000 for the running process, then 2999
            // for k = 1 down to 2980 for k = 20. By age alone the running process would come last,
            // so its first place can only come from its being alive.
            const timespec stamp[2] = {{1000, 0}, {k == 0 ? 1000 : 3000 - static_cast<time_t>(k), 0}};
            // Entry 0 is the logger's real ring and is only stamped, not written.
            if ((k != 0 && !vesk_test::write_ring_file(path, {"line of " + want[k] + "\n"}, 0200)) ||
                utimensat(AT_FDCWD, path.c_str(), stamp, 0) != 0) {
                return 3;
            }
        }
        int failures = 0;
        const VeskctlResult shown = run_veskctl({"logs"});
        // The logger and ended-5000019 to ended-5000005. The 5 left out of 21 are ended-5000004 to
        // ended-5000000.
        const std::vector<std::string> first(want.begin(), want.begin() + SECTIONS_SHOWN);
        if (shown.exit_code != EXIT_OK || headers_of(shown.out) != first ||
            shown.err.find("veskctl logs: 5 more ring files left out, the oldest; --all shows every file, "
                           "--pid PID the file of one process\n") == std::string::npos) {
            failures += fails("veskctl logs", describe(shown));
        }
        const VeskctlResult all = run_veskctl({"logs", "--all"});
        // With --all the order stays the same and the note about left-out files must be gone.
        if (all.exit_code != EXIT_OK || headers_of(all.out) != want ||
            (all.out + all.err).find("left out") != std::string::npos) {
            failures += fails("veskctl logs --all", describe(all));
        }
        // A nonzero result from stopping the logger fails the child as well.
        return failures + logger.stop();
    });
    EXPECT_CHILD_OK(child);
}

TEST(RingSafety, AFloodOfRefusedRequestsLeavesTheDaemonsEarlierLinesInItsRing) {
    SKIP_WITHOUT_VESKCTL();
    constexpr int FLOOD = 1000;
    // Only root can start the client under another user id. The daemon runs as root here, so the
    // client's requests come from a different user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    // getpwnam hands out static storage that a later call may overwrite; the copied number stays
    // good for the checks at the end.
    const uid_t uid = nobody->pw_uid;
    vesk_test::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));  // nobody reaches the world-writable socket
    const std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::ExampleDaemon daemon(url);
    vesk_test::VeskctlOptions as_nobody;
    as_nobody.as_user = nobody;
    const VeskctlResult flood =
        run_veskctl({"--url", url, "ping", "-c", std::to_string(FLOOD), "-i", "0"}, as_nobody);
    EXPECT_EQ(EXIT_DAEMON_REFUSED, flood.exit_code) << describe(flood).substr(0, 2000);
    // Each request gets its refusal as an answer, whatever the daemon chooses to log about it.
    EXPECT_EQ(static_cast<std::size_t>(FLOOD), count_of(flood.out + flood.err, "NO_PERMISSION"))
        << describe(flood).substr(0, 2000);

    // Read while the daemon still runs, so the ring shows the state right after the flood.
    const std::string ring = vesk_test::read_file(vesk_test::ring_file_of("veskctl", daemon.child().pid()));
    EXPECT_NE(ring.find("veskctl serve ready on " + url), std::string::npos) << ring;
    const std::size_t refused_in_full = count_of(ring, "Refused keepalive from uid " + std::to_string(uid));
    EXPECT_GE(refused_in_full, 1u);
    // At least one refusal is logged in full, yet fewer than half the slots go to them, which is
    // what leaves room for the earlier lines.
    EXPECT_LT(refused_in_full, vesk::RING_SLOT_COUNT / 2) << ring;
    // Stopping tells the count of what was not logged one by one: nothing went untold.
    ASSERT_TRUE(daemon.stop());
    // Taken after the stop, since the last summary is written then.
    const std::string output = daemon.child().output();
    std::size_t told = count_of(output, "Refused keepalive from uid " + std::to_string(uid));
    const std::regex summary(
        "Not logged one by one: ([0-9]+) more refused and ([0-9]+) more undecodable requests");
    // Only group 1, the refused requests, is added; undecodable ones are not part of this flood.
    // For example, 10 lines in full and summaries of 600 and 390 make the 1000 that were sent.
    for (auto it = std::sregex_iterator(output.begin(), output.end(), summary); it != std::sregex_iterator();
         ++it)
        told += std::stoul((*it)[1].str());
    EXPECT_EQ(static_cast<std::size_t>(FLOOD), told) << output;
    // Counts all lines, not just refusals, so the summaries themselves must stay few too.
    EXPECT_LT(count_of(output, "\n"), vesk::RING_SLOT_COUNT / 2) << "standard error took the flood too";
}

}  // namespace
