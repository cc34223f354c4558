#include "core/log.hpp"

#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace quorvel::log {
namespace {

struct Registry {
  std::mutex mutex;
  LogSetup setup;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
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

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [name, logger] : reg.loggers) logger->flush();
}

}  // namespace quorvel::log
