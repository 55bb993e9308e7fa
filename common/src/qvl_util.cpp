// qvl_util: typed requests to the daemon, and the helpers that tie a process to its surroundings.
#include "veskutils/qvl_util.h"

#include <cstdlib>

#include "internal.h"
#include "pardex.h"
#include "whorl.h"

// Daemon integration helpers.
extern "C" {

const char* quenvale_endpoint(void) {
    // Not copied: callers must not change the environment while they use the result.
    const char* endpoint = std::getenv("QUENVALED");  // NOLINT(concurrency-mt-unsafe)
    return endpoint != nullptr ? endpoint : "ipc:///var/run/quenvale.ipc";
}

void notify_initsystem(void) {
    // A daemon that cannot tell the init system still serves: log and carry on.
    if (int rv = pardex_notify_ready(); rv != 1) VESK_LOG("Notify pardex failed: %d", rv);
}

// Every process registers under the daemon's name, whatever its own program is called.
int install_crashhandler(void) {
    return install_crash_handler("quenvaled");
}

}  // extern "C"
