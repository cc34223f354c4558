// What a change to the targeting of a flag records beside itself, in the transaction of the
// change: the next version of the flag (its snapshot and change list) and, for rule groups, an
// activity record saying who changed which group of which flag in which environment.
//
// The change list format is shared: every writer of a version's change summary (targeting
// edits, kill switches, flag updates, rollbacks) and the approval engine's change summaries use
// serialize_targeting_change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/targeting/compound_rules.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"  // ActingUser
#include "logic/targeting/snapshot_diff.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kRuleGroupCreated = "rule_group_created";
inline constexpr std::string_view kRuleGroupUpdated = "rule_group_updated";
inline constexpr std::string_view kRuleGroupDeleted = "rule_group_deleted";

// A summary names at most this many distinct context keys.
inline constexpr std::size_t kMaxSummaryContextKeys = 50;

// The change list as stored in a version's `change_summary`: an array of one object per entry,
// in list order, each with exactly the keys "path", "change_type", "before" and "after"; an
// absent value is written as null, never left out. read_diff_entries reads it back (a stored
// null then reads as absent).
json::Json serialize_targeting_change(std::vector<FeatureVersionDiffEntry> entries);

// The next version of the flag (source "update"): the snapshot after the change with its
// differences from the one before, and the actor (none: both actor columns empty).
Result<db::FeatureVersionRow> record_targeting_version(db::Tx& tx, const Uuid& feature_id,
                                                       const json::Json& before,
                                                       const json::Json& after,
                                                       const std::optional<ActingUser>& actor);

// The first group with this id in the snapshot, searching the criteria in order and each
// criterion's groups in order; nullptr when the snapshot has none.
const db::RuleGroupSnapshot* find_snapshot_rule_group(const db::FeatureConfigSnapshot& snapshot,
                                                      const Uuid& group_id);

// The fields of a group that a change touched, ascending: "conditions" when the sorted
// condition lists differ in length or in any order index, key, operator or value text,
// "logic_operator" when the operators differ. Rewriting equal conditions under new ids, or
// setting the operator a group already has, is no change.
std::vector<std::string> changed_rule_group_fields(const db::RuleGroupState& before,
                                                   const db::RuleGroupState& after);

// {"logic_operator", "condition_count" (every condition), "context_keys" (the distinct keys in
// byte order, at most kMaxSummaryContextKeys)} and "context_keys_truncated": true only when
// keys were left out.
json::Json summarize_rule_group(const db::RuleGroupSnapshot& group);

// team_id, feature_id, feature_key, stage_id, environment_id, environment_name.
void insert_stage_context_metadata(json::Json& metadata, const db::StageActivityContext& context);
// version_id, version_number.
void insert_version_metadata(json::Json& metadata, const db::FeatureVersionRow& version);

// One rule-group activity (entity "rule_group", the group id) on the caller's executor. Its
// metadata holds the stage context, `criteria_id`, `group_id` and the version; with both images
// also `changed` (sorted) and the `before` and `after` summaries; with one image that image's
// summary merged into the metadata itself. Filed under the flag's team by its `team_id`.
Result<void> record_rule_group_activity(
    db::Executor& executor, const db::ActivityLogRepository& activity_log,
    std::string_view activity_type, const db::StageActivityContext& context,
    std::vector<std::string> changed, const db::FeatureVersionRow& version, const Uuid& criteria_id,
    const Uuid& group_id, const db::RuleGroupSnapshot* before, const db::RuleGroupSnapshot* after,
    const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
