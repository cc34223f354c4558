// How much of the server SCIM requests may hold at once. An identity provider synchronising a
// large directory sends many requests in parallel, each of which holds a database connection
// and a thread of the blocking pool; unbounded, they would take the whole connection pool and
// leave administrators and SDK calls queued behind them. The gate lets a few SCIM requests run,
// a few more wait their turn, and answers the rest 429 so that the provider backs off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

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
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (gate_) gate_->leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
      }
      return *this;
    }
    ~Turn();

   private:
    friend class ScimWorkGate;
    explicit Turn(ScimWorkGate* gate) : gate_(gate) {}
    ScimWorkGate* gate_;
  };

  // A turn, waiting in arrival order for one; nothing when the queue is full or the wait
  // outlasts the gate's patience.
  std::optional<Turn> enter();

  const Limits& limits() const { return limits_; }
  // Requests queued for a turn now.
  std::size_t waiting() const;

 private:
  void leave();

  // A queued request; handed a turn by the one that leaves.
  struct Waiter {
    bool admitted = false;
  };

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable turn_handed_;
  std::size_t running_ = 0;
  std::list<Waiter*> queue_;  // in arrival order
};

}  // namespace quorvel::rest
