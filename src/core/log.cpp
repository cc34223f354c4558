#include "core/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::log {
namespace {

// Records waiting for the background writer, at most; beyond it the oldest are dropped.
constexpr std::size_t kHandOffQueue = 8192;
// A caller wakes the writer only when it finds it asleep with nothing to do, or when this many
// records wait; otherwise the writer comes back on its own after kGatherTime. So under a steady
// stream of records the callers never pay for waking it, and it writes them in batches.
constexpr std::size_t kWakeAt = kHandOffQueue / 4;
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// How long flush_all waits for the background writer; it only falls short when the writer is
// stuck in a sink, and then waiting longer would not help.
constexpr auto kDrainLimit = std::chrono::seconds(5);

class HandOffLogger;

thread_local bool writing_batch = false;

// One record waiting for the writer. Slots are reused, so that their text keeps its memory.
struct PendingRecord {
  HandOffLogger* logger = nullptr;
  spdlog::level::level_enum level = spdlog::level::off;
  spdlog::log_clock::time_point time;
  std::size_t thread_id = 0;
  spdlog::source_loc source;
  std::string payload;
};

// Records in arrival order, in a fixed number of slots; when all are taken the oldest record
// gives way.
struct RecordRing {
  std::vector<PendingRecord> slots = std::vector<PendingRecord>(kHandOffQueue);
  std::size_t head = 0;
  std::size_t size = 0;

  PendingRecord& push() {
    if (size == slots.size()) {
      head = (head + 1) % slots.size();
      --size;
    }
    return slots[(head + size++) % slots.size()];
  }
  PendingRecord& at(std::size_t i) { return slots[(head + i) % slots.size()]; }
};

// A lock for very short sections that many threads take at once: a waiter spins for a while
// instead of going to sleep, since being put to sleep and woken again costs far more than the
// section itself.
class SpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      do {
        if (++spins < kSpinsBeforeYield) {
          relax();
        } else {
          std::this_thread::yield();
        }
      } while (locked_.load(std::memory_order_relaxed));
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 1000;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> locked_{false};
};

// The one background writer of every asynchronous logger. One thread, so records reach the
// sinks in the order they were handed off.
class HandOff {
 public:
  HandOff() : writer_([this] { run(); }) {}

  // Writes what is still queued, then ends the thread.
  ~HandOff() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  void push(HandOffLogger& logger, const spdlog::details::log_msg& msg) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(queue_lock_);
      auto& record = queue_.push();
      record.logger = &logger;
      record.level = msg.level;
      record.time = msg.time;
      record.thread_id = msg.thread_id;
      record.source = msg.source;
      record.payload.assign(msg.payload.data(), msg.payload.size());
      waiting = queue_.size;
    }
    if (waiting == kWakeAt || (waiting == 1 && asleep_)) wake();
  }

  // Returns once every record handed off so far has reached its sinks.
  void drain() {
    std::unique_lock lock(mutex_);
    const auto ticket = ++drains_asked_;
    woken_ = true;
    wake_.notify_one();
    drained_.wait_for(lock, kDrainLimit, [&] { return drains_done_ >= ticket; });
  }

 private:
  void run();

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  // The queue, under queue_lock_ (the callers' side).
  SpinLock queue_lock_;
  RecordRing queue_;

  // Sleeping and waking, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits on it
  std::condition_variable drained_;  // drain() waits on it
  bool woken_ = false;
  bool stopping_ = false;
  std::uint64_t drains_asked_ = 0;
  std::uint64_t drains_done_ = 0;
  // Set while the writer sleeps with nothing queued; the caller that queues the first record
  // then wakes it. Read by callers without mutex_ (see run()).
  std::atomic<bool> asleep_{false};

  std::thread writer_;  // last: started once everything above exists
};

// A logger whose records are written by the background writer. The level is checked on the
// caller's thread (spdlog::logger::log), and records that pass it are handed off.
class HandOffLogger final : public spdlog::logger {
 public:
  HandOffLogger(std::string name, spdlog::sink_ptr sink, HandOff& hand_off)
      : spdlog::logger(std::move(name), std::move(sink)), hand_off_(hand_off) {}

  // On the writer's thread: to the sinks, as a synchronous logger would.
  void write(const spdlog::details::log_msg& msg) { spdlog::logger::sink_it_(msg); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { hand_off_.push(*this, msg); }

 private:
  HandOff& hand_off_;
};

void HandOff::run() {
  RecordRing batch;
  // The loggers of the batch, flushed once it is written (a handful of targets at most).
  std::vector<HandOffLogger*> written;
  for (;;) {
    // Every record handed off before a drain was asked for is in the queue taken after this.
    std::uint64_t serving = 0;
    {
      std::lock_guard lock(mutex_);
      serving = drains_asked_;
    }
    {
      std::lock_guard lock(queue_lock_);
      std::swap(queue_, batch);
    }
    const bool idle = batch.size == 0;
    {
      writing_batch = true;
      written.clear();
      for (std::size_t i = 0; i < batch.size; ++i) {
        auto& record = batch.at(i);
        spdlog::details::log_msg msg(record.time, record.source, record.logger->name(),
                                     record.level, record.payload);
        msg.thread_id = record.thread_id;
        record.logger->write(msg);
        if (std::ranges::find(written, record.logger) == written.end()) {
          written.push_back(record.logger);
        }
      }
      writing_batch = false;
      for (HandOffLogger* logger : written) logger->flush();
    }
    batch.head = 0;
    batch.size = 0;

    std::unique_lock lock(mutex_);
    if (serving > drains_done_) {
      drains_done_ = serving;
      drained_.notify_all();
    }
    if (stopping_ && idle) return;
    auto called = [&] { return woken_ || stopping_ || drains_asked_ > drains_done_; };
    if (idle) {
      // A caller that queues a record after the queue was found empty here sees asleep_ set
      // (the queue lock orders the two), so it wakes the writer.
      asleep_ = true;
      bool empty = false;
      {
        std::lock_guard queue(queue_lock_);
        empty = queue_.size == 0;
      }
      if (empty) wake_.wait(lock, called);
      asleep_ = false;
    } else {
      // Let the next batch gather.
      wake_.wait_for(lock, kGatherTime, called);
    }
    woken_ = false;
  }
}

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
  auto logger = std::make_shared<HandOffLogger>(
      std::string(target), std::make_shared<spdlog::sinks::dist_sink_mt>(), *reg.hand_off);
  log::apply(reg.setup, *logger);
  reg.async_loggers.emplace(std::string(target), logger);
  return logger;
}

bool writing_hand_off_batch() { return writing_batch; }

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.hand_off) reg.hand_off->drain();
  for (auto& [name, logger] : reg.loggers) logger->flush();
  for (auto& [name, logger] : reg.async_loggers) logger->flush();
}

}  // namespace quorvel::log
