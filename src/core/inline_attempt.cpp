#include "core/inline_attempt.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::inline_attempt {
namespace {

enum class Phase { None, Attempt, Commit };

// Read on every charge, which the evaluation of each condition makes: plain data, so that the
// thread's copy is reached without the guarded access a thread_local with a destructor takes.
struct ThreadState {
  Phase phase = Phase::None;
  bool abandoned = false;
  std::uint64_t work = 0;  // charged so far in this attempt
};

thread_local constinit ThreadState state;
// The effects of the thread's attempt, kept across attempts so that a thread reuses its capacity.
thread_local std::vector<std::function<void()>> deferred;

}  // namespace

bool may_block() { return state.phase == Phase::None; }

bool deferring() { return state.phase == Phase::Attempt; }

void ensure_may_block() {
  if (state.phase != Phase::Attempt) return;
  state.abandoned = true;
  throw WouldBlock{};
}

void charge(std::uint64_t units) {
  if (state.phase != Phase::Attempt) return;
  // Compared with what is left, so that no estimate, however large, can wrap the sum.
  if (units > kWorkBudget - std::min(state.work, kWorkBudget)) {
    state.work = kWorkBudget + 1;
    ensure_may_block();
  }
  state.work += units;
}

void defer(std::function<void()> effect) {
  if (state.phase == Phase::Attempt) {
    deferred.push_back(std::move(effect));
    return;
  }
  effect();
}

namespace detail {

Scope::Scope() : outermost_(state.phase == Phase::None) {
  if (!outermost_) return;
  state.phase = Phase::Attempt;
  state.abandoned = false;
  state.work = 0;
  deferred.clear();
}

Scope::~Scope() {
  if (!outermost_) return;
  state.phase = Phase::None;
  state.abandoned = false;
  deferred.clear();
}

bool Scope::abandoned() const { return state.abandoned; }

void Scope::commit() {
  state.phase = Phase::Commit;
  // An effect may defer another (it then runs at once, as the phase is no longer an attempt).
  auto effects = std::move(deferred);
  deferred.clear();
  for (auto& effect : effects) effect();
  effects.clear();
  // Gives the capacity back for the next attempt.
  if (deferred.empty()) deferred = std::move(effects);
}

}  // namespace detail
}  // namespace quorvel::inline_attempt
