// The daemon's endpoint as veskctl's commands meet it: URLs checked, the socket file of an ipc://
// endpoint probed and the one a listener made removed again.
#include "endpoint.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "exit_codes.h"
#include "helpers.h"

namespace veskctl {
namespace {

// Storage for the process's one requester socket: NNG keeps pointers into
// it and there is no close, so it lives until exit.
requester_socket g_requester;

constexpr std::string_view IPC_SCHEME = "ipc://";

// The endpoint URL that a text without a scheme probably meant: the socket file it names.
std::string ipc_url_for(const std::string& path) {
    if (path.starts_with('/')) return "ipc://" + path;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return "ipc://" + (ec ? path : (here / path).string());
}

}  // namespace

// The socket file's path of an ipc:// endpoint; nullopt for other transports.
std::optional<std::string> ipc_path(const std::string& url) {
    if (!std::string_view(url).starts_with(IPC_SCHEME)) return std::nullopt;
    return url.substr(IPC_SCHEME.size());
}

// Why a connection to the socket file at `path` fails, or empty when something
// listens there. The probe connects and closes at once: the daemon sees a peer
// that leaves before it speaks.
std::string probe_socket_file(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return "no socket file " + path + ": the daemon is not running, or listens elsewhere";
        return "cannot see the socket file " + path + ": " + error_text(errno);
    }
    if (!S_ISSOCK(st.st_mode)) return path + " is not a socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "";  // too long to probe: NNG said what it could
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    const int rv = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    (void)close(fd);
    // EAGAIN: a listener whose queue of connections is full, which is still a listener.
    if (rv == 0 || err == EAGAIN) return "";
    if (err == ECONNREFUSED)
        return "nobody listens on " + path +
               ": the socket file is left from a daemon that is no longer running";
    if (err == EACCES || err == EPERM) return "no permission to connect to " + path;
    return "cannot connect to " + path + ": " + error_text(err);
}

bool is_endpoint_url(const char* option, const std::string& url) {
    if (url.find("://") != std::string::npos) return true;
    if (url.empty())
        warn("veskctl: %s is empty: it takes an endpoint URL such as ipc:///var/run/quenvale.ipc\n", option);
    else
        warn(
            "veskctl: %s %s is no endpoint URL: did you mean %s? (a URL is ipc://PATH, abstract://NAME or "
            "tcp://HOST:PORT)\n",
            option, url.c_str(), ipc_url_for(url).c_str());
    return false;
}

void flag_relative_endpoint(const std::string& url) {
    const std::optional<std::string> path = ipc_path(url);
    if (!path || path->empty() || path->front() == '/') return;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    warn(
        "veskctl: %s names a path relative to the current directory (%s); an absolute path is "
        "written ipc:///...\n",
        url.c_str(), ec ? path->c_str() : (here / *path).c_str());
}

std::string no_reply_text(const std::string& url, std::int32_t timeout_ms) {
    if (const std::optional<std::string> path = ipc_path(url)) {
        if (std::string cause = probe_socket_file(*path); !cause.empty()) return cause;
    }
    if (timeout_ms == 0) return "no reply from " + url;
    return "no answer from " + url + " within " + std::to_string(timeout_ms) + " ms";
}

requester_socket* open_requester(const std::string& url, int* exit_code) {
    const int rv = requester_socket_init(&g_requester, url.c_str());
    if (rv == 0) return &g_requester;
    warn("veskctl: cannot open a requester socket on %s: %s\n", url.c_str(), nng_strerror(rv));
    // A URL that NNG cannot use is the caller's mistake, not a lost link.
    const bool is_bad_url = rv == NNG_EINVAL || rv == NNG_EADDRINVAL || rv == NNG_ENOTSUP;
    *exit_code = is_bad_url ? EXIT_USAGE : EXIT_NO_CONNECTION;
    return nullptr;
}

int check_ipc_endpoint(const char* command, const std::string& url) {
    const std::optional<std::string> path = ipc_path(url);
    if (!path) return EXIT_OK;
    if (path->empty() || path->size() >= sizeof(sockaddr_un::sun_path)) {
        warn("%s: cannot serve %s: the socket path must have 1 to %zu characters\n", command, url.c_str(),
             sizeof(sockaddr_un::sun_path) - 1);
        return EXIT_NO_CONNECTION;
    }
    const std::size_t slash = path->rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
    struct stat st {};
    if (int err = stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR; err != 0) {
        warn("%s: cannot serve %s: directory %s: %s\n", command, url.c_str(), dir.c_str(),
             error_text(err).c_str());
        return EXIT_NO_CONNECTION;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        warn("%s: cannot create the socket %s: %s\n", command, path->c_str(), error_text(errno).c_str());
        return EXIT_NO_CONNECTION;
    }
    if (lstat(path->c_str(), &st) != 0) return EXIT_OK;  // nothing there yet
    if (!S_ISSOCK(st.st_mode)) {
        warn("%s: cannot serve %s: %s exists and is not a socket\n", command, url.c_str(), path->c_str());
        return EXIT_NO_CONNECTION;
    }
    if (probe_socket_file(*path).empty()) {
        warn("%s: a daemon already serves %s; not starting another\n", command, url.c_str());
        return EXIT_NO_CONNECTION;
    }
    return EXIT_OK;  // a socket left by a daemon that is gone: the listen replaces it
}

socket_file made_socket_file(const std::string& url) {
    socket_file made{};
    const std::optional<std::string> path = ipc_path(url);
    struct stat st {};
    if (!path || lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return made;
    made.path = *path;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    return made;
}

void remove_socket_file(const socket_file& made) {
    struct stat st {};
    if (made.path.empty() || lstat(made.path.c_str(), &st) != 0) return;
    // Another process's socket by now (a daemon started after this one): not ours to remove.
    if (!S_ISSOCK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) return;
    (void)unlink(made.path.c_str());  // at exit: a failure leaves what a kill would have left
}

}  // namespace veskctl
