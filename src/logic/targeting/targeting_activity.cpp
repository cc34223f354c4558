/*
 * Turns two configuration snapshots of a flag into a stored version with its change list, and a
 * rule-group change into an activity record. The version comes first, because the activity's
 * metadata carries the id and number of the row that record_targeting_version returns. The group
 * images that the activity summarises are found in parsed snapshots by find_snapshot_rule_group.
 * No state is kept between calls, and both writers use the transaction or executor they are
 * handed, so their failures go back to the caller as results.
 */
#include "logic/targeting/targeting_activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::logic {
namespace {

// Moves the value out and leaves the optional engaged with a moved-from value, so each side of an
// entry can be read only once.
json::Json targeting_change_value(std::optional<json::Json>& value) {
  return value ? std::move(*value) : json::Json(nullptr);
}

std::string rule_group_activity_description(std::string_view activity_type,
                                            std::string_view feature_key) {
  if (activity_type == kRuleGroupCreated) {
    return fmt::format("Added rule group to '{}'", feature_key);
  }
  if (activity_type == kRuleGroupDeleted) {
    return fmt::format("Removed rule group from '{}'", feature_key);
  }
  // Any type other than created or deleted gets the update wording, so a new activity type needs
  // its own branch above.
  return fmt::format("Updated rule group of '{}'", feature_key);
}

}  // namespace

json::Json serialize_targeting_change(std::vector<FeatureVersionDiffEntry> entries) {
  json::Json list = json::Json::array();
  // The JSON type has no reserve of its own, so this reaches the underlying array to allocate
  // once.
  list.get_ref<json::Json::array_t&>().reserve(entries.size());
  for (auto& entry : entries) {
    json::Json item = json::Json::object();
    item["path"] = std::move(entry.path);
    item["change_type"] = std::move(entry.change_type);
    item["before"] = targeting_change_value(entry.before);
    item["after"] = targeting_change_value(entry.after);
    list.push_back(std::move(item));
  }
  return list;
}

Result<db::FeatureVersionRow> record_targeting_version(db::Tx& tx, const Uuid& feature_id,
                                                       const json::Json& before,
                                                       const json::Json& after,
                                                       const std::optional<ActingUser>& actor) {
  std::vector<FeatureVersionDiffEntry> changes;
  // The empty string is the path of the root, from which the paths of nested differences are
  // built. An empty difference list is not treated specially here: a caller that wants no version
  // for an unchanged flag must return before this call, as update_rule_group_in_transaction does.
  diff_json_snapshots("", before, after, changes);
  return db::record_feature_version(
      tx, feature_id, after, serialize_targeting_change(std::move(changes)), acting_user_id(actor),
      acting_username(actor), db::kVersionSourceUpdate);
}

const db::RuleGroupSnapshot* find_snapshot_rule_group(const db::FeatureConfigSnapshot& snapshot,
                                                      const Uuid& group_id) {
  for (const auto& criterion : snapshot.criteria) {
    for (const auto& group : criterion.rule_groups) {
      // The pointer refers into the caller's snapshot, so it is valid only while that snapshot
      // lives unmodified.
      if (group.id == group_id) return &group;
    }
  }
  return nullptr;
}

std::vector<std::string> changed_rule_group_fields(const db::RuleGroupState& before,
                                                   const db::RuleGroupState& after) {
  std::vector<std::string> changed;
  // Testing the fields in alphabetical order is what makes the result ascending; a new field must
  // be put in its place.
  if (before.conditions != after.conditions) changed.emplace_back("conditions");
  if (before.logic_operator != after.logic_operator) changed.emplace_back("logic_operator");
  return changed;
}

json::Json summarize_rule_group(const db::RuleGroupSnapshot& group) {
  std::vector<std::string> keys;
  keys.reserve(group.conditions.size());
  for (const auto& condition : group.conditions) keys.push_back(condition.context_key);
  // std::string compares its characters as unsigned bytes: byte order.
  std::ranges::sort(keys);
  // Removing duplicates relies on the sort above, since unique drops only adjacent equals.
  // Conditions on "plan", "country" and "plan" leave two keys, while condition_count still says 3.
  keys.erase(std::ranges::unique(keys).begin(), keys.end());
  // Decided before the resize, which would hide the excess: 50 distinct keys are kept without the
  // marker, 51 become 50 with it.
  const bool truncated = keys.size() > kMaxSummaryContextKeys;
  if (truncated) keys.resize(kMaxSummaryContextKeys);

  json::Json summary = {{"logic_operator", group.logic_operator},
                        {"condition_count", group.conditions.size()},
                        {"context_keys", std::move(keys)}};
  if (truncated) summary["context_keys_truncated"] = true;
  return summary;
}

void insert_stage_context_metadata(json::Json& metadata, const db::StageActivityContext& context) {
  metadata["team_id"] = context.team_id.to_string();
  metadata["feature_id"] = context.feature_id.to_string();
  metadata["feature_key"] = context.feature_key;
  metadata["stage_id"] = context.stage_id.to_string();
  metadata["environment_id"] = context.environment_id.to_string();
  metadata["environment_name"] = context.environment_name;
}

void insert_version_metadata(json::Json& metadata, const db::FeatureVersionRow& version) {
  metadata["version_id"] = version.id.to_string();
  metadata["version_number"] = version.version_number;
}

Result<void> record_rule_group_activity(
    db::Executor& executor, const db::ActivityLogRepository& activity_log,
    std::string_view activity_type, const db::StageActivityContext& context,
    std::vector<std::string> changed, const db::FeatureVersionRow& version, const Uuid& criteria_id,
    const Uuid& group_id, const db::RuleGroupSnapshot* before, const db::RuleGroupSnapshot* after,
    const std::optional<ActingUser>& actor) {
  json::Json metadata = json::Json::object();
  insert_stage_context_metadata(metadata, context);
  metadata["criteria_id"] = criteria_id.to_string();
  metadata["group_id"] = group_id.to_string();
  insert_version_metadata(metadata, version);
  // An update has both images, a creation only the later one and a deletion only the earlier one.
  // With neither, the metadata carries no summary.
  if (before != nullptr && after != nullptr) {
    std::ranges::sort(changed);
    metadata["changed"] = std::move(changed);
    metadata["before"] = summarize_rule_group(*before);
    metadata["after"] = summarize_rule_group(*after);
  } else if (const auto* image = before != nullptr ? before : after) {
    // update overwrites keys of the same name, so a summary key must not collide with the context,
    // id or version keys set above.
    metadata.update(summarize_rule_group(*image));
  }

  auto stored = activity_log.log_activity_in(
      executor, db::NewActivity{.activity_type = std::string(activity_type),
                                .entity_type = "rule_group",
                                .entity_id = group_id.to_string(),
                                .actor_id = acting_user_id(actor),
                                .actor_name = acting_username(actor),
                                .description = rule_group_activity_description(activity_type,
                                                                               context.feature_key),
                                .metadata = std::move(metadata)});
  if (!stored) return fail(std::move(stored).error());
  return {};
}

}  // namespace quorvel::logic
