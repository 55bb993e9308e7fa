// msg_coding_reply: not yet built.
#include "internal.h"
