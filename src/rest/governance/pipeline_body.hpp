// The request bodies of pipeline creation and change, decoded strictly (keys matched exactly,
// unknown ones skipped, a repeated one refused by the reader, a record also accepted as the
// array of its fields' values in declaration order), and the rules a pipeline request must meet
// before anything is read or written. Each refusal is 400 `invalid_input` with its message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "logic/governance/pipeline.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

json::Decoded<logic::CreatePipelineRequest> decode_create_pipeline(const json::Json& value);
json::Decoded<logic::UpdatePipelineRequest> decode_update_pipeline(const json::Json& value);
json::Decoded<logic::CreateStageRequest> decode_pipeline_stage(const json::Json& value);

// 5 to 100 characters once trimmed of white space, and no more than the column keeps as sent:
// "Pipeline name must be between 5 and 100 characters".
std::expected<void, ApiError> validate_pipeline_name(std::string_view name);

// A stage with its environment id in canonical (lower-case hyphenated) text.
struct ValidatedPipelineStage {
  std::string environment_id;
  std::string position;  // as sent
  std::int32_t order_index = 0;
  bool operator==(const ValidatedPipelineStage&) const = default;
};

// At least one stage; then per stage in array order, all of a stage's checks before the next
// stage: order index not negative, position of 1 to 50 characters once trimmed (and fitting the
// column as sent), environment id a UUID ("invalid environment_id").
std::expected<std::vector<ValidatedPipelineStage>, ApiError> validate_pipeline_stages(
    const std::vector<logic::CreateStageRequest>& stages);

// n stages need n - 1 relationships; then no environment and no order index twice (the
// environment shown as its canonical id).
std::expected<void, ApiError> validate_pipeline_graph(
    const std::vector<ValidatedPipelineStage>& stages, std::size_t relationship_count);

}  // namespace quorvel::rest
