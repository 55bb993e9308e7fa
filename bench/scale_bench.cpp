// Throughput as client processes grow, and the daemon's task pool chosen from
// figures. N client processes (library requesters), each with 16 threads that
// keep one synchronous keepalive outstanding, against one daemon at a time:
//   raw      raw NNG, 16 contexts answering from their aio callbacks (raw_nng.h)
//   vesk     the library's replier with a synchronous handler that decodes the
//            request and encodes the reply
//   vesk_log the same handler plus one ring line per request
//   serve    the example daemon, `veskctl serve`
// and, for the task-pool sweep, the library's replier with synchronous or
// asynchronous handlers (16 worker threads) that either return at once or
// block for 1 ms, with 1 to 16 NNG task threads, in rounds of their own. Every point of a round runs
// back to back, all clients count replies in the same window of the monotonic
// clock, and the daemon's CPU time and context switches over that window are
// read from /proc. With --instructions=DIR each scaling daemon also runs once at
// N = 8 under callgrind, counting its user-space instructions over the window
// into DIR (the machine's load does not move that count, which the rates on a
// shared machine need beside them). Writes one JSON object; bench_table.py makes
// the tables.
//   vesk_bench_scale --veskctl=PATH --out=FILE [--ms=M] [--sweep-ms=M] [--rounds=R] [--sweep-rounds=R]
//                    [--no-sweep] [--only=KIND] [--clients=N] [--perf=DIR] [--instructions=DIR]
//   vesk_bench_scale --serve=KIND URL [--task-threads=T] [--async] [--block-us=U]
//   vesk_bench_scale --client URL THREADS
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nng/nng.h>

#include "bench_process.h"
#include "raw_nng.h"
#include "veskutils/log.h"
#include "veskutils/msg_coding.h"
#include "veskutils/qvl_util.h"
#include "veskutils/replier_socket.h"
#include "veskutils/requester_socket.h"

#ifndef VESK_NNG_PROFILE_NAME
#define VESK_NNG_PROFILE_NAME "unknown"
#endif

extern const char bench_program[] = "vesk_bench_scale";

namespace {

constexpr std::int32_t TIMEOUT_MS = 10000;
constexpr int CLIENT_THREADS = 16;
constexpr int ASYNC_WORKERS = 16;
constexpr int REPORT_FD = BENCH_REPORT_FD;
constexpr int READY_WAIT_MS = 20000;
// Between the go and the window: every client thread is waiting on the clock by then.
constexpr int LEAD_MS = 30;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(std::uint64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000000U), static_cast<long>(t % 1000000000U)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void ask_task_threads(int n) {
    if (n <= 0) return;
#ifdef VESK_NNG_HAS_INIT_PARAMETERS
    nng_init_set_parameter(NNG_INIT_MAX_TASK_THREADS, static_cast<std::uint64_t>(n));
    nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, static_cast<std::uint64_t>(n));
#else
    fail("this NNG cannot be told its task threads");
#endif
}

// ---- The daemons -----------------------------------------------------------------------

bool g_log_each = false;
std::uint32_t g_block_us = 0;
replier_socket g_replier;  // zero-filled static storage, as the replier requires

// The work of one request: decode, optionally log and block, encode the reply.
void answer(replier_msg* request, replier_msg* reply) {
    msg_request* decoded = nullptr;
    msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &decoded);
    replier_socket_msg_free(request);
    if (decoded == nullptr) std::abort();
    if (g_log_each)
        log_line_with_file(0, __FILE__, __LINE__, "Answered keepalive: %s", log_strerror(SUCCESS));
    if (g_block_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(g_block_us));
    msg_reply out = {};
    out.type = decoded->type;
    std::uint32_t len = msg_calc_encoded_reply_len(&out);
    replier_socket_msg_alloc_mem(len, reply);
    msg_encode_reply(&out, len, reply->body);
    std::free(decoded);
}

void sync_handler(replier_msg* request, replier_msg* reply) {
    answer(request, reply);
}

