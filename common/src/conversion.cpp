// conversion: not yet built.
#include "internal.h"
