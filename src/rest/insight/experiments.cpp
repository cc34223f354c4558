/*
 * Compares the variants of a flag on the requested metrics and answers with one JSON entry per
 * analysis. The handler settles the flag, metric keys, team, environment and period from the
 * query, then checks the caller. It reads the rows of the whole window at once and leaves the
 * statistics to logic::analyze_experiment, so this code only gathers input and shapes output. The
 * window ends at the moment of the request.
 */
#include "rest/insight/experiments.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "logic/insight/evaluation_period.hpp"
#include "logic/insight/experiment.hpp"
#include "logic/insight/metrics.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/insight/metric_results.hpp"
#include "rest/metric_error.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Besides one comma-separated `metricKeys`, the list may come as repeated pairs of these keys.
constexpr std::array<std::string_view, 2> kRepeatedMetricKeys = {"metricKeys[]", "metric_keys"};

// The comma-separated form wins: the repeated pairs are looked at only when metricKeys is absent
// or yields no key, so the two forms are not merged. An empty result is possible and is left to
// the handler to refuse.
std::vector<std::string> requested_metric_keys(const QueryParams& query) {
  std::vector<std::string> keys;
  if (const auto listed = query.text("metricKeys")) logic::append_metric_keys(*listed, keys);
  if (!keys.empty()) return keys;
  for (const auto& [key, value] : query.repeated()) logic::append_metric_keys(value, keys);
  return keys;
}

// The ordered type keeps members in the order written here. Since each inner pair starts with a
// string, the library builds an object from the braces, not an array.
nlohmann::ordered_json metric_analysis_json(const logic::MetricAnalysis& analysis) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& row : analysis.results) results.push_back(metric_result_json(row));
  return nlohmann::ordered_json{
      {"metricKey", analysis.metric_key},
      {"results", std::move(results)},
      {"winner", analysis.winner ? nlohmann::ordered_json(*analysis.winner) : nullptr},
      {"statisticalSignificance", json::finite_or_null(analysis.statistical_significance)},
      {"recommendation", analysis.recommendation},
      {"warnings", analysis.warnings},
  };
}

http::HandlerResult experiment_results(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query, kRepeatedMetricKeys);
  if (!query) return std::unexpected(std::move(query.error()));
  // Everything about the query is checked before the caller is: a malformed one is 400 whoever
  // asks.
  auto feature_key = query->required_text("featureKey");
  if (!feature_key) return std::unexpected(std::move(feature_key.error()));
  // The keys do not narrow the store read below; they are applied afterwards, when the rows are
  // analyzed.
  const auto metric_keys = requested_metric_keys(*query);
  if (metric_keys.empty()) {
    return std::unexpected(ApiError::invalid_input("metricKeys must include at least one entry"));
  }
  auto team_id = query_team_id(*query);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // Stays empty when the parameter is absent, and the read is then given no environment. A value
  // that is present but unreadable is refused instead of being ignored.
  std::optional<Uuid> environment_id;
  if (const auto text = query->text("environmentId")) {
    auto id = parse_id(*text, "environment_id");
    if (!id) return std::unexpected(std::move(id.error()));
    environment_id = *id;
  }
  auto period = logic::EvaluationPeriod::Days7;
  if (const auto text = query->text("timePeriod")) {
    auto parsed = logic::parse_evaluation_period(*text);
    if (!parsed) return std::unexpected(ApiError::from(std::move(parsed.error())));
    period = *parsed;
  }
  // The clock is read once and the start is derived from it, so the window is exactly one period
  // long. With the default of 7 days, a request at noon on the 15th reads from noon on the 8th.
  const Timestamp to = now();
  const Timestamp from = to - logic::period_length(period);
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Metric, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // One read, whatever the number of metrics.
  auto rows = context.app().metrics->results_by_feature(std::string(*feature_key), *team_id,
                                                        environment_id, from, to);
  if (!rows) return std::unexpected(metric_api_error(rows.error()));
  nlohmann::ordered_json metrics = nlohmann::ordered_json::array();
  for (const auto& analysis : logic::analyze_experiment(metric_keys, *rows)) {
    metrics.push_back(metric_analysis_json(analysis));
  }
  return http::Response::json(
      200, nlohmann::ordered_json{{"featureKey", *feature_key}, {"metrics", std::move(metrics)}});
}

}  // namespace

std::vector<http::Route> experiment_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/metrics/experiment-results",
       .operation = "experiment_results",
       .handler = experiment_results},
  };
}

}  // namespace quorvel::rest
