// Service-control stand-in: tells the service manager over its notification socket that the
// daemon is ready.
#include "pardex.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define PARDEX_EXPORT __attribute__((visibility("default")))

namespace {

const char READY[] = "READY=1";

// Fills `addr` from NOTIFY_SOCKET's value; "@name" names the abstract namespace. Returns the
// address length, or 0 when the name does not fit.
socklen_t socket_address(const char* name, sockaddr_un& addr) {
    std::size_t len = std::strlen(name);
    if (len == 0 || len >= sizeof addr.sun_path) return 0;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract names are counted, not NUL-terminated
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

}  // namespace

extern "C" {

PARDEX_EXPORT int pardex_notify_ready(void) {
    const char* name = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): read once at start-up
    if (name == nullptr) return 0;
    sockaddr_un addr = {};
    socklen_t addr_len = socket_address(name, addr);
    if (addr_len == 0) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ssize_t sent =
        sendto(fd, READY, sizeof READY - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    (void)close(fd);  // datagram already handed over or lost
    return sent == static_cast<ssize_t>(sizeof READY - 1) ? 1 : 0;
}

}  // extern "C"
