/* The floor of the footprint table: a process that links nothing but the C
 * library and does nothing but report that main runs. */
#include "footprint_ready.h"

int main(void) {
    footprint_ready_then_idle();
}
