/*
 * Stores the canary gates of a stage and judges them by comparing one metric between a baseline
 * and a canary variant over a time window. Replacing gates checks the whole set before anything is
 * written. An analysis goes from the stored row to a decoded gate, two metric summaries and a
 * judgment, may then set the feature's kill switch, and ends with a stored result and an activity
 * record. A single gate requested by id and the sweep over enabled gates share that same path.
 * Errors from the layers below are wrapped by their source, so the displayed text tells which part
 * failed.
 */
#include "logic/governance/canary.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {
namespace {

// The column width of the three texts; counted in characters, as the column counts them.
constexpr std::size_t kCanaryTextLimit = 100;

// This text and the next are appended to the judgment's reason, hence the leading semicolon, and
// so reach both the stored result and the activity description.
constexpr std::string_view kCanaryAlreadyOff =
    "; rollback skipped because feature is already in a safe disabled state";
// A kill switch set again with a delay would push the pending one back on every analysis, so
// that a regressing canary would never be switched off.
constexpr std::string_view kCanaryAlreadyScheduled =
    "; rollback skipped because a kill switch is already scheduled for the feature";

// All or nothing: one row with an unknown direction word fails the whole list.
CanaryResult<std::vector<CanaryGate>> decode_canary_gates(const std::vector<db::CanaryGate>& rows) {
  std::vector<CanaryGate> gates;
  gates.reserve(rows.size());
  for (const auto& row : rows) {
    auto gate = decode_canary_gate(row);
    if (!gate) return std::unexpected(std::move(gate).error());
    gates.push_back(std::move(*gate));
  }
  return gates;
}

// The gate to store, or the first check it fails. `earlier` are the gates of the same call
// already checked.
CanaryResult<db::NewCanaryGate> check_canary_gate(const CanaryGateConfig& config,
                                                  const std::set<std::string, std::less<>>& keys,
                                                  const std::vector<db::NewCanaryGate>& earlier) {
  // The trimmed texts are what gets compared, looked up and stored, so " latency " is accepted for
  // the key "latency", and two variants that differ only in outer spaces count as equal.
  const auto metric_key = text::trim(config.metric_key);
  const auto baseline = text::trim(config.baseline_variant);
  const auto canary = text::trim(config.canary_variant);
  if (metric_key.empty())
    return std::unexpected(CanaryError::invalid_input("metricKey must not be empty"));
  if (baseline.empty()) {
    return std::unexpected(CanaryError::invalid_input("baselineVariant must not be empty"));
  }
  if (canary.empty()) {
    return std::unexpected(CanaryError::invalid_input("canaryVariant must not be empty"));
  }
  if (baseline == canary) {
    return std::unexpected(
        CanaryError::invalid_input("baselineVariant and canaryVariant must be different"));
  }
  // Negative zero passes.
  if (!std::isfinite(config.threshold_pct) || config.threshold_pct < 0) {
    // The finiteness test is needed beside the sign test: NaN is not below 0 and would slip
    // through, and no finite regression could exceed an infinite threshold.
    return std::unexpected(CanaryError::invalid_input("thresholdPct must be >= 0"));
  }
  // At least 1, so that a variant without samples fails the size test in judge_canary.
  if (config.min_sample_size <= 0) {
    return std::unexpected(CanaryError::invalid_input("minSampleSize must be greater than 0"));
  }
  // Zero or less would put the start of the analysis window at or after its end.
  if (config.window_minutes <= 0) {
    return std::unexpected(CanaryError::invalid_input("windowMinutes must be greater than 0"));
  }
  // An absent delay is valid and is handed on as absent when the kill switch is set.
  if (config.rollback_in_minutes && *config.rollback_in_minutes <= 0) {
    return std::unexpected(
        CanaryError::invalid_input("rollbackInMinutes must be greater than 0 when provided"));
  }
  // The match is exact, including case. It runs before the length test, so an overlong key that
  // the team does not have is reported as not found.
  if (!keys.contains(metric_key)) {
    return std::unexpected(
        CanaryError::not_found(fmt::format("metric '{}' not found for feature team", metric_key)));
  }
  // What the columns would refuse, refused as the caller's mistake rather than a failed store.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"metricKey", metric_key}, {"baselineVariant", baseline}, {"canaryVariant", canary}};
  for (const auto& [field, value] : texts) {
    if (text::char_count(value) > kCanaryTextLimit) {
      return std::unexpected(CanaryError::invalid_input(
          fmt::format("{} must be at most {} characters", field, kCanaryTextLimit)));
    }
  }
  // Two gates with the same key and variants are refused even when their direction, threshold or
  // window differ. `earlier` holds trimmed texts, so the comparison is like with like.
  for (const auto& other : earlier) {
    if (other.metric_key == metric_key && other.baseline_variant == baseline &&
        other.canary_variant == canary) {
      return std::unexpected(CanaryError::invalid_input(
          "canary gates must differ in metricKey, baselineVariant or canaryVariant"));
    }
  }
  // The direction is stored as its word, which decode_canary_gate turns back into the enum when
  // the row is read.
  return db::NewCanaryGate{.metric_key = std::string(metric_key),
                           .baseline_variant = std::string(baseline),
                           .canary_variant = std::string(canary),
                           .direction = std::string(canary_direction_word(config.direction)),
                           .threshold_pct = config.threshold_pct,
                           .min_sample_size = config.min_sample_size,
                           .window_minutes = config.window_minutes,
                           .auto_rollback_on_fail = config.auto_rollback_on_fail,
                           .rollback_in_minutes = config.rollback_in_minutes,
                           .enabled = config.enabled};
}

// The judgment of the two summaries, before any rollback.
struct CanaryJudgment {
  // False covers two outcomes, a comparison that could not be made and a regression above the
  // threshold; `regressed` tells them apart.
  bool passed = false;
  std::string reason;
  std::optional<double> regression_pct;
  // Only a failure on a computed regression may roll the flag back.
  bool regressed = false;
};

// Tests in this order: enough samples on both sides, a value on both sides, then the regression
// against the threshold. The first two failures leave `regressed` false, so missing data fails a
// gate without touching the flag.
CanaryJudgment judge_canary(const CanaryGate& gate, const VariantMetricSummary& baseline,
                            const VariantMetricSummary& canary) {
  // Each side must reach the minimum by itself: with a minimum of 100, 5000 baseline samples do
  // not make up for 99 canary samples.
  if (baseline.sample_size < gate.min_sample_size || canary.sample_size < gate.min_sample_size) {
    return {.passed = false,
            .reason =
                fmt::format("Insufficient sample size for canary analysis (baseline={}, canary={}, "
                            "minRequired={})",
                            baseline.sample_size, canary.sample_size, gate.min_sample_size)};
  }
  // Enough samples do not guarantee a value: the rows may hold none of the fields that
  // sum_variant_metric_values can add up.
  if (!baseline.value || !canary.value) {
    return {.passed = false,
            .reason =
                fmt::format("Metric data for '{}' could not be calculated for one or both variants",
                            gate.metric_key)};
  }
  const auto regression = canary_regression_pct(gate.direction, *baseline.value, *canary.value);
  const double compared = regression.value_or(0.0);
  // Equality passes: at a threshold of 5, a regression of exactly 5 is accepted and 5.1 is not. At
  // a threshold of 0 any computed worsening fails.
  if (compared <= gate.threshold_pct) {
    return {
        .passed = true,
        .reason = fmt::format("Canary gate passed: regression {:.4f}% is within threshold {:.4f}%",
                              compared, gate.threshold_pct),
        .regression_pct = regression};
  }
  return {.passed = false,
          .reason = fmt::format("Canary gate failed: regression {:.4f}% exceeded threshold {:.4f}%",
                                compared, gate.threshold_pct),
          .regression_pct = regression,
          .regressed = true};
}

// Describes the gate together with the outcome, rollback included, so it must be built after the
// rollback attempt. The percentages go through finite_or_null because JSON has no form for NaN or
// infinity.
nlohmann::json canary_analysis_metadata(const CanaryGate& gate,
                                        const db::NewCanaryGateResult& result) {
  return nlohmann::json{
      {"gate_id", gate.id.to_string()},
      {"stage_id", gate.stage_id.to_string()},
      {"feature_id", gate.feature_id.to_string()},
      {"environment_id", gate.environment_id.to_string()},
      {"metric_key", gate.metric_key},
      {"baseline_variant", gate.baseline_variant},
      {"canary_variant", gate.canary_variant},
      {"threshold_pct", json::finite_or_null<nlohmann::json>(gate.threshold_pct)},
      {"regression_pct", json::finite_or_null<nlohmann::json>(result.regression_pct)},
      {"baseline_sample_size", result.baseline_sample_size},
      {"canary_sample_size", result.canary_sample_size},
      {"rollback_triggered", result.rollback_triggered},
      {"rollback_error", json::or_null<nlohmann::json>(result.rollback_error)},
  };
}

}  // namespace

