/*
 * Folds raw evaluation events into daily figures per flag, batch by batch, behind a stored cursor.
 * Each batch is read after the cursor, its client and key pairs are resolved to flag ids, and the
 * figures are stored together with the new cursor position. After the batches, the same run
 * refreshes the window counts and purges old daily rows when these are due. The two in-memory
 * dates that decide this advance only after their step succeeds, so a failed step is due again in
 * the next run.
 */
#include "scheduler/feature_usage_refresh.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace quorvel::scheduler {
namespace {

using std::chrono::sys_days;

// The daily figures of one batch, by flag (ordered by the UUID's bytes) and day.
using UsageFold = std::map<std::pair<Uuid, sys_days>, db::DailyUsageCount>;

// Turns one batch into one entry per flag and day. Three events of one flag on one day, one of
// them with source "bulk", give count 3 and bulk_count 1.
UsageFold fold_usage_batch(const std::vector<db::EvaluationCursorRow>& events,
                           const std::vector<db::ResolvedFeatureKey>& resolved) {
  // Keys view the resolved rows, which outlive the map.
  std::map<std::pair<Uuid, std::string_view>, Uuid> flags;
  // The client is part of the key, so equal feature keys of two clients stay separate flags.
  for (const auto& row : resolved) flags[{row.client_id, row.feature_key}] = row.feature_id;

  UsageFold fold;
  for (const auto& event : events) {
    const auto flag = flags.find({event.client_id, event.feature_key});
    // A client or flag that is gone: the cursor passes the event uncounted.
    if (flag == flags.end()) continue;
    // A reported time later than the event's arrival is not believed.
    const Timestamp at = std::min(event.evaluated_at, event.created_at);
    // The day is a UTC day. An event evaluated at 23:59 and stored at 00:01 counts for the earlier
    // day; one claiming tomorrow counts for the day it arrived.
    const sys_days day = std::chrono::floor<std::chrono::days>(at);
    auto [entry, fresh] = fold.try_emplace({flag->second, day});
    auto& figures = entry->second;
    if (fresh) {
      figures.feature_id = flag->second;
      figures.day = day;
      // Seeds the maximum taken below with a real event time; events need not come in evaluation
      // order.
      figures.last_evaluated_at = at;
    }
    ++figures.count;
    if (event.source == "bulk") ++figures.bulk_count;
    figures.last_evaluated_at = std::max(figures.last_evaluated_at, at);
  }
  return fold;
}

}  // namespace

FeatureUsageRefresher::FeatureUsageRefresher(
    std::unique_ptr<db::FeatureEvaluationRepository> evaluations, db::FeatureUsageRepository usage,
    std::shared_ptr<const Clock> clock)
    : evaluations_(std::move(evaluations)), usage_(std::move(usage)), clock_(std::move(clock)) {}

