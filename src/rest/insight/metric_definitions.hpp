// The metric definitions of a team over REST: creating one and listing them all.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json.hpp"
#include "database/insight/metrics_records.hpp"
#include "http/route.hpp"
#include "logic/insight/metrics_tx.hpp"

namespace quorvel::rest {

// The creation body: `key`, `name`, `description`, `metricType` (also `metric_type`), `unit`,
// `successCriteria` (also `success_criteria`). The type is read in upper, capitalised or lower
// case only.
json::Decoded<logic::MetricDefinitionRequest> decode_create_metric(const json::Json& body);

// {id, key, name, description, metricType, unit}; the team, success criteria and creation time
// stay out of the answer.
nlohmann::ordered_json metric_json(const db::Metric& metric);

std::vector<http::Route> metric_definition_routes();

}  // namespace quorvel::rest
