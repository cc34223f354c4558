// The process logger, configured from the YAML logging file of the working directory.
//
// File shape (every key not listed here is refused, so a misspelt key cannot go unnoticed):
//
//   refresh_rate: 30 seconds      # optional; the file is then re-read that often and re-applied
//                                 # when it changed. Units: s/sec/second(s), m/min/minute(s),
//                                 # h/hour(s); a bare number is seconds. Above 0, at most a year.
//                                 # Read at start only: a changed rate needs a restart.
//   appenders:                    # named destinations; only those used below are opened
//     stdout:
//       kind: console             # console | rolling_file
//       target: stdout            # console only: stdout (default) | stderr
//       encoder:                  # optional; default: pattern with the default pattern below
//         kind: pattern           # pattern | json
//         pattern: "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %n - %v"
//                                 # spdlog pattern flags (%n is the target, %v the message);
//                                 # optional, default as shown
//     file:
//       kind: rolling_file
//       path: var/log/quorvel.log # relative to the working directory; folders are created
//       policy:
//         max_size: 10 MB         # roll over beyond this size: a number with B, KB, MB or GB
//                                 # (1 KB = 1024 bytes); a bare number is bytes
//         max_files: 5            # rolled files kept beside the live one (0 to 200000)
//       encoder:
//         kind: json              # one JSON object per line: time (RFC 3339, UTC,
//                                 # microseconds, "Z"), level (TRACE, DEBUG, INFO, WARN, ERROR,
//                                 # CRITICAL), target, message, thread
//   root:                         # required
//     level: info                 # trace | debug | info | warn | error | off (any case)
//     appenders: [stdout]         # optional, default none
//   loggers:                      # optional; per target, the most specific "::" prefix wins
//     cindral_backend::database:
//       level: warn               # required
//       appenders: [file]         # optional, default none
//       additive: true            # optional, default true: also write to the appenders of the
//                                 # enclosing targets and the root
//
// Times are always written in UTC. Records of file appenders are flushed one by one, so a
// crash loses none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::startup {

// Looked up in the working directory.
inline constexpr std::string_view kLoggingFile = "logging.yaml";

// Keeps one logging file applied. When the file asks for a refresh rate, a background thread
// calls reload_now() once per period; destroying the handle stops that thread.
class LoggingHandle {
 public:
  enum class Reload { Unchanged, Applied, Failed };

  // Reads, checks and applies the file. On an error nothing has changed.
  static std::expected<std::unique_ptr<LoggingHandle>, std::string> open(
      std::filesystem::path file);

  ~LoggingHandle();
  LoggingHandle(const LoggingHandle&) = delete;
  LoggingHandle& operator=(const LoggingHandle&) = delete;

  // Re-reads the file and applies it when its text changed. A file that cannot be read or
  // checked leaves the current set-up in place and is reported by one warning per distinct
  // error (target "cindral_backend"), so a broken file does not flood the log every period.
  Reload reload_now();

  // Whether the file asked for periodic re-reading. The rate is taken from the file when the
  // handle opens; a changed refresh_rate takes effect at the next start.
  bool refreshing() const;

 private:
  explicit LoggingHandle(std::filesystem::path file);
  void watch(std::stop_token stop, std::chrono::seconds period);

  std::filesystem::path file_;
  std::mutex reload_mutex_;
  std::string applied_text_;  // guarded by reload_mutex_
  std::string last_error_;    // guarded by reload_mutex_

  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread watcher_;  // last member: stopped and joined before the rest goes away
};

// Installs the process logger from kLoggingFile in the working directory, or from `file`.
// The error names the file and the problem; nothing is logged for it, since the logger is
// what failed. Calling it again replaces the earlier set-up and its re-reading.
std::expected<void, std::string> init_logging();
std::expected<void, std::string> init_logging(const std::filesystem::path& file);

// Ends the periodic re-read started by init_logging and flushes every logger. The set-up
// stays in place, so records written afterwards still reach their appenders.
void stop_logging();

}  // namespace quorvel::startup