// Shares its word array with parse_canary_direction. Both rely on index 0 meaning higher and index
// 1 meaning lower; swapping the entries would reverse the meaning of gates already stored.
std::string_view canary_direction_word(CanaryDirection direction) {
  return direction == CanaryDirection::HigherIsBetter ? kCanaryDirectionWords[0]
                                                      : kCanaryDirectionWords[1];
}

// Accepts the exact words only; other case or added spaces give an empty result, which
// decode_canary_gate reports as an error.
std::optional<CanaryDirection> parse_canary_direction(std::string_view word) {
  if (word == kCanaryDirectionWords[0]) return CanaryDirection::HigherIsBetter;
  if (word == kCanaryDirectionWords[1]) return CanaryDirection::LowerIsBetter;
  return std::nullopt;
}

// These factories set kind and payload together, and display() depends on the pairing: the first
// two kinds hold a text, Database and Service a ServiceError, and Metric a MetricError. A new kind
// needs a factory here and a case there.
CanaryError CanaryError::invalid_input(std::string message) {
  return {CanaryErrorKind::InvalidInput, std::move(message)};
}
CanaryError CanaryError::not_found(std::string message) {
  return {CanaryErrorKind::NotFound, std::move(message)};
}
CanaryError CanaryError::database(ServiceError error) {
  return {CanaryErrorKind::Database, std::move(error)};
}
CanaryError CanaryError::service(ServiceError error) {
  return {CanaryErrorKind::Service, std::move(error)};
}
CanaryError CanaryError::metric(MetricError error) {
  return {CanaryErrorKind::Metric, std::move(error)};
}

