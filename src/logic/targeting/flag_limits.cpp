/*
 * Turns counts into either success or an invalid-input error whose text names the holder, the
 * bound and the count received. The checks share one comparison, in which a count equal to the
 * bound still passes. They work on numbers and request data alone and touch no storage, so they
 * can run before a write.
 */
#include "logic/targeting/flag_limits.hpp"

#include <fmt/format.h>

#include <string_view>

namespace quorvel::logic {
namespace {

Result<void> within_flag_limit(std::size_t count, std::size_t max, std::string_view holder,
                               std::string_view parts) {
  if (count <= max) return {};
  return fail(ServiceError::invalid_input(
      fmt::format("{} may have at most {} {}, got {}", holder, max, parts, count)));
}

}  // namespace

Result<void> check_flag_variant_count(std::size_t variants) {
  return within_flag_limit(variants, kMaxFlagVariants, "A flag", "variants");
}

Result<void> check_flag_stage_count(std::size_t stages) {
  return within_flag_limit(stages, kMaxFlagStages, "A flag", "stages");
}

Result<void> check_criterion_allocation_count(std::size_t allocations) {
  return within_flag_limit(allocations, kMaxCriterionAllocations, "A criterion",
                           "variant allocations");
}

Result<void> check_stage_criteria_size(std::span<const CreateStageCriterionRequest> criteria) {
  if (auto within = within_flag_limit(criteria.size(), kMaxStageCriteria, "A stage", "criteria");
      !within) {
    return within;
  }
  // Summed over the whole stage, not per criterion: six criteria with 90 conditions each give 540
  // and are refused, though each alone would fit. The total is judged after the loop, so an
  // oversized group list is reported first.
  std::size_t conditions = 0;
  for (const auto& criterion : criteria) {
    if (!criterion.rule_groups) continue;
    if (auto within = within_flag_limit(criterion.rule_groups->size(), kMaxCriterionRuleGroups,
                                        "A criterion", "rule groups");
        !within) {
      return within;
    }
    for (const auto& group : *criterion.rule_groups) conditions += group.conditions.size();
  }
  return within_flag_limit(conditions, kMaxStageConditions, "A stage", "conditions");
}

Result<void> check_rule_group_write(const StageTargetingCounts& stored, bool new_group,
                                    std::size_t conditions) {
  if (new_group) {
    if (auto within = within_flag_limit(stored.criterion_groups + 1, kMaxCriterionRuleGroups,
                                        "A criterion", "rule groups");
        !within) {
      return within;
    }
  }
  // A stage stored above the bound may still have a group edited, as long as the edit does not
  // add conditions.
  if (conditions <= stored.replaced_conditions) return {};
  // Here the edit adds conditions, so the stage grows. With 498 stored, swapping a group of 3 for
  // one of 5 gives 500 and passes; one of 6 gives 501 and is refused.
  const std::size_t after = stored.stage_conditions - stored.replaced_conditions + conditions;
  return within_flag_limit(after, kMaxStageConditions, "A stage", "conditions");
}

}  // namespace quorvel::logic
