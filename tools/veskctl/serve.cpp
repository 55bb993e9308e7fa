// The example daemon behind `veskctl serve`: a replier socket whose handler
// decodes each request, answers it from a small in-memory store and encodes
// the reply. It keeps secrets only in memory and never logs their bytes.
#include "commands.h"

#include "replier_peer.h"
#include "veskutils_tool.h"
#include "wipe_on_free.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fnmatch.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "endpoint.h"
#include "exit_codes.h"
#include "helpers.h"
#include "schema_model.h"

// What the daemon does goes to standard error and its ring file, at level 1 with its own
// file and line, as the library's own lines do.
#define SERVE_LOG(...) log_line_with_file(1, __FILE__, __LINE__, __VA_ARGS__)

namespace veskctl {
namespace {

// Bounds what one peer can make the example hold in memory, stored or
// generated alike.
constexpr std::uint32_t MAX_SECRET_LEN = 4096;
constexpr std::size_t MAX_SECRETS = 4096;
// Workers that answer the requests queued by the asynchronous handler.
constexpr unsigned ASYNC_WORKERS = 4;
constexpr std::uint64_t ROOT_UID = 0;
// A refused or undecodable request is logged in full only when none was in this interval.
constexpr std::chrono::seconds COMPLAINT_INTERVAL{10};

using handle_bytes = std::array<std::uint8_t, HANDLE_LEN>;

struct secret {
    std::string group;
    std::uint64_t permission_bounds;
    std::vector<std::uint8_t> bytes;
};

void wipe(secret& s) {
    if (!s.bytes.empty()) explicit_bzero(s.bytes.data(), s.bytes.size());
}

struct store {
    std::mutex lock;
    std::map<handle_bytes, secret> secrets;  // under lock
};

struct async_job {
    replier_ctx* ctx;
    replier_msg request;
};

struct job_queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<async_job> jobs;  // under lock
};

// Refused and undecodable requests may come from anybody, as fast as they like: one of them is
// logged in full per interval and the rest are counted, and the count goes out in one line when
// the interval has passed, so that a flood cannot wash the daemon's other lines out of its ring.
struct complaint_log {
    std::mutex lock;
    bool is_window_open = false;                         // under lock
    std::chrono::steady_clock::time_point window_start;  // under lock
    std::uint64_t refused = 0;                           // under lock: not logged one by one
    std::uint64_t undecodable = 0;                       // under lock
};

enum class complaint { refused, undecodable };

// Heap objects that are never destroyed: handlers run on NNG threads until
// the process ends, so nothing they touch may be torn down at exit.
store* g_store = nullptr;
job_queue* g_jobs = nullptr;
complaint_log* g_complaints = nullptr;
// The socket's storage must stay in place for the rest of the process.
replier_socket g_replier;
std::uint64_t g_own_uid = 0;

handle_bytes to_key(const vesk_handle& h) {
    handle_bytes key{};
    std::copy(std::begin(h.handle), std::end(h.handle), key.begin());
    return key;
}

template <std::size_t N>
std::string group_of(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

[[nodiscard]] bool random_bytes(std::uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            SERVE_LOG("getrandom failed: %s", error_text(errno).c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Caller holds g_store->lock.
[[nodiscard]] vesk_result add_secret(secret s, vesk_handle* handle) {
    if (g_store->secrets.size() >= MAX_SECRETS) {
        wipe(s);
        return OOM;
    }
    handle_bytes key{};
    do {
        if (!random_bytes(key.data(), key.size())) {
            wipe(s);
            return INTERNAL;
        }
    } while (g_store->secrets.count(key) != 0);
    g_store->secrets.emplace(key, std::move(s));
    std::copy(key.begin(), key.end(), handle->handle);
    return SUCCESS;
}

// Time depends on the stored secret's length only, never on where the
// values first differ.
bool is_equal_in_constant_time(const std::vector<std::uint8_t>& stored, const vesk_blob& testee) {
    std::uint8_t diff = stored.size() == testee.len ? 0 : 1;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const std::uint8_t t = i < testee.len ? testee.data[i] : 0;
        diff |= static_cast<std::uint8_t>(stored[i] ^ t);
    }
    return diff == 0;
}

// The reply's release hook: what answer_* allocated for it.
void release_reply(msg_reply* reply) {
    switch (reply->type) {
        case MSG_TYPE_READ_SECRET: {
            vesk_nullable_blob& s = reply->msg.read_secret.secret;
            if (s.data != nullptr) explicit_bzero(s.data, s.len);
            std::free(s.data);
            s.data = nullptr;
            break;
        }
        case MSG_TYPE_DUMP_LOGS:
            std::free(reply->msg.dump_logs.logs.data);
            reply->msg.dump_logs.logs.data = nullptr;
            break;
        case MSG_TYPE_GET_LIST:
            std::free(reply->msg.get_list.handles);
            reply->msg.get_list.handles = nullptr;
            break;
        default:
            break;
    }
}

vesk_result answer_store_secret(const request_store_secret& req, reply_store_secret* out) {
    if (req.secret.len > MAX_SECRET_LEN) return INVALID_INPUT;
    secret s{group_of(req.group), req.permission_bounds,
             std::vector<std::uint8_t>(req.secret.data, req.secret.data + req.secret.len)};
    std::lock_guard<std::mutex> guard(g_store->lock);
    return add_secret(std::move(s), &out->handle);
}

vesk_result answer_generate_secret(const request_generate_secret& req, reply_generate_secret* out) {
    if (req.len == 0 || req.len > MAX_SECRET_LEN) return INVALID_INPUT;
    secret s{group_of(req.group), req.permission_bounds, std::vector<std::uint8_t>(req.len)};
    if (!random_bytes(s.bytes.data(), s.bytes.size())) return INTERNAL;
    std::lock_guard<std::mutex> guard(g_store->lock);
    return add_secret(std::move(s), &out->handle);
}

vesk_result answer_get_list(const request_get_list& req, reply_get_list* out, msg_reply* reply) {
    // An empty matcher lists every secret; otherwise it is a shell pattern
    // over the group name, so a plain name matches itself.
    const bool is_everything = req.matcher[0] == '\0';
    std::lock_guard<std::mutex> guard(g_store->lock);
    std::vector<handle_bytes> found;
    for (const auto& [key, s] : g_store->secrets) {
        if (is_everything || fnmatch(req.matcher, s.group.c_str(), 0) == 0) found.push_back(key);
    }
    vesk_handle_list* list = alloc_handle_list(static_cast<std::uint32_t>(found.size()));
    if (list == nullptr) return OOM;
    for (std::size_t i = 0; i < found.size(); ++i)
        std::copy(found[i].begin(), found[i].end(), list->handles[i].handle);
    out->handles = list;
    reply->fn_free = release_reply;
    return SUCCESS;
}

vesk_result answer_read_secret(const request_read_secret& req, reply_read_secret* out, msg_reply* reply) {
    std::lock_guard<std::mutex> guard(g_store->lock);
    auto it = g_store->secrets.find(to_key(req.handle));
    if (it == g_store->secrets.end()) return INVALID_HANDLE;
    const std::vector<std::uint8_t>& bytes = it->second.bytes;
    auto* data = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes.size(), 1)));
    if (data == nullptr) return OOM;
    std::copy(bytes.begin(), bytes.end(), data);
    out->secret.len = static_cast<std::uint32_t>(bytes.size());
    out->secret.data = data;
    reply->fn_free = release_reply;
    return SUCCESS;
}

