/* libveskutils: the shared runtime of the processes that talk to the
 * secret-keeping daemon quenvaled. Include this one header. */
#ifndef VESKUTILS_H
#define VESKUTILS_H

#include "veskutils/schema.h"
#include "veskutils/log.h"
#include "veskutils/msg_coding.h"
#include "veskutils/conversion.h"
#include "veskutils/requester_socket.h"
#include "veskutils/replier_socket.h"
#include "veskutils/qvl_util.h"
#include "veskutils/watchdog.h"

#endif /* VESKUTILS_H */
