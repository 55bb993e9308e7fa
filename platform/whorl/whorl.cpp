// Crash-handler stand-in: not yet built.
#include "whorl.h"