Result<FeatureUsageRefreshSummary> FeatureUsageRefresher::refresh_feature_usage() {
  const Timestamp now = clock_->now();
  const sys_days today = std::chrono::floor<std::chrono::days>(now);

  auto stored = usage_.get_cursor(cursor_name_);
  if (!stored) return std::unexpected(stored.error());
  // Where the next batch starts, as stored; none until a first batch creates the cursor.
  std::optional<db::EvaluationCursor> start = *stored;
  // `cursor` says where to read and always has a value, while `start` stays empty when nothing is
  // stored. The store needs that difference to tell a first batch from a continued one.
  db::EvaluationCursor cursor =
      start.value_or(db::EvaluationCursor{now - kUsageInitialLookback, Uuid()});

  FeatureUsageRefreshSummary summary;
  bool saw_full_batch = false;
  while (summary.batches_stored < static_cast<std::uint64_t>(kUsageMaxBatchesPerRun)) {
    auto events =
        evaluations_->evaluations_after_cursor(cursor, kUsageSettleDelay, kUsageBatchLimit);
    if (!events) return std::unexpected(events.error());
    if (events->empty()) {
      summary.caught_up = true;
      break;
    }
    // Taken from the last event read, whether or not it gets counted, so events of deleted flags
    // are not read again. This relies on the batch coming in cursor order; the id separates events
    // with equal times.
    const db::EvaluationCursor next{events->back().created_at, events->back().id};

    std::vector<db::ClientFeatureKey> pairs;
    pairs.reserve(events->size());
    for (const auto& event : *events) pairs.push_back({event.client_id, event.feature_key});
    auto resolved = usage_.resolve_feature_ids(pairs);
    if (!resolved) return std::unexpected(resolved.error());

    const UsageFold fold = fold_usage_batch(*events, *resolved);
    std::vector<db::DailyUsageCount> rows;
    rows.reserve(fold.size());
    for (const auto& [key, figures] : fold) rows.push_back(figures);

    // Called even when `rows` is empty, since the cursor must still move past a batch in which no
    // event matched a flag.
    auto outcome = usage_.add_daily_counts(cursor_name_, start, rows, next);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == db::BatchOutcome::CursorMoved) {
      // Another server process counted these events first and is reading on from there; the
      // next run starts from wherever it stopped.
      log::get(kFeatureUsageRefreshLogTarget)
          ->debug("Feature usage cursor moved by another process; leaving its batch to it");
      break;
    }
    // Both advance only after the batch is stored: the next read begins there, and the next store
    // expects the cursor to stand there.
    start = cursor = next;

    ++summary.batches_stored;
    summary.events_read += events->size();
    // With 120000 events waiting, batches of 50000, 50000 and 20000 are stored and the short one
    // ends the run. With exactly 100000, the third read is empty and ends it instead. With 600000,
    // the run stops after ten batches with caught_up still false.
    if (static_cast<std::int64_t>(events->size()) < kUsageBatchLimit) {
      summary.caught_up = true;
      break;
    }
    saw_full_batch = true;
  }

  // Due on the first run, an hour after the last refresh, or as soon as a backlog of at least one
  // full batch has been cleared, so the windows do not lag behind the newly counted days.
  const bool window_due = !last_window_refresh_ ||
                          std::chrono::duration_cast<std::chrono::seconds>(
                              now - *last_window_refresh_) >= kUsageWindowRefreshPeriod ||
                          (saw_full_batch && summary.caught_up);
  if (window_due) {
    auto refreshed = usage_.refresh_window_counts(today, std::nullopt);
    if (!refreshed) return std::unexpected(refreshed.error());
    last_window_refresh_ = now;
  }

  // An empty date differs from any day, so the first run purges too. The cutoff handed over is 120
  // days before today.
  if (last_purge_day_ != today) {
    auto purged = usage_.purge_daily_counts(today - kUsageDailyRetention);
    if (!purged) return std::unexpected(purged.error());
    last_purge_day_ = today;
  }
  return summary;
}

FeatureUsageRefresher new_feature_usage_refresher(
    std::unique_ptr<db::FeatureEvaluationRepository> evaluations,
    db::FeatureUsageRepository usage) {
  return FeatureUsageRefresher(std::move(evaluations), std::move(usage));
}

std::string feature_usage_refresh_summary(const FeatureUsageRefreshSummary& summary) {
  return fmt::format("Feature usage refresh counted {} evaluations in {} batches{}",
                     summary.events_read, summary.batches_stored,
                     summary.caught_up ? "" : " (catching up)");
}

// The refresher holds a unique_ptr and cannot be copied; shared ownership lets the closure be
// copied, and every pass works on the same refresh and purge dates.
PeriodicTask feature_usage_refresher_task(FeatureUsageRefresher refresher) {
  auto shared = std::make_shared<FeatureUsageRefresher>(std::move(refresher));
  return PeriodicTask{
      .log_target = std::string(kFeatureUsageRefreshLogTarget),
      .start_message = fmt::format("Starting feature usage refresher with interval {}s",
                                   kUsageRefreshPeriod.count()),
      .period = kUsageRefreshPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      // The task never runs two passes at once, so the refresher needs no lock of its own.
      .pass = [shared]() -> Result<void> {
        auto summary = shared->refresh_feature_usage();
        if (!summary) return std::unexpected(summary.error());
        // Runs that read nothing stay silent. The number includes events of unknown flags, which
        // were read but not counted.
        if (summary->events_read > 0) {
          log::get(kFeatureUsageRefreshLogTarget)
              ->info("{}", feature_usage_refresh_summary(*summary));
        }
        return {};
      },
      .failure_message = "Feature usage refresh failed: {}",
      .failure_level = spdlog::level::warn,
  };
}

}  // namespace quorvel::scheduler