struct job {
    replier_ctx* ctx;
    replier_msg request;
};
std::mutex g_jobs_lock;
std::condition_variable g_jobs_ready;
std::deque<job>* g_jobs = nullptr;  // under g_jobs_lock; never destroyed, NNG threads use it

void async_handler(replier_ctx* ctx, replier_msg* request) {
    {
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        g_jobs->push_back({ctx, *request});
    }
    g_jobs_ready.notify_one();
}

void async_worker() {
    for (;;) {
        job j{};
        {
            std::unique_lock<std::mutex> hold(g_jobs_lock);
            g_jobs_ready.wait(hold, [] { return !g_jobs->empty(); });
            j = g_jobs->front();
            g_jobs->pop_front();
        }
        replier_msg reply{};
        answer(&j.request, &reply);
        replier_socket_msg_send_reply(j.ctx, &reply);
    }
}

std::vector<std::uint8_t> encoded_keepalive_reply() {
    msg_reply out = {};
    out.type = MSG_TYPE_KEEPALIVE;
    std::vector<std::uint8_t> bytes(msg_calc_encoded_reply_len(&out));
    msg_encode_reply(&out, static_cast<std::uint32_t>(bytes.size()), bytes.data());
    return bytes;
}

// Serves until the parent goes away; says "ready" on standard output.
int serve(const std::string& kind, const char* url, int task_threads, bool is_async) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    ask_task_threads(task_threads);
    if (kind == "raw") {
        static std::vector<std::uint8_t> reply = encoded_keepalive_reply();
        auto* rep = new vesk_bench::raw_replier{};  // lives for the rest of the process
        rep->answer = reply.data();
        rep->answer_len = reply.size();
        vesk_bench::raw_replier_init(rep, url);
    } else {
        g_log_each = kind == "vesk_log";
        if (is_async) {
            g_jobs = new std::deque<job>;
            for (int i = 0; i < ASYNC_WORKERS; ++i) std::thread(async_worker).detach();
            replier_socket_init_async(&g_replier, url, async_handler);
        } else {
            replier_socket_init_sync(&g_replier, url, sync_handler);
        }
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) pause();
}

// ---- One client process ----------------------------------------------------------------

// Each thread sends one keepalive to bring the link up and says so; then, on the
// window [start, end) read from standard input, counts the replies that came inside it.
int client(const char* url, int threads) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto* sock = new requester_socket{};  // lives for the rest of the process
    if (requester_socket_init(sock, url) != 0) return 1;
    auto keepalive = [sock] {
        msg_request request = {};
        request.type = MSG_TYPE_KEEPALIVE;
        msg_reply* reply = nullptr;
        bool ok = msg_send_request_timed(sock, &request, &reply, TIMEOUT_MS).result == SUCCESS;
        std::free(reply);
        return ok;
    };
    if (!keepalive()) return 1;
    char ready = 'r';
    if (write(REPORT_FD, &ready, 1) != 1) return 1;
    std::uint64_t window[2] = {};
    if (read(STDIN_FILENO, window, sizeof window) != sizeof window) return 1;
    std::atomic<std::uint64_t> counted{0};
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            sleep_until_ns(window[0]);
            std::uint64_t mine = 0;
            for (;;) {
                bool ok = keepalive();
                std::uint64_t t = now_ns();
                if (!ok) failed.fetch_add(1);
                if (t >= window[1]) break;
                ++mine;
            }
            counted.fetch_add(mine);
        });
    }
    for (std::thread& t : pool) t.join();
    std::uint64_t out[2] = {counted.load(), failed.load()};
    if (write(REPORT_FD, out, sizeof out) != sizeof out) return 1;
    std::_Exit(0);
}

// ---- The driver ------------------------------------------------------------------------

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU time (user + system, in clock ticks) and context switches of every thread of `pid`.
struct usage {
    double cpu_s = 0;
    std::uint64_t switches = 0;
};

