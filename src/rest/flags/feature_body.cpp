/*
 * Turns the JSON bodies of flag creation and update into typed requests, then checks the rules
 * that types alone cannot express. Decoding goes through a record reader: each field is read by
 * its position in a key list, and finish() yields either the filled structure or the error. The
 * checks run on decoded values: validate_feature_links takes stages, relationships, their combined
 * shape and the dependencies in that order and stops at the first refusal. Ids come out of it in
 * normalized text form, so callers should go on with its result and not with the raw request.
 */
#include "rest/flags/feature_body.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "logic/flags/stage_list_checks.hpp"
#include "logic/targeting/flag_limits.hpp"
#include "rest/flags/feature_checks.hpp"
#include "rest/flags/feature_shared.hpp"

namespace quorvel::rest {
namespace {

using json::Json;

// Wraps a plain word reader so that it also accepts the object form of an enumeration value:
// enumeration_word unwraps first, then read judges the word. The function pointer is captured by
// value, so the returned reader can outlive this call.
template <class E>
auto feature_enumeration(json::Decoded<E> (*read)(const Json&)) {
  return [read](const Json& value) -> json::Decoded<E> {
    auto word = enumeration_word(value);
    if (!word) return std::unexpected(std::move(word.error()));
    return read(*word);
  };
}

const auto feature_body_strings = json::read<std::vector<std::string>>;
// Passes the JSON through untouched, for a field whose value may be of any type.
const auto feature_body_any = [](const Json& value) -> json::Decoded<Json> { return value; };

}  // namespace

json::Decoded<Json> enumeration_word(const Json& value) {
  // Only an object with exactly one key is unwrapped. A string, a number, an empty object or one
  // with two keys goes back unchanged, and the word reader refuses what is not a word.
  if (!value.is_object() || value.size() != 1) return value;
  // Through the object's own iterator: the proxies of items() are temporaries, and a reference
  // bound to one outlives it.
  const auto member = value.begin();
  // For example {"word": null} becomes "word", while {"word": 1} is refused here with the type of
  // the 1.
  if (!member.value().is_null()) {
    return std::unexpected(json::invalid_type(member.value(), "unit variant"));
  }
  return Json(member.key());
}

json::Decoded<logic::CreateFeatureVariantRequest> decode_feature_variant(const Json& value) {
  // The numbers in the calls below are positions in this array, so inserting or moving a key means
  // renumbering them.
  static constexpr std::array<std::string_view, 4> kKeys = {"control", "value", "valueType",
                                                            "description"};
  auto fields = json::read_record(value, "CreateFeatureVariantRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::CreateFeatureVariantRequest variant;
  fields->required(0, variant.control, json::read_string);
  fields->required(1, variant.value, feature_body_any);  // a present null is a value
  fields->required(2, variant.value_type, feature_enumeration(db::read_variant_value_type));
  fields->optional(3, variant.description, json::read_string);
  // The reads above return nothing to check; whether one of them failed comes out here, and the
  // variant is handed over only if none did.
  return fields->finish(std::move(variant));
}

json::Decoded<logic::CreateFeatureRequest> decode_create_feature(const Json& value) {
  // Order matters twice: the read calls address keys by position, and a record sent as an array is
  // matched in this order. Position 11 is flagKind and 12 is dependencies; the update list differs
  // from 12 on.
  static constexpr std::array<std::string_view, 16> kKeys = {
      "key",          "description",   "featureType", "enabled",       "lifecycleStage", "owner",
      "purpose",      "referenceUrl",  "expiresAt",   "cleanupReason", "tags",           "flagKind",
      "dependencies", "relationships", "stages",      "variants"};
  auto fields = json::read_record(value, "CreateFeatureRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::CreateFeatureRequest body;
  // Read into an optional first, because the request holds a plain bool and absence has to be told
  // apart until the default is applied.
  std::optional<bool> enabled;
  fields->required(0, body.key, json::read_string);
  fields->optional(1, body.description, json::read_string);
  fields->required(2, body.feature_type, feature_enumeration(db::read_feature_type));
  fields->optional(3, enabled, json::read_bool);
  fields->optional(4, body.lifecycle_stage, feature_enumeration(db::read_lifecycle_stage));
  fields->optional(5, body.owner, json::read_string);
  fields->optional(6, body.purpose, json::read_string);
  fields->optional(7, body.reference_url, json::read_string);
  fields->optional(8, body.expires_at, json::read_timestamp);
  fields->optional(9, body.cleanup_reason, json::read_string);
  fields->optional(10, body.tags, feature_body_strings);
  fields->optional(11, body.flag_kind, feature_enumeration(db::read_flag_kind));
  fields->required(12, body.dependencies, feature_body_strings);
  // array_reader applies the element decoder to each entry, so a malformed relationship fails the
  // whole body.
  fields->required(
      13, body.relationships,
      json::array_reader<logic::CreateRelationshipRequest>(logic::decode_relationship));
  fields->required(
      14, body.stages,
      json::array_reader<logic::CreateFeatureStageRequest>(logic::decode_feature_stage));
  fields->optional(15, body.variants,
                   json::array_reader<logic::CreateFeatureVariantRequest>(decode_feature_variant));
  // A flag created without this field, or with null, starts disabled.
  body.enabled = enabled.value_or(false);
  return fields->finish(std::move(body));
}

json::Decoded<UpdateFeatureRequest> decode_update_feature(const Json& value) {
  // Same as the creation list up to position 11; archiveConfirmation then takes 12 and moves
  // dependencies to 13, relationships to 14, stages to 15 and variants to 16. Copying a read call
  // between the two decoders needs a new number.
  static constexpr std::array<std::string_view, 18> kKeys = {
      "key",    "description", "featureType",         "enabled",      "lifecycleStage",
      "owner",  "purpose",     "referenceUrl",        "expiresAt",    "cleanupReason",
      "tags",   "flagKind",    "archiveConfirmation", "dependencies", "relationships",
      "stages", "variants",    "freezeOverrideReason"};
  auto fields = json::read_record(value, "UpdateFeatureRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  UpdateFeatureRequest body;
  std::optional<bool> archive_confirmation;
  fields->required(0, body.key, json::read_string);
  fields->optional(1, body.description, json::read_string);
  fields->required(2, body.feature_type, feature_enumeration(db::read_feature_type));
  fields->optional(3, body.enabled, json::read_bool);
  fields->optional(4, body.lifecycle_stage, feature_enumeration(db::read_lifecycle_stage));
  fields->optional(5, body.owner, json::read_string);
  fields->optional(6, body.purpose, json::read_string);
  fields->optional(7, body.reference_url, json::read_string);
  fields->optional(8, body.expires_at, json::read_timestamp);
  fields->optional(9, body.cleanup_reason, json::read_string);
  fields->optional(10, body.tags, feature_body_strings);
  // Uses maybe and not optional, because here an absent key and a null differ: absent keeps the
  // stored kind, null removes it.
  fields->maybe(11, body.flag_kind, feature_enumeration(db::read_flag_kind));
  fields->optional(12, archive_confirmation, json::read_bool);
  fields->required(13, body.dependencies, feature_body_strings);
  fields->required(
      14, body.relationships,
      json::array_reader<logic::CreateRelationshipRequest>(logic::decode_relationship));
  fields->required(
      15, body.stages,
      json::array_reader<logic::CreateFeatureStageRequest>(logic::decode_feature_stage));
  fields->optional(16, body.variants,
                   json::array_reader<logic::CreateFeatureVariantRequest>(decode_feature_variant));
  fields->optional(17, body.freeze_override_reason, json::read_string);
  // Absent and null both count as not confirmed.
  body.archive_confirmation = archive_confirmation.value_or(false);
  return fields->finish(std::move(body));
}

}  // namespace quorvel::rest

namespace quorvel::rest {
namespace {

// Gives the rule checks one way to refuse. Returning std::unexpected lets the same helper serve
// functions with different success types.
std::unexpected<ApiError> feature_rule_refusal(std::string message) {
  return std::unexpected(ApiError::invalid_input(std::move(message)));
}

}  // namespace

// Both bounds are inclusive and apply to the text without its outer blanks: "  ab " has length 2,
// and a text of blanks has length 0, which passes a minimum of 0 but not of 1. The value itself is
// not changed.
bool trimmed_length_within(std::string_view value, std::size_t min, std::size_t max) {
  const auto length = text::trim(value).size();
  return length >= min && length <= max;
}

std::expected<void, ApiError> validate_variants(
    const std::optional<std::vector<logic::CreateFeatureVariantRequest>>& variants) {
  // No list at all is valid; on update it means that the stored variants stay.
  if (!variants) return {};
  // The count is checked before the loop, so an oversized list is refused without looking at its
  // entries.
  if (auto within = logic::check_flag_variant_count(variants->size()); !within) {
    return std::unexpected(ApiError::from(std::move(within).error()));
  }
  for (const auto& variant : *variants) {
    if (!trimmed_length_within(variant.control, 1, 100)) {
      return feature_rule_refusal("Variant control must be between 1 and 100 characters");
    }
    // The minimum is 0, so an empty description is accepted, as is a missing one.
    if (variant.description && !trimmed_length_within(*variant.description, 0, 500)) {
      return feature_rule_refusal("Variant description must be at most 500 characters");
    }
  }
  return {};
}

// Checks each stage and copies it into a ValidatedStage, keeping the order of the request. The
// first bad stage ends the check, and nothing is returned for those before it.
std::expected<std::vector<ValidatedStage>, ApiError> validate_stages(
    const std::vector<logic::CreateFeatureStageRequest>& stages) {
  if (stages.empty()) return feature_rule_refusal("Pipeline must have at least one stage");
  if (auto within = logic::check_flag_stage_count(stages.size()); !within) {
    return std::unexpected(ApiError::from(std::move(within).error()));
  }
  std::vector<ValidatedStage> validated;
  validated.reserve(stages.size());
  for (const auto& stage : stages) {
    if (stage.order_index < 0) {
      return feature_rule_refusal("Stage order_index must be greater than or equal to 0");
    }
    if (!trimmed_length_within(stage.position, 1, 50)) {
      return feature_rule_refusal("Stage position must be between 1 and 50 characters");
    }
    // Ids are parsed and written out again, so later comparisons work on one spelling instead of
    // whatever the caller sent.
    auto environment = parse_id(stage.environment_id, "environment_id");
    if (!environment) return std::unexpected(std::move(environment).error());
    std::optional<std::string> id;
    // A stage without an id is allowed and keeps an empty one; a given id has to parse.
    if (stage.id) {
      auto parsed = parse_id(*stage.id, "stage id");
      if (!parsed) return std::unexpected(std::move(parsed).error());
      id = parsed->to_string();
    }
    validated.push_back(ValidatedStage{.environment_id = environment->to_string(),
                                       .position = stage.position,
                                       .id = std::move(id),
                                       .bucketing_key = stage.bucketing_key,
                                       .order_index = stage.order_index});
  }
  return validated;
}

// The bounds are checked on the whole list; the result is an unchanged copy, so that it can be
// moved into ValidatedLinks.
std::expected<std::vector<logic::CreateRelationshipRequest>, ApiError> validate_relationships(
    const std::vector<logic::CreateRelationshipRequest>& relationships) {
  if (auto refused = logic::check_relationship_bounds(relationships)) {
    return feature_rule_refusal(std::move(*refused));
  }
  return relationships;
}

// Looks at the stages as a set, after each has passed on its own. It needs the output of
// validate_stages, because the uniqueness check compares environment ids as text.
std::expected<void, ApiError> validate_pipeline_shape(const std::vector<ValidatedStage>& stages,
                                                      std::size_t relationship_count) {
  if (auto refused = logic::require_nonempty_list(stages.size(), relationship_count)) {
    return feature_rule_refusal(std::move(*refused));
  }
  std::vector<logic::StageSlot> slots;
  slots.reserve(stages.size());
  for (const auto& stage : stages) {
    // Only environment and order index go into the comparison; position, bucketing key and stage
    // id play no part in it.
    slots.push_back(logic::StageSlot{.environment_id = logic::ID{stage.environment_id},
                                     .order_index = stage.order_index});
  }
  if (auto refused = logic::validate_unique_stages(slots)) {
    return feature_rule_refusal(std::move(*refused));
  }
  return {};
}

// Keeps order and number of the ids; repeated ones are not merged here. One id that does not parse
// refuses the whole list.
std::expected<std::vector<std::string>, ApiError> normalize_dependency_ids(
    const std::vector<std::string>& ids) {
  std::vector<std::string> normalized;
  normalized.reserve(ids.size());
  for (const auto& id : ids) {
    auto parsed = parse_dependency_id(id);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    normalized.push_back(std::move(*parsed));
  }
  return normalized;
}

std::expected<ValidatedLinks, ApiError> validate_feature_links(
    const std::vector<logic::CreateFeatureStageRequest>& stages,
    const std::vector<logic::CreateRelationshipRequest>& relationships,
    const std::vector<std::string>& dependencies) {
  // The order of the steps decides which refusal a caller sees when several parts are wrong: a bad
  // stage hides a bad dependency id.
  auto validated_stages = validate_stages(stages);
  if (!validated_stages) return std::unexpected(std::move(validated_stages).error());
  auto validated_relationships = validate_relationships(relationships);
  if (!validated_relationships) return std::unexpected(std::move(validated_relationships).error());
  // Runs only now because it needs the normalized stages and the number of accepted relationships.
  if (auto shape = validate_pipeline_shape(*validated_stages, validated_relationships->size());
      !shape) {
    return std::unexpected(std::move(shape).error());
  }
  auto ids = normalize_dependency_ids(dependencies);
  if (!ids) return std::unexpected(std::move(ids).error());
  return ValidatedLinks{.stages = std::move(*validated_stages),
                        .relationships = std::move(*validated_relationships),
                        .dependencies = std::move(*ids)};
}

std::expected<void, ApiError> check_variants_allowed(
    db::FeatureType type,
    const std::optional<std::vector<logic::CreateFeatureVariantRequest>>& variants) {
  // An absent or empty list passes for a Simple flag, so a client may send [] with either type;
  // one entry is enough to refuse it.
  if (type == db::FeatureType::Simple && variants && !variants->empty()) {
    return feature_rule_refusal(
        "Variants can only be defined for Contextual features, not Simple features");
  }
  return {};
}

}  // namespace quorvel::rest
