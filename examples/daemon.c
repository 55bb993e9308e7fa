/* A daemon in plain C: a replier socket whose synchronous handler decodes
 * each request, switches on its type and encodes the reply. It answers
 * keepalive and dump-logs, refuses the rest with FAIL, and serves only peers
 * of its own user or root, since the socket file is world-writable.
 *
 *   QUENVALED=ipc:///tmp/demo.ipc vesk_example_daemon
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <veskutils.h>

/* NNG keeps pointers into the socket, which has no close: static storage. */
static replier_socket g_sock;

/* The reply's release hook, called by the encoder once the bytes are out. */
static void release_reply(msg_reply* reply) {
    if (reply->type == MSG_TYPE_DUMP_LOGS) free(reply->msg.dump_logs.logs.data);
}

/* Only an IPC pipe tells its peer's user; anything else is refused. */
static int is_permitted(const replier_msg* request) {
    uint64_t uid = 0;
    nng_pipe pipe = nng_msg_get_pipe(request->transport_msg);
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0) return 0;
    return uid == 0 || uid == (uint64_t)geteuid();
}

static vesk_result answer(const msg_request* request, msg_reply* reply) {
    vesk_blob logs;
    vesk_result result;

    switch (request->type) {
        case MSG_TYPE_KEEPALIVE:
            return SUCCESS;
        case MSG_TYPE_DUMP_LOGS:
            result = dump_logs(&logs);
            if (result == SUCCESS) {
                reply->msg.dump_logs.logs.len = logs.len;
                reply->msg.dump_logs.logs.data = logs.data;
                reply->fn_free = release_reply;
            }
            return result;
        default:
            return FAIL;
    }
}

/* Runs on an NNG thread, up to 16 at once. */
static void handle(replier_msg* request, replier_msg* reply_msg) {
    msg_request* request_record = NULL;
    msg_reply reply;
    uint32_t len;
    int permitted = is_permitted(request);

    msg_decode_request(request->body, (uint32_t)request->len, &request_record);
    replier_socket_msg_free(request);

    memset(&reply, 0, sizeof reply);
    if (request_record == NULL) {
        /* Its type is unknown: answer with the shortest well-formed reply. */
        reply.type = MSG_TYPE_KEEPALIVE;
        reply.result.result = INVALID_INPUT;
    } else {
        reply.type = request_record->type; /* a reply always carries its request's type */
        reply.result.result = permitted ? answer(request_record, &reply) : NO_PERMISSION;
        free(request_record);
    }
    len = msg_calc_encoded_reply_len(&reply);
    replier_socket_msg_alloc_mem(len, reply_msg); /* the socket sends it when we return */
    msg_encode_reply(&reply, len, reply_msg->body);
}

int main(void) {
    const char* url = quenvale_endpoint();

    (void)install_crashhandler();
    replier_socket_init_sync(&g_sock, url, handle); /* ends the process on failure */
    notify_initsystem();
    log_line_with_file(1, __FILE__, __LINE__, "Example daemon ready on %s", url);
    for (;;) pause(); /* the handlers run on NNG's threads */
}
