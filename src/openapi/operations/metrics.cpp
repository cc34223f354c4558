// Metric definitions, metric and experiment results, evaluation statistics, the intake of metric
// events, and canary gates.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {
namespace {

// The need for teamId depends on who calls, which a plain required flag cannot express. So the
// flag is left off, making the parameter optional in the document, and the description carries the
// condition. All eight statistics reads take this filter and answer through statistics_answers,
// whose 403 text covers the caller who leaves teamId out without being a system admin. The two
// wordings describe one rule and should change together.
Parameter metrics_team_filter() {
  return in_query("teamId", str(), "Team ID; required unless the caller is a system admin");
}

// The refusals every statistics read shares, after its success.
std::vector<Response> statistics_answers(Response success) {
  // Gives the success followed by 400, 401 and 403, with no 404. The 403 stands for two cases: a
  // caller who is not a system admin and names no team, and one who names a team without belonging
  // to it. A missing teamId is therefore documented as 403, not as the 400 used for other invalid
  // input.
  return {std::move(success), fault(400, "Invalid input"), fault(401, "Unauthorized"),
          fault(403, "Not a system admin, and no team named or not a member of it")};
}

// Serves as the description of the required `period` parameter in evaluation_summary and
// evaluation_rates. The schema there is a plain string, so this text is the only place in the
// table where the accepted values are written down, and a new period has to be added here by hand.
// The `timePeriod` parameter of metrics_by_feature and experiment_results is a different name with
// its own description and does not use this list.
constexpr const char* kMetricsPeriods = "PERIOD_24H, PERIOD_7D, PERIOD_30D";

}  // namespace

