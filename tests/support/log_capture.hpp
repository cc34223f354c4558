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
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel::testing
