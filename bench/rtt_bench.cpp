// Round-trip benchmarks over IPC: the library's typed helpers against a
// replier whose synchronous handler decodes the request and encodes the
// reply, next to the raw-NNG baseline (raw_nng.h) that moves the same bytes
// with the same socket design and no coding. Each case runs with the daemon
// in this process and in a second process (this program started with
// --serve), and reports p50 and p99 latency, requests/s and heap calls per
// request.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "malloc_count.h"
#include "raw_nng.h"
#include "veskutils/msg_coding.h"
#include "veskutils/qvl_util.h"
#include "veskutils/replier_socket.h"
#include "veskutils/requester_socket.h"

extern char** environ;

namespace {

constexpr std::int32_t TIMEOUT_MS = 10000;
constexpr std::size_t WINDOW = 16;
constexpr std::size_t MAX_SAMPLES = 1U << 22;
constexpr std::uint64_t PERMISSION_BOUNDS = 0x1f00ff;
const char GROUP[] = "vpn-client-certificates-group-01";

enum class impl { vesk, raw };
enum class where { in_process, two_process };

const char* impl_name(impl i) {
    return i == impl::vesk ? "vesk" : "raw_nng";
}
const char* where_name(where w) {
    return w == where::in_process ? "in_process" : "two_process";
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string url_for(const std::string& name) {
    return "ipc:///tmp/vesk-bench-" + std::to_string(getpid()) + "-" + name + ".ipc";
}

// ---- The daemon side --------------------------------------------------------------

// Runs on an NNG thread: decode, answer with the same type, and for a stored
// secret carry its bytes back as the updated database, so that both
// directions move as many bytes as the echo of the baseline.
void vesk_handler(replier_msg* request, replier_msg* reply) {
    msg_request* decoded = nullptr;
    msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &decoded);
    replier_socket_msg_free(request);
    if (decoded == nullptr) std::abort();
    msg_reply answer = {};
    answer.type = decoded->type;
    if (decoded->type == MSG_TYPE_STORE_SECRET) {
        answer.msg.store_secret.updated_database.len = decoded->msg.store_secret.secret.len;
        answer.msg.store_secret.updated_database.data = decoded->msg.store_secret.secret.data;
    }
    std::uint32_t len = msg_calc_encoded_reply_len(&answer);
    replier_socket_msg_alloc_mem(len, reply);
    msg_encode_reply(&answer, len, reply->body);
    std::free(decoded);
}

void start_replier(impl i, const std::string& url) {
    if (i == impl::vesk) {
        auto* rep = new replier_socket{};  // lives for the rest of the process
        replier_socket_init_sync(rep, url.c_str(), vesk_handler);
    } else {
        auto* rep = new vesk_bench::raw_replier{};
        vesk_bench::raw_replier_init(rep, url.c_str());
    }
}

std::vector<pid_t> children;
std::vector<std::string> socket_files;

void clean_up() {
    for (pid_t child : children) {
        (void)kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
    for (const std::string& file : socket_files) (void)unlink(file.c_str());
}

// A daemon for `url`, here or in a child process.
void start_daemon(impl i, where w, const std::string& url) {
    socket_files.push_back(url.substr(std::strlen("ipc://")));
    if (w == where::in_process) {
        start_replier(i, url);
        return;
    }
    std::string serve = std::string("--serve=") + impl_name(i);
    char* argv[] = {const_cast<char*>("vesk_bench_rtt"), serve.data(), const_cast<char*>(url.c_str()),
                    nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    children.push_back(child);
}

// ---- The client side ------------------------------------------------------------------

struct request_shape {
    std::vector<std::uint8_t> blob;
    msg_request request = {};
    std::vector<std::uint8_t> encoded;  // what the baseline sends

    // 0: a keepalive; otherwise a store-secret with a blob of that many bytes.
    explicit request_shape(std::size_t blob_len) {
        if (blob_len == 0) {
            request.type = MSG_TYPE_KEEPALIVE;
        } else {
            blob.assign(blob_len, 0x5a);
            request.type = MSG_TYPE_STORE_SECRET;
            request.msg.store_secret.permission_bounds = PERMISSION_BOUNDS;
            std::memcpy(request.msg.store_secret.group, GROUP, sizeof GROUP);
            request.msg.store_secret.secret.len = static_cast<std::uint32_t>(blob_len);
            request.msg.store_secret.secret.data = blob.data();
        }
        encoded.resize(msg_calc_encoded_request_len(&request));
        msg_encode_request(&request, static_cast<std::uint32_t>(encoded.size()), encoded.data());
    }
};

struct client {
    impl kind;
    requester_socket* vesk = nullptr;
    vesk_bench::raw_requester* raw = nullptr;
};

// One client per (implementation, placement), each with its own daemon, made
// on first use and kept: sockets have no close.
client& client_for(impl i, where w) {
    static std::mutex lock;
    static client clients[2][2];
    static bool made[2][2] = {};
    std::lock_guard<std::mutex> hold(lock);
    auto a = static_cast<int>(i);
    auto b = static_cast<int>(w);
    client& c = clients[a][b];
    if (made[a][b]) return c;
    std::string url = url_for(std::string(impl_name(i)) + "-" + where_name(w));
    start_daemon(i, w, url);
    c.kind = i;
    if (i == impl::vesk) {
        c.vesk = new requester_socket{};
        if (requester_socket_init(c.vesk, url.c_str()) != 0) std::abort();
    } else {
        c.raw = new vesk_bench::raw_requester{};
        vesk_bench::raw_requester_init(c.raw, url.c_str());
    }
    made[a][b] = true;
    return c;
}

// One synchronous round trip; false when no reply came.
bool round_trip(client& c, request_shape& shape) {
    if (c.kind == impl::vesk) {
        msg_reply* reply = nullptr;
        vesk_return r = msg_send_request_timed(c.vesk, &shape.request, &reply, TIMEOUT_MS);
        std::free(reply);
        return r.result == SUCCESS;
    }
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, shape.encoded.size()) != 0) std::abort();
    std::memcpy(nng_msg_body(msg), shape.encoded.data(), shape.encoded.size());
    nng_msg* reply = vesk_bench::raw_send_sync(c.raw, msg, TIMEOUT_MS);
    if (reply == nullptr) return false;
    benchmark::DoNotOptimize(nng_msg_body(reply));
    nng_msg_free(reply);
    return true;
}

// Lets the connection come up before anything is timed.
void warm_up(client& c, request_shape& shape) {
    for (int i = 0; i < 100; ++i) {
        if (!round_trip(c, shape)) {
            std::fprintf(stderr, "no reply from the daemon\n");
            std::exit(1);
        }
    }
}

struct latencies {
    std::vector<std::uint64_t> ns;
    explicit latencies(std::size_t expected) { ns.reserve(std::min(expected, MAX_SAMPLES)); }
    void add(std::uint64_t sample) {
        if (ns.size() < ns.capacity()) ns.push_back(sample);
    }
    void report(benchmark::State& state) {
        if (ns.empty()) return;
        std::sort(ns.begin(), ns.end());
        auto at = [this](double q) {
            return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]);
        };
        state.counters["p50_us"] = at(0.50) / 1000.0;
        state.counters["p99_us"] = at(0.99) / 1000.0;
    }
};

