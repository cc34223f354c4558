// Approval policies as callers send them: the bodies that create and change a policy, and every
// rule they must pass, with its message, before anything is read or written. A valid creation
// becomes a NewApprovalPolicy, a valid change an ApprovalPolicyUpdate; the merged result of a
// change is checked again inside its transaction (check_merged_policy), so that no change can
// leave a policy that nobody could ever satisfy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/governance/approval_records.hpp"

namespace quorvel::logic {

// The scope words, as stored and as sent.
inline constexpr std::string_view kAppliesToAll = "all";
inline constexpr std::string_view kAppliesToProductionOnly = "production_only";
inline constexpr std::string_view kAppliesToSpecificEnvironments = "specific_environments";

inline constexpr std::string_view kDefaultAiRiskMode = "advisory";

// `applies_to` holds one of the three scope words (the body decoder refuses any other); the id
// lists are the texts as sent.
struct CreateApprovalPolicyRequest {
  std::string name;
  std::optional<std::string> description;
  std::string applies_to;
  std::optional<std::vector<std::string>> environment_ids;
  std::int32_t required_approvers = 1;
  std::vector<std::string> approver_role_ids;
  std::vector<std::string> approver_user_ids;
  std::optional<bool> allow_admin_override;
  std::optional<bool> fallback_to_roles;
  std::optional<std::int32_t> auto_approve_after_hours;
  std::optional<bool> enabled;
  std::optional<std::string> ai_risk_mode;
};

// Every member optional; absent (or null on the wire) keeps the stored value.
struct UpdateApprovalPolicyRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> applies_to;
  std::optional<std::vector<std::string>> environment_ids;
  std::optional<std::int32_t> required_approvers;
  std::optional<std::vector<std::string>> approver_role_ids;
  std::optional<std::vector<std::string>> approver_user_ids;
  std::optional<bool> allow_admin_override;
  std::optional<bool> fallback_to_roles;
  std::optional<std::int32_t> auto_approve_after_hours;
  std::optional<bool> enabled;
  std::optional<std::string> ai_risk_mode;
};

// "off", "advisory", "gate_auto_approve", "require_extra_approver", exactly; else InvalidInput
// "aiRiskMode must be one of: off, advisory, gate_auto_approve, require_extra_approver".
Result<void> validate_ai_risk_mode(std::string_view mode);

// The texts as UUIDs, in order, duplicates kept, nothing looked up; the first text that is not
// a UUID fails the whole list with InvalidInput "invalid <field>".
Result<std::vector<Uuid>> parse_id_list(const std::vector<std::string>& texts,
                                        std::string_view field);

// The environment list a new policy stores: only for "specific_environments", where it must be
// a non-empty list of UUIDs ("At least one environment must be selected", "invalid
// environment_id"); for the other scopes none, whatever was sent.
Result<std::optional<std::vector<Uuid>>> resolve_environment_ids(
    std::string_view applies_to, const std::optional<std::vector<std::string>>& texts);

// The rules of a creation in their order, the path's team id among them.
Result<db::NewApprovalPolicy> validate_create_policy(const CreateApprovalPolicyRequest& request,
                                                     std::string_view team_id);

struct ValidatedPolicyUpdate {
  Uuid id;
  db::ApprovalPolicyUpdate update;
};

// The rules of a change in their order, the path's policy id among them; each rule about a key
// applies only when the key is given.
Result<ValidatedPolicyUpdate> validate_update_policy(const UpdateApprovalPolicyRequest& request,
                                                     std::string_view policy_id);

// The creation rules that a change can break only together with what is stored: approvers
// ("At least one approver role or explicit approver user is required") and the environments of
// a "specific_environments" scope ("At least one environment must be selected"). Each is
// checked when the change gives a key it reads, so a change of other members still passes on a
// policy that older data left without them.
Result<void> check_merged_policy(const db::ApprovalPolicy& merged,
                                 const db::ApprovalPolicyUpdate& update);

}  // namespace quorvel::logic