vesk_result answer_get_info(const request_get_info& req, reply_get_info* out) {
    std::lock_guard<std::mutex> guard(g_store->lock);
    auto it = g_store->secrets.find(to_key(req.handle));
    if (it == g_store->secrets.end()) return INVALID_HANDLE;
    out->info.handle = req.handle;
    const std::string& group = it->second.group;
    std::memcpy(out->info.group_name, group.data(), std::min(group.size(), sizeof out->info.group_name - 1));
    out->info.permission_bounds = it->second.permission_bounds;
    out->info.flags = 0;
    return SUCCESS;
}

vesk_result answer_test_equal(const request_test_equal& req, reply_test_equal* out) {
    std::lock_guard<std::mutex> guard(g_store->lock);
    auto it = g_store->secrets.find(to_key(req.handle));
    if (it == g_store->secrets.end()) return INVALID_HANDLE;
    out->is_equal = is_equal_in_constant_time(it->second.bytes, req.testee) ? 1 : 0;
    return SUCCESS;
}

vesk_result answer_delete_secrets(const request_delete_secrets& req) {
    const vesk_handle_list* list = req.handles;
    if (list == nullptr) return INVALID_INPUT;
    std::lock_guard<std::mutex> guard(g_store->lock);
    // All or nothing: one unknown handle deletes none.
    for (std::uint32_t i = 0; i < list->num; ++i) {
        if (g_store->secrets.count(to_key(list->handles[i])) == 0) return INVALID_HANDLE;
    }
    for (std::uint32_t i = 0; i < list->num; ++i) {
        auto it = g_store->secrets.find(to_key(list->handles[i]));
        if (it == g_store->secrets.end()) continue;  // listed twice
        wipe(it->second);
        g_store->secrets.erase(it);
    }
    return SUCCESS;
}

