// The feature usage refresher: every five minutes it counts the evaluation events stored since
// its last run into daily per-flag rows, moves its cursor past them, recomputes the flags' 7-,
// 30- and 90-day counts when due, and deletes daily rows past the retention once a UTC day.
//
// Several server processes on one database may each run a refresher: the counting transaction
// of a batch locks the shared cursor and commits only while it still stands where the batch
// began, so every event is counted once whichever process gets to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/delivery/feature_usage.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kFeatureUsageRefreshLogTarget =
    "cindral_backend::scheduler::feature_usage_refresh";
// The refresher's row in `evaluation_cursors`.
inline constexpr std::string_view kFeatureUsageCursorName = "feature_usage";

inline constexpr std::chrono::seconds kUsageRefreshPeriod{300};
// Most events read per batch, and most batches per run: a backlog is cleared over several runs
// instead of in one long one.
inline constexpr std::int64_t kUsageBatchLimit = 50'000;
inline constexpr int kUsageMaxBatchesPerRun = 10;
// Events inserted more recently than this are left for a later run, so that a cursor does not
// pass events whose insert has not committed yet.
inline constexpr std::chrono::seconds kUsageSettleDelay{120};
// Where a refresher without a stored cursor starts, back from its first run.
inline constexpr std::chrono::days kUsageInitialLookback{90};
inline constexpr std::chrono::seconds kUsageWindowRefreshPeriod{3600};
inline constexpr std::chrono::days kUsageDailyRetention{120};

struct FeatureUsageRefreshSummary {
  std::uint64_t events_read = 0;
  std::uint64_t batches_stored = 0;
  // The last batch read was shorter than a full one.
  bool caught_up = false;

  bool operator==(const FeatureUsageRefreshSummary&) const = default;
};

class FeatureUsageRefresher {
 public:
  FeatureUsageRefresher(std::unique_ptr<db::FeatureEvaluationRepository> evaluations,
                        db::FeatureUsageRepository usage,
                        std::shared_ptr<const Clock> clock = system_clock());

  // One run. Stops at the first failure; batches stored before it stay stored with their cursor,
  // and the next run goes on from the stored cursor. Runs of one refresher must not overlap.
  Result<FeatureUsageRefreshSummary> refresh_feature_usage();

 private:
  std::string cursor_name_{kFeatureUsageCursorName};
  std::unique_ptr<db::FeatureEvaluationRepository> evaluations_;
  db::FeatureUsageRepository usage_;
  std::shared_ptr<const Clock> clock_;
  // In memory only: a restarted process refreshes the windows and purges in its first run.
  std::optional<Timestamp> last_window_refresh_;
  std::optional<std::chrono::sys_days> last_purge_day_;
};

FeatureUsageRefresher new_feature_usage_refresher(
    std::unique_ptr<db::FeatureEvaluationRepository> evaluations, db::FeatureUsageRepository usage);

// "Feature usage refresh counted {n} evaluations in {b} batches", with " (catching up)" when
// the run left a backlog.
std::string feature_usage_refresh_summary(const FeatureUsageRefreshSummary& summary);

// The background task: logs "Starting feature usage refresher with interval 300s", runs at once
// and then every 300 s (missed ticks run back to back), logs the summary of a run that read
// events, and a failed run as a warning ("Feature usage refresh failed: ...").
PeriodicTask feature_usage_refresher_task(FeatureUsageRefresher refresher);

}  // namespace quorvel::scheduler
