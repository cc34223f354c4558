// Where "now" comes from for code whose outcome depends on the wall clock (scheduled and
// expiring state), so that tests can run it at an instant of their choosing.
#pragma once

#include <atomic>
#include <memory>

#include "core/time.hpp"

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC time at microsecond precision.
  virtual Timestamp now() const = 0;
};

// The process's clock: the system clock truncated to microseconds.
const std::shared_ptr<const Clock>& system_clock();

// A clock that reads what it was last set to; for tests and tools that replay time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp at) : at_(at) {}
  Timestamp now() const override { return at_.load(); }
  void set(Timestamp at) { at_.store(at); }
  void advance(std::chrono::microseconds by) { at_.store(at_.load() + by); }

 private:
  std::atomic<Timestamp> at_;
};

}  // namespace quorvel
