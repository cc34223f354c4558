/*
 * Takes in metric definitions and events, and reads and aggregates what was stored. Reports of SDK
 * clients enter through authenticate_client, which checks the credentials, spends the quota and
 * hands the batch to track_events under the client's own team. track_events validates and builds
 * the whole batch before a single insert, so a refused event leaves none of its batch stored.
 * Store failures are wrapped as MetricError::database, except for the client lookup, which reports
 * an unknown client or an unavailable service. Apart from the shared quota, calls have no state in
 * common here.
 */
#include "logic/insight/metrics.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/delivery/client_secret.hpp"
#include "logic/insight/metric_quota.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kMetricsTarget = "cindral_backend::logic::metrics";

// The column widths of `metric_events`, in characters.
constexpr std::size_t kEventUserContextChars = 255;
constexpr std::size_t kEventFeatureKeyChars = 255;
constexpr std::size_t kEventVariantChars = 100;

// The first text of an event that its column cannot hold, refused by name.
std::optional<MetricError> event_text_too_long(const db::NewMetricEvent& event) {
  auto too_long = text::first_too_long({
      {"user_context", &event.user_context, kEventUserContextChars},
      {"feature_key", text::given(event.feature_key), kEventFeatureKeyChars},
      {"variant", text::given(event.variant), kEventVariantChars},
  });
  if (!too_long) return std::nullopt;
  return MetricError::invalid_input(std::move(*too_long));
}

