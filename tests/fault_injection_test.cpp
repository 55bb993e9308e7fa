// Every failure point of the library's external calls, one at a time. Each scenario runs in a
// child process, first once to count the calls it makes to each covered function, then once
// per call of each such function with that call failing (tests/support/fault_injection.h),
// until a run reaches past the last call and completes. Every run must end as the headers
// promise: the named line and an abort (the line last in the output, as the crash handler
// sees it), or the documented error result with nothing left open or taken and, in the
// AddressSanitizer build, nothing leaked; never a hang, another death or a wrong success.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "emulation.h"
#include "fault_injection.h"
#include "internal.h"
#include "log_ring.h"
#include "msg_samples.h"
#include "test_support.h"
#include "transport_support.h"
#include "veskutils/conversion.h"
#include "veskutils/log.h"
#include "veskutils/msg_coding.h"
#include "veskutils/qvl_util.h"
#include "veskutils/replier_socket.h"
#include "veskutils/requester_socket.h"
#include "veskutils/watchdog.h"

namespace {

using vesk_fault::Fault;
using vesk_fault::Fn;
using vesk_test::scaled_ms;
using Clock = std::chrono::steady_clock;

// How a scenario's child ends by itself.
enum ChildExit : int {
    kDone = 0,          // the scenario completed and every check held
    kErrorResult = 10,  // a call returned its documented error, and nothing was left behind
    kWrong = 20,        // a check failed; the child said which on standard error
    kLeak = 21,         // LeakSanitizer found a leak (its report is in the output)
    kSkip = 77,         // the scenario needs a private /tmp that this machine cannot give
};

// Generous: a run takes milliseconds; one that takes this long hangs.
constexpr std::uint32_t RUN_LIMIT_MS = 30000;
// Every wait inside a scenario.
constexpr std::uint32_t WAIT_MS = 20000;

// Where the children's socket files go: the test's own temporary directory.
std::string g_dir;

int wrong(const std::string& what) {
    std::fprintf(stderr, "fault scenario: wrong outcome: %s\n", what.c_str());
    return kWrong;
}

std::string child_url() {
    return "ipc://" + g_dir + "/" + std::to_string(getpid()) + ".ipc";
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The other end of a scenario's link, in a process forked before anything is armed, so its
// calls go through; it dies with the child. It reports ready on one pipe and waits for "go"
// on another where its body asks for it.
class Peer {
public:
    using Body = std::function<int(Peer& self)>;
    explicit Peer(const Body& body) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) std::abort();
        void* shared = mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) std::abort();
        answered_ = new (shared) std::atomic<std::uint32_t>(0);
        pid_t parent = getpid();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            close(ready[0]);
            close(go[1]);
            ready_fd_ = ready[1];
            go_fd_ = go[0];
            std::fflush(nullptr);
            _exit(body(*this));
        }
        close(ready[1]);
        close(go[0]);
        ready_fd_ = ready[0];
        go_fd_ = go[1];
        // The test removes the peer's ring file, should it have logged.
        std::fprintf(stderr, "fault-peer %d\n", static_cast<int>(pid_));
    }
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The peer's side.
    void report_ready() const { (void)!write(ready_fd_, "r", 1); }
    bool wait_for_go() const {
        char c = 0;
        return read(go_fd_, &c, 1) == 1;
    }
    std::atomic<std::uint32_t>& answered() { return *answered_; }

    // The child's side.
    bool wait_ready() const {
        pollfd p{ready_fd_, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, static_cast<int>(scaled_ms(WAIT_MS).count())) == 1 && read(ready_fd_, &c, 1) == 1;
    }
    void go() const { (void)!write(go_fd_, "g", 1); }
    // The peer's exit code, or -1 when it did not exit in time or died otherwise.
    int wait_exit() {
        int status = 0;
        bool exited = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, scaled_ms(WAIT_MS));
        if (!exited) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int ready_fd_ = -1;
    int go_fd_ = -1;
    std::atomic<std::uint32_t>* answered_ = nullptr;
};

// ---- the daemon end for the client scenarios

replier_socket g_daemon;  // zero-filled, as the replier requires; one per peer process
Peer* g_daemon_peer = nullptr;

void answer_keepalive(replier_msg* request, replier_msg* reply) {
    std::uint32_t type = vesk_test::take_request_type(request);
    vesk_return result{type == MSG_TYPE_KEEPALIVE ? SUCCESS : INTERNAL, 0};
    std::vector<std::uint8_t> bytes = vesk_test::encoded_reply(MSG_TYPE_KEEPALIVE, result);
    replier_socket_msg_alloc_mem(bytes.size(), reply);
    std::memcpy(reply->body, bytes.data(), bytes.size());
    g_daemon_peer->answered().fetch_add(1);
}

Peer::Body daemon_body(const std::string& url) {
    return [url](Peer& self) {
        g_daemon_peer = &self;
        replier_socket_init_sync(&g_daemon, url.c_str(), answer_keepalive);
        self.report_ready();
        for (;;) pause();
        return 0;
    };
}

// ---- the client scenarios

// Static storage: the library keeps pointers into it for the rest of the process.
requester_socket g_requester;

vesk_return keepalive(requester_socket* sock) {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    vesk_return r =
        msg_send_request_timed(sock, &request, &reply, static_cast<std::int32_t>(scaled_ms(WAIT_MS).count()));
    if (r.result == SUCCESS && (reply == nullptr || reply->type != MSG_TYPE_KEEPALIVE)) r.result = FAIL;
    std::free(reply);
    return r;
}