vesk_result answer_dump_logs(reply_dump_logs* out, msg_reply* reply) {
    vesk_blob text{};
    const vesk_result r = dump_logs(&text);
    if (r != SUCCESS) return r;
    out->logs.len = text.len;
    out->logs.data = text.data;
    reply->fn_free = release_reply;
    return SUCCESS;
}

// Fills `reply`, already zero-filled and of the request's type.
vesk_result answer(const msg_request& req, msg_reply* reply) {
    msg_reply_data& out = reply->msg;
    switch (req.type) {
        case MSG_TYPE_KEEPALIVE:
            return SUCCESS;
        case MSG_TYPE_DUMP_LOGS:
            return answer_dump_logs(&out.dump_logs, reply);
        case MSG_TYPE_STORE_SECRET:
            return answer_store_secret(req.msg.store_secret, &out.store_secret);
        case MSG_TYPE_GENERATE_SECRET:
            return answer_generate_secret(req.msg.generate_secret, &out.generate_secret);
        case MSG_TYPE_READ_SECRET:
            return answer_read_secret(req.msg.read_secret, &out.read_secret, reply);
        case MSG_TYPE_GET_LIST:
            return answer_get_list(req.msg.get_list, &out.get_list, reply);
        case MSG_TYPE_GET_INFO:
            return answer_get_info(req.msg.get_info, &out.get_info);
        case MSG_TYPE_TEST_EQUAL:
            return answer_test_equal(req.msg.test_equal, &out.test_equal);
        case MSG_TYPE_DELETE_SECRETS:
            return answer_delete_secrets(req.msg.delete_secrets);
        default:
            // The example keeps no keys or database: the rest is not offered.
            return FAIL;
    }
}

// A decoded request is one heap block that holds the record and every byte
// it points to: all of it is wiped, whatever secret of whichever type it
// carried, before it goes back.
void wipe_request(msg_request* req) {
    explicit_bzero(req, malloc_usable_size(req));
}

// Caller holds g_complaints->lock. Tells what the window that ends now did not log one by one.
void log_complaint_count() {
    complaint_log& c = *g_complaints;
    if (c.refused + c.undecodable > 0) {
        SERVE_LOG("Not logged one by one: %llu more refused and %llu more undecodable requests",
                  static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.undecodable));
    }
    c.refused = 0;
    c.undecodable = 0;
}

// Whether a refused or undecodable request is to be logged in full; counted when not.
[[nodiscard]] bool is_logged_in_full(complaint kind) {
    complaint_log& c = *g_complaints;
    std::lock_guard<std::mutex> guard(c.lock);
    const auto now = std::chrono::steady_clock::now();
    if (c.is_window_open && now - c.window_start < COMPLAINT_INTERVAL) {
        ++(kind == complaint::refused ? c.refused : c.undecodable);
        return false;
    }
    log_complaint_count();
    c.is_window_open = true;
    c.window_start = now;
    return true;
}