void report_mallocs(benchmark::State& state, std::uint64_t before) {
    state.counters["mallocs_per_op"] =
        static_cast<double>(vesk_bench::malloc_calls() - before) / static_cast<double>(state.iterations());
}

void bm_sync(benchmark::State& state, impl i, where w, std::size_t blob_len) {
    client& c = client_for(i, w);
    request_shape shape(blob_len);
    warm_up(c, shape);
    latencies lat(static_cast<std::size_t>(state.max_iterations));
    std::uint64_t before = vesk_bench::malloc_calls();
    for (auto _ : state) {
        std::uint64_t t0 = now_ns();
        if (!round_trip(c, shape)) {
            state.SkipWithError("no reply");
            break;
        }
        lat.add(now_ns() - t0);
    }
    report_mallocs(state, before);
    lat.report(state);
    state.counters["wire_bytes"] = static_cast<double>(shape.encoded.size());
    state.SetItemsProcessed(state.iterations());
}

// Many threads, one socket, synchronous keepalives: requests/s as threads grow.
void bm_threads(benchmark::State& state, impl i) {
    client& c = client_for(i, where::in_process);
    request_shape shape(0);
    if (state.thread_index() == 0) warm_up(c, shape);
    for (auto _ : state) {
        if (!round_trip(c, shape)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- 16 outstanding -------------------------------------------------------------------

struct window {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    latencies* lat = nullptr;
    struct tag {
        window* owner;
        std::uint64_t sent_ns;
    } tags[WINDOW];
    std::vector<tag*> free_tags;

    window() {
        for (tag& t : tags) {
            t.owner = this;
            free_tags.push_back(&t);
        }
    }

    tag* take() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return in_flight < WINDOW; });
        ++in_flight;
        tag* t = free_tags.back();
        free_tags.pop_back();
        return t;
    }

    // Runs on an NNG thread.
    static void done(tag* t) {
        std::uint64_t end = now_ns();
        window* w = t->owner;
        std::lock_guard<std::mutex> hold(w->lock);
        w->lat->add(end - t->sent_ns);
        w->free_tags.push_back(t);
        --w->in_flight;
        w->changed.notify_one();
    }

    void drain() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return in_flight == 0; });
    }
};

