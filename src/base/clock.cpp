#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace lv {

namespace {

std::atomic<std::int64_t (*)()> g_clock{nullptr};

std::int64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::int64_t now_ms_i64() {
  if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
  return system_now_ms();
}

void set_clock_for_tests(std::int64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

}  // namespace lv
