#include "rest/identity/scim/scim_work_gate.hpp"

#include <algorithm>

namespace quorvel::rest {

ScimWorkGate::Limits ScimWorkGate::share_of(std::size_t database_connections,
                                            std::size_t blocking_threads) {
  Limits limits;
  limits.running =
      std::max<std::size_t>(1, (std::max<std::size_t>(database_connections, 1) - 1) / 2);
  const std::size_t threads = std::max(limits.running, blocking_threads / 4);
  limits.waiting = threads - limits.running;
  return limits;
}

ScimWorkGate::ScimWorkGate(Limits limits) : limits_(limits) {}

ScimWorkGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

std::optional<ScimWorkGate::Turn> ScimWorkGate::enter() {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && running_ < limits_.running) {
    ++running_;
    return Turn(this);
  }
  if (queue_.size() >= limits_.waiting) return std::nullopt;
  Waiter waiter;
  const auto place = queue_.insert(queue_.end(), &waiter);
  // The turn is handed over by the one leaving: the running count stays as it was.
  if (!turn_handed_.wait_for(lock, limits_.patience, [&] { return waiter.admitted; })) {
    queue_.erase(place);
    return std::nullopt;
  }
  return Turn(this);
}

std::size_t ScimWorkGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ScimWorkGate::leave() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  queue_.front()->admitted = true;
  queue_.pop_front();
  turn_handed_.notify_all();
}

}  // namespace quorvel::rest
