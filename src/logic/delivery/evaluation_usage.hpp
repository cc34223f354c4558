// The usage of flags that providers evaluate over the remote-evaluation endpoints, counted in
// memory and written in batches, so that an answer does no database work.
//
// Each evaluation adds one to its flag's count of the day (UTC), a bulk evaluation also to the
// day's bulk share; the flag's latest evaluation time rises with it. It also adds one to the
// flag's count of the minute for the caller's client and environment (and to the successful
// ones unless it failed), which is what the dashboards' evaluation figures add to those of the
// stored evaluation records. A thread of the counter's own stores what has gathered every
// `interval`, in one transaction: the daily figures (the same rows that evaluation events are
// folded into, so the flag list and the cleanup report read them alike), the counted flags'
// window counts, and the counts of the minutes. `stop()` writes what is left; a count made after
// it is written at once. A batch that fails is kept whole for the next.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_usage.hpp"

namespace quorvel::logic {

// Who evaluated: the SDK client and the environment its key is for (as the stages hold it).
struct UsageCaller {
  Uuid client_id;
  std::string environment_id;
};

// One flag evaluated.
struct UsageEvaluation {
  Uuid flag;
  std::string feature_key;
  bool success = true;  // answered without an error code
};

class EvaluationUsage {
 public:
  static std::shared_ptr<EvaluationUsage> start(
      std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~EvaluationUsage();
  EvaluationUsage(const EvaluationUsage&) = delete;
  EvaluationUsage& operator=(const EvaluationUsage&) = delete;

  // One evaluation of each flag by the caller at `at`; bulk ones count in the bulk share too.
  void count(const UsageCaller& caller, std::span<const UsageEvaluation> evaluations, bool bulk,
             Timestamp at = now());
  void count(const UsageCaller& caller, const UsageEvaluation& evaluation, bool bulk,
             Timestamp at = now()) {
    count(caller, {&evaluation, 1}, bulk, at);
  }

  // Returns once everything counted before the call is written (or failed and was logged).
  void flush();
  // Ends the thread after writing what waits. Idempotent.
  void stop();

  // Counting threads spread over shards, so that they rarely meet on one lock.
  static constexpr std::size_t kShards = 16;

 private:
  using Key = std::pair<Uuid, std::chrono::sys_days>;
  using Days = std::map<Key, db::DailyUsageCount>;
  // The counts of one caller's minute, by flag key: a flag counted again in the same minute
  // is found without building a key.
  using CallerKey = std::tuple<Uuid, std::string, Timestamp>;  // client, environment, minute
  struct Tally {
    std::int64_t total = 0;
    std::int64_t successful = 0;
    Timestamp last_evaluated_at;
  };
  using Minutes = std::map<CallerKey, std::map<std::string, Tally, std::less<>>, std::less<>>;
  struct Counts {
    Days days;
    Minutes minutes;
    bool empty() const { return days.empty() && minutes.empty(); }
  };
  struct Shard {
    std::mutex mutex;
    Counts counts;
  };

  explicit EvaluationUsage(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval);
  void run();
  void write_waiting();
  static void add(Days& into, const db::DailyUsageCount& row);
  static void add(std::map<std::string, Tally, std::less<>>& into, std::string_view key,
                  const Tally& tally);
  static void add(Counts& into, const Counts& taken);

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
