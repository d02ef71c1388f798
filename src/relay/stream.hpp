#pragma once
// relay_stream (task) and relay_stream_cancel (main).
#include <chrono>

namespace lv {
class Dispatcher;

inline constexpr std::chrono::seconds kStreamIdleTimeout{90};

void register_relay_stream(Dispatcher& d);

// Replaces the 90 s read time-out of streams started afterwards; zero
// restores it. For tests that cannot wait that long.
void set_stream_idle_timeout_for_tests(std::chrono::milliseconds timeout);
}  // namespace lv
