/*
 * Turns a metric definition as a caller sent it into a stored one. The prepare step cleans the
 * texts without judging them; the create step refuses blank, overlong or duplicate definitions and
 * then inserts. Run them in that order, because the create step does not trim: a key of three
 * spaces handed to it directly would pass its blank check.
 */
#include "logic/insight/metrics_tx.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The column widths of `metrics`, in characters.
constexpr std::size_t kMetricKeyChars = 100;
constexpr std::size_t kMetricNameChars = 200;
constexpr std::size_t kMetricUnitChars = 50;

// The order of the list decides the answer when several texts are too long: a 101-character key
// with a 201-character name is refused for the key.
std::optional<ServiceError> definition_text_too_long(const db::NewMetric& metric) {
  auto too_long = text::first_too_long({
      {"key", &metric.key, kMetricKeyChars},
      {"name", &metric.name, kMetricNameChars},
      {"unit", text::given(metric.unit), kMetricUnitChars},
  });
  if (!too_long) return std::nullopt;
  return ServiceError::invalid_input(std::move(*too_long));
}

// A taken key, whichever transaction took it, is the key's conflict; a missing team is the
// team's absence.
ServiceError insert_refusal(const db::NewMetric& metric, ServiceError failure) {
  if (failure.kind() == ErrorKind::RecordAlreadyExists) {
    return ServiceError::already_exists(metric.key);
  }
  // The kind is tested first because the database failure is read just for that kind; a broken
  // constraint other than the team reference falls through unchanged.
  if (failure.kind() == ErrorKind::DatabaseError &&
      failure.database_failure().constraint == db::kMetricTeamReference) {
    return ServiceError::not_found(metric.team_id);
  }
  return failure;
}

}  // namespace

db::NewMetric prepare_metric_definition(const Uuid& team_id,
                                        const MetricDefinitionRequest& request) {
  std::optional<std::string> unit;
  // "  ms " is stored as "ms", while "   " leaves the unit unset rather than storing an empty
  // text.
  if (request.unit) {
    const auto trimmed = text::trim(*request.unit);
    if (!trimmed.empty()) unit = std::string(trimmed);
  }
  return db::NewMetric{
      .team_id = team_id,
      .key = std::string(text::trim(request.key)),
      .name = std::string(text::trim(request.name)),
      .description = request.description,
      .metric_type = request.metric_type,
      .unit = std::move(unit),
      .success_criteria = request.success_criteria,
  };
}

Result<db::Metric> create_metric_tx(db::Executor& tx, const db::NewMetric& metric) {
  if (metric.key.empty()) return fail(ServiceError::invalid_input("metric key cannot be empty"));
  if (metric.name.empty()) return fail(ServiceError::invalid_input("metric name cannot be empty"));
  if (auto too_long = definition_text_too_long(metric)) return fail(std::move(*too_long));
  auto existing = db::find_metric_by_key(tx, metric.team_id, metric.key);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return fail(ServiceError::already_exists((*existing)->key));
  auto created = db::insert_metric(tx, metric);
  // Another transaction can take the key after the lookup above found it free, so the insert's own
  // refusal is reworded to match.
  if (!created) return fail(insert_refusal(metric, std::move(created.error())));
  return created;
}

}  // namespace quorvel::logic
