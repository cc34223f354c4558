/*
 * Streams one policy as a JSON object straight into the caller's writer, with no tree built in
 * between, so the order of the statements is the member order on the wire. The caller must have
 * the writer at a place where a value may start, such as right after a key.
 */
#include "rest/governance/approval_policy_summary.hpp"

#include <string>
#include <vector>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

void write_summary_ids(json::Writer& out, std::string_view key, const std::vector<Uuid>& ids) {
  out.key(key).begin_array();
  for (const auto& id : ids) out.string(id.to_string());
  out.end_array();
}

}  // namespace

std::string_view applies_to_word(std::string_view stored) {
  if (stored == "specific_environments") return "specific_environments";
  if (stored == "production_only") return "production_only";
  return "all";
}

void write_approval_policy_summary(json::Writer& out, const db::ApprovalPolicy& policy) {
  out.begin_object();
  out.member("id", policy.id.to_string());
  out.member("name", policy.name);
  out.member("appliesTo", applies_to_word(policy.applies_to));
  out.member("requiredApprovers", policy.required_approvers);
  write_summary_ids(out, "approverRoleIds", policy.approver_role_ids);
  write_summary_ids(out, "approverUserIds", policy.approver_user_ids);
  out.member("allowAdminOverride", policy.allow_admin_override);
  out.member("fallbackToRoles", policy.fallback_to_roles);
  // The key is written first and needs exactly one value after it, so both branches must write
  // something; an empty branch would leave broken JSON.
  out.key("autoApproveAfterHours");
  if (policy.auto_approve_after_hours) {
    out.integer(*policy.auto_approve_after_hours);
  } else {
    out.null();
  }
  out.key("deletedAt");
  if (policy.deleted_at) {
    out.string(format_rfc3339(*policy.deleted_at, Rfc3339Style::Z));
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace quorvel::rest
