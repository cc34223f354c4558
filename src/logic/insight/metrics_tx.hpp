// The creation of a metric definition inside the caller's transaction, with the rules of the
// metric service worded as service errors: the REST endpoint runs it in a transaction of its
// own, so that the check for a taken key and the insert see one state.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/metrics.hpp"

namespace quorvel::logic {

// A definition as a caller sends it, untrimmed.
struct MetricDefinitionRequest {
  std::string key;
  std::string name;
  std::optional<std::string> description;
  db::MetricType metric_type = db::MetricType::Numeric;
  std::optional<std::string> unit;
  std::optional<nlohmann::json> success_criteria;
};

// What is stored: key and name trimmed, the unit trimmed and none when blank, the description
// and the success criteria as sent.
db::NewMetric prepare_metric_definition(const Uuid& team_id,
                                        const MetricDefinitionRequest& request);

// Checks in order, then stores: a blank key ("metric key cannot be empty"), a blank name
// ("metric name cannot be empty"), a text longer than its column ("<field> must be <n>
// characters or fewer"), a key the team has already (RecordAlreadyExists with that key alone,
// also when another transaction stored it first), a team that does not exist (NotFound with its
// id). Any other failure is the database's.
Result<db::Metric> create_metric_tx(db::Executor& tx, const db::NewMetric& metric);

}  // namespace quorvel::logic
