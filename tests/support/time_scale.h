// Waits and time bounds of the tests, stretched where the suite runs slower
// than on the development machine (under qemu-user).
#ifndef VESK_TEST_TIME_SCALE_H
#define VESK_TEST_TIME_SCALE_H

#include <chrono>
#include <cstdint>

namespace vesk_test {

// Factor on every wait and time bound of a test: VESK_TEST_TIME_SCALE from
// the environment (CTest sets it, larger under qemu-user), 1 when unset or
// not a whole number from 1 to 1000. It widens bounds only: what a test
// asserts stays the same.
std::uint32_t time_scale();

// `ms` milliseconds stretched by time_scale(), for waits and time-outs.
std::chrono::milliseconds scaled_ms(std::uint32_t ms);

}  // namespace vesk_test

#endif  // VESK_TEST_TIME_SCALE_H
