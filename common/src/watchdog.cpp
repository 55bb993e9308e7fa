// watchdog: not yet built.
#include "internal.h"