bool slots_free(requester_socket* sock) {
    pthread_mutex_lock(&sock->pool_lock);
    bool is_free = true;
    for (const requester_ctx& ctx : sock->contexts) is_free = is_free && ctx.in_use == 0;
    pthread_mutex_unlock(&sock->pool_lock);
    return is_free;
}

// A failed init must return the injected error and leave no socket open.
int init_error(const Fault& fault, int rv) {
    if (!vesk_fault::injected()) return wrong("init failed by itself: " + std::to_string(rv));
    if (rv != fault.error)
        return wrong("init returned " + std::to_string(rv) + ", not the injected " +
                     std::to_string(fault.error));
    if (int closed = nng_close(g_requester.socket); closed != NNG_ECLOSED)
        return wrong("the failed init left its socket open (nng_close gave " + std::to_string(closed) + ")");
    return kErrorResult;
}

int requester_sync_body(const Fault& fault) {
    std::string url = child_url();
    Peer daemon(daemon_body(url));
    if (!daemon.wait_ready()) return wrong("the daemon did not start");
    vesk_fault::start(fault);
    if (int rv = requester_socket_init(&g_requester, url.c_str()); rv != 0) {
        vesk_fault::stop();
        return init_error(fault, rv);
    }
    vesk_return r = keepalive(&g_requester);
    vesk_fault::stop();
    if (r.result != SUCCESS) return wrong(std::string("keepalive ended ") + log_strerror(r.result));
    return slots_free(&g_requester) ? kDone : wrong("a request slot is still taken");
}

struct AsyncReply {
    std::mutex mutex;
    std::condition_variable cond;
    bool is_called = false;
    msg_reply* reply = nullptr;
};

void on_async_reply(msg_reply* reply, void* arg) {
    auto* outcome = static_cast<AsyncReply*>(arg);
    std::lock_guard<std::mutex> guard(outcome->mutex);
    outcome->is_called = true;
    outcome->reply = reply;
    outcome->cond.notify_all();
}

int async_body(const Fault& fault) {
    std::string url = child_url();
    Peer daemon(daemon_body(url));
    if (!daemon.wait_ready()) return wrong("the daemon did not start");
    if (requester_socket_init(&g_requester, url.c_str()) != 0) return wrong("init failed");
    AsyncReply outcome;
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    vesk_fault::start(fault);
    vesk_return r = msg_send_request_async(&g_requester, &request, on_async_reply, &outcome);
    bool is_called = false;
    {
        std::unique_lock<std::mutex> guard(outcome.mutex);
        is_called = outcome.cond.wait_for(guard, scaled_ms(WAIT_MS), [&] { return outcome.is_called; });
    }
    vesk_fault::stop();
    if (r.result != SUCCESS) return wrong(std::string("the send returned ") + log_strerror(r.result));
    if (!is_called) return wrong("no callback");
    if (outcome.reply == nullptr) return wrong("the callback got no reply");
    bool is_right = outcome.reply->type == MSG_TYPE_KEEPALIVE && outcome.reply->result.result == SUCCESS;
    std::free(outcome.reply);
    if (!is_right) return wrong("the reply is not the daemon's");
    return slots_free(&g_requester) ? kDone : wrong("a request slot is still taken");
}

std::atomic<bool> g_watchdog_failed{false};
void on_watchdog_failure() {
    g_watchdog_failed = true;
}

// Long: the thread's second keepalive must not fall into the counted window.
constexpr std::uint32_t WATCHDOG_PERIOD_MS = 60000;

int watchdog_body(const Fault& fault) {
    std::string url = child_url();
    Peer daemon(daemon_body(url));
    if (!daemon.wait_ready()) return wrong("the daemon did not start");
    if (requester_socket_init(&g_requester, url.c_str()) != 0) return wrong("init failed");
    vesk_fault::start(fault);
    watchdog_start(&g_requester, WATCHDOG_PERIOD_MS, on_watchdog_failure);
    // The initial keepalive and the thread's first; then the thread decodes the reply and
    // pauses for the period.
    bool is_answered = wait_for([&] { return daemon.answered().load() >= 2; }, scaled_ms(WAIT_MS));
    std::this_thread::sleep_for(scaled_ms(300));
    vesk_fault::stop();
    // A keepalive's failure ends the process; on the thread that may still be under way.
    if (vesk_fault::injected() && (fault.fn == Fn::nng_msg_alloc || fault.fn == Fn::malloc)) {
        std::this_thread::sleep_for(scaled_ms(WAIT_MS));
        return wrong("the failed keepalive did not end the process");
    }
    if (!is_answered) return wrong("the watchdog thread sent no keepalive");
    if (g_watchdog_failed) return wrong("the failure callback ran");
    return kDone;
}

// ---- the daemon scenario

replier_socket g_replier;
std::atomic<bool> g_request_undecoded{false};

// The daemon's handler as a daemon writes it: an undecodable request gets an INTERNAL answer.
void handle_keepalive(replier_msg* request, replier_msg* reply) {
    std::uint32_t type = vesk_test::take_request_type(request);
    if (type == UINT32_MAX) g_request_undecoded = true;
    // Encoded straight into the reply, with no heap block of the test's own: where the C++
    // runtime is linked in statically (musl), its allocations would be failure points too.
    msg_reply out{};
    out.type = MSG_TYPE_KEEPALIVE;
    out.result = {type == UINT32_MAX ? INTERNAL : SUCCESS, 0};
    const std::uint32_t len = msg_calc_encoded_reply_len(&out);
    replier_socket_msg_alloc_mem(len, reply);
    msg_encode_reply(&out, len, reply->body);
}

