/*
 * Checks the counts, the uniqueness and the index bounds of a stage list, each in a function of
 * its own that stops at the first fault and returns its message.
 */
#include "logic/flags/stage_list_checks.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"

namespace quorvel::logic {

std::optional<std::string> require_nonempty_list(std::size_t stage_count,
                                                 std::size_t relationship_count) {
  // Zero must leave before the subtraction, because the unsigned count would wrap round to a huge
  // number. After it, one stage needs 0 relationships and three need 2.
  if (stage_count == 0) return "Pipeline must have at least one stage";
  const std::size_t needed = stage_count - 1;
  if (relationship_count == needed) return std::nullopt;
  return fmt::format("A pipeline with {} {} needs exactly {} {}, got {}", stage_count,
                     stage_count == 1 ? "stage" : "stages", needed,
                     needed == 1 ? "relationship" : "relationships", relationship_count);
}

std::optional<std::string> validate_unique_stages(std::span<const StageSlot> stages) {
  std::set<std::string> environments;
  std::set<std::int32_t> order_indexes;
  for (const auto& stage : stages) {
    // insert reports false in second for a value already present. The environment goes first, so a
    // stage that repeats both is reported for its environment.
    if (!environments.insert(stage.environment_id.value).second) {
      return fmt::format("Stages should not have the same environment_id: 'ID({})'",
                         text::debug_quote(stage.environment_id.value));
    }
    if (!order_indexes.insert(stage.order_index).second) {
      return fmt::format("Stages should not have the same order_index: '{}'", stage.order_index);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_relationship_bounds(
    std::span<const CreateRelationshipRequest> relationships) {
  for (const auto& relationship : relationships) {
    if (relationship.source_id < 0) {
      return "Relationship source_id must be greater than or equal to 0";
    }
    // Index 0 can be a source but not a target: 0 to 1 passes, 1 to 0 is refused here.
    if (relationship.target_id < 1) {
      return "Relationship target_id must be greater than or equal to 1";
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::logic