// Reads the payload that belongs to the kind, so a kind paired with the wrong payload would fail
// here. The return after the switch serves only a value outside the listed kinds.
std::string CanaryError::display() const {
  switch (kind_) {
    case CanaryErrorKind::InvalidInput:
      return "invalid input: " + message();
    case CanaryErrorKind::NotFound:
      return "not found: " + message();
    case CanaryErrorKind::Database:
      return "database error: " + service_error().message();
    case CanaryErrorKind::Service:
      return "feature operation failed: " + service_error().message();
    case CanaryErrorKind::Metric:
      return "metrics query failed: " + metric_error().display();
  }
  return {};
}

// Only the direction can fail; the other fields are taken over as they are. The error names the
// gate's id, so that the bad row can be found when a whole list was being decoded.
CanaryResult<CanaryGate> decode_canary_gate(const db::CanaryGate& row) {
  const auto direction = parse_canary_direction(row.direction);
  if (!direction) {
    return std::unexpected(CanaryError::invalid_input(fmt::format(
        "unsupported canary direction '{}' for gate {}", row.direction, row.id.to_string())));
  }
  return CanaryGate{.id = row.id,
                    .stage_id = row.stage_id,
                    .feature_id = row.feature_id,
                    .environment_id = row.environment_id,
                    .metric_key = row.metric_key,
                    .baseline_variant = row.baseline_variant,
                    .canary_variant = row.canary_variant,
                    .direction = *direction,
                    .threshold_pct = row.threshold_pct,
                    .min_sample_size = row.min_sample_size,
                    .window_minutes = row.window_minutes,
                    .auto_rollback_on_fail = row.auto_rollback_on_fail,
                    .rollback_in_minutes = row.rollback_in_minutes,
                    .enabled = row.enabled,
                    .created_at = row.created_at,
                    .updated_at = row.updated_at};
}