// Client exit codes.
enum ClientExit : int { kAnswered = 0, kAnsweredInternal = 1, kNoAnswer = 2, kNoGo = 3 };

Peer::Body client_body(const std::string& url) {
    return [url](Peer& self) {
        if (!self.wait_for_go()) return static_cast<int>(kNoGo);
        if (requester_socket_init(&g_requester, url.c_str()) != 0) return static_cast<int>(kNoAnswer);
        msg_request request{};
        request.type = MSG_TYPE_KEEPALIVE;
        msg_reply* reply = nullptr;
        vesk_return r = msg_send_request_timed(&g_requester, &request, &reply,
                                               static_cast<std::int32_t>(scaled_ms(WAIT_MS).count()));
        std::free(reply);
        if (r.result == SUCCESS) return static_cast<int>(kAnswered);
        return static_cast<int>(r.result == INTERNAL ? kAnsweredInternal : kNoAnswer);
    };
}

int replier_body(const Fault& fault) {
    std::string url = child_url();
    Peer client(client_body(url));
    vesk_fault::start(fault);
    replier_socket_init_sync(&g_replier, url.c_str(), handle_keepalive);
    client.go();
    int code = client.wait_exit();
    vesk_fault::stop();
    if (code == kAnswered && !g_request_undecoded) return kDone;
    // The decoder's NULL, after its logged line, and the daemon answered all the same.
    if (code == kAnsweredInternal && g_request_undecoded && vesk_fault::injected()) return kErrorResult;
    return wrong("the client ended with " + std::to_string(code));
}

// ---- the logger

const char FIRST_LINE[] = "first line of this process";
const char SECOND_LINE[] = "second line, the ring tried again";

// The lines of ring file `name` through the ring format's checked reader; false when there is no
// ring file of that name (none, or one of another size, owner or type).
bool read_ring_lines(const std::string& name, std::vector<std::string>* lines) {
    const vesk::ring_dir dir = vesk::open_ring_dir(vesk::RING_DIR);
    if (dir.fd < 0) return false;
    vesk::ring_contents contents;
    const bool is_read = vesk::read_ring_file(dir.fd, name.c_str(), &contents);
    (void)close(dir.fd);
    *lines = std::move(contents.lines);
    return is_read;
}

// Descriptors this process holds.
std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// The ring file name of this process when "/proc/self/exe" could not be read for its name.
std::string nameless_ring_name(pid_t pid) {
    return "?-" + std::to_string(pid);
}

int log_line_body(const Fault& fault) {
    struct stat st {};
    bool is_dir_there = stat(vesk::RING_DIR, &st) == 0;
    char name[vesk::LOG_PATH_SIZE];
    vesk::ring_file_name(getpid(), name);
    std::size_t descriptors = open_descriptors();
    vesk_fault::start(fault);
    log_line_with_file(1, "fault_scenario.cpp", 1, "%s", FIRST_LINE);
    vesk_fault::stop();
    log_line_with_file(1, "fault_scenario.cpp", 2, "%s", SECOND_LINE);
    // The ring's own descriptor stays open; nothing else may.
    if (std::size_t now = open_descriptors(); now != descriptors + 1)
        return wrong(std::to_string(now - descriptors) + " descriptors more after two lines");
    // Without the program's name (the first readlink is the ring's path) the ring is "?-<pid>".
    bool is_nameless = vesk_fault::injected() && fault.fn == Fn::readlink && fault.nth == 1;
    std::string ring_name = is_nameless ? nameless_ring_name(getpid()) : std::string(name);

    // A ring that could not be opened, locked, sized or mapped takes no line; the next line makes
    // it. Its lock is the first fcntl; pruning's questions about other rings come after.
    bool is_ring_failed =
        vesk_fault::injected() &&
        (fault.fn == Fn::open || (fault.fn == Fn::openat && fault.nth == 1) || fault.fn == Fn::ftruncate ||
         fault.fn == Fn::fstat || fault.fn == Fn::posix_fallocate || fault.fn == Fn::pread ||
         fault.fn == Fn::pwrite || fault.fn == Fn::mmap || (fault.fn == Fn::fcntl && fault.nth == 1) ||
         (fault.fn == Fn::mkdir && !is_dir_there));
    std::vector<std::string> lines;
    if (!read_ring_lines(ring_name, &lines)) return wrong("no ring file " + ring_name + " of a ring's size");
    std::string first = !lines.empty() ? lines[0] : "";
    std::string second = lines.size() > 1 ? lines[1] : "";
    // Two stamps, or the monotonic one and an empty wall-clock field when the conversion failed.
    bool is_dateless = vesk_fault::injected() && fault.fn == Fn::gmtime_r && fault.nth == 1;
    static const std::regex STAMPED("^" + vesk_test::stamps_pattern());
    static const std::regex DATELESS("^" + vesk_test::mono_stamp_pattern() + " fault_scenario");
    if (!is_ring_failed && !std::regex_search(first, is_dateless ? DATELESS : STAMPED))
        return wrong("the first line's stamps: " + first);
    if (is_ring_failed) {
        if (first.find(SECOND_LINE) == std::string::npos || !second.empty())
            return wrong("the ring does not hold just the second line: '" + first + "' '" + second + "'");
    } else if (first.find(FIRST_LINE) == std::string::npos || second.find(SECOND_LINE) == std::string::npos) {
        return wrong("the ring does not hold both lines: '" + first + "' '" + second + "'");
    }
    return kDone;
}

