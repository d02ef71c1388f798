#include "base/clock.hpp"

#include <atomic>

namespace lv {

namespace {

std::atomic<std::int64_t> offset_ns{0};

}  // namespace

std::int64_t now_ns_i64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + offset_ns.load();
}

std::int64_t now_ms_i64() {
  const std::int64_t ns = now_ns_i64();
  // Floor, so a time before the epoch stays before it.
  return ns >= 0 ? ns / 1'000'000 : -((-ns + 999'999) / 1'000'000);
}

std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns.load());
}

void advance_clocks_for_tests(std::chrono::milliseconds by) {
  if (by.count() > 0) offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

}  // namespace lv
