// veskctl's exit statuses, shared by every subcommand and by the scripts and tests that run it.
#ifndef VESKCTL_EXIT_CODES_H
#define VESKCTL_EXIT_CODES_H

namespace veskctl {

constexpr int EXIT_OK = 0;
constexpr int EXIT_DAEMON_REFUSED = 1;  // the daemon answered, with a result other than SUCCESS
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_CONNECTION = 3;

}  // namespace veskctl

#endif  // VESKCTL_EXIT_CODES_H