// The first line on a file system without fallocate: the ring's blocks are written back one by
// one instead, and a failed read or write of one leaves the ring unmade like any other step.
int no_fallocate_body(const Fault& fault) {
    vesk_fault::emulate_no_fallocate();
    return log_line_body(fault);
}

// Ring files of ended processes, more than pruning keeps, each older than the one after it.
constexpr std::uint32_t ENDED_RINGS = LOG_KEEP_ENDED_RINGS + 2;

// The names of `count` ring files of pids that run no process.
std::vector<std::string> ended_ring_names(std::uint32_t count) {
    std::vector<std::string> names;
    for (pid_t pid = INT32_MAX; names.size() < count; --pid) {
        if (kill(pid, 0) != 0 && errno == ESRCH) names.push_back("?-" + std::to_string(pid));
    }
    return names;
}

// The first line prunes the ended rings down to the newest LOG_KEEP_ENDED_RINGS; a failed
// listing, look-up or removal keeps more, never fewer, and never one of the newest.
int pruning_body(const Fault& fault) {
    const std::string dir = vesk::RING_DIR;
    if (mkdir(dir.c_str(), 0755) != 0) return wrong("cannot make " + dir);
    std::vector<std::string> names = ended_ring_names(ENDED_RINGS);
    for (std::uint32_t i = 0; i < ENDED_RINGS; ++i) {
        std::string path = dir + "/" + names[i];
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return wrong("cannot plant " + path);
        (void)close(fd);
        timespec times[2] = {{static_cast<time_t>(1000000 + i), 0}, {static_cast<time_t>(1000000 + i), 0}};
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return wrong("cannot date " + path);
    }
    if (int rv = log_line_body(fault); rv != kDone) return rv;
    std::uint32_t left = 0;
    for (std::uint32_t i = 0; i < ENDED_RINGS; ++i) {
        bool is_there = access((dir + "/" + names[i]).c_str(), F_OK) == 0;
        left += is_there ? 1 : 0;
        if (!is_there && i >= ENDED_RINGS - LOG_KEEP_ENDED_RINGS)
            return wrong("pruning removed " + names[i] + ", one of the newest");
    }
    // Past its own ring's (the first), an openat is pruning's look at an ended ring, and an fcntl
    // its question for the ring's lock: a ring whose process cannot be told ended is kept.
    bool is_pruning_failed = vesk_fault::injected() &&
                             (fault.fn == Fn::syscall || fault.fn == Fn::fstatat ||
                              fault.fn == Fn::unlinkat || fault.fn == Fn::openat || fault.fn == Fn::fcntl);
    if (left < LOG_KEEP_ENDED_RINGS || (left != LOG_KEEP_ENDED_RINGS && !is_pruning_failed))
        return wrong(std::to_string(left) + " ended rings left");
    return kDone;
}

const char DUMPED_LINE[] = "a line for the dump";

int dump_logs_body(const Fault& fault) {
    log_line_with_file(1, "fault_scenario.cpp", 1, "%s", DUMPED_LINE);
    char name[vesk::LOG_PATH_SIZE];
    vesk::ring_file_name(getpid(), name);
    char header[sizeof name + sizeof vesk::RING_HEADER_FORMAT];
    (void)std::snprintf(header, sizeof header, vesk::RING_HEADER_FORMAT, name);
    vesk_blob out{};
    out.len = UINT32_MAX;  // must stay so unless the dump succeeds
    std::size_t descriptors = open_descriptors();
    vesk_fault::start(fault);
    vesk_result r = dump_logs(&out);
    vesk_fault::stop();
    if (open_descriptors() != descriptors) return wrong("the dump left a descriptor open");
    bool is_untouched = out.len == UINT32_MAX && out.data == nullptr && out._backptr == nullptr;
    if (r == SUCCESS) {
        std::string text(reinterpret_cast<const char*>(out.data), out.len);
        std::free(out._backptr);
        bool has_header = text.find(header) != std::string::npos;
        bool has_line = text.find(DUMPED_LINE) != std::string::npos;
        // A ring file that cannot be opened (nor its directory's descriptor taken) or checked (the
        // second fstat) is skipped, header and all; one whose first chunk cannot be read keeps its
        // header without lines. A listing that fails ends the dump with the files listed before:
        // whether the ring came before depends on the directory's order.
        bool is_skipped = vesk_fault::injected() && (fault.fn == Fn::openat || fault.fn == Fn::dirfd ||
                                                     (fault.fn == Fn::fstat && fault.nth == 2));
        bool is_unread = vesk_fault::injected() && fault.fn == Fn::read && fault.nth == 1;
        bool is_listing_cut = vesk_fault::injected() && fault.fn == Fn::readdir;
        if (is_listing_cut ? has_header != has_line
                           : has_header == is_skipped || has_line != (!is_skipped && !is_unread))
            return wrong("the dump's text is wrong: " + text);
        return kDone;
    }
    if (!is_untouched) return wrong("a failed dump wrote its output");
    if (r == INTERNAL && vesk_fault::injected() &&
        (fault.fn == Fn::open || fault.fn == Fn::fdopendir || (fault.fn == Fn::fstat && fault.nth == 1)))
        return kErrorResult;
    if (r == OOM && vesk_fault::injected() && fault.fn == Fn::calloc) return kErrorResult;
    return wrong(std::string("the dump returned ") + log_strerror(r));
}

// ---- conversions and decoding

