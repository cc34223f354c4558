/*
 * Hands out permits in arrival order: a caller that finds none free, or others ahead, queues a
 * ticket, and a release, a close or a departure wakes all waiters to recheck their turn.
 */
#include "core/fifo_semaphore.hpp"

#include <algorithm>

namespace quorvel {

FifoSemaphore::FifoSemaphore(std::size_t permits) : permits_(permits) {}

FifoSemaphore::Outcome FifoSemaphore::acquire(
    std::optional<std::chrono::steady_clock::duration> limit) {
  std::unique_lock lock(mutex_);
  if (closed_) return Outcome::Closed;
  // A free permit goes to a newcomer only when nobody waits before it.
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Outcome::Acquired;
  }
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  const auto first_in_line = [&] {
    return closed_ || (permits_ > 0 && waiters_.front() == ticket);
  };
  bool ready = true;
  if (limit) {
    // The deadline is fixed once, so wake-ups meant for others do not lengthen the wait.
    ready = changed_.wait_until(lock, std::chrono::steady_clock::now() + *limit, first_in_line);
  } else {
    changed_.wait(lock, first_in_line);
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
  if (closed_) {
    changed_.notify_all();
    return Outcome::Closed;
  }
  if (!ready) {
    // Leaving the line may put a waiter with a free permit at its head.
    changed_.notify_all();
    return Outcome::TimedOut;
  }
  --permits_;
  // With two permits free and tickets 4 and 5 waiting, 5 may have woken first and slept again;
  // this wakes it once 4 has left.
  changed_.notify_all();
  return Outcome::Acquired;
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++permits_;
  }
  // Waking just one could pick a waiter behind the head, which would sleep again and leave the
  // permit unused.
  changed_.notify_all();
}

void FifoSemaphore::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quorvel