// The trimmed text, or none when nothing is left.
std::optional<std::string> trimmed_metric_text(const std::optional<std::string>& value) {
  // Absent and blank text end up the same, so a feature key of spaces is stored as no key at all.
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

MetricError MetricError::invalid_input(std::string message) {
  return {MetricErrorKind::InvalidInput, std::move(message)};
}
MetricError MetricError::not_found(std::string message) {
  return {MetricErrorKind::NotFound, std::move(message)};
}
MetricError MetricError::already_exists(std::string message) {
  return {MetricErrorKind::AlreadyExists, std::move(message)};
}
MetricError MetricError::unauthenticated(std::string message) {
  return {MetricErrorKind::Unauthenticated, std::move(message)};
}
MetricError MetricError::permission_denied(std::string message) {
  return {MetricErrorKind::PermissionDenied, std::move(message)};
}
MetricError MetricError::database(ServiceError error) {
  // Keeps the whole ServiceError instead of a text, which is why display reads this kind through
  // database_error() and the others through message().
  return {MetricErrorKind::Database, std::move(error)};
}
MetricError MetricError::unavailable(std::string message) {
  return {MetricErrorKind::Unavailable, std::move(message)};
}
MetricError MetricError::quota_exceeded(std::uint64_t retry_after_secs) {
  MetricError error(MetricErrorKind::QuotaExceeded, std::string(kMetricQuotaExceeded));
  // The message is fixed, so the wait in seconds travels in its own field for the caller to pass
  // on.
  error.retry_after_secs_ = retry_after_secs;
  return error;
}
MetricError MetricError::client_not_found(const Uuid& client_id) {
  MetricError error(MetricErrorKind::InvalidInput, metric_record_not_found(client_id));
  // The kind stays InvalidInput; this flag is what sets an unknown client apart from other bad
  // input.
  error.unknown_client_ = true;
  return error;
}

std::string metric_record_not_found(const Uuid& id) {
  return "Record not found for id " + id.to_string();
}

std::string MetricError::display() const {
  switch (kind_) {
    case MetricErrorKind::InvalidInput:
      return "invalid input: " + message();
    case MetricErrorKind::NotFound:
      return "not found: " + message();
    case MetricErrorKind::AlreadyExists:
      return "record already exists: " + message();
    case MetricErrorKind::Unauthenticated:
      return "unauthenticated: " + message();
    case MetricErrorKind::PermissionDenied:
      return "permission denied: " + message();
    case MetricErrorKind::Database:
      return "database error: " + database_error().message();
    case MetricErrorKind::Unavailable:
      return "unavailable: " + message();
    case MetricErrorKind::QuotaExceeded:
      return "resource exhausted: " + message();
  }
  // Reached only if `kind_` holds a value outside the enum.
  return message();
}

MetricLogic::MetricLogic(std::unique_ptr<db::MetricsRepository> metrics,
                         std::unique_ptr<db::ClientRepository> clients,
                         std::shared_ptr<MetricEventQuota> quota)
    : metrics_(std::move(metrics)), clients_(std::move(clients)), quota_(std::move(quota)) {}

MetricResult<db::Metric> MetricLogic::create_metric(
    const Uuid& team_id, std::string_view key, std::string_view name,
    std::optional<std::string> description, db::MetricType metric_type,
    std::optional<std::string> unit, std::optional<nlohmann::json> success_criteria) const {
  const auto trimmed_key = text::trim(key);
  if (trimmed_key.empty())
    return std::unexpected(MetricError::invalid_input("metric key cannot be empty"));
  const auto trimmed_name = text::trim(name);
  if (trimmed_name.empty()) {
    return std::unexpected(MetricError::invalid_input("metric name cannot be empty"));
  }
  // The lookup uses the trimmed key, the same form that is inserted below, so " clicks " collides
  // with an existing "clicks".
  auto existing = metrics_->find_metric_by_key(team_id, trimmed_key);
  if (!existing) return std::unexpected(MetricError::database(existing.error()));
  // The message is just the key of the metric already there; display adds the words around it.
  if (*existing) return std::unexpected(MetricError::already_exists((*existing)->key));
  // The unit is trimmed and dropped when blank, while the description goes in exactly as given.
  auto created = metrics_->insert_metric(db::NewMetric{
      .team_id = team_id,
      .key = std::string(trimmed_key),
      .name = std::string(trimmed_name),
      .description = std::move(description),
      .metric_type = metric_type,
      .unit = trimmed_metric_text(unit),
      .success_criteria = std::move(success_criteria),
  });
  if (!created) return std::unexpected(MetricError::database(created.error()));
  return std::move(*created);
}

MetricResult<std::uint64_t> MetricLogic::authenticate_client(
    std::string_view client_id, std::string_view client_secret,
    const std::vector<MetricEventInput>& events) const {
  if (client_id.empty())
    return std::unexpected(MetricError::invalid_input("client_id is required"));
  if (client_secret.empty()) {
    return std::unexpected(MetricError::invalid_input("client_secret is required"));
  }
  // An empty batch ends with 0 before the id is parsed, the client is looked up or any quota is
  // spent.
  if (events.empty()) return 0;
  auto id = Uuid::parse(client_id);
  if (!id) return std::unexpected(MetricError::invalid_input("invalid client_id"));
  auto client = clients_->get_client(*id);
  if (!client) {
    const auto& failure = client.error();
    // Only a missing record is blamed on the caller. Any other lookup failure is logged and
    // answered as unavailable, so that an outage does not look like a wrong client id.
    if (failure.kind() == ErrorKind::NotFound) {
      return std::unexpected(MetricError::client_not_found(*id));
    }
    // The database's own text goes to the log only.
    log::get(kMetricsTarget)
        ->warn("Could not look up client {} for metrics: {}", id->to_string(),
               failure.kind() == ErrorKind::DatabaseError ? failure.database_failure().message
                                                          : failure.message());
    return std::unexpected(MetricError::unavailable("client lookup unavailable"));
  }
  // A disabled client is named as such only when its secret matched; with a wrong secret the
  // answer is the mismatch, whatever the client's state.
  switch (verify_client_secret(*client, client_secret)) {
    case ClientSecretCheck::Mismatch:
      return std::unexpected(MetricError::unauthenticated("client_secret mismatch"));
    case ClientSecretCheck::MatchedDisabled:
      return std::unexpected(MetricError::permission_denied("client is disabled"));
    case ClientSecretCheck::MatchedEnabled:
      break;
  }
  // The quota is optional, and without one reports are not limited. It is charged after the secret
  // check, so a wrong secret cannot use up a client's bucket, but before track_events, so a batch
  // refused there has already spent its events.
  if (quota_) {
    if (auto admitted = quota_->admit(*id, events.size()); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  // The team comes from the client's record, not from the request, so events are matched against
  // that team's metrics alone.
  return track_events(client->team_id, events);
}

MetricResult<std::uint64_t> MetricLogic::track_events(
    const Uuid& team_id, const std::vector<MetricEventInput>& events) const {
  if (events.empty()) return 0;
  // Each key is read once per batch; a metric created meanwhile is seen by the next batch.
  std::unordered_map<std::string, db::Metric> definitions;
  std::vector<db::NewMetricEvent> built;
  built.reserve(events.size());
  // Taken once, so that all events of the batch without a timestamp share the same time.
  const Timestamp received_at = quorvel::now();
  for (const auto& event : events) {
    const std::string key(text::trim(event.metric_key));
    if (key.empty())
      return std::unexpected(MetricError::invalid_input("metric_key cannot be empty"));
    // Trimming serves only this test; the context is stored below as it was sent, with its
    // surrounding spaces.
    if (text::trim(event.user_context).empty()) {
      return std::unexpected(MetricError::invalid_input("user_context is required"));
    }
    auto known = definitions.find(key);
    // The first event with a key reads its definition and later ones reuse it: 500 events over 3
    // metrics make 3 lookups. An unknown key ends the whole batch.
    if (known == definitions.end()) {
      auto found = metrics_->find_metric_by_key(team_id, key);
      if (!found) return std::unexpected(MetricError::database(found.error()));
      if (!*found) return std::unexpected(MetricError::not_found("metric " + key + " not found"));
      // `found` holds a result around an optional, hence the two dereferences; emplace returns the
      // iterator of the new entry, so `known` is valid on both paths.
      known = definitions.emplace(key, std::move(**found)).first;
    }
    const db::Metric& metric = known->second;
    double value = event.value;
    if (metric.metric_type == db::MetricType::Conversion) {
      if (value < 0) {
        return std::unexpected(
            MetricError::invalid_input("conversion metric value cannot be negative"));
      }
      // A conversion counts at most once per event: 3.5 becomes 1, while 0.4 stays 0.4 and is
      // still a conversion because it is above 0. Metrics of other types keep their value,
      // negative ones included.
      if (value > 1) value = 1;
    }
    built.push_back(db::NewMetricEvent{
        .metric_id = metric.id,
        .feature_key = trimmed_metric_text(event.feature_key),
        .environment_id = event.environment_id,
        .user_context = event.user_context,
        .variant = trimmed_metric_text(event.variant),
        .value = value,
        .metadata = event.metadata,
        // A conversion metric's 0 records an exposure, which is never de-duplicated.
        .is_conversion = metric.metric_type == db::MetricType::Conversion && value > 0,
        .occurred_at = event.timestamp.value_or(received_at),
    });
    // Checked on the built event, so the feature key and the variant are measured after trimming,
    // as they will be stored.
    if (auto too_long = event_text_too_long(built.back())) return std::unexpected(*too_long);
  }
  // Runs once for the whole batch, after the loop, so it costs one query at most. The outer test
  // is for a failed query; the inner optional holds the id of an environment that is not the
  // team's.
  if (auto foreign = first_foreign_environment(team_id, built); !foreign) {
    return std::unexpected(std::move(foreign.error()));
  } else if (*foreign) {
    return std::unexpected(MetricError::not_found(metric_record_not_found(**foreign)));
  }
  auto stored = metrics_->insert_events(built);
  if (!stored) return std::unexpected(MetricError::database(stored.error()));
  // Counts the rows the store handed back, not the events sent, so the two may differ when
  // conversions are de-duplicated.
  return stored->size();
}

MetricResult<std::uint64_t> MetricLogic::aggregate_metrics(Timestamp start, Timestamp end,
                                                           std::string_view bucket) const {
  // The match is exact, so "Hour" or " day" is refused before the store sees it.
  if (bucket != "hour" && bucket != "day") {
    return std::unexpected(MetricError::invalid_input("bucket must be 'hour' or 'day'"));
  }
  auto written = metrics_->aggregate_window(start, end, bucket);
  if (!written) return std::unexpected(MetricError::database(written.error()));
  return *written;
}

MetricResult<std::vector<db::AggregatedMetric>> MetricLogic::results_by_feature(
    const std::string& feature_key, const std::optional<Uuid>& team_id,
    const std::optional<Uuid>& environment_id, Timestamp from, Timestamp to) const {
  // Only a blank key is refused; any other is looked up untrimmed, as the caller wrote it.
  if (text::trim(feature_key).empty()) {
    return std::unexpected(MetricError::invalid_input("feature_key is required"));
  }
  auto rows = metrics_->load_aggregations(feature_key, team_id, environment_id, from, to);
  if (!rows) return std::unexpected(MetricError::database(rows.error()));
  return std::move(*rows);
}

MetricResult<std::vector<db::Metric>> MetricLogic::list_metrics(const Uuid& team_id) const {
  auto metrics = metrics_->list_metrics_by_team(team_id);
  if (!metrics) return std::unexpected(MetricError::database(metrics.error()));
  return std::move(*metrics);
}

// Asks the store which of the named environments belong to the team and returns the first that
// does not. For events naming B, A, B the list is B, A; if the team owns only A, the answer is B.
MetricResult<std::optional<Uuid>> MetricLogic::first_foreign_environment(
    const Uuid& team_id, const std::vector<db::NewMetricEvent>& events) const {
  std::vector<Uuid> named;  // each once, in the order the events name them
  std::unordered_set<Uuid> seen;
  for (const auto& event : events) {
    // insert reports true in `second` only for an id not seen before, which keeps `named` free of
    // repeats and in event order.
    if (event.environment_id && seen.insert(*event.environment_id).second) {
      named.push_back(*event.environment_id);
    }
  }
  // Events without an environment need no ownership check, so the query is skipped.
  if (named.empty()) return std::nullopt;
  auto own = metrics_->team_environment_ids(team_id, named);
  if (!own) return std::unexpected(MetricError::database(own.error()));
  const std::unordered_set<Uuid> team_environments(own->begin(), own->end());
  for (const auto& id : named) {
    // Walks `named` rather than the store's answer, so the id reported does not depend on the
    // order of the rows.
    if (!team_environments.contains(id)) return id;
  }
  return std::nullopt;
}

std::unique_ptr<MetricLogic> MetricLogic::rebind() const {
  // Both repositories are rebound, but the quota pointer is copied, so the new object and this one
  // spend from the same buckets. Building a new quota here would give each client a full burst per
  // copy.
  return std::make_unique<MetricLogic>(metrics_->rebind(), clients_->rebind(), quota_);
}

}  // namespace quorvel::logic
