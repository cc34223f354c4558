// Repeats of one failure kept from filling the log. While the database is out of reach every
// request fails the same way; a record for each would bury everything else. So the first is
// written, repeats within 10 s of the last one written are left out and counted, and the next
// one written says how many were left out. A failure is known by its log target and a kind its
// writer names (the step that failed, or the failure's own text); each pair is limited on its
// own, so a different failure is still written at once.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"

namespace quorvel::log {

inline constexpr std::chrono::seconds kRepeatWindow{10};
// Failures followed at once; beyond it a failure of a new kind is written without being
// followed, so that failures whose texts all differ cannot grow the table without bound.
inline constexpr std::size_t kMaxRepeatKinds = 1024;

class RepeatLimiter {
 public:
  explicit RepeatLimiter(std::shared_ptr<const Clock> clock = system_clock(),
                         std::chrono::microseconds window = kRepeatWindow,
                         std::size_t max_kinds = kMaxRepeatKinds);

  // A failure of `kind` under `target` has happened. None when it is to be left out (the same
  // failure was written less than a window ago); otherwise it is to be written, and the answer
  // is how many of its repeats were left out since the last one written.
  std::optional<std::uint64_t> admit(std::string_view target, std::string_view kind);

  // The failures are over (what they depended on works again): answers how many records were
  // left out since the last ones written, of every failure, and forgets them all, so that the
  // next failure of any kind is written at once.
  std::uint64_t recover();

 private:
  struct Followed {
    Timestamp written;
    std::uint64_t left_out = 0;
  };

  const std::shared_ptr<const Clock> clock_;
  const std::chrono::microseconds window_;
  const std::size_t max_kinds_;
  std::mutex mutex_;
  std::unordered_map<std::string, Followed> followed_;
};

// The limiter of the process's failure records.
RepeatLimiter& repeat_limiter();

// The text a written repeat ends with, after `left_out` were left out (empty for none).
std::string left_out_note(std::uint64_t left_out);

// Writes the record at `level` under `logger` unless the process's limiter leaves it out as a
// repeat of `kind`; the text is formatted only when the record is written.
template <class... Args>
void log_limited(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind,
                 fmt::format_string<Args...> format, Args&&... args) {
  if (!logger.should_log(level)) return;
  const auto left_out = repeat_limiter().admit(logger.name(), kind);
  if (!left_out) return;
  logger.log(level, "{}{}", fmt::format(format, std::forward<Args>(args)...),
             left_out_note(*left_out));
}

}  // namespace quorvel::log
