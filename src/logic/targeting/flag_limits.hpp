// How large one flag may grow through its write routes. Each bound lies far above what a real
// flag holds; it exists so that no caller can make a flag whose snapshots (one per version) and
// evaluations cost the server without measure. Whatever crosses a bound is refused as invalid
// input naming the bound, before anything is written.
//
// The bounds apply to what a request asks for, never to what is stored: a flag written before
// them (or restored from such a version by a rollback) still reads, evaluates and rolls back,
// and a change that does not make it larger is not refused for its size.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "logic/targeting/stage_criteria.hpp"

namespace quorvel::logic {

inline constexpr std::size_t kMaxFlagVariants = 1000;
inline constexpr std::size_t kMaxFlagStages = 100;
inline constexpr std::size_t kMaxStageCriteria = 100;
inline constexpr std::size_t kMaxCriterionRuleGroups = 100;
inline constexpr std::size_t kMaxCriterionAllocations = 1000;
// Conditions of all rule groups of all criteria of one stage: what one evaluation of the flag
// in that environment may have to test.
inline constexpr std::size_t kMaxStageConditions = 500;

// "A flag may have at most 1000 variants, got 1001"; the others alike.
Result<void> check_flag_variant_count(std::size_t variants);
Result<void> check_flag_stage_count(std::size_t stages);
Result<void> check_criterion_allocation_count(std::size_t allocations);

// The whole targeting of one stage as a replacement sends it: the criteria, then per criterion
// its rule groups, then the conditions of all of them together. (Each criterion's allocations
// are counted by check_variant_allocations, which every allocation list passes.)
Result<void> check_stage_criteria_size(std::span<const CreateStageCriterionRequest> criteria);

// A rule group written into a stage that already holds targeting. The counts are what the
// stage and the criterion hold now (`replaced_conditions`: those of the group being replaced,
// 0 for a new group). A new group must leave its criterion within the group bound, and the
// stage's conditions after the change within theirs unless the change does not add any.
struct StageTargetingCounts {
  std::size_t criterion_groups = 0;
  std::size_t stage_conditions = 0;
  std::size_t replaced_conditions = 0;
};
Result<void> check_rule_group_write(const StageTargetingCounts& stored, bool new_group,
                                    std::size_t conditions);

}  // namespace quorvel::logic
