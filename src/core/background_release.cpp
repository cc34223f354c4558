#include "core/background_release.hpp"

#include <utility>

namespace quorvel {

BackgroundRelease::BackgroundRelease() : thread_([this] { run(); }) {}

BackgroundRelease::~BackgroundRelease() {
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  state_->wanted.notify_one();
  thread_.join();
}

void BackgroundRelease::give(const std::shared_ptr<State>& state,
                             std::shared_ptr<const void> owner) {
  {
    std::lock_guard lock(state->mutex);
    if (state->open) {
      state->waiting.push_back(std::move(owner));
      state->wanted.notify_one();
      return;
    }
  }
  // The release thread has stopped: freed here, outside the lock.
  owner.reset();
}

void BackgroundRelease::run() {
  std::unique_lock lock(state_->mutex);
  while (true) {
    state_->wanted.wait(lock, [&] { return !state_->open || !state_->waiting.empty(); });
    std::vector<std::shared_ptr<const void>> freeing = std::move(state_->waiting);
    state_->waiting.clear();
    const bool open = state_->open;
    // Freed without the lock: the threads that hand objects over never wait for the freeing.
    lock.unlock();
    freeing.clear();
    lock.lock();
    if (!open && state_->waiting.empty()) return;
  }
}

}  // namespace quorvel
