/*
 * Applies one targeting change to a flag on the caller's transaction and records it as a version
 * and an activity. The operations follow one path: find the flag, lock its row, take the earlier
 * snapshot, write, take the later snapshot, then record the version and the activity that refers
 * to it. The rule-group operations share start_targeting_change for the first steps, while the
 * allocation replacement does them itself. The order matters, because the lock must cover both
 * snapshots for the difference to hold this change alone. An error is returned at once without
 * undoing earlier writes, so the caller must then drop the transaction.
 */
#include "logic/targeting/targeting_tx.hpp"

#include <string>
#include <utility>

#include "core/json.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "logic/targeting/flag_limits.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

// The two overloads let service errors and targeting refusals leave through the same failure type.
// They also convert a failed Result from the store into a TargetingResult.
std::unexpected<TargetingFailure> targeting_failure(ServiceError error) {
  return std::unexpected<TargetingFailure>(std::move(error));
}

std::unexpected<TargetingFailure> targeting_failure(TargetingRefusal refusal) {
  return std::unexpected<TargetingFailure>(refusal);
}

// The group's image in a snapshot, as the activity summarises it.
TargetingResult<db::RuleGroupSnapshot> snapshot_rule_group(const json::Json& snapshot,
                                                           const Uuid& group_id) {
  auto parsed = db::parse_feature_config_snapshot(snapshot);
  if (!parsed) return targeting_failure(std::move(parsed).error());
  const auto* found = find_snapshot_rule_group(*parsed, group_id);
  if (found == nullptr) return targeting_failure(TargetingRefusal::GroupMissingFromSnapshot);
  // Returns a copy, because the pointer leads into the parsed snapshot, which ends with this
  // function.
  return *found;
}

// Under the flag's row lock that start_targeting_change took, so the counts hold until the
// write.
TargetingResult<void> check_group_size(db::Tx& tx, const Uuid& stage_id, const Uuid& criteria_id,
                                       std::optional<std::size_t> replaced_conditions,
                                       std::size_t conditions) {
  auto stored = db::count_stage_targeting(tx, stage_id, criteria_id);
  if (!stored) return targeting_failure(std::move(stored).error());
  // An absent replaced_conditions means a new group, while zero means an existing group without
  // conditions. Both count as 0 replaced here, so the next call needs the separate flag to tell
  // them apart. Changing a group from 3 conditions to 5 passes 3 as replaced, false for new and 5
  // as the new size.
  const StageTargetingCounts counts{.criterion_groups = stored->criterion_groups,
                                    .stage_conditions = stored->stage_conditions,
                                    .replaced_conditions = replaced_conditions.value_or(0)};
  if (auto within = check_rule_group_write(counts, !replaced_conditions, conditions); !within) {
    return targeting_failure(std::move(within).error());
  }
  return {};
}

}  // namespace

// Shared opening of the rule-group changes. The stage is resolved first because the lock needs the
// flag's id, which comes from the stage's context.
TargetingResult<TargetingStart> start_targeting_change(db::Tx& tx, const Uuid& stage_id) {
  auto context = db::load_stage_activity_context(tx, stage_id);
  if (!context) return targeting_failure(std::move(context).error());
  // The outer result says whether the query worked, the inner optional whether the stage exists.
  if (!*context) return targeting_failure(TargetingRefusal::StageNotFound);
  // Locking before the snapshot keeps another writer that takes this lock from committing between
  // the snapshot and the write; its change would otherwise show up in this version's change list.
  if (auto locked = db::lock_feature_for_version(tx, (*context)->feature_id); !locked) {
    return targeting_failure(std::move(locked).error());
  }
  auto before = db::build_feature_config_snapshot(tx, (*context)->feature_id);
  if (!before) return targeting_failure(std::move(before).error());
  return TargetingStart{.context = std::move(**context), .before = std::move(*before)};
}