int conversion_body(const Fault& fault) {
    const char utf8[] =
        "gr\xc3\xbc\xc3\x9f"
        "e";
    const char utf16[] = "g\0r\0\xfc\0\xdf\0e\0";
    char out[32] = {};
    std::uint8_t handle[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char text[HANDLE_TEXT_SIZE] = {};
    std::uint8_t parsed[16] = {};
    vesk_fault::start(fault);
    int written = conv_utf8_to_utf16le(utf8, sizeof utf8 - 1, out, sizeof out);
    vesk_handle_list* list = alloc_handle_list(4);
    conv_handle_to_ascii(handle, text);
    int parse_rv = conv_ascii_to_handle(text, parsed);
    vesk_fault::stop();

    bool is_conv_failed = vesk_fault::injected() && (fault.fn == Fn::iconv_open || fault.fn == Fn::iconv);
    bool is_list_failed = vesk_fault::injected() && fault.fn == Fn::calloc;
    if (is_conv_failed ? written != -1 : written != 10 || std::memcmp(out, utf16, 10) != 0)
        return wrong("conv_utf8_to_utf16le gave " + std::to_string(written));
    if (is_list_failed != (list == nullptr)) return wrong("alloc_handle_list did not keep its promise");
    bool is_list_right = list == nullptr || list->num == 4;
    std::free(list);
    if (!is_list_right) return wrong("the handle list is not the one asked for");
    if (parse_rv != 0 || std::memcmp(handle, parsed, sizeof handle) != 0) return wrong("the handle text");
    return is_conv_failed || is_list_failed ? kErrorResult : kDone;
}

int decode_body(const Fault& fault) {
    vesk_test::SampleArena arena;
    std::vector<msg_request> requests;
    std::vector<msg_reply> replies;
    std::vector<std::vector<std::uint8_t>> request_bytes;
    std::vector<std::vector<std::uint8_t>> reply_bytes;
    for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type) {
        requests.push_back(vesk_test::sample_request(type, vesk_test::Nullables::kSet, arena));
        replies.push_back(vesk_test::sample_reply(type, vesk_test::Nullables::kSet, arena));
        std::uint32_t len = msg_calc_encoded_request_len(&requests.back());
        request_bytes.emplace_back(len);
        msg_encode_request(&requests.back(), len, request_bytes.back().data());
        len = msg_calc_encoded_reply_len(&replies.back());
        reply_bytes.emplace_back(len);
        msg_encode_reply(&replies.back(), len, reply_bytes.back().data());
    }
    std::vector<msg_request*> decoded_requests(MSG_TYPE_COUNT);
    std::vector<msg_reply*> decoded_replies(MSG_TYPE_COUNT);
    vesk_fault::start(fault);
    for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type)
        msg_decode_request(request_bytes[type].data(), static_cast<std::uint32_t>(request_bytes[type].size()),
                           &decoded_requests[type]);
    for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type)
        msg_decode_reply(reply_bytes[type].data(), static_cast<std::uint32_t>(reply_bytes[type].size()),
                         &decoded_replies[type]);
    vesk_fault::stop();

    // NULL for the one decode whose allocation failed; every other record whole and equal.
    int nulls = 0;
    std::string difference;
    for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type) {
        if (decoded_requests[type] == nullptr) {
            ++nulls;
        } else if (difference.empty()) {
            difference = vesk_test::request_difference(requests[type], *decoded_requests[type]);
        }
        if (decoded_replies[type] == nullptr) {
            ++nulls;
        } else if (difference.empty()) {
            difference = vesk_test::reply_difference(replies[type], *decoded_replies[type]);
        }
        std::free(decoded_requests[type]);
        std::free(decoded_replies[type]);
    }
    if (!difference.empty()) return wrong("a decoded record differs: " + difference);
    if (nulls != (vesk_fault::injected() ? 1 : 0)) return wrong(std::to_string(nulls) + " decodes gave NULL");
    return vesk_fault::injected() ? kErrorResult : kDone;
}

// ---- what each failure must lead to

enum class Outcome { kAbort, kErrorResult, kDone, kUnforeseen };

struct Expected {
    Outcome outcome;
    const char* file;  // source file of the logged line, without ".cpp"; nullptr: no line
    const char* line;  // regular expression of its text
};

constexpr Expected abort_with(const char* file, const char* line) {
    return {Outcome::kAbort, file, line};
}
constexpr Expected error_with(const char* file, const char* line) {
    return {Outcome::kErrorResult, file, line};
}
constexpr Expected ERROR_WITHOUT_LINE{Outcome::kErrorResult, nullptr, nullptr};
constexpr Expected DONE{Outcome::kDone, nullptr, nullptr};
constexpr Expected UNFORESEEN{Outcome::kUnforeseen, nullptr, nullptr};

const Expected MSG_ALLOC_ABORT = abort_with("requester_socket", "Failed to alloc nng mem: .*");
const Expected REPLY_DECODE_ABORT = abort_with("qvl_util", "Decoding Reply to Request-Type 15 failed");

Expected requester_sync_expect(Fn fn, std::uint32_t nth) {
    switch (fn) {
        case Fn::nng_req0_open:
            return error_with("requester_socket", "Cannot open socket: .*");
        case Fn::nng_dial:
            return error_with("requester_socket", "Could not connect to ipc://.*: .*");
        case Fn::pthread_mutex_init:
            // The pool's mutex first, then per slot its lock and its sync_lock.
            if (nth == 1) return error_with("requester_socket", "Cannot initialize mutex");
            return nth % 2 == 0 ? abort_with("requester_socket", "Error initing mutex\\.")
                                : abort_with("requester_socket", "Error initing lock\\.");
        case Fn::pthread_cond_init:
            return abort_with("requester_socket", "Error initing cond\\.");
        case Fn::nng_ctx_open:
            return abort_with("requester_socket", "Creating the requext ctx failed: .*");
        case Fn::nng_aio_alloc:
            return abort_with("requester_socket", "Creating the req aio failed: .*");
        case Fn::nng_ctx_set_ms:
            return abort_with("requester_socket",
                              "Cannot turn off re-sending on a request context: Not supported");
        case Fn::nng_msg_alloc:
            return MSG_ALLOC_ABORT;
        case Fn::malloc:
            return REPLY_DECODE_ABORT;
        default:
            return UNFORESEEN;
    }
}

