// The request bodies of flag creation and update, decoded strictly: keys matched exactly
// (unknown ones skipped, a repeated one refused by the reader), a record also accepted as the
// array of its fields' values in declaration order, an enumeration word also as an object whose
// only key is the word and whose value is null, null meaning "not given" for optional fields.
// Type failures are reported before missing keys, and missing keys in declaration order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "logic/feature_request.hpp"

namespace quorvel::rest {

// The flag change of PATCH /features/{id}: key, type, stages, relationships and dependencies
// always replace what is stored; the other fields keep it when absent or null, except
// `flag_kind`, whose null removes the stored kind.
struct UpdateFeatureRequest {
  std::string key;
  std::optional<std::string> description;
  db::FeatureType feature_type = db::FeatureType::Simple;
  std::optional<bool> enabled;  // not used
  std::optional<db::LifecycleStage> lifecycle_stage;
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> cleanup_reason;
  std::optional<std::vector<std::string>> tags;
  json::Maybe<db::FlagKind> flag_kind;
  bool archive_confirmation = false;  // only a given true confirms
  std::vector<std::string> dependencies;
  std::vector<logic::CreateRelationshipRequest> relationships;
  std::vector<logic::CreateFeatureStageRequest> stages;
  std::optional<std::vector<logic::CreateFeatureVariantRequest>> variants;
  std::optional<std::string> freeze_override_reason;
};

json::Decoded<logic::CreateFeatureRequest> decode_create_feature(const json::Json& value);
json::Decoded<UpdateFeatureRequest> decode_update_feature(const json::Json& value);

json::Decoded<logic::CreateFeatureStageRequest> decode_feature_stage(const json::Json& value);
json::Decoded<logic::CreateFeatureVariantRequest> decode_feature_variant(const json::Json& value);
json::Decoded<logic::CreateRelationshipRequest> decode_relationship(const json::Json& value);

// An enumeration value as its word: a JSON string, or an object whose only key is the word and
// whose value is null (a value other than null is refused). Anything else is handed on as it
// is, for the word reader to refuse.
json::Decoded<json::Json> enumeration_word(const json::Json& value);

}  // namespace quorvel::rest
