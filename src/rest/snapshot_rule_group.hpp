// The rule group that a rule-group endpoint works on, looked up in the flag's version snapshot.
// The database holds the group, so a snapshot without it is a fault of the server, not of the
// request.
#pragma once

#include <expected>
#include <functional>

#include "core/uuid.hpp"
#include "database/feature_snapshot.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The first group with this id, searching the criteria in order and each criterion's groups in
// order; nullptr when the snapshot has none.
const db::RuleGroupSnapshot* find_snapshot_rule_group(const db::FeatureConfigSnapshot& snapshot,
                                                      const Uuid& group_id);

// The group itself when one was found; otherwise the 500 answer "Rule group missing from the
// flag snapshot", with no code and no details.
std::expected<std::reference_wrapper<const db::RuleGroupSnapshot>, ApiError>
rule_group_missing_error(const db::RuleGroupSnapshot* found);

}  // namespace quorvel::rest