// Both sockets hand a slot back only after the callback has returned, so a
// callback's signal comes a moment before its slot is free; the sender waits
// for a free slot under the pool lock rather than take a 17th and abort.
template <typename Socket>
void wait_for_free_slot(Socket& sock, bool (*is_free)(const Socket&, std::size_t)) {
    for (;;) {
        bool found = false;
        for (std::size_t k = 0; k < WINDOW && !found; ++k) found = is_free(sock, k);
        if (found) return;
        sched_yield();
    }
}

bool vesk_slot_free(const requester_socket& sock, std::size_t k) {
    auto& s = const_cast<requester_socket&>(sock);
    pthread_mutex_lock(&s.pool_lock);
    bool is_free = s.contexts[k].in_use == 0;
    pthread_mutex_unlock(&s.pool_lock);
    return is_free;
}

bool raw_slot_free(const vesk_bench::raw_requester& sock, std::size_t k) {
    auto& s = const_cast<vesk_bench::raw_requester&>(sock);
    std::lock_guard<std::mutex> hold(s.pool_lock);
    return !s.contexts[k].in_use;
}

void vesk_async_done(msg_reply* reply, void* arg) {
    std::free(reply);
    window::done(static_cast<window::tag*>(arg));
}

void raw_async_done(nng_msg* reply, void* arg) {
    if (reply != nullptr) nng_msg_free(reply);
    window::done(static_cast<window::tag*>(arg));
}

void bm_async(benchmark::State& state, impl i, where w) {
    client& c = client_for(i, w);
    request_shape shape(0);
    warm_up(c, shape);
    latencies lat(static_cast<std::size_t>(state.max_iterations));
    window win;
    win.lat = &lat;
    std::uint64_t before = vesk_bench::malloc_calls();
    for (auto _ : state) {
        window::tag* t = win.take();
        if (i == impl::vesk) {
            wait_for_free_slot<requester_socket>(*c.vesk, vesk_slot_free);
            t->sent_ns = now_ns();
            if (msg_send_request_async(c.vesk, &shape.request, vesk_async_done, t).result != SUCCESS)
                std::abort();
        } else {
            wait_for_free_slot<vesk_bench::raw_requester>(*c.raw, raw_slot_free);
            nng_msg* msg = nullptr;
            if (nng_msg_alloc(&msg, shape.encoded.size()) != 0) std::abort();
            std::memcpy(nng_msg_body(msg), shape.encoded.data(), shape.encoded.size());
            t->sent_ns = now_ns();
            vesk_bench::raw_send_async(c.raw, msg, raw_async_done, t);
        }
    }
    win.drain();
    report_mallocs(state, before);
    lat.report(state);
    state.SetItemsProcessed(state.iterations());
}

// ---- Registration ------------------------------------------------------------------------

void register_benchmarks() {
    // Each case runs ours and then the baseline, so the pair sees the same machine.
    for (where w : {where::in_process, where::two_process}) {
        std::string place = where_name(w);
        for (impl i : {impl::vesk, impl::raw})
            benchmark::RegisterBenchmark(("Rtt/sync/keepalive/" + place + "/" + impl_name(i)).c_str(),
                                         bm_sync, i, w, 0)
                ->UseRealTime();
        for (impl i : {impl::vesk, impl::raw})
            benchmark::RegisterBenchmark(("Rtt/async16/keepalive/" + place + "/" + impl_name(i)).c_str(),
                                         bm_async, i, w)
                ->UseRealTime();
    }
    for (std::size_t len = 16; len <= (1U << 20); len *= 4) {
        for (impl i : {impl::vesk, impl::raw})
            benchmark::RegisterBenchmark(
                ("Rtt/sync/store_secret_" + std::to_string(len) + "/in_process/" + impl_name(i)).c_str(),
                bm_sync, i, where::in_process, len)
                ->UseRealTime();
    }
    for (int threads : {1, 2, 4, 8, 16}) {
        for (impl i : {impl::vesk, impl::raw})
            benchmark::RegisterBenchmark(
                ("RttThreads/keepalive/in_process/" + std::string(impl_name(i))).c_str(), bm_threads, i)
                ->Threads(threads)
                ->UseRealTime();
    }
}

// The daemon of the two-process cases: serves until its parent goes away.
int serve(const std::string& which, const char* url) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    start_replier(which == "vesk" ? impl::vesk : impl::raw, url);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strncmp(argv[1], "--serve=", 8) == 0) return serve(argv[1] + 8, argv[2]);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clean_up();
    return 0;
}
