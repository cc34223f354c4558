/*
 * Turns a possibly null pointer into a reference or a server error; the reference borrows from the
 * snapshot, which must outlive it.
 */
#include "rest/targeting/snapshot_rule_group.hpp"

#include <string>

namespace quorvel::rest {

std::expected<std::reference_wrapper<const db::RuleGroupSnapshot>, ApiError>
rule_group_missing_error(const db::RuleGroupSnapshot* found) {
  if (found != nullptr) return std::cref(*found);
  return std::unexpected(ApiError::internal("Rule group missing from the flag snapshot"));
}

}  // namespace quorvel::rest
