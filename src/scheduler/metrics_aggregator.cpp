/*
 * Recomputes recent hourly metric aggregates by handing the metric service a window that ends at
 * the clock's reading and starts on a whole hour. The task's pass holds shared ownership of both
 * the service and the clock, so they live as long as the task does.
 */
#include "scheduler/metrics_aggregator.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"

namespace quorvel::scheduler {

MetricsAggregationWindow metrics_aggregation_window(Timestamp now) {
  // At 14:20 on the 2nd, 24 hours back is 14:20 on the 1st, floored to 14:00, so the window spans
  // 24 hours and 20 minutes.
  return {.start = std::chrono::floor<std::chrono::hours>(now - std::chrono::hours(24)),
          .end = now};
}

void aggregate_recent_metrics(const logic::MetricLogic& metrics, const Clock& clock) {
  const auto window = metrics_aggregation_window(clock.now());
  auto written = metrics.aggregate_metrics(window.start, window.end, "hour");
  if (!written) {
    log::get(kMetricsAggregatorLogTarget)
        ->warn("Metric aggregation run failed: {}", written.error().display());
  }
}

PeriodicTask metrics_aggregator_task(std::shared_ptr<const logic::MetricLogic> metrics,
                                     std::shared_ptr<const Clock> clock) {
  return PeriodicTask{
      .log_target = std::string(kMetricsAggregatorLogTarget),
      .start_message = fmt::format("Starting metrics aggregator with interval {}s",
                                   kMetricsAggregationPeriod.count()),
      .period = kMetricsAggregationPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      // The run logs its own failure, worded as the metric service words it.
      .pass = [metrics = std::move(metrics), clock = std::move(clock)]() -> Result<void> {
        aggregate_recent_metrics(*metrics, *clock);
        return {};
      },
      .failure_message = "Metric aggregation run failed: {}",
  };
}

}  // namespace quorvel::scheduler