usage usage_of(pid_t pid) {
    usage u;
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = read_file(base + "/stat");
    std::size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string f;
        unsigned long utime = 0;
        unsigned long stime = 0;
        for (int i = 3; fields >> f; ++i) {  // field 3 is the state
            if (i == 14) utime = std::stoul(f);
            if (i == 15) {
                stime = std::stoul(f);
                break;
            }
        }
        u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::string status = read_file(base + "/task/" + entry->d_name + "/status");
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                std::size_t at = status.find(key);
                if (at != std::string::npos)
                    u.switches += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
            }
        }
        closedir(tasks);
    }
    return u;
}

struct daemon_spec {
    std::string kind;  // raw, vesk, vesk_log, serve
    bool is_async = false;
    std::uint32_t block_us = 0;
    int task_threads = 0;  // 0: the build's pools
    bool counted = false;  // under callgrind, see count_under_callgrind
};

struct options {
    std::string veskctl;
    std::string out;
    std::string self;
    int ms = 600;
    int sweep_ms = 400;
    int rounds = 3;
    int sweep_rounds = 3;
    bool sweep = true;
    std::vector<int> clients = {1, 2, 4, 8, 16};
    std::string only;           // one daemon kind of the scaling points
    std::string perf_dir;       // see start_profiler
    std::string callgrind_dir;  // see count_under_callgrind
};

constexpr const char* VALGRIND = "/usr/bin/valgrind";
constexpr const char* CALLGRIND_CONTROL = "/usr/bin/callgrind_control";
constexpr int COUNTED_MS = 2000;  // the daemon runs some 50 times slower under callgrind

// The callgrind dump of one counted daemon: the first (and only) one it writes, at the window's
// end; the daemon is killed afterwards and writes no other.
std::string callgrind_file(const options& opt, const daemon_spec& d) {
    return opt.callgrind_dir + "/" + d.kind + ".callgrind";
}

// Under callgrind with its instrumentation off until the window opens: start-up is not counted.
void count_under_callgrind(const options& opt, const daemon_spec& d, std::vector<std::string>* args) {
    // The pipes through which callgrind_control reaches it go beside the dump, not into /tmp.
    const std::vector<std::string> tool = {VALGRIND, "--tool=callgrind", "--instr-atstart=no",
                                           "--vgdb-prefix=" + opt.callgrind_dir + "/vgdb",
                                           "--callgrind-out-file=" + callgrind_file(opt, d)};
    args->insert(args->begin(), tool.begin(), tool.end());
}

// A killed valgrind leaves the pipes it was reached through.
void remove_vgdb_pipes(const options& opt) {
    DIR* d = opendir(opt.callgrind_dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "vgdb-", 5) == 0)
            (void)unlink((opt.callgrind_dir + "/" + e->d_name).c_str());
    (void)closedir(d);
}

void control_callgrind(const options& opt, pid_t daemon, const char* what) {
    child c = spawn(
        {CALLGRIND_CONTROL, "--vgdb-prefix=" + opt.callgrind_dir + "/vgdb", what, std::to_string(daemon)},
        true, false, true);
    const int status = reap(c);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(std::string("callgrind_control ") + what + " failed");
}

child start_daemon(const options& opt, const daemon_spec& d, const std::string& url, std::string* exe) {
    std::vector<std::string> args;
    if (d.kind == "serve") {
        *exe = opt.veskctl;
        args = {opt.veskctl, "--url", url, "serve"};
        if (d.is_async) args.push_back("--async");
        if (d.task_threads > 0) args.insert(args.end(), {"--task-threads", std::to_string(d.task_threads)});
    } else {
        *exe = opt.self;
        args = {opt.self, "--serve=" + d.kind, url};
        if (d.task_threads > 0) args.push_back("--task-threads=" + std::to_string(d.task_threads));
        if (d.is_async) args.push_back("--async");
        if (d.block_us != 0) args.push_back("--block-us=" + std::to_string(d.block_us));
    }
    if (d.counted) count_under_callgrind(opt, d, &args);
    child c = spawn(args, true, false, true);
    std::string said;
    while (said.find('\n') == std::string::npos) {
        char ch = 0;
        if (!read_within(c.out_fd, &ch, 1, READY_WAIT_MS)) fail("the daemon did not start: " + said);
        said += ch;
    }
    return c;
}

