/*
 * Turns one GET query into a permission-checked read of stored metric aggregates and writes them
 * as JSON. The handler first reduces the query to ids and a window that ends now, then checks the
 * caller against the requested team, and only then asks the metric service for rows. Each row
 * becomes a result through the logic layer and then an object through the row writer, which has
 * external linkage so that other endpoints can produce the same shape. The first failing step ends
 * the request with its own error.
 */
#include "rest/insight/metric_results.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "logic/insight/evaluation_period.hpp"
#include "logic/insight/metrics.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/metric_error.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Missing parameters are reported before malformed ones: a request with a bad environmentId and no
// timePeriod is answered for the missing timePeriod, because all three texts are fetched before
// the first is parsed.
http::HandlerResult metrics_by_feature(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  // Everything about the query is checked before the caller is: a malformed one is 400 whoever
  // asks.
  auto feature_key = query->required_text("featureKey");
  if (!feature_key) return std::unexpected(std::move(feature_key.error()));
  auto environment_text = query->required_text("environmentId");
  if (!environment_text) return std::unexpected(std::move(environment_text.error()));
  auto period_text = query->required_text("timePeriod");
  if (!period_text) return std::unexpected(std::move(period_text.error()));
  auto environment_id = parse_id(*environment_text, "environment_id");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  auto team_id = query_team_id(*query);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto period = logic::parse_evaluation_period(*period_text);
  if (!period) return std::unexpected(ApiError::from(std::move(period.error())));
  // The clock is read once and the start is derived from that reading, so the window is exactly
  // one period long.
  const Timestamp to = now();
  const Timestamp from = to - logic::period_length(*period);
  // The permission is asked for the same team that the read below is given; the two must stay the
  // same value, or the check would cover other data than the answer.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Metric, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto rows = context.app().metrics->results_by_feature(std::string(*feature_key), *team_id,
                                                        *environment_id, from, to);
  if (!rows) return std::unexpected(metric_api_error(rows.error()));
  // Made an array explicitly, because a default-constructed JSON value is null and a flag without
  // rows would then answer null instead of [].
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& row : *rows) {
    answer.push_back(metric_result_json(logic::metric_result_from_aggregate(row)));
  }
  return http::Response::json(200, answer);
}

}  // namespace

nlohmann::ordered_json metric_result_json(const logic::MetricResultResponse& result) {
  nlohmann::ordered_json interval = nullptr;
  if (result.confidence_interval) {
    // Each bound is converted by itself, so an interval with one non-finite end stays a pair, such
    // as [0.1, null]; null in place of the pair means there was no interval.
    interval =
        nlohmann::ordered_json::array({json::finite_or_null(result.confidence_interval->first),
                                       json::finite_or_null(result.confidence_interval->second)});
  }
  // The ordered JSON type keeps the keys in the order written here; the plain type would sort them
  // by name.
  return nlohmann::ordered_json{
      {"metricKey", result.metric_key},
      {"variant", result.variant ? nlohmann::ordered_json(*result.variant) : nullptr},
      {"sampleSize", logic::capped_sample_size(result.samples)},
      {"conversionRate", json::finite_or_null(result.conversion_rate)},
      {"lift", json::finite_or_null(result.lift)},
      {"confidence", json::finite_or_null(result.confidence)},
      {"meanValue", json::finite_or_null(result.mean_value)},
      {"p95Value", json::finite_or_null(result.p95_value)},
      {"timeBucket", format_rfc3339(result.time_bucket, Rfc3339Style::Z)},
      {"confidenceInterval", std::move(interval)},
  };
}

std::vector<http::Route> metric_result_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/metrics/by-feature",
       .operation = "metrics_by_feature",
       .handler = metrics_by_feature},
  };
}

}  // namespace quorvel::rest
