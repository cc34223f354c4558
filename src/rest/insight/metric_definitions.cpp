/*
 * Creates and lists the metric definitions of a team. A creation request is decoded field by field
 * into a logic request, checked against the caller's access, prepared for the team and stored in a
 * transaction of its own. Listing goes through the metric service instead. Both handlers share one
 * conversion to JSON, so a metric looks the same when it is created and when it is listed.
 */
#include "rest/insight/metric_definitions.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "logic/insight/metrics.hpp"
#include "rest/access/access.hpp"
#include "rest/json_body.hpp"
#include "rest/metric_error.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The accepted spellings, three per type in the order of the types.
constexpr std::array<std::string_view, 9> kMetricTypeWords = {
    "CONVERSION", "Conversion", "conversion", "NUMERIC", "Numeric",
    "numeric",    "DURATION",   "Duration",   "duration"};
// Tied by position to the spellings above: three consecutive words belong to one entry here. A new
// type needs three words in the matching place, or later words would map to the wrong type.
constexpr std::array<db::MetricType, 3> kMetricTypes = {
    db::MetricType::Conversion, db::MetricType::Numeric, db::MetricType::Duration};

// Compares exactly and finds the type by integer division. "Numeric" is at index 4, and 4 / 3 = 1
// selects MetricType::Numeric; "duration" at 8 gives 2. A mixed spelling such as "NuMeric" matches
// nothing, and the error is given the accepted words.
json::Decoded<db::MetricType> read_metric_type(const json::Json& value) {
  auto word = json::read_string(value);
  if (!word) return std::unexpected(std::move(word.error()));
  for (std::size_t i = 0; i < kMetricTypeWords.size(); ++i) {
    if (kMetricTypeWords[i] == *word) return kMetricTypes[i / 3];
  }
  return std::unexpected(json::unknown_variant(*word, kMetricTypeWords));
}

// Answers use the upper-case spelling whichever one the creation request used, since the type is
// kept as an enum and not as text.
std::string_view metric_type_wire_word(db::MetricType type) {
  switch (type) {
    case db::MetricType::Conversion:
      return "CONVERSION";
    case db::MetricType::Numeric:
      return "NUMERIC";
    case db::MetricType::Duration:
      return "DURATION";
  }
  // Reached only by a value outside the three enumerators; the function still has to return a
  // word.
  return "NUMERIC";
}

// The body is decoded before the path's team is read and the caller is checked, so a malformed
// body is reported first.
http::HandlerResult create_metric(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_metric);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // The guard has already required the Team Admin role of members; this check stands for
  // whoever it admits.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Metric, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The team comes from the path; the decoded body has no team field that could name another.
  const db::NewMetric metric = logic::prepare_metric_definition(*team_id, *body);
  // The lambda's result becomes the outcome of the transaction helper. Its error is already an
  // ApiError and is passed on as it is, unlike the service error in list_metrics, which has to be
  // mapped.
  auto created =
      in_own_transaction(app, [&](db::Tx& tx) { return logic::create_metric_tx(tx, metric); });
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, metric_json(*created));
}

http::HandlerResult list_metrics(http::RequestContext& context) {
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Metric, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto metrics = context.app().metrics->list_metrics(*team_id);
  if (!metrics) return std::unexpected(metric_api_error(metrics.error()));
  // Starts as an explicit array so that a team without metrics gets [] and not null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& metric : *metrics) items.push_back(metric_json(metric));
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

}  // namespace

// Stops at the first failing field, in the order key, name, description, type, unit, criteria, so
// a body with several mistakes reports one at a time.
json::Decoded<logic::MetricDefinitionRequest> decode_create_metric(const json::Json& body) {
  auto key = json::required<std::string>(body, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  auto type_value = json::find_aliased(body, "metricType", "metric_type");
  if (!type_value) return std::unexpected(std::move(type_value.error()));
  // The outer value tells whether the lookup succeeded and the inner pointer whether the member
  // exists. This check has to come before the double dereference below, which would otherwise
  // follow a null pointer.
  if (*type_value == nullptr) return std::unexpected(json::missing_field("metricType"));
  auto metric_type = read_metric_type(**type_value);
  if (!metric_type) return std::unexpected(std::move(metric_type.error()));
  auto unit = json::optional<std::string>(body, "unit");
  if (!unit) return std::unexpected(std::move(unit.error()));
  // Taken as raw JSON, without looking at its shape here.
  auto criteria = json::optional_aliased<json::Json>(body, "successCriteria", "success_criteria");
  if (!criteria) return std::unexpected(std::move(criteria.error()));
  return logic::MetricDefinitionRequest{.key = std::move(*key),
                                        .name = std::move(*name),
                                        .description = std::move(*description),
                                        .metric_type = *metric_type,
                                        .unit = std::move(*unit),
                                        .success_criteria = std::move(*criteria)};
}

nlohmann::ordered_json metric_json(const db::Metric& metric) {
  nlohmann::ordered_json answer;
  answer["id"] = metric.id.to_string();
  answer["key"] = metric.key;
  answer["name"] = metric.name;
  answer["description"] = json::or_null(metric.description);
  answer["metricType"] = metric_type_wire_word(metric.metric_type);
  answer["unit"] = json::or_null(metric.unit);
  return answer;
}

std::vector<http::Route> metric_definition_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/metrics",
       .operation = "create_metric",
       .handler = create_metric},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/metrics",
       .operation = "list_metrics",
       .handler = list_metrics},
  };
}

}  // namespace quorvel::rest
