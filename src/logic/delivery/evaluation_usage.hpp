// The usage of flags that providers evaluate over the remote-evaluation endpoints, counted in
// memory and written in batches, so that an answer does no database work.
//
// Each evaluation adds one to its flag's count of the day (UTC), a bulk evaluation also to the
// day's bulk share; the flag's latest evaluation time rises with it. A thread of the counter's
// own adds what has gathered to the stored daily figures every `interval` (the same rows that
// evaluation events are folded into, so the flag list, the dashboards' figures and the cleanup
// report read them alike), and sets the counted flags' window counts. `stop()` writes what is
// left; a count made after it is written at once. A batch that fails is kept for the next.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_usage.hpp"

namespace quorvel::logic {

class EvaluationUsage {
 public:
  static std::shared_ptr<EvaluationUsage> start(std::shared_ptr<db::Pool> pool,
                                                std::chrono::milliseconds interval =
                                                    std::chrono::seconds(5));
  ~EvaluationUsage();
  EvaluationUsage(const EvaluationUsage&) = delete;
  EvaluationUsage& operator=(const EvaluationUsage&) = delete;

  // One evaluation of each flag at `at`; bulk ones count in the bulk share too.
  void count(std::span<const Uuid> flags, bool bulk, Timestamp at = now());
  void count(const Uuid& flag, bool bulk, Timestamp at = now()) { count({&flag, 1}, bulk, at); }

  // Returns once everything counted before the call is written (or failed and was logged).
  void flush();
  // Ends the thread after writing what waits. Idempotent.
  void stop();

 private:
  using Key = std::pair<Uuid, std::chrono::sys_days>;
  using Counts = std::map<Key, db::DailyUsageCount>;
  // Counting threads spread over shards, so that they rarely meet on one lock.
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    Counts counts;
  };

  explicit EvaluationUsage(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval);
  void run();
  void write_waiting();
  static void add(Counts& into, const db::DailyUsageCount& row);

  db::FeatureUsageRepository usage_;
  const std::chrono::milliseconds interval_;
  std::array<Shard, kShards> shards_;
  // Held while a batch is taken and written.
  std::mutex write_mutex_;
  std::mutex state_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace quorvel::logic
