// The flag as the feature service returns it and the REST API writes it, with the nested
// objects of the flag answers. Member order, null-or-omitted and the enumeration words of the
// JSON form are part of the API: clients read them positionally in places.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "logic/targeting/environment_response.hpp"

namespace quorvel::logic {

// Two stages of the create request, by order index.
struct FeatureRelationshipResponse {
  std::int32_t source_id = 0;
  std::int32_t target_id = 0;
  bool operator==(const FeatureRelationshipResponse&) const = default;
};

struct FeatureStageResponse {
  std::string id;
  EnvironmentResponse environment;
  std::int32_t order_index = 0;
  std::string position;
  std::string status;  // the stored word
  bool operator==(const FeatureStageResponse&) const = default;
};

struct FeatureVariantResponse {
  std::string id;
  std::string feature_id;
  std::string control;
  nlohmann::json value;
  db::VariantValueType value_type = db::VariantValueType::Boolean;
  std::optional<std::string> description;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const FeatureVariantResponse&) const = default;
};

struct FeatureResponse {
  std::string id;
  std::string key;
  std::optional<std::string> description;
  db::FeatureType feature_type = db::FeatureType::Simple;
  bool enabled = true;
  Timestamp created_at;
  // The stored column: true while the flag is served, false while its kill switch holds it off.
  bool kill_switch_enabled = true;
  std::optional<Timestamp> kill_switch_activated_at;
  std::optional<Timestamp> rollback_scheduled_at;
  std::optional<std::string> emergency_override_reason;
  std::optional<Timestamp> emergency_override_expires_at;
  std::optional<std::string> emergency_override_actor_id;
  std::optional<Timestamp> emergency_override_applied_at;
  db::LifecycleStage lifecycle_stage = db::LifecycleStage::Active;
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> cleanup_reason;
  std::vector<std::string> tags;
  std::optional<Timestamp> archived_at;
  std::optional<Timestamp> deprecated_at;
  std::optional<std::string> deprecation_notice;
  std::optional<Timestamp> last_evaluated_at;
  std::int64_t evaluation_count_7d = 0;
  std::int64_t evaluation_count_30d = 0;
  std::int64_t evaluation_count_90d = 0;
  bool is_stale = false;
  std::vector<std::string> stale_reasons;
  std::vector<std::string> dependencies;  // ids of the flags this one depends on
  std::string team_id;
  std::optional<std::string> pending_approval_request_id;
  std::optional<db::FlagKind> flag_kind;
  std::optional<db::FlagKindSource> flag_kind_source;
  std::optional<float> flag_kind_confidence;
  std::optional<std::vector<FeatureRelationshipResponse>> relationships;
  std::optional<std::vector<FeatureStageResponse>> stages;
  std::optional<std::vector<FeatureVariantResponse>> variants;
  bool operator==(const FeatureResponse&) const = default;
};

// Optional scalars are written as null, except pendingApprovalRequestId, relationships, stages
// and variants, which are left out when absent (a present empty list is an empty array).
nlohmann::ordered_json to_json(const FeatureResponse& feature);
nlohmann::ordered_json to_json(const FeatureRelationshipResponse& relationship);
nlohmann::ordered_json to_json(const FeatureStageResponse& stage);
nlohmann::ordered_json to_json(const FeatureVariantResponse& variant);

// A single-precision number as the shortest decimal that reads back as the same float, kept a
// floating-point JSON number (1 is written 1.0); null when absent or not finite.
nlohmann::ordered_json float_json(std::optional<float> value);

}  // namespace quorvel::logic
