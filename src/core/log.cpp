#include "core/log.hpp"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::log {
namespace {

// Records waiting for the background writer from one thread, at most; beyond it the oldest of
// that thread are dropped.
constexpr std::size_t kHandOffQueue = 8192;
// A caller wakes the writer only when it finds it asleep with nothing to do, or when this many
// records of its thread wait; otherwise the writer comes back on its own after kGatherTime. So
// under a steady stream of records the callers never pay for waking it, and it writes them in
// batches.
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

// Records in arrival order, in at most kHandOffQueue slots, taken as they are first needed;
// when all are taken the oldest record gives way.
struct RecordRing {
  std::vector<PendingRecord> slots;
  std::size_t head = 0;
  std::size_t size = 0;

  PendingRecord& push() {
    if (size == slots.size()) {
      // Only a ring that has never dropped a record grows, and it starts at slot 0.
      if (slots.size() < kHandOffQueue) {
        ++size;
        return slots.emplace_back();
      }
      head = head + 1 == slots.size() ? 0 : head + 1;
      --size;
    }
    return slots[index(size++)];
  }
  PendingRecord& at(std::size_t i) { return slots[index(i)]; }
  void clear() {
    head = 0;
    size = 0;
  }

 private:
  // The slot of the i-th record (i below the slot count): both are below the slot count, so one
  // subtraction wraps the sum where a division would cost tens of cycles per record.
  std::size_t index(std::size_t i) const {
    const std::size_t slot = head + i;
    return slot >= slots.size() ? slot - slots.size() : slot;
  }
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

// The records one thread hands off. Only that thread pushes and only the writer takes, each
// under `lock` for a moment, so callers on different threads never wait for one another.
struct ThreadQueue {
  SpinLock lock;
  RecordRing pending;  // under lock
  RecordRing taken;    // the writer's: the batch it last took
  std::size_t next = 0;  // the writer's: the first record of `taken` not yet written
};

// The one background writer of every asynchronous logger. One thread, so the records of one
// thread reach the sinks in the order they were handed off, and those of different threads in
// the order of their times.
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
    ThreadQueue& queue = own_queue();
    std::size_t waiting = 0;
    {
      std::lock_guard lock(queue.lock);
      auto& record = queue.pending.push();
      record.logger = &logger;
      record.level = msg.level;
      record.time = msg.time;
      record.thread_id = msg.thread_id;
      record.source = msg.source;
      record.payload.assign(msg.payload.data(), msg.payload.size());
      waiting = queue.pending.size;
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
  // The queue of the calling thread, made and listed on its first record. The thread and the
  // writer share it: records a thread left behind when it ended are still written.
  ThreadQueue& own_queue() {
    struct Local {
      HandOff* owner = nullptr;
      std::shared_ptr<ThreadQueue> queue;
    };
    thread_local Local local;
    if (local.owner != this) {
      auto queue = std::make_shared<ThreadQueue>();
      {
        std::lock_guard lock(queues_lock_);
        queues_.push_back(queue);
      }
      local.owner = this;
      local.queue = std::move(queue);
    }
    return *local.queue;
  }

  void run();
  // Takes every thread's pending records; true when there were none.
  bool take_all(std::vector<std::shared_ptr<ThreadQueue>>& queues);
  // `active` is room for the queues that still have records of the batch.
  void write_taken(std::vector<std::shared_ptr<ThreadQueue>>& queues,
                   std::vector<ThreadQueue*>& active, std::vector<HandOffLogger*>& written);
  bool all_empty();

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  // Every thread's queue, under queues_lock_ (taken by a thread once, on its first record).
  std::mutex queues_lock_;
  std::vector<std::shared_ptr<ThreadQueue>> queues_;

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
//
// The writer hands a record to the logger's sinks itself rather than through the distributing
// sink that every logger keeps: only the writer's thread writes through this list, so it takes
// no lock per record, only a look at whether the configuration put a new list in its place.
class HandOffLogger final : public spdlog::logger {
 public:
  HandOffLogger(std::string name, spdlog::sink_ptr sink, HandOff& hand_off)
      : spdlog::logger(std::move(name), std::move(sink)), hand_off_(hand_off) {}

  // The sinks of the records written from now on (the configuration's thread).
  void replace_sinks(std::vector<spdlog::sink_ptr> sinks) {
    std::lock_guard lock(offered_lock_);
    offered_ = std::move(sinks);
    offered_version_.fetch_add(1, std::memory_order_release);
  }

  // On the writer's thread: to the sinks, as a synchronous logger would, a sink's failure
  // reported as it reports one.
  void write(const spdlog::details::log_msg& msg) {
    take_offered_sinks();
    for (const auto& sink : writer_sinks_) {
      if (!sink->should_log(msg.level)) continue;
      try {
        sink->log(msg);
      } catch (const std::exception& e) {
        err_handler_(msg.source.filename == nullptr
                         ? std::string(e.what())
                         : fmt::format("{} [{}({})]", e.what(), msg.source.filename,
                                       msg.source.line));
      } catch (...) {
        err_handler_("Rethrowing unknown exception in logger");
        throw;
      }
    }
    if (should_flush_(msg)) flush_();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { hand_off_.push(*this, msg); }

 private:
  void take_offered_sinks() {
    const auto version = offered_version_.load(std::memory_order_acquire);
    if (version == writer_version_) return;
    std::lock_guard lock(offered_lock_);
    writer_sinks_ = offered_;
    writer_version_ = offered_version_.load(std::memory_order_relaxed);
  }

  HandOff& hand_off_;
  std::mutex offered_lock_;
  std::vector<spdlog::sink_ptr> offered_;  // under offered_lock_
  std::atomic<std::uint64_t> offered_version_{0};
  // The writer's own.
  std::vector<spdlog::sink_ptr> writer_sinks_;
  std::uint64_t writer_version_ = 0;
};

bool HandOff::take_all(std::vector<std::shared_ptr<ThreadQueue>>& queues) {
  {
    std::lock_guard lock(queues_lock_);
    // A queue that only this list still holds belongs to a thread that has ended; once written
    // out it goes.
    std::erase_if(queues_, [](const std::shared_ptr<ThreadQueue>& queue) {
      if (queue.use_count() != 1) return false;
      std::lock_guard lock(queue->lock);
      return queue->pending.size == 0;
    });
    queues.clear();
    for (const auto& queue : queues_) queues.push_back(queue);
  }
  bool idle = true;
  for (auto& queue : queues) {
    queue->taken.clear();
    queue->next = 0;
    {
      std::lock_guard lock(queue->lock);
      if (queue->pending.size != 0) std::swap(queue->pending, queue->taken);
    }
    if (queue->taken.size != 0) idle = false;
  }
  return idle;
}

void HandOff::write_taken(std::vector<std::shared_ptr<ThreadQueue>>& queues,
                          std::vector<ThreadQueue*>& active, std::vector<HandOffLogger*>& written) {
  writing_batch = true;
  written.clear();
  // Every thread that ever logged keeps its queue (a server's pool has dozens), while a batch
  // holds records of a few: only those are looked at for each record, in the queues' order.
  active.clear();
  for (auto& queue : queues) {
    if (queue->taken.size != 0) active.push_back(queue.get());
  }
  while (!active.empty()) {
    // The earliest record at the front of any thread's batch.
    std::size_t earliest_at = 0;
    auto earliest_time = active.front()->taken.at(active.front()->next).time;
    for (std::size_t i = 1; i < active.size(); ++i) {
      const auto time = active[i]->taken.at(active[i]->next).time;
      if (time < earliest_time) {
        earliest_at = i;
        earliest_time = time;
      }
    }
    ThreadQueue* earliest = active[earliest_at];
    auto& record = earliest->taken.at(earliest->next++);
    if (earliest->next == earliest->taken.size) {
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(earliest_at));
    }
    spdlog::details::log_msg msg(record.time, record.source, record.logger->name(), record.level,
                                 record.payload);
    msg.thread_id = record.thread_id;
    record.logger->write(msg);
    if (std::ranges::find(written, record.logger) == written.end()) {
      written.push_back(record.logger);
    }
  }
  writing_batch = false;
  for (HandOffLogger* logger : written) logger->flush();
}

bool HandOff::all_empty() {
  std::lock_guard list(queues_lock_);
  for (auto& queue : queues_) {
    std::lock_guard lock(queue->lock);
    if (queue->pending.size != 0) return false;
  }
  return true;
}

void HandOff::run() {
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  // The loggers of the batch, flushed once it is written (a handful of targets at most).
  std::vector<HandOffLogger*> written;
  std::vector<ThreadQueue*> active;
  for (;;) {
    // Every record handed off before a drain was asked for is in the queues taken after this.
    std::uint64_t serving = 0;
    {
      std::lock_guard lock(mutex_);
      serving = drains_asked_;
    }
    const bool idle = take_all(queues);
    write_taken(queues, active, written);
    queues.clear();

    std::unique_lock lock(mutex_);
    if (serving > drains_done_) {
      drains_done_ = serving;
      drained_.notify_all();
    }
    if (stopping_ && idle) return;
    auto called = [&] { return woken_ || stopping_ || drains_asked_ > drains_done_; };
    if (idle) {
      // A caller that queues a record after its queue was found empty here sees asleep_ set
      // (that queue's lock orders the two), so it wakes the writer.
      asleep_ = true;
      const bool empty = all_empty();
      if (empty) wake_.wait(lock, called);
      asleep_ = false;
    } else {
      // Let the next batch gather.
      wake_.wait_for(lock, kGatherTime, called);
    }
    woken_ = false;
  }
}

// kDefaultPattern, "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %n - %v" in UTC, written as spdlog's pattern
// formatter writes it: the date and time to the second put together once per second (from the
// same broken-down time, and, as spdlog's, from a zeroed one before the first record), the
// microseconds padded to six digits, the level name padded to seven characters inside the
// colour range, then the target and the message.
class DefaultPatternFormatter final : public spdlog::formatter {
 public:
  DefaultPatternFormatter() {
    std::tm zeroed{};
    set_second(zeroed);
  }

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    namespace helper = spdlog::details::fmt_helper;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    if (seconds != second_) {
      set_second(spdlog::details::os::gmtime(spdlog::log_clock::to_time_t(msg.time)));
      second_ = seconds;
    }
    const auto micros = helper::time_fraction<std::chrono::microseconds>(msg.time).count();
    const spdlog::string_view_t level = spdlog::level::to_string_view(msg.level);
    const std::size_t level_width = std::max<std::size_t>(level.size(), kLevelWidth);
    const bool six_digits = micros >= 0 && micros < 1000000;
    if (!six_digits) {
      // Only a time before 1970 has a negative fraction; spdlog writes it as its size_t reads.
      dest.append(prefix_.data(), prefix_.data() + prefix_.size());
      helper::pad6(static_cast<std::size_t>(micros), dest);
    }
    const std::size_t size = (six_digits ? prefix_.size() + 6 : 0) + 2 + level_width + 1 +
                             msg.logger_name.size() + 3 + msg.payload.size() + 1;
    const std::size_t at = dest.size();
    dest.resize(at + size);
    char* out = dest.data() + at;
    const auto put = [&out](const char* text, std::size_t length) {
      std::memcpy(out, text, length);
      out += length;
    };
    if (six_digits) {
      put(prefix_.data(), prefix_.size());
      auto rest = static_cast<unsigned>(micros);
      for (int i = 5; i >= 0; --i) {
        out[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      }
      out += 6;
    }
    put("Z ", 2);
    msg.color_range_start = static_cast<std::size_t>(out - dest.data());
    put(level.data(), level.size());
    std::memset(out, ' ', level_width - level.size());
    out += level_width - level.size();
    msg.color_range_end = static_cast<std::size_t>(out - dest.data());
    put(" ", 1);
    put(msg.logger_name.data(), msg.logger_name.size());
    put(" - ", 3);
    put(msg.payload.data(), msg.payload.size());
    put("\n", 1);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<DefaultPatternFormatter>();
  }

 private:
  static constexpr std::size_t kLevelWidth = 7;

  void set_second(const std::tm& time) {
    namespace helper = spdlog::details::fmt_helper;
    spdlog::memory_buf_t text;
    helper::append_int(time.tm_year + 1900, text);
    text.push_back('-');
    helper::pad2(time.tm_mon + 1, text);
    text.push_back('-');
    helper::pad2(time.tm_mday, text);
    text.push_back('T');
    helper::pad2(time.tm_hour, text);
    text.push_back(':');
    helper::pad2(time.tm_min, text);
    text.push_back(':');
    helper::pad2(time.tm_sec, text);
    text.push_back('.');
    prefix_.assign(text.data(), text.size());
  }

  std::chrono::seconds second_{0};
  std::string prefix_;  // "YYYY-MM-DDTHH:MM:SS." of second_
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
  // replacing a logger's own sink list under concurrent logging would not be. The background
  // writer writes an asynchronous logger's records to the same sinks through a list of its own.
  if (auto* handed_off = dynamic_cast<HandOffLogger*>(&logger)) handed_off->replace_sinks(sinks);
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

std::unique_ptr<spdlog::formatter> make_pattern_formatter(const std::string& pattern) {
  if (pattern == kDefaultPattern) return std::make_unique<DefaultPatternFormatter>();
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc,
                                                     "\n");
}

void flush_all() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.hand_off) reg.hand_off->drain();
  for (auto& [name, logger] : reg.loggers) logger->flush();
  for (auto& [name, logger] : reg.async_loggers) logger->flush();
}

}  // namespace quorvel::log
