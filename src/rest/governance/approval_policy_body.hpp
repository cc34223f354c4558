// The JSON of the approval policy endpoints: the bodies read from the wire (creation, change,
// preview) and the answer that shows one policy. Unknown keys are ignored; a key given twice, a
// missing required key, a required key given as null, a value of another JSON type and an
// integer outside 32 bits refuse the body. JSON null counts as an absent optional key. The scope
// is one of "all", "production_only", "specific_environments", exactly, also written as an
// object whose only key is the word and whose value is null.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/governance/approval_records.hpp"
#include "logic/governance/approval_policy.hpp"

namespace quorvel::rest {

// Required: name, appliesTo, requiredApprovers, approverRoleIds, approverUserIds.
json::Decoded<logic::CreateApprovalPolicyRequest> decode_create_approval_policy(
    const json::Json& body);

// Every key optional.
json::Decoded<logic::UpdateApprovalPolicyRequest> decode_update_approval_policy(
    const json::Json& body);

struct ApprovalPolicyPreviewRequest {
  std::string change_type;
  std::string environment_id;
  std::optional<std::string> requested_status;
};

// Required: changeType, environmentId. Optional: requestedStatus.
json::Decoded<ApprovalPolicyPreviewRequest> decode_approval_policy_preview(const json::Json& body);

// The policy as the endpoints answer it, members in their documented order; no deletion time.
nlohmann::ordered_json approval_policy_json(const db::ApprovalPolicy& policy);

}  // namespace quorvel::rest
