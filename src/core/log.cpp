#include "core/log.hpp"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace quorvel::log {
namespace {

// Records waiting for the background writer, at most; beyond it the oldest are dropped.
constexpr std::size_t kHandOffQueue = 8192;
// How long flush_all waits for the background writer; it only falls short when the writer is
// stuck in a sink, and then waiting longer would not help.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// Receives numbered markers from the background writer. The writer is one thread taking
// records in order, so once marker n arrives everything handed off before it is written.
class DrainMarkerSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::uint64_t ticket = 0;
    std::from_chars(msg.payload.begin(), msg.payload.end(), ticket);
    std::lock_guard lock(mutex_);
    reached_ = std::max(reached_, ticket);
    reached_changed_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void wait_for(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    reached_changed_.wait_for(lock, kDrainLimit, [&] { return reached_ >= ticket; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_changed_;
  std::uint64_t reached_ = 0;
};

struct HandOff {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<DrainMarkerSink> marker;
  std::shared_ptr<spdlog::async_logger> marker_logger;
  std::uint64_t last_ticket = 0;

  HandOff()
      // One thread: the drain markers rely on records being written in the order handed off.
      : pool(std::make_shared<spdlog::details::thread_pool>(kHandOffQueue, 1)),
        marker(std::make_shared<DrainMarkerSink>()),
        // In a full queue the marker waits for room instead of pushing out a waiting record.
        marker_logger(std::make_shared<spdlog::async_logger>(
            "drain", marker, pool, spdlog::async_overflow_policy::block)) {
    marker_logger->set_level(spdlog::level::info);
  }

  // The writer thread ends (after writing what is queued) before the marker it may still be
  // signalling goes away.
  ~HandOff() { pool.reset(); }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Returns once every record handed off so far has reached its sinks.
  void drain() {
    const auto ticket = ++last_ticket;
    marker_logger->info("{}", ticket);
    marker->wait_for(ticket);
  }
};

struct Registry {
  std::mutex mutex;
  LogSetup setup;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> async_loggers;
  // Started with the first asynchronous logger. Declared last so that it is destroyed first:
  // its thread writes what is still queued before the loggers above go away.
  std::optional<HandOff> hand_off;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// A rule applies to its own target and to every target nested below it.
bool covers(std::string_view rule_target, std::string_view target) {
  if (!target.starts_with(rule_target)) return false;
  return target.size() == rule_target.size() || target.substr(rule_target.size()).starts_with("::");
}

void apply(const LogSetup& setup, spdlog::logger& logger) {
  std::vector<const TargetRule*> path;
  for (const auto& rule : setup.rules) {
    if (covers(rule.target, logger.name())) path.push_back(&rule);
  }
  std::ranges::sort(path, {}, [](const TargetRule* rule) { return rule->target.size(); });

  auto level = setup.root_level;
  std::vector<spdlog::sink_ptr> sinks = setup.root_sinks;
  for (const TargetRule* rule : path) {
    level = rule->level;
    if (!rule->additive) sinks.clear();
    // An appender named both here and by an enclosing target writes each record once.
    for (const auto& sink : rule->sinks) {
      if (std::ranges::find(sinks, sink) == sinks.end()) sinks.push_back(sink);
    }
  }
  // Loggers keep one distributing sink for life: swapping its children is thread-safe, while
  // replacing a logger's own sink list under concurrent logging would not be.
  auto& dist = static_cast<spdlog::sinks::dist_sink_mt&>(*logger.sinks().front());
  dist.set_sinks(std::move(sinks));
  logger.set_level(level);
  logger.flush_on(spdlog::level::warn);
}

}  // namespace

void configure(LogSetup setup) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.setup = std::move(setup);
  for (auto& [name, logger] : reg.loggers) apply(reg.setup, *logger);
  // Qualified: an asynchronous logger's base classes would pull std::apply in by ADL.
  for (auto& [name, logger] : reg.async_loggers) log::apply(reg.setup, *logger);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target),
                                                 std::make_shared<spdlog::sinks::dist_sink_mt>());
  apply(reg.setup, *logger);
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

std::shared_ptr<spdlog::logger> get_async(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.async_loggers.find(target); it != reg.async_loggers.end()) return it->second;
  if (!reg.hand_off) reg.hand_off.emplace();
  auto logger = std::make_shared<spdlog::async_logger>(
      std::string(target), std::make_shared<spdlog::sinks::dist_sink_mt>(), reg.hand_off->pool,
      spdlog::async_overflow_policy::overrun_oldest);
  log::apply(reg.setup, *logger);
  reg.async_loggers.emplace(std::string(target), logger);
  return logger;
}

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.hand_off) reg.hand_off->drain();
  for (auto& [name, logger] : reg.loggers) logger->flush();
  // An asynchronous logger's flush() would only queue the request; its records are written
  // by now, so its sinks are flushed directly.
  for (auto& [name, logger] : reg.async_loggers) logger->sinks().front()->flush();
}

}  // namespace quorvel::log
