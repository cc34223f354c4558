// The replacement of a stage's whole targeting (its criteria with their variant allocations and
// rule groups) on a transaction that the caller (the criteria endpoint) began, and the checks
// its request passes before that transaction opens.
//
// The routine never begins, commits or rolls back, and never publishes: the caller commits only
// after success, then announces the flag the routine names; after a failure it drops the
// transaction, which leaves the stage as it was.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"  // ActingUser
#include "logic/targeting/stage_criteria.hpp"
#include "logic/targeting/targeting_tx.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kStageCriteriaReplaced = "stage_criteria_replaced";

// The refusal of a specific-variant criterion that names no variant.
inline constexpr std::string_view kSelectedVariantRequired =
    "selectedVariantControl is required when variantSelectionMode is SPECIFIC_VARIANT";

// First the size bounds of check_stage_criteria_size (criteria, rule groups per criterion,
// conditions of the stage); then criterion by criterion in request order, the first failure
// decides (all InvalidInput): its allocations as check_variant_allocations takes them (their
// count, each control and weight, then their total of at most 100, then no control named
// twice), then the conditions of its rule groups
// as check_rule_conditions takes them, then a SPECIFIC_VARIANT mode with a selected variant
// control. Whatever passes here the store can hold, apart from what only the flag's stored
// data decides (a selected variant the flag does not have).
Result<void> check_stage_criteria(std::span<const CreateStageCriterionRequest> criteria);

struct StageCriteriaWrite {
  // The stage's criteria as the transaction then reads them: by priority, then id.
  std::vector<db::StageCriterionRecord> criteria;
  Uuid feature_id;
};

// Replaces every criterion of the stage (their allocations and rule groups go with them) by the
// list, each criterion with its own allocations and rule groups, texts stored as sent. The
// stage's targeting rows are locked first and the flag's row before its first snapshot, so
// that replacements of one stage apply one after the other, each against what the previous one
// left, and the version's change list holds this change alone. Records the version (source
// "update") and a "stage_criteria_replaced" activity whose metadata counts the stage's
// criteria, groups, conditions and allocations before and after and lists the context keys
// after. StageNotFound when no stage has the id. The list must have passed
// check_stage_criteria.
TargetingResult<StageCriteriaWrite> set_stage_criteria_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& stage_id,
    const std::vector<CreateStageCriterionRequest>& criteria,
    const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
