// Test daemon: answers every request that decodes with a SUCCESS reply of the request's own
// type, and sends a sign request's blob back as the signature, so that a client can tell its
// replies apart. Bytes that do not decode are refused with an empty reply (the decoder has
// logged why). Runs until it is killed.
//   vesk_echo_daemon URL [--delay-ms N] [--async] [--announce] [--exit-in-handler] [--task-threads N]
// "--announce" prints "request" for every request it takes, so a test knows what is in flight.
// "--exit-in-handler" ends the process with status 3 in the handler of the first request, after
// its announcement and before any reply: a daemon that dies after taking a request.
// "--task-threads" sizes NNG's task pool, which runs the synchronous handlers. Without it the
// build's pool is kept, except with "--delay-ms": handlers that wait then get one thread each
// and two for the transport, so that all 16 can be held at once.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "veskutils.h"

namespace {

std::uint32_t delay_ms = 0;
bool announce = false;
bool exit_in_handler = false;
replier_socket sock;  // zero-filled static storage, as the replier requires

// Fills `reply` with the answer to the bytes of `request`, which it releases.
void answer(replier_msg* request, replier_msg* reply) {
    msg_request* decoded = nullptr;
    if (request->len <= UINT32_MAX)
        msg_decode_request(request->body, static_cast<std::uint32_t>(request->len), &decoded);
    replier_socket_msg_free(request);
    if (announce) {
        std::fputs("request\n", stdout);
        std::fflush(stdout);
    }
    if (exit_in_handler) _exit(3);
    if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (decoded == nullptr) {
        replier_socket_msg_alloc_mem(0, reply);
        return;
    }
    msg_reply out = {};
    out.type = decoded->type;
    out.result = {SUCCESS, 0};
    if (decoded->type == MSG_TYPE_SIGN)
        out.msg.sign.signature = {decoded->msg.sign.signee.len, decoded->msg.sign.signee.data};
    std::uint32_t len = msg_calc_encoded_reply_len(&out);
    replier_socket_msg_alloc_mem(len, reply);
    msg_encode_reply(&out, len, reply->body);
    std::free(decoded);
}

void sync_handler(replier_msg* request, replier_msg* reply) {
    answer(request, reply);
}

// Replies from a thread of its own, as a daemon that hands requests to workers does.
void async_handler(replier_ctx* ctx, replier_msg* request) {
    replier_msg copy = *request;
    std::thread([ctx, copy]() mutable {
        replier_msg reply = {};
        answer(&copy, &reply);
        replier_socket_msg_send_reply(ctx, &reply);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: vesk_echo_daemon URL [--delay-ms N] [--async] [--announce] [--exit-in-handler] "
            "[--task-threads N]\n",
            stderr);
        return 2;
    }
    bool use_async = false;
    unsigned long task_threads = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            delay_ms = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--async") == 0) {
            use_async = true;
        } else if (std::strcmp(argv[i], "--task-threads") == 0 && i + 1 < argc) {
            task_threads = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--announce") == 0) {
            announce = true;
        } else if (std::strcmp(argv[i], "--exit-in-handler") == 0) {
            exit_in_handler = true;
        } else {
            std::fprintf(stderr, "vesk_echo_daemon: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (task_threads == 0 && delay_ms != 0) task_threads = REPLIER_CONTEXT_COUNT + 2;
#ifdef VESK_NNG_HAS_INIT_PARAMETERS
    // Said before the first NNG call, as NNG requires; the cap is raised with it.
    if (task_threads != 0) {
        nng_init_set_parameter(NNG_INIT_MAX_TASK_THREADS, task_threads);
        nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, task_threads);
    }
#endif
    // SIGTERM and SIGINT end the daemon with status 0; blocked before NNG starts its threads,
    // so that only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (use_async)
        replier_socket_init_async(&sock, argv[1], async_handler);
    else
        replier_socket_init_sync(&sock, argv[1], sync_handler);
    std::fputs("echo daemon ready\n", stdout);
    std::fflush(stdout);

    int sig = 0;
    (void)sigwait(&stop, &sig);
    std::fflush(nullptr);
    _exit(0);
}
