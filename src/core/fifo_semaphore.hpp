// A counting semaphore whose waiters are served in the order they arrived, with a time limit on
// each wait and a way to shut it down. std::counting_semaphore promises neither the order nor a
// shut-down, and the AI judgment client and runner need both: the first caller to wait must be
// the first to be let through, and waiters must learn at once that no permit will ever come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quorvel {

class FifoSemaphore {
 public:
  enum class Outcome { Acquired, TimedOut, Closed };

  explicit FifoSemaphore(std::size_t permits);
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Waits for a permit, at most `limit` when one is given. A closed semaphore answers Closed
  // at once, also to the callers already waiting.
  Outcome acquire(std::optional<std::chrono::steady_clock::duration> limit);
  void release();
  // No permit is handed out any more; waiting callers return Closed.
  void close();

  std::size_t available() const;
  // Callers waiting for a permit now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t permits_;
  std::deque<std::uint64_t> waiters_;  // tickets in arrival order
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
};

// One permit held until the object goes.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(FifoSemaphore& semaphore) : semaphore_(&semaphore) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : semaphore_(other.semaphore_) {
    other.semaphore_ = nullptr;
  }
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      reset();
      semaphore_ = other.semaphore_;
      other.semaphore_ = nullptr;
    }
    return *this;
  }
  ~SemaphorePermit() { reset(); }
  // Gives the permit back now.
  void reset() {
    if (semaphore_ != nullptr) semaphore_->release();
    semaphore_ = nullptr;
  }

 private:
  FifoSemaphore* semaphore_ = nullptr;
};

}  // namespace quorvel