// Pools the rows of one metric and variant into a single value weighted by sample size. The first
// pass counts the samples and finds the first matching row, whose metric type decides how all of
// them are read; the second adds up the totals. Means of 2.0 over 10 samples and 4.0 over 30 add
// 20 and 120, and 140 / 40 gives 3.5, not the plain average of 3.
VariantMetricSummary sum_variant_metric_values(const std::vector<db::AggregatedMetric>& rows,
                                               std::string_view metric_key,
                                               std::string_view variant) {
  std::int64_t samples = 0;
  const db::AggregatedMetric* first = nullptr;
  for (const auto& row : rows) {
    // A row without a variant belongs to neither side. The second pass must use the same filter,
    // or total and sample count would cover different rows.
    if (row.metric_key != metric_key || !row.variant || *row.variant != variant) continue;
    if (first == nullptr) first = &row;
    // A sum beyond the range stops at the limit, where plain signed addition would be undefined
    // behaviour.
    samples = saturating_add(samples, row.sample_size);
  }
  if (first == nullptr) return {};
  // Guards the division at the end against a zero or negative count, while the count itself is
  // still reported.
  if (samples < 1) return {.value = std::nullopt, .sample_size = samples};

  const bool conversion = first->metric_type == db::MetricType::Conversion;
  double total = 0;
  bool added = false;
  for (const auto& row : rows) {
    if (row.metric_key != metric_key || !row.variant || *row.variant != variant) continue;
    const auto size = static_cast<double>(row.sample_size);
    if (conversion) {
      // The stored count is taken first; a rate is turned back into a count only when there is
      // none: 0.05 over 200 samples adds 10.
      if (row.conversion_count) {
        total += static_cast<double>(*row.conversion_count);
        added = true;
      } else if (row.conversion_rate) {
        total += size * *row.conversion_rate;
        added = true;
      }
    } else if (row.sum_value) {
      // Other metric types follow the same pattern: the stored sum is preferred, and mean times
      // size stands in for it when it is absent.
      total += *row.sum_value;
      added = true;
    } else if (row.mean_value) {
      total += size * *row.mean_value;
      added = true;
    }
  }
  // Tells a true total of 0 from rows without a usable field. Without the flag, such rows would
  // yield the value 0 and be judged on it.
  if (!added) return {.value = std::nullopt, .sample_size = samples};
  return {.value = total / static_cast<double>(samples), .sample_size = samples};
}

// Says by how many percent of the baseline the canary is worse. When lower is better, a move from
// 200 to 230 gives 30 / 200, so 15. When higher is better, a drop from 0.10 to 0.08 gives 20.
std::optional<double> canary_regression_pct(CanaryDirection direction, double baseline,
                                            double canary) {
  if (!std::isfinite(baseline) || !std::isfinite(canary)) return std::nullopt;
  double regression = 0;
  if (direction == CanaryDirection::LowerIsBetter) {
    // A baseline of zero or less is no usable divisor, so the result is a step: from 0 to 3 counts
    // as 100, from 0 to 0 as 0. The branch for the other direction does the same with the
    // comparison turned round.
    if (baseline <= 0) {
      regression = canary > baseline ? 100.0 : 0.0;
    } else {
      regression = (canary - baseline) / baseline * 100.0;
    }
  } else if (baseline <= 0) {
    regression = canary < baseline ? 100.0 : 0.0;
  } else {
    regression = (baseline - canary) / baseline * 100.0;
  }
  // A negative figure means that the canary did better. It becomes 0, so an improvement fits
  // within every threshold that check_canary_gate admits.
  return std::max(regression, 0.0);
}

// Takes ownership of the four objects. The methods dereference them without a test, so none may be
// null.
CanaryLogic::CanaryLogic(std::unique_ptr<db::CanaryRepository> gates,
                         std::unique_ptr<MetricLogic> metrics,
                         std::unique_ptr<db::FeatureRepository> features,
                         std::unique_ptr<FeatureLogic> feature_logic,
                         db::ActivityLogRepository activities)
    : gates_(std::move(gates)),
      metrics_(std::move(metrics)),
      features_(std::move(features)),
      feature_logic_(std::move(feature_logic)),
      activities_(std::move(activities)) {}

// Destroying a unique_ptr member needs the complete type it points to, and the includes above
// supply those of the feature repository and the feature logic.
CanaryLogic::~CanaryLogic() = default;

