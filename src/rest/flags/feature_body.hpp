// The request bodies of flag creation and update, decoded strictly: keys matched exactly
// (unknown ones skipped, a repeated one refused by the reader), a record also accepted as the
// array of its fields' values in declaration order, an enumeration word also as an object whose
// only key is the word and whose value is null, null meaning "not given" for optional fields.
// Type failures are reported before missing keys, and missing keys in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "logic/flags/feature_request.hpp"
#include "rest/error.hpp"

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

json::Decoded<logic::CreateFeatureVariantRequest> decode_feature_variant(const json::Json& value);

// An enumeration value as its word: a JSON string, or an object whose only key is the word and
// whose value is null (a value other than null is refused). Anything else is handed on as it
// is, for the word reader to refuse.
json::Decoded<json::Json> enumeration_word(const json::Json& value);

}  // namespace quorvel::rest

namespace quorvel::rest {

// --- Field rules of the flag bodies ----------------------------------------------------------
//
// Pure checks run before any database work. Lengths are UTF-8 bytes of the text after Unicode
// white space is trimmed from both ends; the values handed on are as sent. Each refusal is 400
// `invalid_input` with its message.

// A stage with its ids in canonical (lower-case hyphenated) text.
struct ValidatedStage {
  std::string environment_id;
  std::string position;
  std::optional<std::string> id;
  std::optional<std::string> bucketing_key;
  std::int32_t order_index = 0;
  bool operator==(const ValidatedStage&) const = default;
};

// The byte length of the text once trimmed lies within [min, max].
bool trimmed_length_within(std::string_view text, std::size_t min, std::size_t max);

// Lists longer than the flag size bounds (logic/flags/flag_limits.hpp) are refused first: more than
// kMaxFlagVariants variants, more than kMaxFlagStages stages.
std::expected<void, ApiError> validate_variants(
    const std::optional<std::vector<logic::CreateFeatureVariantRequest>>& variants);
std::expected<std::vector<ValidatedStage>, ApiError> validate_stages(
    const std::vector<logic::CreateFeatureStageRequest>& stages);
std::expected<std::vector<logic::CreateRelationshipRequest>, ApiError> validate_relationships(
    const std::vector<logic::CreateRelationshipRequest>& relationships);
// One relationship fewer than stages, then no environment or order index twice.
std::expected<void, ApiError> validate_pipeline_shape(const std::vector<ValidatedStage>& stages,
                                                      std::size_t relationship_count);
std::expected<std::vector<std::string>, ApiError> normalize_dependency_ids(
    const std::vector<std::string>& ids);

// The stage, relationship, pipeline-shape and dependency-id rules in that order, as creation
// and update run them.
struct ValidatedLinks {
  std::vector<ValidatedStage> stages;
  std::vector<logic::CreateRelationshipRequest> relationships;
  std::vector<std::string> dependencies;  // canonical UUID texts, duplicates kept
};
std::expected<ValidatedLinks, ApiError> validate_feature_links(
    const std::vector<logic::CreateFeatureStageRequest>& stages,
    const std::vector<logic::CreateRelationshipRequest>& relationships,
    const std::vector<std::string>& dependencies);

// A SIMPLE flag may carry no variant (an empty list is fine).
std::expected<void, ApiError> check_variants_allowed(
    db::FeatureType type,
    const std::optional<std::vector<logic::CreateFeatureVariantRequest>>& variants);

}  // namespace quorvel::rest
