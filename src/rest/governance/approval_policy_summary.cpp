#include "rest/governance/approval_policy_summary.hpp"

#include <string>
#include <vector>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

nlohmann::ordered_json summary_id_list(const std::vector<Uuid>& ids) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id.to_string());
  return list;
}

}  // namespace

std::string_view applies_to_word(std::string_view stored) {
  if (stored == "specific_environments") return "specific_environments";
  if (stored == "production_only") return "production_only";
  return "all";
}

nlohmann::ordered_json approval_policy_summary_json(const db::ApprovalPolicy& policy) {
  nlohmann::ordered_json json;
  json["id"] = policy.id.to_string();
  json["name"] = policy.name;
  json["appliesTo"] = std::string(applies_to_word(policy.applies_to));
  json["requiredApprovers"] = policy.required_approvers;
  json["approverRoleIds"] = summary_id_list(policy.approver_role_ids);
  json["approverUserIds"] = summary_id_list(policy.approver_user_ids);
  json["allowAdminOverride"] = policy.allow_admin_override;
  json["fallbackToRoles"] = policy.fallback_to_roles;
  json["autoApproveAfterHours"] = policy.auto_approve_after_hours
                                      ? nlohmann::ordered_json(*policy.auto_approve_after_hours)
                                      : nlohmann::ordered_json(nullptr);
  json["deletedAt"] = policy.deleted_at
                          ? nlohmann::ordered_json(format_rfc3339(*policy.deleted_at,
                                                                  Rfc3339Style::Z))
                          : nlohmann::ordered_json(nullptr);
  return json;
}

}  // namespace quorvel::rest
