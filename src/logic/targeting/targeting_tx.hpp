// Changes of a stage criterion's targeting on a transaction that the caller (the targeting
// endpoints) began: creating, updating and deleting a rule group, and replacing the weighted
// variant allocations. Each change lands together with the next version of its flag (the
// snapshot after it and the differences from the one before) and an activity record.
//
// A routine never begins, commits or rolls back, and never publishes: the caller commits only
// after success and then announces the flag the routine names; after a failure it drops the
// transaction, which rolls everything back. The flag's row is locked before its first snapshot
// is taken, so no other recorder of the flag can slip a change between the two snapshots: the
// change list of the version holds this change and nothing else.
#pragma once

#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/targeting/compound_rules.hpp"
#include "database/targeting/rule_vocabulary.hpp"
#include "database/targeting/variant_allocations.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"  // ActingUser

namespace quorvel::logic {

// Why a targeting change stopped where no service error says it: the criterion or the stage
// named is missing, or a group the database holds is missing from the flag's snapshot (a
// fault of the server).
enum class TargetingRefusal { CriterionNotFound, StageNotFound, GroupMissingFromSnapshot };

using TargetingFailure = std::variant<ServiceError, TargetingRefusal>;
template <class T>
using TargetingResult = std::expected<T, TargetingFailure>;

inline constexpr std::string_view kAllocationsActivityType = "feature_updated";
inline constexpr std::string_view kAllocationsActivityDescription =
    "Updated variant allocations for stage criterion";

// Where a change of a stage's targeting starts: the stage's flag and environment, with the
// flag's row locked and its snapshot taken.
struct TargetingStart {
  db::StageActivityContext context;
  json::Json before;
};

// StageNotFound when no stage has the id.
TargetingResult<TargetingStart> start_targeting_change(db::Tx& tx, const Uuid& stage_id);

struct RuleGroupWrite {
  db::RuleGroupRow group;  // as the change left it
  // The flag whose evaluation the change altered; none when nothing changed.
  std::optional<Uuid> changed_feature;
};

// Adds the group to the criterion; activity "rule_group_created" with the new group's summary.
TargetingResult<RuleGroupWrite> create_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& criteria_id,
    db::LogicOperator logic_operator, const std::vector<db::NewRuleCondition>& conditions,
    const std::optional<ActingUser>& actor);

// Changes the group under its row lock. When its operator and conditions end as they were (new
// condition ids aside) no version and no activity are written and no flag is named; otherwise
// "rule_group_updated" with the changed fields and both summaries. NotFound carrying the id
// when there is no such group.
TargetingResult<RuleGroupWrite> update_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& group_id,
    std::optional<db::LogicOperator> logic_operator,
    const std::optional<std::vector<db::NewRuleCondition>>& conditions,
    const std::optional<ActingUser>& actor);

// Deletes the group under its row lock; activity "rule_group_deleted" with the deleted group's
// summary. Answers the flag whose evaluation changed; none (and nothing written) when there is
// no such group, also when a concurrent deletion removed it first.
TargetingResult<std::optional<Uuid>> delete_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& group_id,
    const std::optional<ActingUser>& actor);

struct AllocationWrite {
  std::vector<db::VariantAllocationRow> allocations;  // in list order
  Uuid feature_id;
};

// Replaces every allocation of the criterion under the criterion's row lock (so replacements of
// one criterion apply one after the other, each against the list the previous one left) and
// records a version even when nothing changed; activity "feature_updated" on the flag. The list
// must have passed check_variant_allocations.
TargetingResult<AllocationWrite> set_variant_allocations_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& criteria_id,
    const std::vector<db::NewVariantAllocation>& allocations,
    const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
