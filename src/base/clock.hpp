#pragma once
// The one clock of the core: real time for stamps, a monotonic clock for
// intervals. Tests move both forward instead of waiting.
#include <chrono>
#include <cstdint>

namespace lv {

// Nanoseconds / milliseconds since the Unix epoch; negative before it.
std::int64_t now_ns_i64();
std::int64_t now_ms_i64();

// Never runs backwards and ignores changes of the system time.
std::chrono::steady_clock::time_point monotonic_now();

// Moves both clocks forward by `by` for the rest of the process (tests only;
// a negative amount is ignored).
void advance_clocks_for_tests(std::chrono::milliseconds by);

}  // namespace lv
