// What the update-stream clients of the benches share: the clock the receipts are stamped with,
// the wait for their streams and the percentiles of their latencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorvel::bench {

// Unix nanoseconds: the scripts that drive the clients stamp their requests on the same clock.
inline std::int64_t unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until `counter` and `failed` together reach `target`; false when `limit` passed first.
inline bool wait_for_streams(const std::atomic<int>& counter, const std::atomic<int>& failed,
                             int target, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (counter.load() + failed.load() < target) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The value at fraction p (0 to 1) of values sorted ascending, nearest rank; not empty.
inline double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace quorvel::bench
