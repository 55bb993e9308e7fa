// schema: not yet built.
#include "internal.h"
