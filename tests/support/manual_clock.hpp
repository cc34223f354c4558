// A steady clock a test moves by hand, for the limiters and quotas that take a LimiterClock. It
// starts an hour after the clock's epoch; copies of its function share its time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/token_bucket.hpp"

namespace quorvel::testing {

class ManualClock {
 public:
  LimiterClock fn() const {
    return [now = now_] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
  }
  void advance(std::chrono::nanoseconds step) { *now_ += step.count(); }
  std::int64_t ns() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::nanoseconds(std::chrono::hours(1)).count());
};

}  // namespace quorvel::testing
