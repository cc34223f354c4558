#include "core/log_repeats.hpp"

#include <fmt/format.h>

namespace quorvel::log {

RepeatLimiter::RepeatLimiter(std::shared_ptr<const Clock> clock, std::chrono::microseconds window,
                             std::size_t max_kinds)
    : clock_(std::move(clock)), window_(window), max_kinds_(max_kinds) {}

std::optional<std::uint64_t> RepeatLimiter::admit(std::string_view target, std::string_view kind) {
  const Timestamp now = clock_->now();
  std::string key;
  key.reserve(target.size() + 1 + kind.size());
  key.append(target).push_back('\x1f');
  key.append(kind);

  const std::lock_guard lock(mutex_);
  auto found = followed_.find(key);
  if (found == followed_.end()) {
    if (followed_.size() >= max_kinds_) {
      // Those whose window has ended with nothing left out carry nothing: the next of their
      // kind is written whether they are kept or not.
      std::erase_if(followed_, [&](const auto& entry) {
        return entry.second.left_out == 0 && now - entry.second.written >= window_;
      });
      if (followed_.size() >= max_kinds_) return 0;
    }
    followed_.emplace(std::move(key), Followed{.written = now});
    return 0;
  }
  Followed& failure = found->second;
  // A clock set back counts as the end of the window rather than stretching it.
  if (now >= failure.written && now - failure.written < window_) {
    ++failure.left_out;
    return std::nullopt;
  }
  failure.written = now;
  return std::exchange(failure.left_out, 0);
}

std::uint64_t RepeatLimiter::recover() {
  const std::lock_guard lock(mutex_);
  std::uint64_t left_out = 0;
  for (const auto& [key, failure] : followed_) left_out += failure.left_out;
  followed_.clear();
  return left_out;
}

RepeatLimiter& repeat_limiter() {
  static RepeatLimiter limiter;
  return limiter;
}

std::string left_out_note(std::uint64_t left_out) {
  if (left_out == 0) return {};
  return fmt::format(" ({} more since the last such line)", left_out);
}

}  // namespace quorvel::log
