// The shape rules of a stage list as a request or a stored stage plan gives it (flags,
// pipelines, rollout templates): how many relationships the stages need, no environment or order
// index twice, and the bounds of the order indexes a relationship names. Each answers the message
// of the first fault, or nothing; the caller decides how the message is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "logic/flags/feature_request.hpp"

namespace quorvel::logic {

// An id as the request carried it, before it is known to name anything.
struct ID {
  std::string value;
  bool operator==(const ID&) const = default;
};

// What validate_unique_stages needs of a stage.
struct StageSlot {
  ID environment_id;
  std::int32_t order_index = 0;
};

// Stages form a tree, so n stages need exactly n - 1 relationships; the message otherwise.
std::optional<std::string> require_nonempty_list(std::size_t stage_count,
                                                 std::size_t relationship_count);

// The first stage (in list order) that repeats an earlier stage's environment, else order
// index, named in a message. Environment ids are compared as the texts they are.
std::optional<std::string> validate_unique_stages(std::span<const StageSlot> stages);

// The first relationship whose source is below 0, else whose target is below 1.
std::optional<std::string> check_relationship_bounds(
    std::span<const CreateRelationshipRequest> relationships);

}  // namespace quorvel::logic
