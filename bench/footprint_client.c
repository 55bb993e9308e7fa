/* The library client of the footprint table, in plain C as a service on the
 * device is written: opens the requester socket, starts the watchdog (whose
 * start is one keepalive on this thread), reports the reply and idles with the
 * watchdog running.
 *   vesk_footprint_client URL */
#include <stdio.h>

#include <veskutils.h>

#include "footprint_ready.h"

enum { WATCHDOG_PERIOD_MS = 1000 };

/* NNG keeps pointers into the socket, which has no close: static storage. */
static requester_socket g_sock;

static void on_link_lost(void) {
    fputs("vesk_footprint_client: the daemon stopped answering\n", stderr);
    _exit(3);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: vesk_footprint_client URL\n", stderr);
        return 2;
    }
    if (requester_socket_init(&g_sock, argv[1]) != 0) return 1;
    watchdog_start(&g_sock, WATCHDOG_PERIOD_MS, on_link_lost);
    footprint_ready_then_idle();
}
