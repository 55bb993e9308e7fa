// qvl_util: not yet built.
#include "internal.h"
