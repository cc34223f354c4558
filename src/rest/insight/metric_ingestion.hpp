// Metric events reported over REST: by SDKs with their client id and secret in the body (at
// /api/v1/metrics/track, and at /metrics/track outside the API scope, one handler for both),
// and by system clients with a bearer token for their own team (/api/v1/metrics/track/system).
// A request is converted whole before the metric service sees it, and the service stores its
// events all or none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/route.hpp"
#include "logic/insight/metrics.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The latest event time a report may carry: the last millisecond of the year 262142 (UTC).
inline constexpr std::int64_t kLatestMetricEventMillis = 8'210'266'876'799'999;

// One reported event as the body carries it, before conversion.
struct TrackMetricEventRequest {
  std::string metric_key;
  std::optional<std::string> feature_key;
  std::optional<std::string> environment_id;
  std::string user_context;
  std::optional<std::string> variant;
  double value = 0;
  std::optional<nlohmann::json> metadata;
  std::optional<std::int64_t> timestamp_unix_ms;
};

struct TrackMetricsRequest {
  std::string client_id;
  std::string client_secret;
  std::vector<TrackMetricEventRequest> events;
};

// The SDK body: `clientId` (also `client_id`), `clientSecret` (also `client_secret`), `events`.
json::Decoded<TrackMetricsRequest> decode_track_metrics(const json::Json& body);
// The system-client body: `events` alone.
json::Decoded<std::vector<TrackMetricEventRequest>> decode_track_metrics_with_token(
    const json::Json& body);

// The event as the metric service takes it: the environment id (empty counts as none) must be a
// UUID ("invalid environment_id"), a positive time must fall within the dates an event may
// carry ("invalid timestamp_unix_ms"; zero and below count as none); the environment is checked
// first. The other fields pass unchanged.
std::expected<logic::MetricEventInput, ApiError> validate_metric_event(
    const TrackMetricEventRequest& event);

// POST /api/v1/metrics/track and POST /api/v1/metrics/track/system.
std::vector<http::Route> metric_ingestion_routes();

// POST /metrics/track at the application root: the SDK handler again, with no operation name,
// so that the API document does not list it.
http::Route root_metric_track_route();

}  // namespace quorvel::rest
