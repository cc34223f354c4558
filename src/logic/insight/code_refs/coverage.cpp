/*
 * Turns a number of days into the earliest scan time that still counts, settling at
 * Timestamp::min() when the window is too long.
 */
#include "logic/insight/code_refs/coverage.hpp"

#include <chrono>
#include <limits>

namespace quorvel::logic {

Timestamp coverage_cutoff(Timestamp now, std::uint32_t coverage_days) {
  using std::chrono::microseconds;
  constexpr std::int64_t kSecondsPerDay = 86400;
  constexpr std::int64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // Fits: at most 2^32 days of 86400 seconds.
  const std::int64_t seconds = static_cast<std::int64_t>(coverage_days) * kSecondsPerDay;
  // From 106751992 days on, the multiplication by 1'000'000 below would overflow.
  if (seconds > kMostSeconds) return Timestamp::min();
  return checked_add(now, -microseconds(seconds * 1'000'000)).value_or(Timestamp::min());
}

}  // namespace quorvel::logic
