/*
 * Decodes the bodies of pipeline creation and change, and checks their values in separate steps.
 * Decoding settles only shape and type, and both bodies read their stages and relationships
 * through the same array readers. The validators then judge the name, the single stages and the
 * graph as a whole, each stopping at the first rule broken. The graph check takes the output of
 * the stage check, not the raw request, because it compares environment ids as text and needs one
 * spelling for each id.
 */
#include "rest/governance/pipeline_body.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "logic/flags/feature_request.hpp"
#include "logic/flags/stage_list_checks.hpp"
#include "rest/flags/feature_shared.hpp"

namespace quorvel::rest {
namespace {

using json::Json;

// Both texts go to varchar(100) columns.
constexpr std::size_t kPipelineColumnChars = 100;
constexpr std::size_t kMinPipelineNameChars = 5;
constexpr std::size_t kMaxPipelineNameChars = 100;
constexpr std::size_t kMinPositionChars = 1;
constexpr std::size_t kMaxPositionChars = 50;

const auto pipeline_body_i32 = json::read_integer<std::int32_t>;

// Stages inside a pipeline body go through the same public decoder as a stage on its own, so a
// change to that decoder reaches both bodies.
const auto read_stages = json::array_reader<logic::CreateStageRequest>(decode_pipeline_stage);
const auto read_relationships =
    json::array_reader<logic::CreateRelationshipRequest>(logic::decode_relationship);

// Returning the bare std::unexpected lets one helper serve validators whose success types differ,
// such as void and a vector of stages.
std::unexpected<ApiError> pipeline_rule_refusal(std::string message) {
  return std::unexpected(ApiError::invalid_input(std::move(message)));
}

// Characters of the trimmed text within [min, max], and the text as sent fits its column.
bool pipeline_text_within(std::string_view value, std::size_t min, std::size_t max) {
  // The range applies to the trimmed text, the column to the text as sent. A name of 98 characters
  // with 4 spaces around it trims to 98 and is in range, yet is refused because its 102 characters
  // do not fit the column's 100.
  const auto length = text::char_count(text::trim(value));
  return length >= min && length <= max && text::fits_varchar(value, kPipelineColumnChars);
}

}  // namespace

json::Decoded<logic::CreateStageRequest> decode_pipeline_stage(const Json& value) {
  // The numbers passed to required() below are positions in this array, so keys and numbers must
  // change together. A record sent as an array follows this order too.
  static constexpr std::array<std::string_view, 3> kKeys = {"environmentId", "orderIndex",
                                                            "position"};
  auto fields = json::read_record(value, "CreateStageRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::CreateStageRequest stage;
  fields->required(0, stage.environment_id, json::read_string);
  fields->required(1, stage.order_index, pipeline_body_i32);
  fields->required(2, stage.position, json::read_string);
  // The results of the field reads are not checked one by one; finish returns either the filled
  // stage or the error, so the stage must not be used before it.
  return fields->finish(std::move(stage));
}

json::Decoded<logic::CreatePipelineRequest> decode_create_pipeline(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "stages", "relationships"};
  auto fields = json::read_record(value, "CreatePipelineRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::CreatePipelineRequest body;
  fields->required(0, body.name, json::read_string);
  fields->required(1, body.stages, read_stages);
  fields->required(2, body.relationships, read_relationships);
  return fields->finish(std::move(body));
}

json::Decoded<logic::UpdatePipelineRequest> decode_update_pipeline(const Json& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "active", "stages",
                                                            "relationships"};
  auto fields = json::read_record(value, "UpdatePipelineRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::UpdatePipelineRequest body;
  fields->optional(0, body.name, json::read_string);
  fields->optional(1, body.active, json::read_bool);
  // A change may leave out the name and `active` but must send both lists, even when only the name
  // is to change. With `active` at position 1, the lists stand one place later than in a creation.
  fields->required(2, body.stages, read_stages);
  fields->required(3, body.relationships, read_relationships);
  return fields->finish(std::move(body));
}

std::expected<void, ApiError> validate_pipeline_name(std::string_view name) {
  if (!pipeline_text_within(name, kMinPipelineNameChars, kMaxPipelineNameChars)) {
    return pipeline_rule_refusal("Pipeline name must be between 5 and 100 characters");
  }
  return {};
}

std::expected<std::vector<ValidatedPipelineStage>, ApiError> validate_pipeline_stages(
    const std::vector<logic::CreateStageRequest>& stages) {
  // Without this check an empty list would pass the loop below and come back as a valid result.
  if (stages.empty()) return pipeline_rule_refusal("Pipeline must have at least one stage");
  std::vector<ValidatedPipelineStage> validated;
  validated.reserve(stages.size());
  for (const auto& stage : stages) {
    if (stage.order_index < 0) {
      return pipeline_rule_refusal("Stage order_index must be greater than or equal to 0");
    }
    if (!pipeline_text_within(stage.position, kMinPositionChars, kMaxPositionChars)) {
      return pipeline_rule_refusal("Stage position must be between 1 and 50 characters");
    }
    // Parsing the id and writing it back gives two spellings of one UUID, say upper and lower
    // case, the same text. The search for a repeated environment in validate_pipeline_graph
    // depends on that.
    auto environment = parse_id(stage.environment_id, "environment_id");
    if (!environment) return std::unexpected(std::move(environment).error());
    validated.push_back(ValidatedPipelineStage{.environment_id = environment->to_string(),
                                               .position = stage.position,
                                               .order_index = stage.order_index});
  }
  return validated;
}

std::expected<void, ApiError> validate_pipeline_graph(
    const std::vector<ValidatedPipelineStage>& stages, std::size_t relationship_count) {
  // A value here is the refusal message and an empty result means the counts agree, the reverse of
  // the expected results elsewhere. Three stages with three relationships are refused here, as
  // they need two, before any stages are compared.
  if (auto refused = logic::require_nonempty_list(stages.size(), relationship_count)) {
    return pipeline_rule_refusal(std::move(*refused));
  }
  std::vector<logic::StageSlot> slots;
  slots.reserve(stages.size());
  for (const auto& stage : stages) {
    slots.push_back(logic::StageSlot{.environment_id = logic::ID{stage.environment_id},
                                     .order_index = stage.order_index});
  }
  const auto repeated = logic::find_repeated_stage(slots);
  if (!repeated) return {};
  // One search finds both kinds of repeat, and this flag tells them apart. Order indexes 0, 1, 1
  // on three different environments lead to the message about order index 1; a shared environment
  // leads to the one below, which shows its id.
  if (!repeated->environment) {
    return pipeline_rule_refusal(logic::repeated_order_index_message(repeated->stage->order_index));
  }
  return pipeline_rule_refusal("Stages should not have the same environment_id: '" +
                               repeated->stage->environment_id.value + "'");
}

}  // namespace quorvel::rest