TargetingResult<RuleGroupWrite> create_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& criteria_id,
    db::LogicOperator logic_operator, const std::vector<db::NewRuleCondition>& conditions,
    const std::optional<ActingUser>& actor) {
  // The criterion leads to its stage, and the stage to the flag that must be locked.
  auto stage = db::find_criterion_stage(tx, criteria_id);
  if (!stage) return targeting_failure(std::move(stage).error());
  if (!*stage) return targeting_failure(TargetingRefusal::CriterionNotFound);
  auto start = start_targeting_change(tx, **stage);
  if (!start) return std::unexpected(std::move(start).error());
  // A reference into start, so start->context must not be moved from while it is in use.
  const Uuid& feature_id = start->context.feature_id;
  // Runs after the lock and before the insert, so the stored counts do not yet include the new
  // group. The nullopt marks it as new.
  if (auto within = check_group_size(tx, **stage, criteria_id, std::nullopt, conditions.size());
      !within) {
    return std::unexpected(std::move(within).error());
  }

  auto group = db::create_rule_group_in_tx(tx, criteria_id, logic_operator, conditions);
  if (!group) return targeting_failure(std::move(group).error());
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return targeting_failure(std::move(after).error());
  // The new group's id exists only after the insert, so its image can come only from the later
  // snapshot.
  auto image = snapshot_rule_group(*after, group->id);
  if (!image) return std::unexpected(std::move(image).error());
  auto version = record_targeting_version(tx, feature_id, start->before, *after, actor);
  if (!version) return targeting_failure(std::move(version).error());
  // A null before image makes the activity merge the group's summary straight into its metadata,
  // and the empty list stands for no changed fields.
  if (auto recorded =
          record_rule_group_activity(tx, activity_log, kRuleGroupCreated, start->context, {},
                                     *version, criteria_id, group->id, nullptr, &*image, actor);
      !recorded) {
    return targeting_failure(std::move(recorded).error());
  }
  return RuleGroupWrite{.group = std::move(*group), .changed_feature = feature_id};
}

TargetingResult<RuleGroupWrite> update_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& group_id,
    std::optional<db::LogicOperator> logic_operator,
    const std::optional<std::vector<db::NewRuleCondition>>& conditions,
    const std::optional<ActingUser>& actor) {
  auto place = db::find_rule_group_stage(tx, group_id);
  if (!place) return targeting_failure(std::move(place).error());
  // A missing group is an error here, whereas delete_rule_group_in_transaction treats it as
  // nothing to do.
  if (!*place) return targeting_failure(ServiceError::not_found(group_id));
  auto start = start_targeting_change(tx, (*place)->stage_id);
  if (!start) return std::unexpected(std::move(start).error());
  const Uuid& feature_id = start->context.feature_id;

  // The group was located before the lock was held, so it may have gone since; reading it again
  // under the lock catches that and gives a reliable state to compare with.
  auto state_before = db::load_rule_group_state(tx, group_id);
  if (!state_before) return targeting_failure(std::move(state_before).error());
  if (!*state_before) return targeting_failure(ServiceError::not_found(group_id));
  // A change of the operator alone adds no conditions, so it skips the size check. A supplied list
  // is checked even when empty, with the group's present conditions counted as replaced.
  if (conditions) {
    if (auto within = check_group_size(tx, (*place)->stage_id, (*place)->criteria_id,
                                       (*state_before)->conditions.size(), conditions->size());
        !within) {
      return std::unexpected(std::move(within).error());
    }
  }
  auto group = db::update_rule_group_in_tx(tx, group_id, logic_operator, conditions);
  if (!group) return targeting_failure(std::move(group).error());
  // Reads the stored result instead of comparing the request, so a field the request left out
  // compares equal to itself.
  auto state_after = db::load_rule_group_state(tx, group_id);
  if (!state_after) return targeting_failure(std::move(state_after).error());
  if (!*state_after) return targeting_failure(ServiceError::not_found(group_id));

  auto changed = changed_rule_group_fields(**state_before, **state_after);
  // Setting And on a group that already has And, without a condition list, ends here: the call
  // succeeds with no version and no activity. The empty changed_feature tells the caller that no
  // flag changed. Any rows rewritten above still belong to the transaction.
  if (changed.empty()) return RuleGroupWrite{.group = std::move(*group), .changed_feature = {}};

  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return targeting_failure(std::move(after).error());
  // Both images are looked up before the version is recorded, so a group missing from either
  // snapshot stops the change first.
  auto image_before = snapshot_rule_group(start->before, group_id);
  if (!image_before) return std::unexpected(std::move(image_before).error());
  auto image_after = snapshot_rule_group(*after, group_id);
  if (!image_after) return std::unexpected(std::move(image_after).error());
  auto version = record_targeting_version(tx, feature_id, start->before, *after, actor);
  if (!version) return targeting_failure(std::move(version).error());
  // changed is moved from here, so it must not be read afterwards.
  if (auto recorded = record_rule_group_activity(
          tx, activity_log, kRuleGroupUpdated, start->context, std::move(changed), *version,
          (*place)->criteria_id, group_id, &*image_before, &*image_after, actor);
      !recorded) {
    return targeting_failure(std::move(recorded).error());
  }
  return RuleGroupWrite{.group = std::move(*group), .changed_feature = feature_id};
}

