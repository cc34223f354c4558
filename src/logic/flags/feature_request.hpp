// What the feature service's create and update take: the flag as the caller describes it,
// with identifiers still as text and stages still linked by order index. The service parses,
// normalises and links them before anything reaches the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/flags/feature_records.hpp"
#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic {

struct CreateFeatureStageRequest {
  std::optional<std::string> id;  // absent: the stage gets a new id
  std::string environment_id;
  std::string position;
  std::int32_t order_index = 0;
  std::optional<std::string> bucketing_key;  // not used by create or update
};

// The stage with order index `source_id` becomes the parent of the one with `target_id`.
struct CreateRelationshipRequest {
  std::int32_t source_id = 0;
  std::int32_t target_id = 0;
};

// One stage and one relationship of a request body or a stored stage plan, keys matched exactly
// (unknown ones skipped), also accepted as the array of the fields' values in declaration order;
// null counts as absent for the optional `id` and `bucketingKey`. Texts are kept as sent.
json::Decoded<CreateFeatureStageRequest> decode_feature_stage(const json::Json& value);
json::Decoded<CreateRelationshipRequest> decode_relationship(const json::Json& value);

// A variant goes to the store as it is given.
using CreateFeatureVariantRequest = db::NewFeatureVariant;

struct CreateFeatureRequest {
  std::string key;
  std::optional<std::string> description;
  db::FeatureType feature_type = db::FeatureType::Simple;
  bool enabled = false;                               // not used by create
  std::optional<db::LifecycleStage> lifecycle_stage;  // absent: active
  std::optional<db::FlagKind> flag_kind;
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<std::string> cleanup_reason;
  std::optional<Timestamp> expires_at;
  std::optional<std::vector<std::string>> tags;
  std::vector<CreateFeatureStageRequest> stages;
  std::optional<std::vector<CreateFeatureVariantRequest>> variants;
  std::vector<std::string> dependencies;  // flag ids as text
  std::vector<CreateRelationshipRequest> relationships;
};

// A flag change. Absent keeps what is stored; the `json::Maybe` fields tell absent (keep) from
// null (clear). The stage tree and the dependency list always replace the stored ones, the
// variants only when given.
struct UpdateFeatureInput {
  std::string key;
  std::optional<std::string> description;  // absent keeps the stored description
  db::FeatureType feature_type = db::FeatureType::Simple;
  bool enabled = false;  // not used by update
  std::optional<db::LifecycleStage> lifecycle_stage;
  json::Maybe<db::FlagKind> flag_kind;
  json::Maybe<std::string> owner;
  json::Maybe<std::string> purpose;
  json::Maybe<std::string> reference_url;
  json::Maybe<std::string> cleanup_reason;
  json::Maybe<Timestamp> expires_at;
  std::optional<std::vector<std::string>> tags;
  std::vector<CreateFeatureStageRequest> stages;
  std::optional<std::vector<CreateFeatureVariantRequest>> variants;
  std::vector<std::string> dependencies;  // flag ids as text
  std::vector<CreateRelationshipRequest> relationships;
};

}  // namespace quorvel::logic
