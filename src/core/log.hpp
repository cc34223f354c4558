// Loggers by target. Every log record carries a target such as "cindral_backend::config";
// each target has its own spdlog logger whose level and sinks come from the logging
// configuration (the most specific configured target prefix wins, "::" separating levels).
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::log {

// The target of the messages of the start-up sequence itself.
inline constexpr std::string_view kStartupTarget = "cindral_backend";

struct TargetRule {
  std::string target;  // "cindral_backend::database" covers "cindral_backend::database::pool"
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<spdlog::sink_ptr> sinks;
  bool additive = true;  // also write to the sinks of the enclosing targets and the root
};

struct LogSetup {
  spdlog::level::level_enum root_level = spdlog::level::off;
  std::vector<spdlog::sink_ptr> root_sinks;
  std::vector<TargetRule> rules;
};

// Replaces the active set-up and re-applies it to every logger handed out so far.
void configure(LogSetup setup);

// The logger of one target, created on first use. Cheap enough to call per message, but
// callers on hot paths keep the pointer.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The logger of one target for callers that must never wait for a sink (the I/O threads): the
// level is checked on the caller's thread, and records that pass it are handed to one
// background writer. When the writer falls behind by more than a few thousand records, the
// oldest waiting ones are dropped rather than the caller blocked. It is a logger of its own,
// next to get(target), with the same name, level and sinks from the configuration.
std::shared_ptr<spdlog::logger> get_async(std::string_view target);

// True on the background writer's thread while it writes a batch of handed-off records: sinks
// that would flush each record may leave it to the flush that ends the batch, so that a busy
// logger costs a system call per batch instead of one per record.
bool writing_hand_off_batch();

// The pattern of a logging file's text records unless it names another.
inline constexpr std::string_view kDefaultPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %n - %v";

// spdlog's pattern formatter for `pattern`, with times in UTC and "\n" ending each record. For
// the default pattern, the one every record of a busy server passes through, a formatter of its
// own writes the same bytes (colour range included) without spdlog's step per flag.
std::unique_ptr<spdlog::formatter> make_pattern_formatter(const std::string& pattern);

// Flushes every sink of every logger (at exit, and in tests before reading a file sink or a
// capture); records handed off to the background writer are written first.
void flush_all();

}  // namespace quorvel::log
