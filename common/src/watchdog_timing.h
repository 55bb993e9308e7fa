// The keepalive watchdog's clock arithmetic, apart from its thread so that it can be tested.
#ifndef VESKUTILS_WATCHDOG_TIMING_H
#define VESKUTILS_WATCHDOG_TIMING_H

#include <cstdint>
#include <ctime>

namespace vesk {

// Milliseconds of a monotonic clock reading, in 64 bits: no wrap for the life of a system.
[[nodiscard]] std::uint64_t watchdog_reading_ms(const timespec& reading);

// The rest of the period after a keepalive that began at `start` and ended at `end`: the
// period minus the elapsed whole milliseconds, or 0 when the keepalive took the whole
// period or longer. Any uint32_t period, without overflow.
[[nodiscard]] std::uint64_t watchdog_pause_ms(const timespec& start, const timespec& end,
                                              std::uint32_t period_ms);

// The pause as nanosleep takes it: whole seconds and the rest in nanoseconds, so that no
// pause wraps (a count of microseconds in 32 bits did above 4,294,967 ms).
[[nodiscard]] timespec watchdog_pause_span(std::uint64_t pause_ms);

// A keepalive's time-out for `period_ms`: the period itself, capped at the largest time-out
// the requester socket takes (INT32_MAX ms, about 24.8 days); 0 stays 0 (none).
[[nodiscard]] std::int32_t watchdog_timeout_ms(std::uint32_t period_ms);

}  // namespace vesk

#endif  // VESKUTILS_WATCHDOG_TIMING_H
