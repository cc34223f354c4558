#include "rest/flags/feature_checks.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quorvel::rest {

std::expected<std::string, ApiError> parse_dependency_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(ApiError::invalid_input("invalid dependency id"));
  return id->to_string();
}

std::optional<std::string> require_nonempty_list(std::size_t stage_count,
                                                 std::size_t relationship_count) {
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

}  // namespace quorvel::rest
