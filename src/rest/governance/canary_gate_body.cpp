/*
 * Translates canary gates between JSON and the logic types, in both directions. Decoding goes from
 * the `gates` array through decode_canary_gate_config for each element, which stops at the first
 * bad field and returns its error. Encoding builds ordered JSON for a stored gate or for the
 * outcome of an analysis. Only presence, type and the direction word are checked here; whether the
 * numbers make sense, such as a negative window, is not.
 */
#include "rest/governance/canary_gate_body.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"

namespace quorvel::rest {
namespace {

using json::Json;

// Any JSON number, as a double.
json::Decoded<double> required_canary_number(const Json& object, std::string_view key) {
  // A key that was not sent and a key sent as null get different errors: the first is a missing
  // field, the second a wrong type, because null is not a number.
  const Json* value = json::find(object, key);
  if (value == nullptr) return std::unexpected(json::missing_field(key));
  if (!value->is_number()) return std::unexpected(json::invalid_type(*value, "f64"));
  return value->get<double>();
}

// Decodes in two steps, first as a string and then as one of the known words, so a number fails as
// a wrong type while an unknown word fails with the list of accepted ones.
json::Decoded<logic::CanaryDirection> required_canary_direction(const Json& object) {
  auto word = json::required<std::string>(object, "direction");
  if (!word) return std::unexpected(std::move(word.error()));
  const auto direction = logic::parse_canary_direction(*word);
  if (!direction)
    return std::unexpected(json::unknown_variant(*word, logic::kCanaryDirectionWords));
  return *direction;
}

// The shape is checked first, so that an element such as 5 is refused as a whole and not as a
// missing key. After that the fields are read in a fixed order, and that order decides which of
// several mistakes is reported.
json::Decoded<logic::CanaryGateConfig> decode_canary_gate_config(const Json& value) {
  auto object = json::read_object(value, "struct CanaryGateConfigRequest");
  if (!object) return std::unexpected(std::move(object.error()));
  auto metric_key = json::required<std::string>(value, "metricKey");
  if (!metric_key) return std::unexpected(std::move(metric_key.error()));
  auto baseline = json::required<std::string>(value, "baselineVariant");
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  auto canary = json::required<std::string>(value, "canaryVariant");
  if (!canary) return std::unexpected(std::move(canary.error()));
  auto direction = required_canary_direction(value);
  if (!direction) return std::unexpected(std::move(direction.error()));
  auto threshold = required_canary_number(value, "thresholdPct");
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  // The sample size is read as 64 bits, while the window and the rollback delay are 32, matching
  // the types the config is filled with.
  auto min_sample = json::required<std::int64_t>(value, "minSampleSize");
  if (!min_sample) return std::unexpected(std::move(min_sample.error()));
  auto window = json::required<std::int32_t>(value, "windowMinutes");
  if (!window) return std::unexpected(std::move(window.error()));
  auto auto_rollback = json::required<bool>(value, "autoRollbackOnFail");
  if (!auto_rollback) return std::unexpected(std::move(auto_rollback.error()));
  // The one field here that may be left out; it stays an empty optional instead of becoming zero,
  // which would read as a delay of no minutes.
  auto rollback_in = json::optional<std::int32_t>(value, "rollbackInMinutes");
  if (!rollback_in) return std::unexpected(std::move(rollback_in.error()));
  auto enabled = json::required<bool>(value, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // Built only when each field has decoded, so a half-filled config cannot leave this function.
  // C++ requires the named initialisers to follow the order in which the struct declares its
  // members.
  return logic::CanaryGateConfig{.metric_key = std::move(*metric_key),
                                 .baseline_variant = std::move(*baseline),
                                 .canary_variant = std::move(*canary),
                                 .direction = *direction,
                                 .threshold_pct = *threshold,
                                 .min_sample_size = *min_sample,
                                 .window_minutes = *window,
                                 .auto_rollback_on_fail = *auto_rollback,
                                 .rollback_in_minutes = *rollback_in,
                                 .enabled = *enabled};
}

nlohmann::ordered_json canary_variant_json(const logic::CanaryVariantSnapshot& side) {
  nlohmann::ordered_json answer;
  answer["variant"] = side.variant;
  answer["sampleSize"] = side.summary.sample_size;
  // JSON has no way to write NaN or infinity, so a value that is not finite is sent as null. The
  // sample size next to it is still given.
  answer["value"] = json::finite_or_null(side.summary.value);
  return answer;
}

}  // namespace

json::Decoded<std::vector<logic::CanaryGateConfig>> decode_set_canary_gates(
    const json::Json& body) {
  // A missing key is reported by name. Whatever else was sent, null included, goes to the array
  // reader, which applies the gate decoder to the elements.
  const Json* gates = json::find(body, "gates");
  if (gates == nullptr) return std::unexpected(json::missing_field("gates"));
  return json::read_array_of<logic::CanaryGateConfig>(*gates, decode_canary_gate_config);
}

// The optional keeps "not sent" apart from false, so the caller can choose its own default.
json::Decoded<std::optional<bool>> decode_analyze_canary_gate(const json::Json& body) {
  return json::optional<bool>(body, "forceRollback");
}

// The insertion order below is the member order on the wire, because ordered_json keeps it.
nlohmann::ordered_json canary_gate_json(const logic::CanaryGate& gate) {
  nlohmann::ordered_json answer;
  answer["id"] = gate.id.to_string();
  answer["stageId"] = gate.stage_id.to_string();
  answer["featureId"] = gate.feature_id.to_string();
  answer["environmentId"] = gate.environment_id.to_string();
  answer["metricKey"] = gate.metric_key;
  answer["baselineVariant"] = gate.baseline_variant;
  answer["canaryVariant"] = gate.canary_variant;
  answer["direction"] = logic::canary_direction_word(gate.direction);
  answer["thresholdPct"] = json::finite_or_null(gate.threshold_pct);
  answer["minSampleSize"] = gate.min_sample_size;
  answer["windowMinutes"] = gate.window_minutes;
  answer["autoRollbackOnFail"] = gate.auto_rollback_on_fail;
  // Without a delay the member is still written, as null, so clients find the same set of keys on
  // every gate.
  answer["rollbackInMinutes"] = json::or_null(gate.rollback_in_minutes);
  answer["enabled"] = gate.enabled;
  answer["createdAt"] = format_rfc3339(gate.created_at, Rfc3339Style::Z);
  answer["updatedAt"] = format_rfc3339(gate.updated_at, Rfc3339Style::Z);
  return answer;
}

// Joins two sources: the ids, metric key and both variants come from the analysis, the verdict
// from the result inside it. The threshold is also taken from that result, so it is the one
// recorded with the verdict.
nlohmann::ordered_json canary_analysis_json(const logic::CanaryAnalysis& analysis) {
  const auto& result = analysis.result;
  nlohmann::ordered_json answer;
  answer["gateId"] = analysis.gate_id.to_string();
  answer["featureId"] = analysis.feature_id.to_string();
  answer["metricKey"] = analysis.metric_key;
  answer["passed"] = result.passed;
  answer["reason"] = result.reason;
  answer["baseline"] = canary_variant_json(analysis.baseline);
  answer["canary"] = canary_variant_json(analysis.canary);
  answer["regressionPct"] = json::finite_or_null(result.regression_pct);
  answer["thresholdPct"] = json::finite_or_null(result.threshold_pct);
  answer["rollbackTriggered"] = result.rollback_triggered;
  // Written next to rollbackTriggered whatever its value, so a client can tell that an error was
  // recorded without inferring it from the flag.
  answer["rollbackError"] = json::or_null(result.rollback_error);
  answer["evaluatedAt"] = format_rfc3339(result.evaluated_at, Rfc3339Style::Z);
  return answer;
}

}  // namespace quorvel::rest