// Closes each window once its interval has passed, so that the count of a flood that stopped
// is told too.
void close_complaint_windows() {
    complaint_log& c = *g_complaints;
    for (;;) {
        std::chrono::steady_clock::duration pause = COMPLAINT_INTERVAL;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            const auto now = std::chrono::steady_clock::now();
            if (c.is_window_open && now - c.window_start >= COMPLAINT_INTERVAL) {
                log_complaint_count();
                c.is_window_open = false;
            } else if (c.is_window_open) {
                pause = c.window_start + COMPLAINT_INTERVAL - now;
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

// The peer's user id, from the IPC pipe the request came on, as the replier took it when it
// admitted the connection; false when the transport cannot tell it (every transport but IPC).
[[nodiscard]] bool peer_uid(const replier_msg& request, std::uint64_t* uid) {
    return vesk::replier_peer_uid(&g_replier, &request, uid);
}

// Decodes `request` (and releases it), answers it and leaves the encoded
// reply in `reply_out`. Runs on an NNG thread, or on a worker with --async.
void handle_request(replier_msg* request, replier_msg* reply_out) {
    std::uint64_t uid = 0;
    const bool is_known_peer = peer_uid(*request, &uid);
    const bool is_permitted = is_known_peer && (uid == g_own_uid || uid == ROOT_UID);
    const std::size_t request_len = request->len;
    msg_request* req = nullptr;
    msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &req);
    // Wiped once: by the release where it wipes (a spare message, or this program's free).
    if (!is_free_wiping()) explicit_bzero(request->body, request->len);
    replier_socket_msg_free(request);

    msg_reply reply{};
    if (req == nullptr) {
        // The type is unknown, so the answer is a keepalive reply: the
        // shortest well-formed one.
        if (is_logged_in_full(complaint::undecodable))
            SERVE_LOG("Request of %zu bytes does not decode: answered INVALID_INPUT", request_len);
        reply.type = MSG_TYPE_KEEPALIVE;
        reply.result.result = INVALID_INPUT;
    } else if (!is_permitted) {
        // Otherwise counted, and the count told when the interval has passed.
        const bool is_told = is_logged_in_full(complaint::refused);
        if (is_told && is_known_peer)
            SERVE_LOG("Refused %s from uid %llu: not this daemon's user or root", type_name(req->type),
                      static_cast<unsigned long long>(uid));
        else if (is_told)
            SERVE_LOG("Refused %s: the transport does not tell the peer's user", type_name(req->type));
        reply.type = req->type;
        reply.result.result = NO_PERMISSION;
    } else {
        reply.type = req->type;
        reply.result.result = answer(*req, &reply);
        log_line_with_file(0, __FILE__, __LINE__, "Answered %s from uid %llu: %s", type_name(req->type),
                           static_cast<unsigned long long>(uid), log_strerror(reply.result.result));
    }
    if (req != nullptr) {
        if (!is_free_wiping()) wipe_request(req);
        std::free(req);
    }
    const std::uint32_t len = msg_calc_encoded_reply_len(&reply);
    replier_socket_msg_alloc_mem(len, reply_out);
    msg_encode_reply(&reply, len, reply_out->body);
}

// Runs on an NNG thread.
void on_request_sync(replier_msg* request, replier_msg* reply) {
    handle_request(request, reply);
}

// Runs on an NNG thread: the request is queued and answered by a worker.
void on_request_async(replier_ctx* ctx, replier_msg* request) {
    {
        std::lock_guard<std::mutex> guard(g_jobs->lock);
        g_jobs->jobs.push_back({ctx, *request});
    }
    g_jobs->ready.notify_one();
}

void async_worker() {
    for (;;) {
        async_job job{};
        {
            std::unique_lock<std::mutex> guard(g_jobs->lock);
            g_jobs->ready.wait(guard, [] { return !g_jobs->jobs.empty(); });
            job = g_jobs->jobs.front();
            g_jobs->jobs.pop_front();
        }
        replier_msg reply{};
        handle_request(&job.request, &reply);
        replier_socket_msg_send_reply(job.ctx, &reply);
    }
}

// Frames of up to VESK_MSG_SIZE_MAX come and go with every peer, and NNG allocates each whole as
// soon as it has read the frame's length. Served from mappings of their own, they go back to the
// kernel when freed and cost only the pages a peer really sent; glibc's sliding threshold would
// move them into the heap after the first such free, where they stay when the peer leaves. A
// fixed threshold keeps them mapped, and a small trim threshold gives a shrunk heap back. The
// library sets none of this: it is the daemon's choice.
// A sanitizer build's heap is its runtime's, which takes none of glibc's options.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESKCTL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESKCTL_SANITIZER_HEAP 1
#endif
#endif
void set_allocator_options() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && !defined(VESKCTL_SANITIZER_HEAP)
    constexpr int MMAP_THRESHOLD = 128 * 1024;
    constexpr int TRIM_THRESHOLD = 256 * 1024;
    if (mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) != 1 || mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) != 1)
        warn("veskctl serve: cannot set the allocator's thresholds\n");