struct point {
    std::string set;
    daemon_spec daemon;
    int clients = 0;
    int round = 0;
    std::uint64_t replies = 0;
    std::uint64_t failed = 0;
    double seconds = 0;
    double daemon_cpu_s = 0;
    std::uint64_t daemon_switches = 0;
    std::string callgrind;  // the counted daemon's dump, named as callgrind names it
};

// With --perf=DIR, `perf record` samples the daemon over the window, with call graphs, into
// DIR/KIND-N.data: how the figures of docs/PERFORMANCE.md were taken apart.
pid_t start_profiler(const options& opt, const daemon_spec& d, int clients, pid_t daemon) {
    if (opt.perf_dir.empty()) return -1;
    std::string file =
        opt.perf_dir + "/" + d.kind + (d.is_async ? "-async" : "") + "-" + std::to_string(clients) + ".data";
    child c = spawn(
        {"/usr/bin/perf", "record", "-q", "-e", "cpu-clock", "-g", "-p", std::to_string(daemon), "-o", file},
        false, false);
    close(c.report_fd);
    return c.pid;
}

void stop_profiler(pid_t profiler) {
    if (profiler < 0) return;
    (void)kill(profiler, SIGINT);
    (void)waitpid(profiler, nullptr, 0);
    g_living.erase(std::remove(g_living.begin(), g_living.end(), profiler), g_living.end());
}

point run_point(const options& opt, const std::string& dir, const std::string& set, const daemon_spec& d,
                int clients, int round, int ms) {
    static int serial = 0;
    std::string url = "ipc://" + dir + "/d" + std::to_string(++serial) + ".ipc";
    std::string daemon_exe;
    child daemon = start_daemon(opt, d, url, &daemon_exe);
    std::vector<child> load;
    for (int i = 0; i < clients; ++i)
        load.push_back(spawn({opt.self, "--client", url, std::to_string(CLIENT_THREADS)}, false, true));
    for (child& c : load) {
        char ready = 0;
        if (!read_within(c.report_fd, &ready, 1, READY_WAIT_MS)) fail("a client did not get its first reply");
    }
    std::uint64_t window[2];
    window[0] = now_ns() + static_cast<std::uint64_t>(LEAD_MS) * 1000000U;
    window[1] = window[0] + static_cast<std::uint64_t>(ms) * 1000000U;
    for (child& c : load)
        if (write(c.go_fd, window, sizeof window) != sizeof window) fail("cannot start a client");
    sleep_until_ns(window[0]);
    usage before = usage_of(daemon.pid);
    pid_t profiler = start_profiler(opt, d, clients, daemon.pid);
    if (d.counted) control_callgrind(opt, daemon.pid, "--instr=on");
    sleep_until_ns(window[1]);
    // The dump ends the count; the replies it covers are its own count of the replies sent.
    if (d.counted) control_callgrind(opt, daemon.pid, "--dump");
    usage after = usage_of(daemon.pid);
    stop_profiler(profiler);
    point p{set,
            d,
            clients,
            round,
            0,
            0,
            ms / 1000.0,
            after.cpu_s - before.cpu_s,
            after.switches - before.switches,
            {}};
    for (child& c : load) {
        std::uint64_t counts[2];
        if (!read_within(c.report_fd, counts, sizeof counts, TIMEOUT_MS + READY_WAIT_MS))
            fail("a client did not finish");
        p.replies += counts[0];
        p.failed += counts[1];
        stop(c, opt.self);
    }
    // Under callgrind the daemon's ring is named after valgrind's tool, the program it runs in.
    if (d.counted) daemon_exe = program_of(daemon.pid);
    stop(daemon, daemon_exe);
    (void)unlink((dir + "/d" + std::to_string(serial) + ".ipc").c_str());
    std::fprintf(stderr, "%s %s%s%s tasks %d N=%d: %.0f req/s\n", set.c_str(), d.kind.c_str(),
                 d.is_async ? " async" : "", d.block_us ? " blocking" : "", d.task_threads, clients,
                 static_cast<double>(p.replies) / p.seconds);
    return p;
}

