// What changes for a test when the suite runs under qemu-user (make
// check-cross): longer waits, and qemu's own note after a fatal signal.
#ifndef VESK_TEST_EMULATION_H
#define VESK_TEST_EMULATION_H

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk_test {

// Factor on every wait and time bound of a test: VESK_TEST_TIME_SCALE from
// the environment (CTest sets it, larger under qemu-user), 1 when unset or
// not a whole number from 1 to 1000. It widens bounds only: what a test
// asserts stays the same.
std::uint32_t time_scale();

// `ms` milliseconds stretched by time_scale(), for waits and time-outs.
std::chrono::milliseconds scaled_ms(std::uint32_t ms);

// True when CTest runs the test under an emulator (VESK_TEST_EMULATOR set).
bool under_emulator();

// Regular expression for the line that qemu-user itself writes to standard
// error when the program dies of a signal that would dump core ("qemu:
// uncaught target signal 11 (Segmentation fault) - core dumped", even with a
// core limit of 0), optional; empty when not under an emulator. A death test
// that anchors a message at the end of the output appends it before its "$".
std::string emulator_signal_note();

}  // namespace vesk_test

#endif  // VESK_TEST_EMULATION_H
