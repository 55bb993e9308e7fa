// What the program's heap does with a block it takes back (wipe_on_free.cpp).
#ifndef VESKCTL_WIPE_ON_FREE_H
#define VESKCTL_WIPE_ON_FREE_H

namespace veskctl {

// Whether this program's `free` wipes every heap block it takes back: true on glibc 2.34 or
// later outside the sanitizer and valgrind runs. Where it does, a block about to be freed needs
// no wipe of its own.
bool is_free_wiping();

}  // namespace veskctl

#endif  // VESKCTL_WIPE_ON_FREE_H