// Checks everything before its single write: the stage exists, the feature and the team's metrics
// load, and each gate passes. The first failure returns before replace_gates is called. An empty
// list has nothing to check and reaches replace_gates as an empty set.
CanaryResult<std::vector<CanaryGate>> CanaryLogic::replace_stage_gates(
    const Uuid& stage_id, const std::optional<ActingUser>& actor,
    const std::vector<CanaryGateConfig>& gates) const {
  auto stage = features_->get_stage(stage_id);
  if (!stage) return std::unexpected(CanaryError::service(std::move(stage).error()));
  if (!*stage) {
    return std::unexpected(
        CanaryError::not_found(fmt::format("stage {} not found", stage_id.to_string())));
  }
  auto feature = features_->get_feature((*stage)->feature_id);
  if (!feature) return std::unexpected(CanaryError::service(std::move(feature).error()));
  auto metrics = metrics_->list_metrics(feature->team_id);
  if (!metrics) return std::unexpected(CanaryError::metric(std::move(metrics).error()));
  // Collected once per call, so that checking a gate needs a lookup and no query of its own.
  std::set<std::string, std::less<>> keys;
  for (const auto& metric : *metrics) keys.insert(metric.key);

  // Prepared before the gates are checked but handed over only with them, so a refused gate leaves
  // no activity. Without an actor both the actor id and the name stay empty.
  db::NewActivity activity{
      .activity_type = "canary_gates_replaced",
      .entity_type = "stage",
      .entity_id = stage_id.to_string(),
      .actor_id = actor ? std::optional(actor->id) : std::nullopt,
      .actor_name = actor ? std::optional(actor->username) : std::nullopt,
      .description = "Replaced canary gates of a stage",
      .metadata = nlohmann::json{{"team_id", feature->team_id.to_string()},
                                 {"feature_id", feature->id.to_string()},
                                 {"environment_id", (*stage)->environment_id.to_string()}},
  };

  std::vector<db::NewCanaryGate> checked;
  checked.reserve(gates.size());
  for (const auto& config : gates) {
    // `checked` doubles as the list of earlier gates, so a duplicate is caught at its second
    // occurrence.
    auto gate = check_canary_gate(config, keys, checked);
    if (!gate) return std::unexpected(std::move(gate).error());
    checked.push_back(std::move(*gate));
  }

  // Feature and environment are taken from the stage and not from the caller, so a gate cannot
  // disagree with the stage it belongs to.
  auto stored = gates_->replace_gates(stage_id, (*stage)->feature_id, (*stage)->environment_id,
                                      checked, std::move(activity));
  if (!stored) return std::unexpected(CanaryError::database(std::move(stored).error()));
  return decode_canary_gates(*stored);
}

CanaryResult<std::vector<CanaryGate>> CanaryLogic::list_stage_gates(const Uuid& stage_id) const {
  auto rows = gates_->list_stage_gates(stage_id);
  if (!rows) return std::unexpected(CanaryError::database(std::move(rows).error()));
  return decode_canary_gates(*rows);
}

// Whether the gate is enabled is not tested here; that selection is made only for the sweep in
// analyze_gates.
CanaryResult<CanaryAnalysis> CanaryLogic::analyze_gate(
    const Uuid& gate_id, std::optional<bool> force_rollback,
    const std::optional<FeatureActor>& actor) const {
  auto row = gates_->get_gate(gate_id);
  if (!row) return std::unexpected(CanaryError::database(std::move(row).error()));
  if (!*row) {
    return std::unexpected(
        CanaryError::not_found(fmt::format("canary gate {} not found", gate_id.to_string())));
  }
  return analyze(**row, force_rollback, actor);
}

