// The metrics aggregator: once an hour it recomputes the hour aggregates of the metric events of
// the last 24 hours, so that metric results and experiment analyses read fresh figures. Runs
// overlap in what they cover; the newest run's figures replace the earlier ones.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "logic/insight/metrics.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kMetricsAggregatorLogTarget =
    "cindral_backend::scheduler::metrics_aggregator";
inline constexpr std::chrono::seconds kMetricsAggregationPeriod{3600};

struct MetricsAggregationWindow {
  Timestamp start;
  Timestamp end;

  bool operator==(const MetricsAggregationWindow&) const = default;
};

// The last 24 hours before `now`, widened back to the start of their first hour: a bucket the
// window covered only in part would be recomputed from that part and lose the complete figures
// an earlier run stored for it.
MetricsAggregationWindow metrics_aggregation_window(Timestamp now);

// One run: the hour aggregates of the window at the clock's reading. A failure is logged as a
// warning ("Metric aggregation run failed: " and the error's text) and the next run goes on.
void aggregate_recent_metrics(const logic::MetricLogic& metrics, const Clock& clock);

// The background task: logs "Starting metrics aggregator with interval 3600s", runs at once and
// then every hour.
PeriodicTask metrics_aggregator_task(std::shared_ptr<const logic::MetricLogic> metrics,
                                     std::shared_ptr<const Clock> clock = system_clock());

}  // namespace quorvel::scheduler
