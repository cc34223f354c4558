/*
 * Writes flags and their nested objects as JSON whose members keep the order in which they are
 * assigned, so moving a line here changes the answer clients get. Absent texts and times pass
 * through small helpers that turn them into null, while members that may be missing altogether are
 * assigned under an `if`. The lists inside a flag go through one template, which calls the
 * `to_json` overload of the item type.
 */
#include "logic/flags/feature_response.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvel::logic {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson feature_time_json(Timestamp at) {
  return format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Auto);
}

// Overload resolution sends a plain Timestamp to the function above, so a required time can never
// come out as null.
OrderedJson feature_time_json(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  return feature_time_json(*at);
}

OrderedJson feature_text_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

template <typename Item>
OrderedJson feature_list_json(const std::vector<Item>& items) {
  // Starts as an explicit array because a default-constructed value is null, and a list without
  // items would then be written as null instead of [].
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

// Widening the float directly would expose its binary error: 0.1f becomes 0.10000000149011612 as a
// double. By way of the text "0.1" the result is the double 0.1, printed as 0.1.
OrderedJson float_json(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  // The shortest text of the float, read back as a double, is that decimal's nearest double,
  // which the JSON writer prints again as the same short text.
  char buffer[32];
  // The shortest form of a float is far below 32 characters, for example -1.1754944e-38 with 14,
  // so the error code is not looked at.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, *value);
  // `to_chars` writes no terminating zero, which `strtod` needs; the temporary string supplies it.
  return std::strtod(std::string(buffer, written.ptr).c_str(), nullptr);
}

OrderedJson to_json(const FeatureRelationshipResponse& relationship) {
  OrderedJson out = OrderedJson::object();
  out["sourceId"] = relationship.source_id;
  out["targetId"] = relationship.target_id;
  return out;
}

OrderedJson to_json(const FeatureStageResponse& stage) {
  OrderedJson out = OrderedJson::object();
  out["id"] = stage.id;
  out["environment"] = to_json(stage.environment);
  out["orderIndex"] = stage.order_index;
  out["position"] = stage.position;
  out["status"] = stage.status;
  return out;
}

OrderedJson to_json(const FeatureVariantResponse& variant) {
  OrderedJson out = OrderedJson::object();
  out["id"] = variant.id;
  out["featureId"] = variant.feature_id;
  out["control"] = variant.control;
  // `nlohmann::json` holds object keys sorted, so a variant value that is an object is written
  // with its members in that order.
  out["value"] = OrderedJson(variant.value);
  out["valueType"] = db::json_text(variant.value_type);
  out["description"] = feature_text_json(variant.description);
  out["createdAt"] = feature_time_json(variant.created_at);
  out["updatedAt"] = feature_time_json(variant.updated_at);
  return out;
}

// A member inserted in the middle shifts the ones after it for a client that reads by position.
// The omitted member has the same effect: `flagKind` is the 33rd member when an approval request
// is pending and the 32nd when none is.
OrderedJson to_json(const FeatureResponse& feature) {
  OrderedJson out = OrderedJson::object();
  out["id"] = feature.id;
  out["key"] = feature.key;
  out["description"] = feature_text_json(feature.description);
  out["featureType"] = db::json_text(feature.feature_type);
  out["enabled"] = feature.enabled;
  out["createdAt"] = feature_time_json(feature.created_at);
  out["killSwitchEnabled"] = feature.kill_switch_enabled;
  out["killSwitchActivatedAt"] = feature_time_json(feature.kill_switch_activated_at);
  out["rollbackScheduledAt"] = feature_time_json(feature.rollback_scheduled_at);
  out["emergencyOverrideReason"] = feature_text_json(feature.emergency_override_reason);
  out["emergencyOverrideExpiresAt"] = feature_time_json(feature.emergency_override_expires_at);
  out["emergencyOverrideActorId"] = feature_text_json(feature.emergency_override_actor_id);
  out["emergencyOverrideAppliedAt"] = feature_time_json(feature.emergency_override_applied_at);
  out["lifecycleStage"] = db::json_text(feature.lifecycle_stage);
  out["owner"] = feature_text_json(feature.owner);
  out["purpose"] = feature_text_json(feature.purpose);
  out["referenceUrl"] = feature_text_json(feature.reference_url);
  out["expiresAt"] = feature_time_json(feature.expires_at);
  out["cleanupReason"] = feature_text_json(feature.cleanup_reason);
  out["tags"] = feature.tags;
  out["archivedAt"] = feature_time_json(feature.archived_at);
  out["deprecatedAt"] = feature_time_json(feature.deprecated_at);
  out["deprecationNotice"] = feature_text_json(feature.deprecation_notice);
  out["lastEvaluatedAt"] = feature_time_json(feature.last_evaluated_at);
  out["evaluationCount7d"] = feature.evaluation_count_7d;
  out["evaluationCount30d"] = feature.evaluation_count_30d;
  out["evaluationCount90d"] = feature.evaluation_count_90d;
  out["isStale"] = feature.is_stale;
  out["staleReasons"] = feature.stale_reasons;
  out["dependencies"] = feature.dependencies;
  out["teamId"] = feature.team_id;
  if (feature.pending_approval_request_id)
    out["pendingApprovalRequestId"] = *feature.pending_approval_request_id;
  // Both arms are wrapped as OrderedJson so that the conditional has one type and an absent kind
  // becomes a JSON null.
  out["flagKind"] =
      feature.flag_kind ? OrderedJson(db::json_text(*feature.flag_kind)) : OrderedJson(nullptr);
  out["flagKindSource"] = feature.flag_kind_source
                              ? OrderedJson(db::json_text(*feature.flag_kind_source))
                              : OrderedJson(nullptr);
  out["flagKindConfidence"] = float_json(feature.flag_kind_confidence);
  if (feature.relationships) out["relationships"] = feature_list_json(*feature.relationships);
  if (feature.stages) out["stages"] = feature_list_json(*feature.stages);
  if (feature.variants) out["variants"] = feature_list_json(*feature.variants);
  return out;
}

}  // namespace quorvel::logic
