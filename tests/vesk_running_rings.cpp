// Tells the test suite's ring-file clean-up (ring_files.sh) which rings still belong to a running
// process, by the check that the logger's pruning and `veskctl logs` use: a shell cannot ask
// for the lock that a ring's writer holds.
//   vesk_running_rings DIR < NAMES
// Reads file names of DIR, one a line, and prints those whose process still runs (or whose
// state the system will not tell). Exits 2 when DIR cannot be opened as a safe ring directory.
#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include "log_ring.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vesk_running_rings DIR < NAMES\n", stderr);
        return 2;
    }
    const vesk::ring_dir dir = vesk::open_ring_dir(argv[1]);
    if (dir.fd < 0) {
        std::fprintf(stderr, "vesk_running_rings: %s is no ring directory to read\n", argv[1]);
        return 2;
    }
    for (std::string name; std::getline(std::cin, name);) {
        if (vesk::is_ring_process_running(dir.fd, name.c_str())) std::cout << name << '\n';
    }
    (void)close(dir.fd);
    return std::cout.flush() ? 0 : 1;
}
