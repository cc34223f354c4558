// The rules every path that handles a stage change shares: which predefined role may ask for
// which move, the kind word of a stage-change approval request, and the risk markers such a
// request starts with. No state, no database.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "database/identity/role.hpp"

namespace quorvel::logic {

// "DEPLOYMENT_REQUESTED" and "ROLLBACK_REQUESTED" need the Requester role, the two rejections
// the Approver role, "DEPLOYED" and "ROLLBACKED" either. The predefined roles are recognised by
// their fixed ids, so a custom role of a similar name passes nothing, and neither does the
// administrator flag. A refusal is InvalidInput with the rule's text; an unknown word (compared
// exactly) fails before any role is looked at.
Result<void> check_stage_change_role(std::span<const db::Role> roles, std::string_view requested);

// "deployment" or "rollback" for a "stage_change" request whose payload's "next_status" is
// "DEPLOYMENT_REQUESTED" or "ROLLBACK_REQUESTED"; nothing for anything else.
std::optional<std::string_view> stage_change_kind(std::string_view change_type,
                                                  const nlohmann::json& change_payload);

// "production-impact" for a change under a "production_only" policy or in an environment whose
// type is "production" in any letter case; then "emergency-action" for a rollback (a status
// containing "ROLLBACK").
std::vector<std::string> approval_risk_markers(std::string_view policy_scope,
                                               std::string_view environment_type,
                                               std::string_view status);

// Appends the text unless the list already holds it, so the list keeps first-added order.
void push_unique_string(std::vector<std::string>& list, std::string_view text);

}  // namespace quorvel::logic
