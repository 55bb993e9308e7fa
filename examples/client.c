/* A client of the daemon in plain C: opens the requester socket on the
 * daemon's endpoint, starts the keepalive watchdog, stores a secret and reads
 * it back with typed requests.
 *
 *   QUENVALED=ipc:///tmp/demo.ipc vesk_example_client
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veskutils.h>

enum { TIMEOUT_MS = 2000, WATCHDOG_PERIOD_MS = 1000 };

/* NNG keeps pointers into the socket, which has no close: static storage. */
static requester_socket g_sock;

/* Runs on the watchdog's thread, once, when a keepalive goes unanswered. */
static void on_link_lost(void) {
    fputs("client: the daemon stopped answering\n", stderr);
    _Exit(3);
}

static int store(const char* group, const char* secret, vesk_handle* handle) {
    msg_request request;
    msg_reply* reply = NULL;
    vesk_return r;

    memset(&request, 0, sizeof request);
    request.type = MSG_TYPE_STORE_SECRET;
    (void)snprintf(request.msg.store_secret.group, sizeof request.msg.store_secret.group, "%s", group);
    /* The request only points at the bytes; nothing to release: fn_free stays NULL. */
    request.msg.store_secret.secret.data = (uint8_t*)secret;
    request.msg.store_secret.secret.len = (uint32_t)strlen(secret);

    r = msg_send_request_timed(&g_sock, &request, &reply, TIMEOUT_MS);
    if (r.result == SUCCESS) *handle = reply->msg.store_secret.handle;
    free(reply); /* NULL when no reply came */
    if (r.result != SUCCESS) fprintf(stderr, "client: store_secret: %s\n", log_strerror(r.result));
    return r.result == SUCCESS ? 0 : -1;
}

static int read_back(const vesk_handle* handle) {
    msg_request request;
    msg_reply* reply = NULL;
    vesk_return r;

    memset(&request, 0, sizeof request);
    request.type = MSG_TYPE_READ_SECRET;
    request.msg.read_secret.handle = *handle;

    r = msg_send_request_timed(&g_sock, &request, &reply, TIMEOUT_MS);
    if (r.result == SUCCESS) {
        const vesk_nullable_blob* secret = &reply->msg.read_secret.secret;
        printf("read back %u bytes: %.*s\n", secret->len, (int)secret->len, (const char*)secret->data);
    } else {
        fprintf(stderr, "client: read_secret: %s\n", log_strerror(r.result));
    }
    free(reply); /* one block: the secret's bytes go with it */
    return r.result == SUCCESS ? 0 : -1;
}

int main(void) {
    const char* url = quenvale_endpoint();
    char text[HANDLE_TEXT_SIZE];
    vesk_handle handle;
    int rv = requester_socket_init(&g_sock, url);

    if (rv != 0) {
        fprintf(stderr, "client: cannot open %s: %s\n", url, nng_strerror(rv));
        return 3;
    }
    /* Proves now that the daemon answers (or ends the process), then checks
     * once per period on its own thread. */
    watchdog_start(&g_sock, WATCHDOG_PERIOD_MS, on_link_lost);

    if (store("example", "hunter2", &handle) != 0) return 1;
    conv_handle_to_ascii(handle.handle, text);
    printf("stored as %s\n", text);
    return read_back(&handle) == 0 ? 0 : 1;
}
