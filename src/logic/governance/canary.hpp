// The canary gate service: the gates of a flag stage (checked against the metric definitions of
// the flag's team, then stored with their activity record), and the analysis of a gate, which
// compares its metric between the baseline and the canary variant over a recent window, stores
// the outcome and its activity record and, when the canary regresses and rollback is wanted,
// switches the flag off through its kill switch.
//
// It fails with its own CanaryError. An instance keeps nothing between calls besides its
// collaborators, so one serves every thread at once; the governance loop holds a copy of its
// own made with rebind().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/canary_gate.hpp"
#include "database/insight/metrics.hpp"
#include "logic/identity/user.hpp"
#include "logic/insight/metrics.hpp"

namespace quorvel::db {
class FeatureRepository;
}

namespace quorvel::logic {

class FeatureLogic;
struct FeatureActor;

inline constexpr std::string_view kCanaryLogTarget = "cindral_backend::logic::canary";
// The actor name of the analyses' activity records, whoever asked for them.
inline constexpr std::string_view kCanaryGovernanceActor = "canary-governance";
inline constexpr std::string_view kCanaryRollbackReason =
    "Canary gate failed; automatic rollback triggered";

enum class CanaryDirection { HigherIsBetter, LowerIsBetter };

// "HIGHER_IS_BETTER", "LOWER_IS_BETTER", in this order.
inline constexpr std::string_view kCanaryDirectionWords[] = {"HIGHER_IS_BETTER", "LOWER_IS_BETTER"};

std::string_view canary_direction_word(CanaryDirection direction);
// Exact words only: upper case, no surrounding spaces.
std::optional<CanaryDirection> parse_canary_direction(std::string_view word);

enum class CanaryErrorKind { InvalidInput, NotFound, Database, Service, Metric };

class CanaryError {
 public:
  static CanaryError invalid_input(std::string message);
  static CanaryError not_found(std::string message);
  // A failure of the gate store.
  static CanaryError database(ServiceError error);
  // A failure of the flag store or the feature service.
  static CanaryError service(ServiceError error);
  static CanaryError metric(MetricError error);

  CanaryErrorKind kind() const { return kind_; }
  // The message of InvalidInput and NotFound.
  const std::string& message() const { return std::get<std::string>(payload_); }
  // The error of Database and Service.
  const ServiceError& service_error() const { return std::get<ServiceError>(payload_); }
  const MetricError& metric_error() const { return std::get<MetricError>(payload_); }

  // "invalid input: ...", "not found: ...", "database error: ...", "feature operation failed:
  // ...", "metrics query failed: ..."; the store's errors show only their generic text.
  std::string display() const;

  bool operator==(const CanaryError&) const = default;

 private:
  CanaryError(CanaryErrorKind kind, std::variant<std::string, ServiceError, MetricError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  CanaryErrorKind kind_;
  std::variant<std::string, ServiceError, MetricError> payload_;
};

template <class T>
using CanaryResult = std::expected<T, CanaryError>;

// A stored gate with its direction read.
struct CanaryGate {
  Uuid id;
  Uuid stage_id;
  Uuid feature_id;
  Uuid environment_id;
  std::string metric_key;
  std::string baseline_variant;
  std::string canary_variant;
  CanaryDirection direction = CanaryDirection::HigherIsBetter;
  double threshold_pct = 0;
  std::int64_t min_sample_size = 0;
  std::int32_t window_minutes = 0;
  bool auto_rollback_on_fail = false;
  std::optional<std::int32_t> rollback_in_minutes;
  bool enabled = true;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const CanaryGate&) const = default;
};

// A gate as the caller sets it; the three texts untrimmed, as sent.
struct CanaryGateConfig {
  std::string metric_key;
  std::string baseline_variant;
  std::string canary_variant;
  CanaryDirection direction = CanaryDirection::HigherIsBetter;
  double threshold_pct = 0;
  std::int64_t min_sample_size = 0;
  std::int32_t window_minutes = 0;
  bool auto_rollback_on_fail = false;
  std::optional<std::int32_t> rollback_in_minutes;
  bool enabled = true;
};

// The metric of one variant over an analysis window.
struct VariantMetricSummary {
  std::optional<double> value;
  std::int64_t sample_size = 0;
  bool operator==(const VariantMetricSummary&) const = default;
};

struct CanaryVariantSnapshot {
  std::string variant;
  VariantMetricSummary summary;
  bool operator==(const CanaryVariantSnapshot&) const = default;
};

struct CanaryAnalysis {
  db::CanaryGateResult result;
  Uuid gate_id;
  Uuid feature_id;
  std::string metric_key;
  CanaryVariantSnapshot baseline;
  CanaryVariantSnapshot canary;
};

// The stored text as a direction; any other text is InvalidInput "unsupported canary direction
// '<text>' for gate <id>".
CanaryResult<CanaryGate> decode_canary_gate(const db::CanaryGate& row);

// The summary of `variant` for `metric_key` over aggregate rows (newest bucket first): the
// summed samples, and the conversions or values per sample as the first matching row's metric
// type says. Rows without a variant never count.
VariantMetricSummary sum_variant_metric_values(const std::vector<db::AggregatedMetric>& rows,
                                               std::string_view metric_key,
                                               std::string_view variant);

// How far the canary is worse than the baseline, in percent, never below 0; none when either
// value is not finite.
std::optional<double> canary_regression_pct(CanaryDirection direction, double baseline,
                                            double canary);

class CanaryLogic {
 public:
  CanaryLogic(std::unique_ptr<db::CanaryRepository> gates, std::unique_ptr<MetricLogic> metrics,
              std::unique_ptr<db::FeatureRepository> features,
              std::unique_ptr<FeatureLogic> feature_logic, db::ActivityLogRepository activities);
  ~CanaryLogic();

  // Checks every gate in order, each check in turn, the first failure ending the call with
  // nothing changed; then replaces the stage's gates (a gate that names the same metric key,
  // baseline and canary as a stored one keeps its id and results) with one
  // `canary_gates_replaced` record. Answers the stored gates in the order given.
  CanaryResult<std::vector<CanaryGate>> replace_stage_gates(
      const Uuid& stage_id, const std::optional<ActingUser>& actor,
      const std::vector<CanaryGateConfig>& gates) const;

  // Oldest first; an id of no stage has none.
  CanaryResult<std::vector<CanaryGate>> list_stage_gates(const Uuid& stage_id) const;

  // Analyses the gate, enabled or not. `force_rollback` overrides the gate's own rollback
  // choice when given; `actor` is who a kill switch it sets names (none for the loop).
  CanaryResult<CanaryAnalysis> analyze_gate(const Uuid& gate_id, std::optional<bool> force_rollback,
                                            const std::optional<FeatureActor>& actor) const;

  // Every enabled gate, one after another, least recently updated first; a gate whose analysis
  // fails is logged and skipped. Answers how many were analysed.
  CanaryResult<std::uint64_t> analyze_gates() const;

  std::unique_ptr<CanaryLogic> rebind() const;

 private:
  CanaryResult<CanaryAnalysis> analyze(const db::CanaryGate& row,
                                       std::optional<bool> force_rollback,
                                       const std::optional<FeatureActor>& actor) const;

  std::unique_ptr<db::CanaryRepository> gates_;
  std::unique_ptr<MetricLogic> metrics_;
  std::unique_ptr<db::FeatureRepository> features_;
  std::unique_ptr<FeatureLogic> feature_logic_;
  db::ActivityLogRepository activities_;
};

}  // namespace quorvel::logic
