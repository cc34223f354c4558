// The short form of an approval policy that approval request answers and the policy preview
// carry: who must approve and how many, without the policy's description, environments, switch,
// AI risk mode, team or creation time.
#pragma once

#include <string_view>

#include "core/json_text.hpp"
#include "database/governance/approval_records.hpp"

namespace quorvel::rest {

// The scope word shown for a stored `applies_to` text: "specific_environments" and
// "production_only" as they are, and "all" for every other text, so that a row written with a
// word this version does not know still reads as the widest scope rather than failing.
std::string_view applies_to_word(std::string_view stored);

// {id, name, appliesTo, requiredApprovers, approverRoleIds, approverUserIds,
// allowAdminOverride, fallbackToRoles, autoApproveAfterHours, deletedAt}, every member always
// written (null when absent). `deletedAt` is set once the policy was soft-deleted, so a request
// made under a policy deleted since still shows whose rule it waits on.
void write_approval_policy_summary(json::Writer& out, const db::ApprovalPolicy& policy);

}  // namespace quorvel::rest
