// What the update-stream clients of the benches share: the clock the receipts are stamped with,
// the wait for their streams and the percentiles of their latencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Opens `total` streams through `open(n)`, in waves of 500 each awaited before the next (a
// server flooded with subscriptions at once answers none of them in time), then waits for all of
// them; on a stream that fails or a wave that does not get its snapshots in time, says so on
// stderr and ends the process: a run with missing streams measures nothing.
template <class Open>
void open_streams_in_waves(int total, const std::atomic<int>& ready, const std::atomic<int>& failed,
                           Open&& open) {
  constexpr int kWave = 500;
  for (int n = 0; n < total; ++n) {
    open(n);
    if ((n + 1) % kWave == 0 &&
        !wait_for_streams(ready, failed, n + 1, std::chrono::seconds(120))) {
      std::fprintf(stderr, "streams did not get their snapshots: %d of %d\n", ready.load(), n + 1);
      std::_Exit(1);
    }
  }
  if (!wait_for_streams(ready, failed, total, std::chrono::seconds(120)) || failed.load() > 0) {
    std::fprintf(stderr, "streams ready: %d, failed: %d\n", ready.load(), failed.load());
    std::_Exit(1);
  }
}

// The value at fraction p (0 to 1) of values sorted ascending, nearest rank; not empty.
inline double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace quorvel::bench
