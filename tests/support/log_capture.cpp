/*
 * Collects log records in a sink that the constructor installs at the root of the logging setup
 * and the destructor takes out again. Every check goes through records(), which flushes the log
 * and then copies what the sink holds. The checks therefore work on a copy and hold no lock while
 * logging goes on.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogRecord> records;

  std::vector<LogRecord> snapshot() {
    std::lock_guard lock(mutex_);
    return records;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records.clear();
  }

 protected:
  // The base class calls this with mutex_ already held, so locking here again would deadlock. The
  // name and text are copied because the message only views buffers that may be gone after the
  // call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // A failure an earlier test had written moments ago would otherwise be left out here as its
  // repeat.
  log::repeat_limiter().recover();
  log::LogSetup setup;
  setup.root_level = spdlog::level::trace;
  setup.root_sinks.push_back(sink_);
  log::configure(std::move(setup));
}

LogCapture::~LogCapture() {
  // Records still queued for the background writer belong to this capture, not the next.
  log::flush_all();
  log::configure({});
}

std::vector<LogRecord> LogCapture::records() const {
  log::flush_all();
  return sink_->snapshot();
}

std::size_t LogCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& record : records()) n += record.message == message;
  return n;
}

bool LogCapture::contains(spdlog::level::level_enum level, std::string_view message) const {
  for (const auto& record : records()) {
    if (record.level == level && record.message == message) return true;
  }
  return false;
}

bool LogCapture::eventually_contains(spdlog::level::level_enum level,
                                     std::string_view message) const {
  // 500 rounds of 10 ms make up the five seconds, and each round takes a fresh copy of the
  // records.
  for (int i = 0; i < 500; ++i) {
    if (contains(level, message)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string LogCapture::messages(spdlog::level::level_enum level) const {
  std::string out;
  for (const auto& record : records())
    if (record.level == level) out += record.message + "\n";
  return out;
}

void LogCapture::clear() {
  // Flushed first, so that records still queued do not turn up after the reset.
  log::flush_all();
  sink_->reset();
}

}  // namespace quorvel::testing
