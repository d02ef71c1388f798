#pragma once
// The one wall clock of the core. Tests replace it to step through time
// windows without waiting.
#include <cstdint>

namespace lv {

// Milliseconds since the Unix epoch (whole seconds × 1000 plus the whole
// milliseconds of the fraction); 0 when the clock stands before the epoch.
std::int64_t now_ms_i64();

// Puts `clock` behind now_ms_i64 for the whole process; nullptr brings back
// the system clock.
void set_clock_for_tests(std::int64_t (*clock)());

}  // namespace lv
