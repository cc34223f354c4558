// The metric events one SDK client may report: a bucket per client id of the house's token bucket,
// `events_burst` events at once, refilled at `events_per_second`. One quota serves every worker
// of the HTTP server and the gRPC server alike, so a client's reports spend it whichever way they
// come. Only clients that proved themselves get a bucket, so the table grows with the clients
// that report and nobody can spend another client's quota by naming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/sections.hpp"
#include "core/token_bucket.hpp"
#include "core/uuid.hpp"
#include "logic/insight/metrics.hpp"

namespace quorvel::logic {

// The message of a report refused for the quota (the REST answer is the common 429 body).
inline constexpr std::string_view kMetricQuotaExceeded = "metric event quota exceeded; retry later";

class MetricEventQuota {
 public:
  MetricEventQuota(std::uint32_t events_per_second, std::uint32_t events_burst,
                   LimiterClock clock = {});
  MetricEventQuota(const MetricEventQuota&) = delete;
  MetricEventQuota& operator=(const MetricEventQuota&) = delete;

  // Takes `events` from the client's bucket, all of them or none: QuotaExceeded with the wait
  // until they would fit. A report of more events than the burst never fits, and is refused as
  // input instead ("A metric report may carry at most N events, got M"), so that no caller waits
  // for what cannot come. No events take nothing.
  MetricResult<void> admit(const Uuid& client_id, std::size_t events);

  std::uint32_t burst() const { return burst_; }

 private:
  Quota quota_;
  std::uint32_t burst_;
  IdCells cells_;
  LimiterClock clock_;
};

// The quota of the settings of [metrics]; the clock is for tests.
std::shared_ptr<MetricEventQuota> build_metric_event_quota(const config::MetricsConfig& settings,
                                                           LimiterClock clock = {});

}  // namespace quorvel::logic
