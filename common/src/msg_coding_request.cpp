// msg_coding_request: not yet built.
#include "internal.h"
