#pragma once
// The one clock of the core: real time for stamps, a monotonic clock for
// intervals. Tests move both forward, or put a clock of their own behind the
// milliseconds, instead of waiting.
#include <chrono>
#include <cstdint>

namespace lv {

// Nanoseconds since the Unix epoch; negative before it.
std::int64_t now_ns_i64();

// Milliseconds since the Unix epoch (whole seconds × 1000 plus the whole
// milliseconds of the fraction); 0 when the clock stands before the epoch.
std::int64_t now_ms_i64();

// The same as an unsigned stamp, for records that store it so.
std::uint64_t now_ms_u64();

// Never runs backwards and ignores changes of the system time.
std::chrono::steady_clock::time_point monotonic_now();

// Moves both clocks forward by `by` for the rest of the process (tests only;
// a negative amount is ignored).
void advance_clocks_for_tests(std::chrono::milliseconds by);

// Puts `clock` behind now_ms_i64 for the whole process; nullptr brings back
// the system clock (tests only).
void set_clock_for_tests(std::int64_t (*clock)());

}  // namespace lv
