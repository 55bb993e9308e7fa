// The daemon's endpoint as veskctl's commands meet it: URLs checked before use, the socket file
// of an ipc:// endpoint probed when no answer comes, and the socket file a listener made.
#ifndef VESKCTL_ENDPOINT_H
#define VESKCTL_ENDPOINT_H

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "veskutils.h"

namespace veskctl {

// False, after a message that names `option` and the URL it probably meant, when `url` has no
// scheme (a bare path, say).
bool is_endpoint_url(const char* option, const std::string& url);

// The socket file's path of an ipc:// endpoint; nullopt for other transports.
std::optional<std::string> ipc_path(const std::string& url);

// Why a connection to the socket file at `path` fails, or empty when something listens there.
std::string probe_socket_file(const std::string& path);

// Warns on standard error when `url` is an ipc:// endpoint with a relative
// path, which names a file in the current directory.
void flag_relative_endpoint(const std::string& url);

// Why no reply came from the daemon at `url` within `timeout_ms` (0: no time-out): for an
// ipc:// endpoint, no socket file, nobody listening on it, or a listener that did not answer
// in time.
std::string no_reply_text(const std::string& url, std::int32_t timeout_ms);

// The requester socket of this process, opened on `url`; NULL when it cannot
// be opened, after a message on standard error, with the exit status in
// `*exit_code`. The socket lives until the process ends.
requester_socket* open_requester(const std::string& url, int* exit_code);

// An "ipc://" endpoint that cannot be served is refused in plain words, after `command`, before
// a replier listens there (whose failed listen would end the process with a crash report):
// something answering there, or a socket path that cannot be made. EXIT_OK to go on, otherwise
// the exit status.
int check_ipc_endpoint(const char* command, const std::string& url);

// The socket file that a listener made for an ipc:// endpoint, known by device and inode so that
// only that file is removed at the end, not one that another daemon made there since.
struct socket_file {
    std::string path;  // empty: no socket file to remove
    dev_t dev;
    ino_t ino;
};
socket_file made_socket_file(const std::string& url);  // right after the listen
void remove_socket_file(const socket_file& made);

}  // namespace veskctl

#endif  // VESKCTL_ENDPOINT_H
