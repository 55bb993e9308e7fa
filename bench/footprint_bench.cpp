// What a process costs: threads, resident and proportional set size, virtual
// size and the time from exec to the first reply, for a bare process, a
// raw-NNG client, a library client and the example daemon (`veskctl serve`),
// idle and under load from 8 client processes with 16 requests outstanding
// each. Writes one JSON object; bench_table.py puts the runs of two builds
// (device and default NNG thread pools) side by side.
//   vesk_bench_footprint --veskctl=PATH --out=FILE [--repeats=N] [--load-requests=N]
//                        [--daemon-task-threads=N]  (the daemon asks NNG for N task threads)
//   vesk_bench_footprint --load URL REQUESTS     (one load process, started by the above)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_process.h"
#include "footprint_ready.h"
#include "veskutils/msg_coding.h"
#include "veskutils/qvl_util.h"
#include "veskutils/requester_socket.h"

#ifndef VESK_NNG_PROFILE_NAME
#define VESK_NNG_PROFILE_NAME "unknown"
#endif

extern const char bench_program[] = "vesk_bench_footprint";

namespace {

static_assert(FOOTPRINT_READY_FD == BENCH_REPORT_FD, "the processes measured report where spawn() listens");

constexpr std::int32_t TIMEOUT_MS = 10000;
constexpr int LOAD_PROCESSES = 8;
constexpr int LOAD_OUTSTANDING = 16;
constexpr int MANY_CLIENTS = 8;
// Time for a started process to settle (the watchdog's thread up, NNG's
// threads parked) before it is measured.
constexpr int SETTLE_MS = 300;
constexpr int LOAD_SAMPLE_MS = 50;
constexpr int READY_WAIT_MS = 20000;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Measuring a process ------------------------------------------------------------

struct figures {
    int threads = 0;
    std::map<std::string, int> threads_by_name;
    long rss_kib = 0;
    long pss_kib = 0;
    long pss_anon_kib = 0;
    long private_kib = 0;  // Private_Clean + Private_Dirty: what this process alone holds
    long vm_kib = 0;
};

long field_kib(const std::string& text, const char* name) {
    std::size_t at = text.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + std::strlen(name) + 2, nullptr, 10);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << "\n" << in.rdbuf();
    return text.str();
}

figures measure(pid_t pid) {
    figures f;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::string comm = read_file(base + "/task/" + entry->d_name + "/comm").substr(1);
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            // NNG names its threads "nng:..."; every other one is the program's own.
            if (comm.rfind("nng:", 0) != 0) comm = "own";
            ++f.threads_by_name[comm];
            ++f.threads;
        }
        closedir(tasks);
    }
    std::string rollup = read_file(base + "/smaps_rollup");
    f.rss_kib = field_kib(rollup, "Rss");
    f.pss_kib = field_kib(rollup, "Pss");
    f.pss_anon_kib = field_kib(rollup, "Pss_Anon");
    f.private_kib = field_kib(rollup, "Private_Clean") + field_kib(rollup, "Private_Dirty");
    f.vm_kib = field_kib(read_file(base + "/status"), "VmSize");
    return f;
}

