/*
 * Limits how many metric events a client may report, by taking the size of each report from that
 * client's token bucket. A report is first measured against the burst and only then charged.
 */
#include "logic/insight/metric_quota.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::logic {

// The burst is kept as at least 1, so with `events_burst` 0 a report of one event still passes the
// size check in admit.
MetricEventQuota::MetricEventQuota(std::uint32_t events_per_second, std::uint32_t events_burst,
                                   LimiterClock clock)
    : quota_(Quota::of(saturating_quota(events_per_second, 60), events_burst)),
      burst_(std::max<std::uint32_t>(events_burst, 1)),
      clock_(std::move(clock)) {}

MetricResult<void> MetricEventQuota::admit(const Uuid& client_id, std::size_t events) {
  // Refused before the bucket is touched, so an oversized report spends nothing.
  if (events > burst_) {
    return std::unexpected(MetricError::invalid_input(
        fmt::format("A metric report may carry at most {} events, got {}", burst_, events)));
  }
  if (auto wait = take_cells(cells_.cell(client_id), quota_, events, limiter_now_ns(clock_))) {
    return std::unexpected(MetricError::quota_exceeded(retry_after_seconds(*wait)));
  }
  return {};
}

std::shared_ptr<MetricEventQuota> build_metric_event_quota(const config::MetricsConfig& settings,
                                                           LimiterClock clock) {
  return std::make_shared<MetricEventQuota>(settings.events_per_second, settings.events_burst,
                                            std::move(clock));
}

}  // namespace quorvel::logic
