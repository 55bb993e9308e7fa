/* libveskutils: the shared runtime of the processes that talk to the
 * secret-keeping daemon quenvaled. Include this one header. */
#ifndef VESKUTILS_H
#define VESKUTILS_H

/* The library's version, the same as its pkg-config file and CMake package
 * give (a test holds them together). */
#define VESKUTILS_VERSION_MAJOR 1
#define VESKUTILS_VERSION_MINOR 0
#define VESKUTILS_VERSION_PATCH 0
#define VESKUTILS_VERSION "1.0.0"

#include "veskutils/schema.h"
#include "veskutils/log.h"
#include "veskutils/transport.h"
#include "veskutils/msg_coding.h"
#include "veskutils/conversion.h"
#include "veskutils/requester_socket.h"
#include "veskutils/replier_socket.h"
#include "veskutils/qvl_util.h"
#include "veskutils/watchdog.h"

#endif /* VESKUTILS_H */
