// Serializer stand-in: not yet built.
#include "lumivane.h"