// A gate that fails is still a successful analysis, with `passed` false. An error means that
// loading, storing or logging did not work. A kill switch that could not be set is no such error;
// it is noted in the result.
CanaryResult<CanaryAnalysis> CanaryLogic::analyze(const db::CanaryGate& row,
                                                  std::optional<bool> force_rollback,
                                                  const std::optional<FeatureActor>& actor) const {
  auto decoded_gate = decode_canary_gate(row);
  if (!decoded_gate) return std::unexpected(std::move(decoded_gate).error());
  const CanaryGate& gate = *decoded_gate;
  auto feature = features_->get_feature(gate.feature_id);
  if (!feature) return std::unexpected(CanaryError::service(std::move(feature).error()));

  // Aggregates are hourly: the window reaches back to the start of the hour holding `since`.
  const Timestamp until = now();
  // With a window of 60 minutes at 14:20 this is 13:20, and the aggregates from 13:00 on are
  // counted.
  const Timestamp since = until - std::chrono::minutes(gate.window_minutes);
  // Only the flag's own team's metric of that key counts; another team may define the same key.
  auto rows = metrics_->results_by_feature(feature->key, feature->team_id, gate.environment_id,
                                           since, until);
  if (!rows) return std::unexpected(CanaryError::metric(std::move(rows).error()));
  // Both summaries are cut from the same rows, so the two variants are compared over the same
  // window.
  const auto baseline = sum_variant_metric_values(*rows, gate.metric_key, gate.baseline_variant);
  const auto canary = sum_variant_metric_values(*rows, gate.metric_key, gate.canary_variant);

  CanaryJudgment judgment = judge_canary(gate, baseline, canary);
  bool rollback_triggered = false;
  std::optional<std::string> rollback_error;
  // The caller's value wins in both directions: true asks for a rollback the gate has not set,
  // false holds back one it has. Absent leaves it to the gate. It does not overrule the judgment,
  // since `regressed` is required as well.
  const bool rollback_wanted = force_rollback.value_or(gate.auto_rollback_on_fail);
  if (judgment.regressed && rollback_wanted) {
    // Mind the sense of the field: `kill_switch_enabled` being false counts as already switched
    // off, just like an inactive feature.
    if (!feature->active || !feature->kill_switch_enabled) {
      judgment.reason += kCanaryAlreadyOff;
    } else if (feature->rollback_scheduled_at) {
      judgment.reason += kCanaryAlreadyScheduled;
    } else {
      auto switched =
          feature_logic_->activate_kill_switch(feature->id.to_string(), gate.rollback_in_minutes,
                                               kCanaryRollbackReason, std::nullopt, actor);
      if (switched) {
        rollback_triggered = true;
      } else {
        // Kept as text and not returned, so that the failed gate is still stored and logged below.
        rollback_error = switched.error().message();
      }
    }
  }

  // Filled after the rollback attempt, so that one row holds the judgment and what came of it. The
  // threshold is copied in, which keeps the result readable after the gate is replaced.
  db::NewCanaryGateResult result{.gate_id = gate.id,
                                 .feature_id = gate.feature_id,
                                 .passed = judgment.passed,
                                 .reason = judgment.reason,
                                 .baseline_sample_size = baseline.sample_size,
                                 .canary_sample_size = canary.sample_size,
                                 .baseline_value = baseline.value,
                                 .canary_value = canary.value,
                                 .regression_pct = judgment.regression_pct,
                                 .threshold_pct = gate.threshold_pct,
                                 .rollback_triggered = rollback_triggered,
                                 .rollback_error = rollback_error};
  // A kill switch set above stays set whatever becomes of the records below.
  auto stored = gates_->insert_gate_result(result);
  if (!stored) return std::unexpected(CanaryError::database(std::move(stored).error()));

  const std::string_view outcome = judgment.passed ? "passed" : "failed";
  // Names the governance actor even when a user asked for the analysis; `actor` goes to the kill
  // switch only. This is a separate call after the result was stored, so an error here does not
  // mean that the result is missing.
  auto logged = activities_.log_activity(db::NewActivity{
      .activity_type = judgment.passed ? "canary_gate_passed" : "canary_gate_failed",
      .entity_type = "feature",
      .entity_id = gate.feature_id.to_string(),
      .actor_id = std::nullopt,
      .actor_name = std::string(kCanaryGovernanceActor),
      .description = fmt::format("Canary analysis {} for feature '{}' using metric '{}': {}",
                                 outcome, feature->key, gate.metric_key, judgment.reason),
      .metadata = canary_analysis_metadata(gate, result),
  });
  if (!logged) return std::unexpected(CanaryError::database(std::move(logged).error()));

  return CanaryAnalysis{.result = std::move(*stored),
                        .gate_id = gate.id,
                        .feature_id = gate.feature_id,
                        .metric_key = gate.metric_key,
                        .baseline = {.variant = gate.baseline_variant, .summary = baseline},
                        .canary = {.variant = gate.canary_variant, .summary = canary}};
}

// Passes neither a force value nor an actor, so each gate's own auto_rollback_on_fail decides
// about the rollback. Only a failure to list the gates is returned as an error.
CanaryResult<std::uint64_t> CanaryLogic::analyze_gates() const {
  auto rows = gates_->list_enabled_gates();
  if (!rows) return std::unexpected(CanaryError::database(std::move(rows).error()));
  std::uint64_t analysed = 0;
  for (const auto& row : *rows) {
    auto analysis = analyze(row, std::nullopt, std::nullopt);
    // One broken gate, for example a row with an unknown direction word, must not keep the others
    // from being analysed.
    if (!analysis) {
      log::get(kCanaryLogTarget)
          ->warn("canary analysis failed for one gate: {}", analysis.error().display());
      continue;
    }
    // Counts completed analyses whether the gate passed or not: of 5 gates, 1 that fails its
    // threshold and 1 that ends in an error give 4.
    ++analysed;
  }
  return analysed;
}

// Builds a separately owned object from new counterparts of the four owned members, while the
// activity repository is passed on as a copy. This one stays usable.
std::unique_ptr<CanaryLogic> CanaryLogic::rebind() const {
  return std::make_unique<CanaryLogic>(gates_->rebind(), metrics_->rebind(),
                                       features_->clone_boxed(), feature_logic_->rebind(),
                                       activities_);
}

}  // namespace quorvel::logic