Expected async_expect(Fn fn, std::uint32_t /*nth*/) {
    switch (fn) {
        case Fn::nng_msg_alloc:
            return MSG_ALLOC_ABORT;
        case Fn::calloc:
            return abort_with("qvl_util", "OOM on msg send");
        case Fn::malloc:
            return REPLY_DECODE_ABORT;
        default:
            return UNFORESEEN;
    }
}

// The logger's own calls, when a scenario logs a line that is no failure: the line is then
// not stored, and still goes to standard error (which the scenario's output check reads).
bool is_logger_call(Fn fn) {
    return fn == Fn::mkdir || fn == Fn::open || fn == Fn::openat || fn == Fn::ftruncate ||
           fn == Fn::posix_fallocate || fn == Fn::pread || fn == Fn::pwrite || fn == Fn::mmap ||
           fn == Fn::msync || fn == Fn::readlink || fn == Fn::gmtime_r || fn == Fn::syscall ||
           fn == Fn::fstat || fn == Fn::fstatat || fn == Fn::read || fn == Fn::unlinkat || fn == Fn::fcntl;
}

Expected watchdog_expect(Fn fn, std::uint32_t /*nth*/) {
    if (is_logger_call(fn)) return DONE;  // "Keepalive watchdog init OK"
    switch (fn) {
        case Fn::nng_msg_alloc:
            return MSG_ALLOC_ABORT;
        case Fn::malloc:
            return REPLY_DECODE_ABORT;
        case Fn::pthread_attr_init:
            return abort_with("watchdog", "Attr init failed");
        case Fn::pthread_attr_setdetachstate:
            return abort_with("watchdog", "Setting deatched attribute failed\\.");
        case Fn::pthread_create:
            return abort_with("watchdog", "Watchdog thread creation failed: 11");
        case Fn::pthread_attr_destroy:
            return abort_with("watchdog", "Error destroying pthread attribute\\.");
        default:
            return UNFORESEEN;
    }
}

Expected replier_expect(Fn fn, std::uint32_t /*nth*/) {
    switch (fn) {
        case Fn::nng_rep0_open:
            return abort_with("replier_socket", "Opening socket failed with error: .*");
        case Fn::nng_listen:
            return abort_with("replier_socket", "Listening on ipc://.* failed with error: .*");
        case Fn::nng_url_parse:
            return abort_with("replier_socket", "Failed to change socket permissions: .*");
        case Fn::open:  // the socket, opened without following a link to set its mode
            return abort_with("replier_socket", "Failed to change socket permissions: .*");
        case Fn::chmod:
            return abort_with("replier_socket",
                              "Failed to change socket permissions: Operation not permitted");
        case Fn::fstat:  // of the socket, to check what it is before its mode is set
            // glibc's text for EIO, then musl's.
            return abort_with("replier_socket",
                              "Failed to change socket permissions: (Input/output error|I/O error)");
        case Fn::nng_ctx_open:
            return abort_with("replier_socket", "Creating context failed: .*");
        case Fn::nng_aio_alloc:
            return abort_with("replier_socket", "Creating aio failed: .*");
        case Fn::calloc:              // the contexts' own state beside the socket
        case Fn::pthread_mutex_init:  // and its lock
            return abort_with("replier_socket", "Creating context failed: .*");
        case Fn::malloc:
            return error_with("msg_coding_reply", "Decoding failed with: .*");
        case Fn::nng_msg_alloc:
            return abort_with("replier_socket", "Failed to alloc nng mem: .*");
        // The peer's user unknown: the connection is counted as any other user's, and its
        // requests are a peer of their own, which may have this one request.
        case Fn::nng_pipe_get_uint64:
        // The reply in a message of its own instead of the request's, or kept by no thread.
        case Fn::nng_msg_realloc:
        case Fn::pthread_key_create:
        case Fn::pthread_setspecific:
            return DONE;
        default:
            return UNFORESEEN;
    }
}

Expected log_line_expect(Fn fn, std::uint32_t /*nth*/) {
    return is_logger_call(fn) ? DONE : UNFORESEEN;  // the body checks what the ring holds
}

Expected dump_logs_expect(Fn fn, std::uint32_t nth) {
    switch (fn) {
        case Fn::open:
            return error_with("log_dump", "Cannot open log file dir: Permission denied");
        case Fn::fdopendir:
            // ENOMEM in glibc's words and in musl's.
            return error_with("log_dump", "Cannot open log file dir: (Cannot allocate memory|Out of memory)");
        case Fn::calloc:
            return ERROR_WITHOUT_LINE;
        case Fn::fstat:  // the directory's check, then the ring's
            return nth == 1 ? error_with("log_dump", "Cannot open log file dir: .*") : DONE;
        case Fn::read:  // the ring's chunks: the first holds the line
        case Fn::openat:
        case Fn::dirfd:
            return DONE;  // that file skipped
        case Fn::readdir:
            return DONE;  // the listing ends there
        default:
            return UNFORESEEN;
    }
}