TargetingResult<std::optional<Uuid>> delete_rule_group_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& group_id,
    const std::optional<ActingUser>& actor) {
  auto place = db::find_rule_group_stage(tx, group_id);
  if (!place) return targeting_failure(std::move(place).error());
  // Deleting a group that does not exist succeeds with an empty optional, and no lock is taken or
  // record written.
  if (!*place) return std::optional<Uuid>();
  auto start = start_targeting_change(tx, (*place)->stage_id);
  if (!start) return std::unexpected(std::move(start).error());
  const Uuid& feature_id = start->context.feature_id;

  if (auto deleted = db::delete_rule_group_in_tx(tx, group_id); !deleted) {
    return targeting_failure(std::move(deleted).error());
  }
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return targeting_failure(std::move(after).error());
  // The deleted group can be described only from the earlier snapshot. If it had already gone when
  // that snapshot was taken, the lookup refuses with GroupMissingFromSnapshot and no version is
  // recorded.
  auto image = snapshot_rule_group(start->before, group_id);
  if (!image) return std::unexpected(std::move(image).error());
  auto version = record_targeting_version(tx, feature_id, start->before, *after, actor);
  if (!version) return targeting_failure(std::move(version).error());
  if (auto recorded = record_rule_group_activity(
          tx, activity_log, kRuleGroupDeleted, start->context, {}, *version, (*place)->criteria_id,
          group_id, &*image, nullptr, actor);
      !recorded) {
    return targeting_failure(std::move(recorded).error());
  }
  // A filled optional names the flag that changed, in contrast to the empty one returned for an
  // absent group.
  return std::optional<Uuid>(feature_id);
}

TargetingResult<AllocationWrite> set_variant_allocations_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& criteria_id,
    const std::vector<db::NewVariantAllocation>& allocations,
    const std::optional<ActingUser>& actor) {
  // This path goes from the criterion straight to the flag, since its activity uses none of the
  // stage context that start_targeting_change loads.
  auto feature = db::lock_criterion_feature(tx, criteria_id);
  if (!feature) return targeting_failure(std::move(feature).error());
  if (!*feature) return targeting_failure(TargetingRefusal::CriterionNotFound);
  const Uuid feature_id = **feature;
  // The flag's row is locked before the first snapshot for the same reason as in
  // start_targeting_change.
  if (auto locked = db::lock_feature_for_version(tx, feature_id); !locked) {
    return targeting_failure(std::move(locked).error());
  }

  auto before = db::build_feature_config_snapshot(tx, feature_id);
  if (!before) return targeting_failure(std::move(before).error());
  auto stored = db::replace_allocations_in_tx(tx, criteria_id, allocations);
  if (!stored) return targeting_failure(std::move(stored).error());
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return targeting_failure(std::move(after).error());
  // Unlike the rule-group update, there is no early return for an unchanged result: sending the
  // same allocations again still goes on to record a version and an activity.
  auto version = record_targeting_version(tx, feature_id, *before, *after, actor);
  if (!version) return targeting_failure(std::move(version).error());

  // Filed under the flag, not the criterion, which appears only in the metadata. The count comes
  // from the rows the store returned and must be read before they are moved into the result below.
  auto activity = activity_log.log_activity_in(
      tx, db::NewActivity{.activity_type = std::string(kAllocationsActivityType),
                          .entity_type = "feature",
                          .entity_id = feature_id.to_string(),
                          .actor_id = acting_user_id(actor),
                          .actor_name = acting_username(actor),
                          .description = std::string(kAllocationsActivityDescription),
                          .metadata = json::Json{{"feature_id", feature_id.to_string()},
                                                 {"criteria_id", criteria_id.to_string()},
                                                 {"allocation_count", stored->size()}}});
  if (!activity) return targeting_failure(std::move(activity).error());
  return AllocationWrite{.allocations = std::move(*stored), .feature_id = feature_id};
}

}  // namespace quorvel::logic