// The entries fall into four groups. Metric definitions live under a team's path and name the team
// there. The eight statistics reads carry no team in the path, so they add metrics_team_filter to
// their query and wrap their success in statistics_answers. The two track operations take in
// events, and the last three deal with canary gates. Entries outside the statistics group write
// out their refusals one by one, because their 403 texts differ and some add 404, 409 or 429.
std::vector<Operation> metrics_operations() {
  // A trailing true in in_query marks a required parameter, and the same name can differ between
  // entries: featureKey is required in metrics_by_feature and experiment_results but optional in
  // the summary, rates and count reads. Wherever fromTime and toTime appear, both are required.
  // evaluation_count answers with i64() directly, a number and not an object. The two track
  // entries share the answer schema and the 429 text, which is written out twice, but only
  // track_metrics sets Access::kPublic; the other keeps the default. Replacing canary gates takes
  // one request object and answers with an array.
  return {
      {.method = "GET",
       .path = "/api/v1/teams/{team_id}/metrics",
       .operation_id = "list_metrics",
       .tag = "Metrics",
       .parameters = {in_path("team_id", "Team ID")},
       .responses = {answer(200, "Metrics list", ref("MetricsResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Not a member of the team")}},
      {.method = "POST",
       .path = "/api/v1/teams/{team_id}/metrics",
       .operation_id = "create_metric",
       .tag = "Metrics",
       .parameters = {in_path("team_id", "Team ID")},
       .body = json_body("CreateMetricRequest"),
       .responses = {answer(201, "Metric created", ref("MetricResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Forbidden"), fault(409, "Conflict"),
                     fault(404, "Not found")}},
      {.method = "GET",
       .path = "/api/v1/metrics/by-feature",
       .operation_id = "metrics_by_feature",
       .tag = "Metrics",
       .parameters = {in_query("featureKey", str(), "Feature key", true),
                      in_query("environmentId", str(), "Environment ID", true),
                      in_query("timePeriod", str(), "Time period", true), metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "Metric results", array_of(ref("MetricResultResponse"))))},
      {.method = "GET",
       .path = "/api/v1/metrics/experiment-results",
       .operation_id = "experiment_results",
       .tag = "Metrics",
       .parameters = {in_query("featureKey", str(), "Feature key", true),
                      in_query("metricKeys", array_of(str()), "Metric keys", true),
                      metrics_team_filter(),
                      in_query("environmentId", str(), "Environment ID"),
                      in_query("timePeriod", str(), "Time period")},
       .responses = statistics_answers(
           answer(200, "Experiment analysis", ref("ExperimentAnalysisResponse")))},
      {.method = "GET",
       .path = "/api/v1/metrics/evaluations/summary",
       .operation_id = "evaluation_summary",
       .tag = "Metrics",
       .parameters = {in_query("period", str(), kMetricsPeriods, true),
                      in_query("featureKey", str(), "Feature key"),
                      in_query("environmentId", str(), "Environment ID"),
                      in_query("clientId", str(), "Client ID"), metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "Evaluation summary", ref("EvaluationSummaryResponse")))},
      {.method = "GET",
       .path = "/api/v1/metrics/evaluations/rates",
       .operation_id = "evaluation_rates",
       .tag = "Metrics",
       .parameters = {in_query("period", str(), kMetricsPeriods, true),
                      in_query("intervalMinutes", i32(), "Interval minutes", true),
                      in_query("featureKey", str(), "Feature key"),
                      in_query("environmentId", str(), "Environment ID"),
                      in_query("clientId", str(), "Client ID"), metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "Evaluation rates", array_of(ref("EvaluationRateResponse"))))},
      {.method = "GET",
       .path = "/api/v1/metrics/evaluations/by-feature",
       .operation_id = "evaluations_by_feature",
       .tag = "Metrics",
       .parameters = {in_query("fromTime", str(), "Start time", true),
                      in_query("toTime", str(), "End time", true),
                      in_query("environmentId", str(), "Environment ID"),
                      in_query("clientId", str(), "Client ID"), metrics_team_filter(),
                      in_query("offset", i64(), "Pagination offset"),
                      in_query("limit", i64(), "Pagination limit")},
       .responses = statistics_answers(
           answer(200, "Evaluations by feature", ref("EvaluationsByFeatureResponse")))},
      {.method = "GET",
       .path = "/api/v1/metrics/evaluations/count",
       .operation_id = "evaluation_count",
       .tag = "Metrics",
       .parameters = {in_query("fromTime", str(), "Start time", true),
                      in_query("toTime", str(), "End time", true),
                      in_query("environmentId", str(), "Environment ID"),
                      in_query("clientId", str(), "Client ID"),
                      in_query("featureKey", str(), "Feature key"), metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "Evaluation count, a bare JSON integer", i64()))},
      {.method = "GET",
       .path = "/api/v1/metrics/feature-growth",
       .operation_id = "feature_growth",
       .tag = "Metrics",
       .parameters = {in_query("fromTime", str(), "Start time", true),
                      in_query("toTime", str(), "End time", true),
                      in_query("interval", str(), "day|week|month", true), metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "Feature growth", array_of(ref("FeatureGrowthResponse"))))},
      {.method = "GET",
       .path = "/api/v1/metrics/evaluations/system",
       .operation_id = "system_metrics",
       .tag = "Metrics",
       .parameters = {metrics_team_filter()},
       .responses = statistics_answers(
           answer(200, "System metrics", ref("SystemMetricsResponse")))},
      {.method = "POST",
       .path = "/api/v1/metrics/track",
       .operation_id = "track_metrics",
       .tag = "Metrics",
       .body = json_body("TrackMetricsRequest"),
       .responses = {answer(200, "Metrics tracked", ref("TrackMetricsResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Forbidden"),
                     fault(429, "The client's metric quota is spent; Retry-After says when it refills"),
                     fault(404, "Unknown SDK client")},
       .access = Access::kPublic},
      {.method = "POST",
       .path = "/api/v1/metrics/track/system",
       .operation_id = "track_metrics_with_system_token",
       .tag = "Metrics",
       .body = json_body("TrackMetricsWithTokenRequest"),
       .responses = {answer(200, "Metrics tracked", ref("TrackMetricsResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Forbidden"),
                     fault(429, "The client's metric quota is spent; Retry-After says when it refills"),
                     fault(404, "Unknown SDK client")}},
      {.method = "GET",
       .path = "/api/v1/stages/{stage_id}/canary-gates",
       .operation_id = "list_canary_gates",
       .tag = "Metrics",
       .parameters = {in_path("stage_id", "Stage ID")},
       .responses = {answer(200, "Canary gates for stage", array_of(ref("CanaryGateResponse"))),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Not a member of the team that owns the stage"),
                     fault(404, "Not found")}},
      {.method = "PUT",
       .path = "/api/v1/stages/{stage_id}/canary-gates",
       .operation_id = "replace_canary_gates",
       .tag = "Metrics",
       .parameters = {in_path("stage_id", "Stage ID")},
       .body = json_body("SetCanaryGatesRequest"),
       .responses = {answer(200, "Canary gates replaced for stage",
                            array_of(ref("CanaryGateResponse"))),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Forbidden"), fault(404, "Not found")}},
      {.method = "POST",
       .path = "/api/v1/canary-gates/{gate_id}/analyze",
       .operation_id = "analyze_canary_gate",
       .tag = "Metrics",
       .parameters = {in_path("gate_id", "Canary gate ID")},
       .body = json_body("AnalyzeCanaryGateRequest"),
       .responses = {answer(200, "Canary analysis result", ref("CanaryAnalysisResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Forbidden"), fault(404, "Not found")}},
  };
}

}  // namespace quorvel::openapi
