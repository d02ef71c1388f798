/*
 * Reads the system and steady clocks and adds one shared offset to both, so stamps and intervals
 * move together in tests. A clock set by set_clock_for_tests replaces the milliseconds alone, and
 * the offset is not added to its value.
 */
#include "base/clock.hpp"

#include <atomic>

namespace lv {

namespace {

std::atomic<std::int64_t> offset_ns{0};
std::atomic<std::int64_t (*)()> g_clock{nullptr};

}  // namespace

std::int64_t now_ns_i64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + offset_ns.load();
}

std::int64_t now_ms_i64() {
  if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
  const std::int64_t ns = now_ns_i64();
  // 1,234,567,890 ns gives 1234 ms.
  return ns < 0 ? 0 : ns / 1'000'000;
}

std::uint64_t now_ms_u64() {
  const std::int64_t ms = now_ms_i64();
  // A replaced clock may return a negative value, which the cast would turn into a huge stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns.load());
}

void advance_clocks_for_tests(std::chrono::milliseconds by) {
  if (by.count() > 0) offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

void set_clock_for_tests(std::int64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

}  // namespace lv
