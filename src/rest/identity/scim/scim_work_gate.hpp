// How much of the server SCIM requests may hold at once. An identity provider synchronising a
// large directory sends many requests in parallel, each of which holds a database connection
// and a thread of the blocking pool; unbounded, they would take the whole connection pool and
// leave administrators and SDK calls queued behind them. The gate lets a few SCIM requests run,
// a few more wait their turn, and answers the rest 429 so that the provider backs off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/fifo_semaphore.hpp"

namespace quorvel::rest {

class ScimWorkGate {
 public:
  struct Limits {
    std::size_t running = 2;   // requests inside at once
    std::size_t waiting = 14;  // requests queued for a turn; more are refused at once
    std::chrono::milliseconds patience = std::chrono::seconds(10);  // a queued request's wait
  };

  // The share of a pool of `database_connections` connections and `blocking_threads` threads:
  // fewer than half of the connections (at least one), and a quarter of the threads in all.
  static Limits share_of(std::size_t database_connections, std::size_t blocking_threads);

  explicit ScimWorkGate(Limits limits);
  ScimWorkGate(const ScimWorkGate&) = delete;
  ScimWorkGate& operator=(const ScimWorkGate&) = delete;

  // A turn inside; given back when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept = default;

   private:
    friend class ScimWorkGate;
    struct Leave {
      void operator()(std::atomic<std::size_t>* inside) const { inside->fetch_sub(1); }
    };
    Turn(FifoSemaphore& semaphore, std::atomic<std::size_t>& inside)
        : permit_(semaphore), inside_(&inside) {}
    SemaphorePermit permit_;
    std::unique_ptr<std::atomic<std::size_t>, Leave> inside_;
  };

  // A turn, waiting in arrival order for one; nothing when the queue is full or the wait
  // outlasts the gate's patience.
  std::optional<Turn> enter();

  const Limits& limits() const { return limits_; }
  // Requests queued for a turn now.
  std::size_t waiting() const { return semaphore_.waiting(); }

 private:
  const Limits limits_;
  FifoSemaphore semaphore_;
  // Requests running or queued; past running + waiting a request is refused without queuing.
  std::atomic<std::size_t> inside_ = 0;
};

}  // namespace quorvel::rest
