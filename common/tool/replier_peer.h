// What veskctl's daemon and the tests may ask of the replier beyond its public header. Not
// exported from the shared library nor installed; a program that uses it links the library's
// objects.
#ifndef VESKUTILS_REPLIER_PEER_H
#define VESKUTILS_REPLIER_PEER_H

#include <cstdint>

#include "veskutils/replier_socket.h"

namespace vesk {

// The user of the peer that sent `request`, which a handler of `sock` holds: from the credentials
// that the connection's socket had when it was admitted (they cannot change), else asked of the
// connection. False when its transport names no user (every one but IPC) or the connection is
// gone. Any thread, while the request's message is held.
bool replier_peer_uid(const replier_socket* sock, const replier_msg* request, std::uint64_t* uid);

}  // namespace vesk

#endif  // VESKUTILS_REPLIER_PEER_H