#endif
}

// Every connection holds a descriptor: a daemon that many clients (or one hostile user)
// connect to needs more than the usual soft limit of 1,024. The library sets no process-wide
// limit; the daemon raises its own as far as it may.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        warn("veskctl serve: cannot raise the descriptor limit: %s\n", error_text(errno).c_str());
}

}  // namespace

int run_serve(const std::string& url, bool is_async, unsigned task_threads) {
    if (message_types().empty()) return EXIT_USAGE;
    set_allocator_options();  // before NNG's threads start allocating
    // Synchronous handlers run on NNG's task threads, as many at once as there are threads. The
    // build's pool suits handlers that do not block (more threads only add hand-offs); one whose
    // handlers wait asks for more, before the first NNG call, as NNG requires.
    if (task_threads != 0) {
#ifdef VESK_NNG_HAS_INIT_PARAMETERS
        nng_init_set_parameter(NNG_INIT_MAX_TASK_THREADS, task_threads);
        nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, task_threads);
#else
        warn("veskctl serve: this build's NNG cannot be told its task threads\n");
        return EXIT_USAGE;
#endif
    }
    sigset_t signals;
    if (!block_stop_signals("veskctl serve", &signals)) return EXIT_USAGE;
    if (int code = check_ipc_endpoint("veskctl serve", url); code != EXIT_OK) return code;
    raise_descriptor_limit();
    // As key agents do: no core file, and no ptrace or /proc/PID/mem for
    // other processes of this user, can show the secrets it holds.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        warn("veskctl serve: cannot make the process non-dumpable: %s\n", error_text(errno).c_str());
        return EXIT_USAGE;
    }
    if (install_crashhandler() != 0) warn("veskctl serve: the crash handler is not installed\n");
    const std::uint64_t own_uid = geteuid();
    if (url.starts_with("abstract://"))
        warn(
            "veskctl serve: an abstract socket has no file permissions: every local user can connect "
            "to %s; requests from users other than uid %llu and root are answered NO_PERMISSION\n",
            url.c_str(), static_cast<unsigned long long>(own_uid));
    else if (!url.starts_with("ipc://") && !url.starts_with("unix://"))
        warn("veskctl serve: only IPC tells a peer's user; every request on %s will be refused\n",
             url.c_str());
    // Outside a service manager there is nobody to tell, and the failed
    // notification would only log an error. Read before any thread starts.
    const bool is_supervised = std::getenv("NOTIFY_SOCKET") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    g_own_uid = own_uid;
    g_store = new store;
    g_complaints = new complaint_log;
    std::thread(close_complaint_windows).detach();
    if (is_async) {
        g_jobs = new job_queue;
        for (unsigned i = 0; i < ASYNC_WORKERS; ++i) std::thread(async_worker).detach();
        replier_socket_init_async(&g_replier, url.c_str(), on_request_async);
    } else {
        replier_socket_init_sync(&g_replier, url.c_str(), on_request_sync);
    }
    const socket_file made = made_socket_file(url);
    if (is_supervised) notify_initsystem();
    SERVE_LOG("veskctl serve ready on %s with %s handlers", url.c_str(),
              is_async ? "asynchronous" : "synchronous");
    say("serving %s (%s handlers, uid %llu and root only); SIGINT or SIGTERM stops\n", url.c_str(),
        is_async ? "asynchronous" : "synchronous", static_cast<unsigned long long>(g_own_uid));
    (void)std::fflush(stdout);

    int sig = 0;
    if (int rv = sigwait(&signals, &sig); rv != 0) {
        warn("veskctl serve: sigwait failed: %s\n", error_text(rv).c_str());
        return EXIT_USAGE;
    }
    {
        std::lock_guard<std::mutex> guard(g_complaints->lock);
        log_complaint_count();
    }
    SERVE_LOG("veskctl serve stopping on %s", sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The store stays locked, so no handler reads it again, and is wiped;
    // the process then ends without running exit handlers under the NNG
    // threads, which the library never stops.
    g_store->lock.lock();
    for (auto& [key, s] : g_store->secrets) wipe(s);
    remove_socket_file(made);
    say("stopped\n");
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    _exit(EXIT_OK);
}

}  // namespace veskctl
