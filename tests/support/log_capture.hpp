// Captures the log records written while it lives, for tests that check what was logged.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Routes every target at every level into this capture; restores silence when destroyed.
  // Failures written before it count as new again (core/log_repeats).
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  bool contains(spdlog::level::level_enum level, std::string_view message) const;
  // contains(), waited for up to five seconds: a record written on another thread may reach
  // the capture a moment after the answer it belongs to.
  bool eventually_contains(spdlog::level::level_enum level, std::string_view message) const;
  // The messages of that level, one a line: what a failed expectation shows.
  std::string messages(spdlog::level::level_enum level) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel::testing
