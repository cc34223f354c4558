/*
 * Scans the snapshot in place and copies nothing: the pointer found and the reference made from it
 * lead into the caller's snapshot, so that snapshot must outlive both.
 */
#include "rest/snapshot_rule_group.hpp"

#include <string>

namespace quorvel::rest {

const db::RuleGroupSnapshot* find_snapshot_rule_group(const db::FeatureConfigSnapshot& snapshot,
                                                      const Uuid& group_id) {
  for (const auto& criterion : snapshot.criteria) {
    for (const auto& group : criterion.rule_groups) {
      if (group.id == group_id) return &group;
    }
  }
  return nullptr;
}

std::expected<std::reference_wrapper<const db::RuleGroupSnapshot>, ApiError>
rule_group_missing_error(const db::RuleGroupSnapshot* found) {
  // std::expected cannot hold a plain reference, hence the wrapper.
  if (found != nullptr) return std::cref(*found);
  return std::unexpected(ApiError::internal("Rule group missing from the flag snapshot"));
}

}  // namespace quorvel::rest