Expected conversion_expect(Fn fn, std::uint32_t /*nth*/) {
    switch (fn) {
        case Fn::iconv_open:
        case Fn::iconv:
        case Fn::calloc:
            return ERROR_WITHOUT_LINE;
        default:
            return UNFORESEEN;
    }
}

Expected decode_expect(Fn fn, std::uint32_t /*nth*/) {
    return fn == Fn::malloc ? error_with("msg_coding_re(quest|ply)", "Decoding failed with: .*") : UNFORESEEN;
}

// Whether a scenario's child gets a private /tmp (an empty tmpfs in a mount namespace of its own).
enum class PrivateTmp { kNo, kRequired };

struct Scenario {
    const char* name;
    int (*body)(const Fault& fault);
    Expected (*expect)(Fn fn, std::uint32_t nth);
    PrivateTmp private_tmp;
    const char* output;  // what the output of every run that did not abort holds ("" nothing)
};

// Root without an emulator: the logger's scenarios then own /tmp/vesklogs alone.
bool enter_private_tmp() {
    if (geteuid() != 0 || vesk_test::under_emulator()) return false;
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           vesk_test::mount_tmpfs_on_tmp("mode=1777");
}

int leak_check(int rv) {
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) return kLeak;
#endif
    return rv;
}

void print_counts() {
    std::string line = "fault-counts:";
    for (std::uint32_t i = 0; i < vesk_fault::FN_COUNT; ++i) {
        Fn fn = static_cast<Fn>(i);
        if (vesk_fault::calls(fn) != 0)
            line += std::string(" ") + vesk_fault::name(fn) + "=" + std::to_string(vesk_fault::calls(fn));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

struct Run {
    pid_t pid = -1;
    int status = 0;
    bool is_hung = false;
    std::string output;
    bool exited_with(int code) const { return !is_hung && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool aborted() const { return !is_hung && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
    std::string how() const {
        if (is_hung) return "hung";
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
        return "status " + std::to_string(status);
    }
};

void remove_rings(const Run& run) {
    std::vector<pid_t> pids{run.pid};
    static const std::regex PEER("fault-peer ([0-9]+)");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), PEER), end; it != end; ++it)
        pids.push_back(static_cast<pid_t>(std::stoi((*it)[1])));
    for (pid_t pid : pids) {
        (void)unlink(vesk_test::ring_path_of(pid).c_str());
        (void)unlink(vesk_test::ring_dir_entry(nameless_ring_name(pid)).c_str());
    }
}

Run run_scenario(const Scenario& scenario, const Fault& fault) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    Run run;
    run.pid = fork();
    if (run.pid < 0) std::abort();
    if (run.pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);  // a core file per failure point would pile up
        bool is_private = scenario.private_tmp != PrivateTmp::kNo && enter_private_tmp();
        if (scenario.private_tmp == PrivateTmp::kRequired && !is_private) {
            std::fputs("a private /tmp needs root and no emulator", stderr);
            _exit(kSkip);
        }
        (void)unlink(vesk_test::ring_path_of(getpid()).c_str());  // a reused pid's leftover
        int rv = leak_check(scenario.body(fault));
        if (fault.nth == 0 && rv == kDone) print_counts();
        std::fflush(nullptr);
        _exit(rv);
    }
    close(fds[1]);
    auto deadline = Clock::now() + scaled_ms(RUN_LIMIT_MS);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            run.is_hung = true;
            kill(run.pid, SIGKILL);
            break;
        }
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    remove_rings(run);
    return run;
}

// "" when the run ended as expected, else what went wrong.
std::string judge(const Scenario& scenario, const Fault& fault, const Run& run, const Expected& expected) {
    std::string note = vesk_fault::injection_note(fault);
    std::string line;
    if (expected.file != nullptr) line = std::string(expected.file) + "\\.cpp:[0-9]+ " + expected.line + "\n";
    switch (expected.outcome) {
        case Outcome::kUnforeseen:
            return "no outcome is foreseen for this failure point; it ended: " + run.how();
        case Outcome::kAbort: {
            if (!run.aborted()) return "expected an abort after '" + line + "', got " + run.how();
            // The line is the last one: the crash handler reports the last logged line.
            std::regex tail(note + "\n[\\s\\S]*" + line + vesk_test::emulator_signal_note() + "$");
            if (!std::regex_search(run.output, tail)) return "the abort's last line is not '" + line + "'";
            return "";
        }
        case Outcome::kErrorResult:
            if (!run.exited_with(kErrorResult))
                return "expected the documented error result, got " + run.how();
            if (!line.empty() && !std::regex_search(run.output, std::regex(note + "\n[\\s\\S]*" + line)))
                return "the error result came without the line '" + line + "'";
            break;
        case Outcome::kDone:
            if (!run.exited_with(kDone)) return "expected the scenario to complete, got " + run.how();
            break;
    }
    if (*scenario.output != '\0' && !std::regex_search(run.output, std::regex(scenario.output)))
        return std::string("the output lacks '") + scenario.output + "'";
    return "";
}

std::uint32_t counted_calls(const std::string& output, Fn fn) {
    std::smatch m;
    std::regex count(std::string("fault-counts:.* ") + vesk_fault::name(fn) + "=([0-9]+)");
    return std::regex_search(output, m, count) ? static_cast<std::uint32_t>(std::stoul(m[1])) : 0;
}

