/*
 * Answers judgment calls from scripted values that one mutex guards. Each call is recorded and
 * announced first, takes at most one queued error, then sleeps until the gate is open. Both the
 * gate and wait_for_calls() use the same condition variable, so every change of either is
 * announced to all waiters.
 */
#include "support/integrations/scripted_tessaron.hpp"

#include <utility>

namespace quorvel::testing {

void ScriptedTessaron::answer(const std::string& name, logic::judgment::Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(name, std::move(answer));
}

void ScriptedTessaron::usage(logic::judgment::Usage usage) {
  std::lock_guard lock(mutex_);
  usage_ = usage;
}

void ScriptedTessaron::fail_next(logic::judgment::TessaronError error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

void ScriptedTessaron::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedTessaron::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool ScriptedTessaron::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

std::vector<ScriptedTessaron::Call> ScriptedTessaron::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedTessaron::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

logic::judgment::TessaronResult ScriptedTessaron::call_tessaron(
    logic::judgment::Json state, logic::judgment::Questions questions) const {
  std::unique_lock lock(mutex_);
  calls_.push_back(Call{std::move(state), std::move(questions)});
  // Announced before the gate is checked, so wait_for_calls() also counts calls that are still
  // held.
  changed_.notify_all();
  // The error is taken when the call arrives, so that held calls fail in their arrival order.
  std::optional<logic::judgment::TessaronError> error;
  if (!errors_.empty()) {
    error = std::move(errors_.front());
    errors_.pop_front();
  }
  // The wait gives up the mutex while it sleeps, so answer(), usage() and release() can run
  // meanwhile. A held call replies with the answers as they stand when it wakes.
  changed_.wait(lock, [&] { return !held_; });
  if (error) return std::unexpected(std::move(*error));
  return logic::judgment::KestruneResponse{.model = model_, .answers = answers_, .usage = usage_};
}

}  // namespace quorvel::testing
