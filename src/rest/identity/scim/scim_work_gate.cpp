/*
 * Counts each request in before it may queue, then takes a semaphore permit; the returned Turn
 * undoes both when destroyed.
 */
#include "rest/identity/scim/scim_work_gate.hpp"

#include <algorithm>

namespace quorvel::rest {

ScimWorkGate::Limits ScimWorkGate::share_of(std::size_t database_connections,
                                            std::size_t blocking_threads) {
  // With 20 connections and 64 threads, running is (20 - 1) / 2 = 9, the gate holds max(9, 16) =
  // 16 requests in all, and waiting is 7.
  Limits limits;
  limits.running =
      std::max<std::size_t>(1, (std::max<std::size_t>(database_connections, 1) - 1) / 2);
  const std::size_t threads = std::max(limits.running, blocking_threads / 4);
  limits.waiting = threads - limits.running;
  return limits;
}

ScimWorkGate::ScimWorkGate(Limits limits) : limits_(limits), semaphore_(limits.running) {}

std::optional<ScimWorkGate::Turn> ScimWorkGate::enter() {
  if (inside_.fetch_add(1) >= limits_.running + limits_.waiting) {
    inside_.fetch_sub(1);
    return std::nullopt;
  }
  if (semaphore_.acquire(limits_.patience) != FifoSemaphore::Outcome::Acquired) {
    inside_.fetch_sub(1);
    return std::nullopt;
  }
  return Turn(semaphore_, inside_);
}

}  // namespace quorvel::rest
