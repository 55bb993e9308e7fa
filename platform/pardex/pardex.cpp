// Service-control stand-in: not yet built.
#include "pardex.h"
