// requester_socket: not yet built.
#include "internal.h"