// The larger of each figure (the daemon's peak under load).
void keep_max(figures& into, const figures& f) {
    if (f.threads > into.threads) {
        into.threads = f.threads;
        into.threads_by_name = f.threads_by_name;
    }
    into.rss_kib = std::max(into.rss_kib, f.rss_kib);
    into.pss_kib = std::max(into.pss_kib, f.pss_kib);
    into.pss_anon_kib = std::max(into.pss_anon_kib, f.pss_anon_kib);
    into.private_kib = std::max(into.private_kib, f.private_kib);
    into.vm_kib = std::max(into.vm_kib, f.vm_kib);
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

// ---- Children --------------------------------------------------------------------------

// The child's first reply, as microseconds from the spawn.
double wait_ready(const child& c, const std::string& what) {
    std::uint64_t ready_ns = 0;
    if (!read_within(c.report_fd, &ready_ns, sizeof ready_ns, READY_WAIT_MS))
        fail(what + " did not get its reply");
    return static_cast<double>(ready_ns - c.spawned_ns) / 1000.0;
}

// ---- One load process ------------------------------------------------------------------

// LOAD_OUTSTANDING threads send keepalives until `requests` are answered.
// Reports "ready" once its link is up, starts on a byte on standard input, and
// reports the monotonic start and end of its requests; exits 1 if any failed.
int run_load(const char* url, std::uint32_t requests) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto* sock = new requester_socket{};  // lives for the rest of the process
    if (requester_socket_init(sock, url) != 0) return 1;
    msg_request keepalive = {};
    keepalive.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    if (msg_send_request_timed(sock, &keepalive, &reply, TIMEOUT_MS).result != SUCCESS) return 1;
    std::free(reply);
    std::uint64_t now = footprint_now_ns();
    if (write(FOOTPRINT_READY_FD, &now, sizeof now) != sizeof now) return 1;
    char go = 0;
    if (read(STDIN_FILENO, &go, 1) != 1) return 1;
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> failed{0};
    std::uint64_t times[2] = {footprint_now_ns(), 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < LOAD_OUTSTANDING; ++i) {
        threads.emplace_back([&] {
            msg_request request = {};
            request.type = MSG_TYPE_KEEPALIVE;
            while (next.fetch_add(1) < requests) {
                msg_reply* answer = nullptr;
                if (msg_send_request_timed(sock, &request, &answer, TIMEOUT_MS).result != SUCCESS)
                    failed.fetch_add(1);
                std::free(answer);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    times[1] = footprint_now_ns();
    if (write(FOOTPRINT_READY_FD, times, sizeof times) != sizeof times) return 1;
    std::_Exit(failed.load() == 0 ? 0 : 1);
}

// ---- The run ---------------------------------------------------------------------------

struct options {
    std::string veskctl;
    std::string out;
    std::string bin;  // this program's folder, which holds the measured clients
    int repeats = 5;
    std::uint32_t load_requests = 10000;
    int daemon_task_threads = 0;  // 0: as the build's NNG profile gives
};

struct client_case {
    std::string name;
    std::vector<std::string> args;
    std::string exe;
    std::vector<figures> samples;
    std::vector<double> start_us;
    figures many;  // sums over MANY_CLIENTS at once
};

std::string keepalive_hex() {
    msg_request request = {};
    request.type = MSG_TYPE_KEEPALIVE;
    std::uint32_t len = msg_calc_encoded_request_len(&request);
    std::vector<std::uint8_t> bytes(len);
    msg_encode_request(&request, len, bytes.data());
    std::string hex;
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

std::string json_figures(const figures& f) {
    std::string s = "{\"threads\": " + std::to_string(f.threads) + ", \"threads_by_name\": {";
    bool first = true;
    for (const auto& [name, n] : f.threads_by_name) {
        s += (first ? "\"" : ", \"") + name + "\": " + std::to_string(n);
        first = false;
    }
    s += "}, \"rss_kib\": " + std::to_string(f.rss_kib) + ", \"pss_kib\": " + std::to_string(f.pss_kib) +
         ", \"pss_anon_kib\": " + std::to_string(f.pss_anon_kib) +
         ", \"private_kib\": " + std::to_string(f.private_kib) + ", \"vm_kib\": " + std::to_string(f.vm_kib) +
         "}";
    return s;
}

// The median of each figure over the samples (thread counts do not vary).
figures median_figures(const std::vector<figures>& samples) {
    figures f = samples.front();
    auto pick = [&](long figures::*field) {
        std::vector<long> v;
        for (const figures& s : samples) v.push_back(s.*field);
        f.*field = median(v);
    };
    pick(&figures::rss_kib);
    pick(&figures::pss_kib);
    pick(&figures::pss_anon_kib);
    pick(&figures::private_kib);
    pick(&figures::vm_kib);
    return f;
}

int run(const options& opt) {
    char dir_template[] = "/tmp/vesk-footprint-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    const std::string dir = dir_template;
    const std::string url = "ipc://" + dir + "/daemon.ipc";

    // The daemon: exec to its first reply, a keepalive sent from here once it says it serves.
    std::vector<std::string> daemon_args = {opt.veskctl, "--url", url, "serve"};
    if (opt.daemon_task_threads > 0)
        daemon_args.insert(daemon_args.end(), {"--task-threads", std::to_string(opt.daemon_task_threads)});
    child daemon = spawn(daemon_args, true, false);
    std::string said;
    while (said.find('\n') == std::string::npos) {
        char c = 0;
        if (!read_within(daemon.out_fd, &c, 1, READY_WAIT_MS)) fail("the daemon did not start: " + said);
        said += c;
    }
    auto* sock = new requester_socket{};  // lives for the rest of the process
    if (requester_socket_init(sock, url.c_str()) != 0) fail("requester_socket_init");
    msg_request keepalive = {};
    keepalive.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    if (msg_send_request_timed(sock, &keepalive, &reply, TIMEOUT_MS).result != SUCCESS)
        fail("no reply from the daemon");
    std::free(reply);
    const double daemon_start_us = static_cast<double>(footprint_now_ns() - daemon.spawned_ns) / 1000.0;
    sleep_ms(SETTLE_MS);
    const figures daemon_idle = measure(daemon.pid);

    // The clients, one at a time and interleaved, then MANY_CLIENTS of each at once.
    std::vector<client_case> cases = {
        {"bare", {opt.bin + "/vesk_footprint_bare"}, opt.bin + "/vesk_footprint_bare", {}, {}, {}},
        {"raw_nng",
         {opt.bin + "/vesk_footprint_raw_client", url, keepalive_hex()},
         opt.bin + "/vesk_footprint_raw_client",
         {},
         {},
         {}},
        {"vesk", {opt.bin + "/vesk_footprint_client", url}, opt.bin + "/vesk_footprint_client", {}, {}, {}},
    };
    for (int r = 0; r < opt.repeats; ++r) {
        for (client_case& cc : cases) {
            child c = spawn(cc.args, false, false);
            cc.start_us.push_back(wait_ready(c, cc.name));
            sleep_ms(SETTLE_MS);
            cc.samples.push_back(measure(c.pid));
            stop(c, cc.exe);
        }
    }
    for (client_case& cc : cases) {
        std::vector<child> many;
        for (int i = 0; i < MANY_CLIENTS; ++i) many.push_back(spawn(cc.args, false, false));
        for (child& c : many) (void)wait_ready(c, cc.name);
        sleep_ms(SETTLE_MS);
        for (child& c : many) {
            figures f = measure(c.pid);
            cc.many.threads += f.threads;
            cc.many.rss_kib += f.rss_kib;
            cc.many.pss_kib += f.pss_kib;
            cc.many.pss_anon_kib += f.pss_anon_kib;
            cc.many.private_kib += f.private_kib;
            cc.many.vm_kib += f.vm_kib;
        }
        for (child& c : many) stop(c, cc.exe);
    }

    // The load: LOAD_PROCESSES processes, all connected before any starts.
    std::vector<child> load;
    const std::string self = program_of(getpid());
    for (int i = 0; i < LOAD_PROCESSES; ++i)
        load.push_back(spawn({self, "--load", url, std::to_string(opt.load_requests)}, false, true));
    for (child& c : load) (void)wait_ready(c, "a load process");
    for (child& c : load) {
        if (write(c.go_fd, "g", 1) != 1) fail("cannot start the load");
    }
    figures daemon_load = measure(daemon.pid);
    std::uint64_t first_start = UINT64_MAX;
    std::uint64_t last_end = 0;
    for (child& c : load) {
        std::uint64_t times[2];
        // Samples the daemon while it waits for each process's end.
        for (;;) {
            pollfd pfd{c.report_fd, POLLIN, 0};
            if (poll(&pfd, 1, LOAD_SAMPLE_MS) != 0) break;
            keep_max(daemon_load, measure(daemon.pid));
        }
        if (!read_within(c.report_fd, times, sizeof times, TIMEOUT_MS)) fail("a load process did not finish");
        first_start = std::min(first_start, times[0]);
        last_end = std::max(last_end, times[1]);
        const int status = reap(c);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("a load process had requests without a reply");
        remove_ring_file(self, c.pid);
    }
    const double load_seconds = static_cast<double>(last_end - first_start) / 1e9;
    const double load_total = static_cast<double>(opt.load_requests) * LOAD_PROCESSES;
    stop(daemon, opt.veskctl);
    (void)unlink((dir + "/daemon.ipc").c_str());
    (void)rmdir(dir.c_str());

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)sched_getaffinity(0, sizeof allowed, &allowed);
    std::string json = "{\n  \"profile\": \"" VESK_NNG_PROFILE_NAME "\",\n  \"cpus\": " +
                       std::to_string(CPU_COUNT(&allowed)) +
                       ",\n  \"daemon_task_threads\": " + std::to_string(opt.daemon_task_threads) +
                       ",\n  \"cases\": {\n";
    for (const client_case& cc : cases) {
        json += "    \"" + cc.name + "\": {\"idle\": " + json_figures(median_figures(cc.samples)) +
                ", \"start_us\": " + std::to_string(median(cc.start_us)) +
                ", \"many\": " + json_figures(cc.many) + "},\n";
    }
    json += "    \"daemon\": {\"idle\": " + json_figures(daemon_idle) +
            ", \"start_us\": " + std::to_string(daemon_start_us) +
            ", \"load\": " + json_figures(daemon_load) + "}\n  },\n";
    json += "  \"many_clients\": " + std::to_string(MANY_CLIENTS) +
            ",\n  \"load\": {\"processes\": " + std::to_string(LOAD_PROCESSES) +
            ", \"outstanding\": " + std::to_string(LOAD_OUTSTANDING) +
            ", \"requests\": " + std::to_string(static_cast<long>(load_total)) +
            ", \"seconds\": " + std::to_string(load_seconds) +
            ", \"per_second\": " + std::to_string(load_total / load_seconds) + "}\n}\n";
    write_or_fail(opt.out, json);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--load") == 0)
        return run_load(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&a](const char* name) {
            std::string prefix = std::string(name) + "=";
            return a.rfind(prefix, 0) == 0 ? a.substr(prefix.size()) : std::string();
        };
        if (!value("--veskctl").empty())
            opt.veskctl = value("--veskctl");
        else if (!value("--out").empty())
            opt.out = value("--out");
        else if (!value("--repeats").empty())
            opt.repeats = std::max(1, std::atoi(value("--repeats").c_str()));
        else if (!value("--daemon-task-threads").empty())
            opt.daemon_task_threads = std::atoi(value("--daemon-task-threads").c_str());
        else if (!value("--load-requests").empty())
            opt.load_requests =
                static_cast<std::uint32_t>(std::strtoul(value("--load-requests").c_str(), nullptr, 10));
        else
            fail("unknown argument " + a);
    }
    if (opt.veskctl.empty() || opt.out.empty())
        fail("usage: vesk_bench_footprint --veskctl=PATH --out=FILE [--repeats=N] [--load-requests=N]");
    const std::string self = program_of(getpid());
    opt.bin = self.substr(0, self.rfind('/'));
    std::atexit(stop_all_living);
    // NNG's threads of this process's own requester are still running: no exit handlers.
    std::_Exit(run(opt));
}