// Runs the scenario once per call of each covered function with that call failing, until a
// run gets past the last call, and prints what each function's failure points led to.
void sweep(const Scenario& scenario) {
    Run base = run_scenario(scenario, Fault{});
    if (base.exited_with(kSkip)) GTEST_SKIP() << base.output;
    ASSERT_TRUE(base.exited_with(kDone)) << base.how() << "\n" << base.output;
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < vesk_fault::FN_COUNT; ++i) {
        Fn fn = static_cast<Fn>(i);
        if (counted_calls(base.output, fn) == 0) continue;
        int aborts = 0;
        int errors = 0;
        int completions = 0;
        std::uint32_t nth = 1;
        for (;; ++nth) {
            Fault fault{fn, nth, vesk_fault::default_error(fn)};
            Run run = run_scenario(scenario, fault);
            if (run.output.find(vesk_fault::injection_note(fault)) == std::string::npos) {
                // Past the last call: the scenario completes with nothing injected.
                EXPECT_TRUE(run.exited_with(kDone))
                    << vesk_fault::name(fn) << " not failed: " << run.how() << "\n"
                    << run.output;
                break;
            }
            Expected expected = scenario.expect(fn, nth);
            std::string problem = judge(scenario, fault, run, expected);
            EXPECT_EQ("", problem) << scenario.name << ", call " << nth << " of " << vesk_fault::name(fn)
                                   << " failing\n"
                                   << run.output;
            aborts += expected.outcome == Outcome::kAbort ? 1 : 0;
            errors += expected.outcome == Outcome::kErrorResult ? 1 : 0;
            completions += expected.outcome == Outcome::kDone ? 1 : 0;
            ASSERT_LT(nth, 1000u) << "no end to the calls of " << vesk_fault::name(fn);
        }
        total += nth - 1;
        std::printf("%s: %s: %u failure points: %d aborted with their line, %d error results, %d completed\n",
                    scenario.name, vesk_fault::name(fn), nth - 1, aborts, errors, completions);
    }
    std::printf("%s: %u failure points in all\n", scenario.name, total);
}

const char BOTH_LINES[] =
    "fault_scenario\\.cpp:1 first line of this process\n"
    "[\\s\\S]*fault_scenario\\.cpp:2 second line, the ring tried again\n";

const Scenario REQUESTER_SYNC{"requester init and one sync request", requester_sync_body,
                              requester_sync_expect, PrivateTmp::kNo, ""};
const Scenario ASYNC_REQUEST{"one async request", async_body, async_expect, PrivateTmp::kNo, ""};
const Scenario WATCHDOG{"watchdog_start", watchdog_body, watchdog_expect, PrivateTmp::kNo,
                        "watchdog\\.cpp:[0-9]+ Keepalive watchdog init OK\n"};
const Scenario REPLIER{"replier init and one request answered", replier_body, replier_expect, PrivateTmp::kNo,
                       ""};
// A private /tmp, or the first line's pruning of ended processes' rings would make calls that
// vary with what the shared directory holds (under an emulator it reads their /proc entries).
const Scenario LOG_LINE{"first log line and its ring file", log_line_body, log_line_expect,
                        PrivateTmp::kRequired, BOTH_LINES};
const Scenario NO_FALLOCATE{"first log line without fallocate", no_fallocate_body, log_line_expect,
                            PrivateTmp::kRequired, BOTH_LINES};
const Scenario PRUNING{"first log line pruning ended rings", pruning_body, log_line_expect,
                       PrivateTmp::kRequired, BOTH_LINES};
const Scenario DUMP_LOGS{"dump_logs", dump_logs_body, dump_logs_expect, PrivateTmp::kRequired, ""};
const Scenario CONVERSIONS{"conversions", conversion_body, conversion_expect, PrivateTmp::kNo, ""};
const Scenario DECODING{"decoding every request and reply type", decode_body, decode_expect, PrivateTmp::kNo,
                        ""};

class FaultInjectionDeathTest : public ::testing::Test {
protected:
    void SetUp() override { g_dir = dir_.path(); }
    vesk_test::TempDir dir_;
};

TEST_F(FaultInjectionDeathTest, RequesterInitAndOneSyncRequest) {
    sweep(REQUESTER_SYNC);
}

TEST_F(FaultInjectionDeathTest, OneAsyncRequest) {
    sweep(ASYNC_REQUEST);
}

TEST_F(FaultInjectionDeathTest, WatchdogStart) {
    sweep(WATCHDOG);
}

TEST_F(FaultInjectionDeathTest, ReplierInitAndOneRequestAnswered) {
    sweep(REPLIER);
}

TEST_F(FaultInjectionDeathTest, FirstLogLineAndItsRingFile) {
    sweep(LOG_LINE);
}

TEST_F(FaultInjectionDeathTest, FirstLogLineWithoutFallocate) {
    sweep(NO_FALLOCATE);
}

TEST_F(FaultInjectionDeathTest, FirstLogLinePruningEndedRings) {
    sweep(PRUNING);
}

TEST_F(FaultInjectionDeathTest, DumpLogs) {
    sweep(DUMP_LOGS);
}

TEST_F(FaultInjectionDeathTest, Conversions) {
    // glibc loads this converter as a module, which the big-endian MIPS cross toolchain's glibc
    // does not ship: there the conversion fails with no failure injected.
    iconv_t probe = iconv_open("UTF-16LE", "UTF-8");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv_open's failure value
    if (probe == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "this C library has no UTF-8 to UTF-16LE converter";
    (void)iconv_close(probe);
    sweep(CONVERSIONS);
}

TEST_F(FaultInjectionDeathTest, DecodingEveryRequestAndReplyType) {
    sweep(DECODING);
}

}  // namespace
