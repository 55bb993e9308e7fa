// What the tests need of the replier beyond its public header.
#ifndef VESKUTILS_REPLIER_INTERNAL_H
#define VESKUTILS_REPLIER_INTERNAL_H

#include "veskutils/replier_socket.h"

namespace vesk {

// Stops every operation of the socket's carriers (each in flight ends cancelled, without being
// acted on) and frees their aios, so that the caller may free the storage. The library itself
// never closes a socket; a test that made one in heap storage does. No handler may still hold
// a request.
void replier_socket_stop(replier_socket* sock);

}  // namespace vesk

#endif  // VESKUTILS_REPLIER_INTERNAL_H
