// The answer when the rule group that a rule-group endpoint works on is missing from the flag's
// version snapshot (logic::find_snapshot_rule_group). The database holds the group, so a
// snapshot without it is a fault of the server, not of the request.
#pragma once

#include <expected>
#include <functional>

#include "logic/targeting/targeting_activity.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The group itself when one was found; otherwise the 500 answer "Rule group missing from the
// flag snapshot", with no code and no details.
std::expected<std::reference_wrapper<const db::RuleGroupSnapshot>, ApiError>
rule_group_missing_error(const db::RuleGroupSnapshot* found);

}  // namespace quorvel::rest