std::string json_point(const point& p) {
    char buf[1024];
    std::snprintf(
        buf, sizeof buf,
        "{\"set\": \"%s\", \"daemon\": \"%s\", \"handler\": \"%s\", \"block_us\": %u, "
        "\"task_threads\": %d, \"clients\": %d, \"round\": %d, \"replies\": %llu, \"failed\": %llu, "
        "\"seconds\": %.3f, \"per_second\": %.1f, \"daemon_cpu_us_per_request\": %.3f, "
        "\"daemon_switches_per_request\": %.4f%s}",
        p.set.c_str(), p.daemon.kind.c_str(), p.daemon.is_async ? "async" : "sync", p.daemon.block_us,
        p.daemon.task_threads, p.clients, p.round, static_cast<unsigned long long>(p.replies),
        static_cast<unsigned long long>(p.failed), p.seconds, static_cast<double>(p.replies) / p.seconds,
        p.replies ? p.daemon_cpu_s * 1e6 / static_cast<double>(p.replies) : 0.0,
        p.replies ? static_cast<double>(p.daemon_switches) / static_cast<double>(p.replies) : 0.0,
        p.callgrind.empty() ? "" : (", \"callgrind\": \"" + p.callgrind + "\"").c_str());
    return buf;
}

int run(const options& opt) {
    char dir_template[] = "/tmp/vesk-scale-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    const std::string dir = dir_template;
    double load_before[3] = {};
    (void)getloadavg(load_before, 3);
    std::vector<point> points;
    // Scaling: in each round every daemon at every N, the daemons of one N back to back and in an
    // order that turns from round to round, so that no daemon always runs first.
    const std::vector<daemon_spec> daemons = {{"raw"}, {"vesk"}, {"vesk_log"}, {"serve"}};
    for (int r = 1; r <= opt.rounds; ++r)
        for (int n : opt.clients)
            for (std::size_t i = 0; i < daemons.size(); ++i) {
                const daemon_spec& d = daemons[(i + static_cast<std::size_t>(r) - 1) % daemons.size()];
                if (opt.only.empty() || opt.only == d.kind)
                    points.push_back(run_point(opt, dir, "scale", d, n, r, opt.ms));
            }
    // The choice between the host's two candidate pools, at N = 8 with the scaling rounds: every
    // scaling daemon with 2 and with 3 task threads, back to back in each round.
    if (opt.sweep)
        for (int r = 1; r <= opt.rounds; ++r)
            for (int t : {2, 3})
                for (daemon_spec d : daemons) {
                    if (!opt.only.empty() && opt.only != d.kind) continue;
                    d.task_threads = t;
                    points.push_back(run_point(opt, dir, "pools", d, 8, r, opt.ms));
                }
    // Instructions per request: each scaling daemon once at N = 8 under callgrind.
    if (!opt.callgrind_dir.empty()) {
        for (daemon_spec d : daemons) {
            if (!opt.only.empty() && opt.only != d.kind) continue;
            d.counted = true;
            point p = run_point(opt, dir, "instructions", d, 8, 1, COUNTED_MS);
            p.callgrind = callgrind_file(opt, d) + ".1";
            points.push_back(p);
        }
        remove_vgdb_pipes(opt);
    }
    // The task pool: each handler kind with 1 to 16 task threads back to back, in rounds, so that
    // neighbouring pools (2 and 3 threads) are told apart by more than one point each.
    if (opt.sweep) {
        std::vector<daemon_spec> kinds = {
            {"raw"}, {"vesk", false, 0}, {"vesk", true, 0}, {"vesk", false, 1000}, {"vesk", true, 1000}};
        for (int r = 1; r <= opt.sweep_rounds; ++r)
            for (int n : {1, 8, 16})
                for (daemon_spec d : kinds)
                    for (int t : {1, 2, 3, 4, 8, 16}) {
                        d.task_threads = t;
                        points.push_back(run_point(opt, dir, "sweep", d, n, r, opt.sweep_ms));
                    }
    }
    double load_after[3] = {};
    (void)getloadavg(load_after, 3);
    (void)rmdir(dir.c_str());

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)sched_getaffinity(0, sizeof allowed, &allowed);
    char head[512];
    std::snprintf(
        head, sizeof head,
        "{\n  \"profile\": \"%s\",\n  \"cpus\": %d,\n  \"client_threads\": %d,\n"
        "  \"load_average_before\": [%.2f, %.2f, %.2f],\n  \"load_average_after\": [%.2f, %.2f, %.2f],\n"
        "  \"points\": [\n",
        VESK_NNG_PROFILE_NAME, CPU_COUNT(&allowed), CLIENT_THREADS, load_before[0], load_before[1],
        load_before[2], load_after[0], load_after[1], load_after[2]);
    std::string json = head;
    for (std::size_t i = 0; i < points.size(); ++i)
        json += "    " + json_point(points[i]) + (i + 1 < points.size() ? ",\n" : "\n");
    json += "  ]\n}\n";
    write_or_fail(opt.out, json);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strncmp(argv[1], "--serve=", 8) == 0) {
        int task_threads = 0;
        bool is_async = false;
        for (int i = 3; i < argc; ++i) {
            if (std::strncmp(argv[i], "--task-threads=", 15) == 0)
                task_threads = std::atoi(argv[i] + 15);
            else if (std::strcmp(argv[i], "--async") == 0)
                is_async = true;
            else if (std::strncmp(argv[i], "--block-us=", 11) == 0)
                g_block_us = static_cast<std::uint32_t>(std::strtoul(argv[i] + 11, nullptr, 10));
            else
                fail(std::string("unknown argument ") + argv[i]);
        }
        return serve(argv[1] + 8, argv[2], task_threads, is_async);
    }
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return client(argv[2], std::atoi(argv[3]));
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&a](const char* name, std::string* into) {
            std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) != 0) return false;
            *into = a.substr(prefix.size());
            return true;
        };
        std::string v;
        if (value("--veskctl", &v))
            opt.veskctl = v;
        else if (value("--out", &v))
            opt.out = v;
        else if (value("--ms", &v))
            opt.ms = std::max(50, std::atoi(v.c_str()));
        else if (value("--sweep-ms", &v))
            opt.sweep_ms = std::max(50, std::atoi(v.c_str()));
        else if (value("--rounds", &v))
            opt.rounds = std::max(1, std::atoi(v.c_str()));
        else if (value("--sweep-rounds", &v))
            opt.sweep_rounds = std::max(1, std::atoi(v.c_str()));
        else if (value("--only", &v))
            opt.only = v;
        else if (value("--clients", &v))
            opt.clients = {std::max(1, std::atoi(v.c_str()))};
        else if (value("--perf", &v))
            opt.perf_dir = v;
        else if (value("--instructions", &v))
            opt.callgrind_dir = v;
        else if (a == "--no-sweep")
            opt.sweep = false;
        else
            fail("unknown argument " + a);
    }
    if (opt.veskctl.empty() || opt.out.empty())
        fail(
            "usage: vesk_bench_scale --veskctl=PATH --out=FILE [--ms=M] [--sweep-ms=M] [--rounds=R] "
            "[--sweep-rounds=R] [--no-sweep] [--instructions=DIR]");
    opt.self = program_of(getpid());
    std::atexit(stop_all_living);
    // The driver links no NNG socket, but keep exit handlers out of the way all the same.
    std::_Exit(run(opt));
}
