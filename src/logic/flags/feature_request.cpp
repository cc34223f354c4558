/*
 * Decodes stage and relationship objects from JSON into request structs through the shared record
 * reader. Each function names its keys in one list, and the number given to `optional` or
 * `required` is a position in that list, so the list and the calls must change together.
 */
#include "logic/flags/feature_request.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"

namespace quorvel::logic {

json::Decoded<CreateFeatureStageRequest> decode_feature_stage(const json::Json& value) {
  // The indexes below follow this list, not the struct: `orderIndex` is 2 and `position` is 3,
  // though the struct declares them the other way round.
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "environmentId", "orderIndex",
                                                            "position", "bucketingKey"};
  auto fields = json::read_record(value, "CreateFeatureStageRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreateFeatureStageRequest stage;
  fields->optional(0, stage.id, json::read_string);
  fields->required(1, stage.environment_id, json::read_string);
  fields->required(2, stage.order_index, json::read_integer<std::int32_t>);
  fields->required(3, stage.position, json::read_string);
  fields->optional(4, stage.bucketing_key, json::read_string);
  // No read above is checked on its own, so a missing or mistyped field can only show in this
  // result.
  return fields->finish(std::move(stage));
}

json::Decoded<CreateRelationshipRequest> decode_relationship(const json::Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"sourceId", "targetId"};
  auto fields = json::read_record(value, "CreateRelationshipRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreateRelationshipRequest relationship;
  fields->required(0, relationship.source_id, json::read_integer<std::int32_t>);
  fields->required(1, relationship.target_id, json::read_integer<std::int32_t>);
  return fields->finish(relationship);
}

}  // namespace quorvel::logic
