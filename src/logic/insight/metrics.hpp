// The metric service: metric definitions of a team, metric events reported by SDK clients
// (authenticated here by their id and secret) or on a team's behalf, checked per metric type
// and stored a batch at a time, and the aggregates computed from them.
//
// It fails with its own MetricError; its callers decide how each kind is answered. An instance
// keeps nothing between calls besides its two stores, so one serves every thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/client.hpp"
#include "database/insight/metrics.hpp"

namespace quorvel::logic {

enum class MetricErrorKind {
  InvalidInput,
  NotFound,
  AlreadyExists,
  Unauthenticated,
  PermissionDenied,
  Database,  // carries the store's error
  Unavailable,
  QuotaExceeded,  // carries the seconds until the report would fit
};

class MetricError {
 public:
  static MetricError invalid_input(std::string message);
  static MetricError not_found(std::string message);
  static MetricError already_exists(std::string message);
  static MetricError unauthenticated(std::string message);
  static MetricError permission_denied(std::string message);
  static MetricError database(ServiceError error);
  static MetricError unavailable(std::string message);
  // A report the client's quota of events cannot take now; it would fit in `retry_after_secs`.
  static MetricError quota_exceeded(std::uint64_t retry_after_secs);
  // No SDK client has the id: InvalidInput with the not-found text, so that callers that keep
  // the kind see a refused input, and callers that answer a missing record can tell it apart.
  static MetricError client_not_found(const Uuid& client_id);

  MetricErrorKind kind() const { return kind_; }
  bool names_unknown_client() const { return unknown_client_; }
  // The wait of QuotaExceeded, in whole seconds (at least 1).
  std::uint64_t retry_after_secs() const { return retry_after_secs_; }
  // The message of every kind but Database.
  const std::string& message() const { return std::get<std::string>(payload_); }
  // The store's error of Database.
  const ServiceError& database_error() const { return std::get<ServiceError>(payload_); }
  // "invalid input: " + message and so on; a database error shows only its generic text.
  std::string display() const;

  bool operator==(const MetricError&) const = default;

 private:
  MetricError(MetricErrorKind kind, std::variant<std::string, ServiceError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  MetricErrorKind kind_;
  std::variant<std::string, ServiceError> payload_;
  bool unknown_client_ = false;
  std::uint64_t retry_after_secs_ = 0;
};

// The text of a record that is not there, as every answer words it.
std::string metric_record_not_found(const Uuid& id);

template <class T>
using MetricResult = std::expected<T, MetricError>;

// One reported event before any check.
struct MetricEventInput {
  std::string metric_key;
  std::optional<std::string> feature_key;
  std::optional<std::string> variant;
  double value = 0;
  std::string user_context;
  std::optional<Uuid> environment_id;
  std::optional<Timestamp> timestamp;  // absent: the time it is stored
  std::optional<nlohmann::json> metadata;
};

class MetricEventQuota;

class MetricLogic {
 public:
  // `quota` null: SDK clients may report without a quota (the services that never take
  // reports, and tests).
  MetricLogic(std::unique_ptr<db::MetricsRepository> metrics,
              std::unique_ptr<db::ClientRepository> clients,
              std::shared_ptr<MetricEventQuota> quota = nullptr);

  // Key and name trimmed and required; a key the team has already is AlreadyExists with that
  // key as its message; a blank unit is none.
  MetricResult<db::Metric> create_metric(const Uuid& team_id, std::string_view key,
                                         std::string_view name,
                                         std::optional<std::string> description,
                                         db::MetricType metric_type,
                                         std::optional<std::string> unit,
                                         std::optional<nlohmann::json> success_criteria) const;

  // The SDK client's id and secret, then its events stored for its team. An empty list is 0
  // events without looking the client up. The secret is compared before the enabled flag. An
  // enabled client's events are then taken from its quota, all of them or none (QuotaExceeded,
  // or InvalidInput for more events than the quota holds at once), before they are checked:
  // a refused report stores nothing, and only a client that proved itself spends its quota.
  MetricResult<std::uint64_t> authenticate_client(
      std::string_view client_id, std::string_view client_secret,
      const std::vector<MetricEventInput>& events) const;

  // Checks every event against the team's metric definitions, then stores them all in one
  // batch or none; returns how many were stored (a conversion stored already counts none).
  // An event may name only an environment of the team (NotFound naming the first other one):
  // rollbacks judge a flag on the events of its environments, which no other team may feed.
  // Texts longer than their columns are refused as input.
  MetricResult<std::uint64_t> track_events(const Uuid& team_id,
                                           const std::vector<MetricEventInput>& events) const;

  // `bucket` is "hour" or "day" exactly.
  MetricResult<std::uint64_t> aggregate_metrics(Timestamp start, Timestamp end,
                                                std::string_view bucket) const;

  MetricResult<std::vector<db::AggregatedMetric>> results_by_feature(
      const std::string& feature_key, const std::optional<Uuid>& team_id,
      const std::optional<Uuid>& environment_id, Timestamp from, Timestamp to) const;

  MetricResult<std::vector<db::Metric>> list_metrics(const Uuid& team_id) const;

  std::unique_ptr<MetricLogic> rebind() const;

 private:
  // The first environment the events name that is not one of the team's, by one lookup.
  MetricResult<std::optional<Uuid>> first_foreign_environment(
      const Uuid& team_id, const std::vector<db::NewMetricEvent>& events) const;

  std::unique_ptr<db::MetricsRepository> metrics_;
  std::unique_ptr<db::ClientRepository> clients_;
  std::shared_ptr<MetricEventQuota> quota_;
};

}  // namespace quorvel::logic
