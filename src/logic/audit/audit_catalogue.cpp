/*
 * Holds the audit vocabulary as two constant tables and answers lookups over them in both
 * directions. Category names are tied to the enum by position, which lets category_name and
 * parse_audit_category undo each other without a separate mapping. Event types are found one at a
 * time through a hash index built on first use, or in bulk by a walk over the table that keeps its
 * order. Both tables exist for the whole run of the program, so the views, spans and pointers
 * handed out stay valid, and no call has to come before another.
 */
#include "logic/audit/audit_catalogue.hpp"

#include <array>
#include <unordered_map>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

using C = AuditCategory;
using O = AuditOutcome;

// The position of a name is the numeric value of its AuditCategory: "feature" is 0,
// "access_policy" is 4, "system" is 15. A new category needs its enumerator and its name at the
// same position, or names after that point shift to the wrong category in both directions. The
// size must grow with the list: too many names do not compile, but too few do, and leave empty
// names at the end.
constexpr std::array<std::string_view, 16> kCategoryNames = {
    "feature",  "stage",       "approval", "safety", "access_policy", "auth",
    "sso",      "user",        "team",     "role",   "client",        "environment",
    "pipeline", "integration", "audit",    "system",
};

// clang-format off
constexpr std::array<AuditEventType, 125> kCatalogue = {{
    {"feature_created", "A feature was created.", C::Feature, O::Success},
    {"feature_updated", "A feature was updated.", C::Feature, O::Success},
    {"feature_lifecycle_updated", "The lifecycle state of a feature was changed.", C::Feature, O::Success},
    {"feature_deleted", "A feature was deleted. Metadata: `feature_id`, `feature_key`, `team_id`.", C::Feature, O::Success},
    {"feature_deployed", "A feature was deployed to an environment.", C::Feature, O::Success},
    {"feature_enabled", "A feature was enabled.", C::Feature, O::Success},
    {"feature_disabled", "A feature was disabled.", C::Feature, O::Success},
    {"kill_switch_activated", "The kill switch of a feature was activated.", C::Safety, O::Success},
    {"kill_switch_deactivated", "The kill switch of a feature was deactivated.", C::Safety, O::Success},
    {"external_link_added", "An external link was added to a feature.", C::Integration, O::Success},
    {"external_link_removed", "An external link was removed from a feature.", C::Integration, O::Success},
    {"stage_criteria_replaced", "The targeting criteria of a stage were replaced.", C::Feature, O::Success},
    {"rule_group_created", "A rule group was created.", C::Feature, O::Success},
    {"rule_group_updated", "A rule group was updated.", C::Feature, O::Success},
    {"rule_group_deleted", "A rule group was deleted.", C::Feature, O::Success},
    {"context_created", "A targeting context was created.", C::Feature, O::Success},
    {"context_updated", "A targeting context was updated.", C::Feature, O::Success},
    {"context_deleted", "A targeting context was deleted.", C::Feature, O::Success},
    {"code_ref_repository_deleted", "A code-reference repository was deleted.", C::Integration, O::Success},
    {"code_ref_branch_deleted", "The code references of a branch were deleted.", C::Integration, O::Success},
    {"code_ref_repository_updated", "The default branch, browse URL template or pinning of a code-reference repository was changed in the settings.", C::Integration, O::Success},
    {"jira_integration_created", "A Jira integration was created.", C::Integration, O::Success},
    {"jira_integration_updated", "A Jira integration was updated.", C::Integration, O::Success},
    {"jira_integration_secret_rotated", "The secret of a Jira integration was rotated.", C::Integration, O::Success},
    {"jira_integration_rules_replaced", "The rules of a Jira integration were replaced.", C::Integration, O::Success},
    {"jira_integration_deleted", "A Jira integration was deleted.", C::Integration, O::Success},
    {"user_created", "A user was created.", C::User, O::Success},
    {"user_updated", "A user was updated.", C::User, O::Success},
    {"user_deleted", "A user was deleted.", C::User, O::Success},
    {"user_logged_in", "A user signed in.", C::Auth, O::Success},
    {"user_logged_out", "A user signed out.", C::Auth, O::Success},
    {"user_password_changed", "The password of a user was changed.", C::Auth, O::Success},
    {"jwt_secret_generated", "A new JWT signing secret became active. The previous one keeps verifying for one access-token lifetime.", C::Auth, O::Success},
    {"jwt_secrets_deactivated", "Every JWT signing secret, access token and refresh token was revoked. Everyone must sign in again.", C::Auth, O::Success},
    {"team_created", "A team was created.", C::Team, O::Success},
    {"team_updated", "A team was updated.", C::Team, O::Success},
    {"ai_settings_updated", "The AI settings of a team were updated.", C::Integration, O::Success},
    {"notification_channel_updated", "A notification channel was updated.", C::Integration, O::Success},
    {"notification_preference_updated", "A notification preference was updated.", C::Integration, O::Success},
    {"team_deleted", "A team was deleted (`DELETE /api/v1/teams/{id}`), with its memberships, its settings and the SSO group mappings that grant it. A delete is refused with `409 team_delete_blocked` while the team still owns flags, environments, pipelines, clients, system clients, contexts or metrics. Metadata: `team_id`, `team_name`, `members_removed`, `sso_mappings_removed`.", C::Team, O::Success},
    {"user_added_to_team", "A user was added to a team.", C::Team, O::Success},
    {"user_removed_from_team", "A user was removed from a team.", C::Team, O::Success},
    {"client_created", "A client was created.", C::Client, O::Success},
    {"client_updated", "A client was updated.", C::Client, O::Success},
    {"client_deleted", "A client was deleted.", C::Client, O::Success},
    {"client_enabled", "A client was enabled.", C::Client, O::Success},
    {"client_disabled", "A client was disabled.", C::Client, O::Success},
    {"client_key_rotated", "The key of a client was rotated.", C::Client, O::Success},
    {"system_client_created", "A system client was created.", C::Client, O::Success},
    {"system_client_updated", "A system client was updated.", C::Client, O::Success},
    {"system_client_token_created", "A token of a system client was created.", C::Client, O::Success},
    {"system_client_token_revoked", "A token of a system client was revoked.", C::Client, O::Success},
    {"system_client_token_regenerated", "A token of a system client was regenerated.", C::Client, O::Success},
    {"environment_created", "An environment was created.", C::Environment, O::Success},
    {"environment_updated", "An environment was updated.", C::Environment, O::Success},
    {"environment_deleted", "An environment was deleted.", C::Environment, O::Success},
    {"pipeline_created", "A pipeline was created.", C::Pipeline, O::Success},
    {"pipeline_updated", "A pipeline was updated.", C::Pipeline, O::Success},
    {"pipeline_deleted", "A pipeline was deleted.", C::Pipeline, O::Success},
    {"stage_approved", "A stage change was approved.", C::Approval, O::Success},
    {"stage_rejected", "A stage change was rejected.", C::Approval, O::Success},
    {"stage_change_requested", "A stage change was requested.", C::Stage, O::Success},
    {"stage_deployed", "A stage was deployed.", C::Stage, O::Success},
    {"stage_rollbacked", "A stage was rolled back.", C::Stage, O::Success},
    {"role_created", "A role was created.", C::Role, O::Success},
    {"role_deleted", "A role was deleted.", C::Role, O::Success},
    {"role_assigned", "A role was assigned to a user.", C::Role, O::Success},
    {"role_revoked", "A role was taken from a user.", C::Role, O::Success},
    {"sso_provider_created", "An SSO provider was created.", C::Sso, O::Success},
    {"sso_provider_updated", "An SSO provider was updated.", C::Sso, O::Success},
    {"sso_provider_deleted", "An SSO provider was deleted.", C::Sso, O::Success},
    {"sso_mappings_updated", "The group mappings of an SSO provider were updated.", C::Sso, O::Success},
    {"sso_settings_updated", "The SSO settings were updated.", C::Sso, O::Success},
    {"sso_login", "A user signed in through SSO.", C::Sso, O::Success},
    {"sso_role_sync", "The roles and teams of a user were synchronised from SSO groups.", C::Sso, O::Success},
    {"cli_login_approved", "A command-line login was approved.", C::Auth, O::Success},
    {"cli_login_denied", "A command-line login was denied.", C::Auth, O::Success},
    {"sso_role_sync_warning", "A synchronisation of SSO groups reported a problem.", C::Sso, O::Success},
    {"sso_user_provisioned", "A user was provisioned at an SSO sign-in.", C::Sso, O::Success},
    {"sso_identity_linked", "An SSO identity was linked to a user.", C::Sso, O::Success},
    {"scim_token_created", "A SCIM token was created.", C::Sso, O::Success},
    {"scim_token_revoked", "A SCIM token was revoked.", C::Sso, O::Success},
    {"scim_user_created", "SCIM provisioning created a user.", C::Sso, O::Success},
    {"scim_user_updated", "SCIM provisioning updated a user.", C::Sso, O::Success},
    {"scim_user_deactivated", "SCIM provisioning deactivated a user.", C::Sso, O::Success},
    {"scim_user_reactivated", "SCIM provisioning reactivated a user.", C::Sso, O::Success},
    {"scim_user_deleted", "SCIM provisioning deleted a user resource; the user stays, disabled.", C::Sso, O::Success},
    {"scim_user_adopted", "SCIM provisioning took over an existing user.", C::Sso, O::Success},
    {"scim_deactivation_blocked", "A SCIM deactivation was refused because the user is the last enabled admin.", C::Sso, O::Denied},
    {"scim_group_created", "SCIM provisioning created a group.", C::Sso, O::Success},
    {"scim_group_updated", "SCIM provisioning updated a group.", C::Sso, O::Success},
    {"scim_group_deleted", "SCIM provisioning deleted a group.", C::Sso, O::Success},
    {"approval_policy_created", "An approval policy was created. Metadata: `policy_id`, `policy_name`, `team_id`.", C::Approval, O::Success},
    {"approval_policy_updated", "An approval policy was updated. Metadata: `policy_id`, `policy_name`, `team_id`.", C::Approval, O::Success},
    {"approval_policy_deleted", "An approval policy was deleted. The policy is kept as deleted for its approval requests, and a delete is refused while one of them is pending. Metadata: `policy_id`, `policy_name`, `team_id`, `requests_kept` (approval requests of the policy, in any status).", C::Approval, O::Success},
    {"approval_risk_assessed", "The risk of an approval request was assessed.", C::Approval, O::Success},
    {"approval_requirement_reconciled", "The approvals an approval request needs were reconciled with its policy.", C::Approval, O::Success},
    {"approval_request_cancelled", "An approval request was cancelled.", C::Approval, O::Success},
    {"approval_request_approved_externally", "An approval request was approved outside the system.", C::Approval, O::Success},
    {"approval_reconciliation_stopped", "The reconciliation of an approval request was stopped.", C::Approval, O::Success},
    {"auto_approval_stopped", "An automatic approval was stopped.", C::Approval, O::Success},
    {"freeze_override", "A freeze window was overridden.", C::Safety, O::Success},
    {"freeze_blocked", "A change was blocked by a freeze window.", C::Safety, O::Blocked},
    {"freeze_window_created", "A freeze window was created.", C::Safety, O::Success},
    {"freeze_window_updated", "A freeze window was updated.", C::Safety, O::Success},
    {"freeze_window_deleted", "A freeze window was deleted.", C::Safety, O::Success},
    {"scheduled_change_created", "A scheduled change was created.", C::Safety, O::Success},
    {"scheduled_change_blocked", "A scheduled change was blocked when it came due.", C::Safety, O::Blocked},
    {"scheduled_change_executed", "A scheduled change was executed.", C::Safety, O::Success},
    {"scheduled_change_cancelled", "A scheduled change was cancelled.", C::Safety, O::Success},
    {"scheduled_change_rescheduled", "A scheduled change was moved to another time.", C::Safety, O::Success},
    {"canary_gate_passed", "A canary gate passed.", C::Safety, O::Success},
    {"canary_gate_failed", "A canary gate failed.", C::Safety, O::Success},
    {"canary_gates_replaced", "The canary gates of a stage were replaced.", C::Safety, O::Success},
    {"policy_allow", "An access policy allowed a request.", C::AccessPolicy, O::Success},
    {"policy_deny", "An access policy refused a request.", C::AccessPolicy, O::Denied},
    {"feature_bulk_updated", "Several features were changed in one bulk action.", C::Feature, O::Success},
    {"rollout_template.created", "A rollout template was created.", C::Pipeline, O::Success},
    {"audit_exported", "The audit log was exported.", C::Audit, O::Success},
    {"edge_snapshot_key_created", "An edge snapshot key was created.", C::System, O::Success},
    {"edge_snapshot_key_rotated", "An edge snapshot key was rotated.", C::System, O::Success},
    {"edge_snapshot_key_retired", "An edge snapshot key was retired.", C::System, O::Success},
    {"edge_snapshot_exported", "An edge snapshot was exported.", C::System, O::Success},
    {"edge_relay_registered", "An edge relay was registered.", C::System, O::Success},
    {"edge_relay_removed", "An edge relay was removed.", C::System, O::Success},
}};
// clang-format on

}  // namespace

// Reads the name at the enumerator's own value, so AuditCategory::Auth, the sixth enumerator with
// value 5, gives "auth". The index is not checked, so the argument must be one of the declared
// enumerators and not a number cast from elsewhere. The view points at a literal and needs no
// owner.
std::string_view category_name(AuditCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

// Spells the names out per case instead of using a table by position, so reordering AuditOutcome
// cannot change the texts. The switch has no default on purpose of use: a compiler that warns
// about unhandled enumerators can then point at a new outcome that has no name yet.
std::string_view outcome_name(AuditOutcome outcome) {
  switch (outcome) {
    case AuditOutcome::Success:
      return "success";
    case AuditOutcome::Denied:
      return "denied";
    case AuditOutcome::Blocked:
      return "blocked";
  }
  // Reached only by a value that is none of the three enumerators, since every case above returns.
  // It gives the function a defined result on that path too.
  return "success";
}

// A view of the table itself, not a copy: the rows are read-only and the span may be kept for as
// long as the program runs. The span takes its length from the array, whose declared 125 must
// change together with the rows. Fewer rows than declared would still compile and show up here as
// entries with an empty type.
std::span<const AuditEventType> audit_catalogue() { return kCatalogue; }

// Compares the whole type text, so "policy_deny" finds its row while "Policy_Deny", "policy" and
// an empty text give null. Callers must test for null before reading the category or outcome. Read
// the outcome from the row and not from the wording of the type: "scim_deactivation_blocked"
// carries Denied, and "cli_login_denied" carries Success.
const AuditEventType* find_catalogue_entry(std::string_view type) {
  // Built once, on the first call, and only read afterwards. C++ guarantees that the
  // initialisation of a local static runs once even when several threads arrive together, so the
  // later lookups need no lock.
  static const auto index = [] {
    std::unordered_map<std::string_view, const AuditEventType*> rows;
    // The loop variable has to be a reference: its address is stored, and the address of a
    // per-iteration copy would dangle. The keys are views of the literals in the table, so no text
    // is copied. emplace keeps the first row if a type were listed twice, whereas
    // find_audit_event_type would return that type twice; types should therefore stay unique.
    for (const auto& row : kCatalogue) rows.emplace(row.type, &row);
    return rows;
  }();
  const auto found = index.find(type);
  return found == index.end() ? nullptr : found->second;
}

// Returns a list despite the singular name. It walks the table and not the set, so the result
// follows catalogue order whatever the categories are, and categories may interleave. With Stage
// and Approval, for instance, "stage_approved" and "stage_rejected" come first, then
// "stage_change_requested", "stage_deployed" and "stage_rollbacked", then the approval policy and
// request types. An empty set gives an empty list, which a caller must tell apart from having no
// category filter.
std::vector<std::string> find_audit_event_type(const std::set<AuditCategory>& categories) {
  std::vector<std::string> types;
  for (const auto& row : kCatalogue) {
    // The category of the row decides, not the prefix of the type: "stage_approved" belongs to
    // Approval, so asking for Stage alone does not return it. The texts are copied into strings,
    // so the result does not depend on the table.
    if (categories.contains(row.category)) types.emplace_back(row.type);
  }
  return types;
}

// The inverse of category_name: each name that function returns for a declared category parses
// back to the same category. A plain scan is enough for sixteen short names, and it reads the same
// table, so the two directions cannot drift apart.
std::expected<AuditCategory, std::string> parse_audit_category(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    // The index becomes the enumerator directly, which holds only while names and enum share their
    // order; "safety" is found at 3 and becomes AuditCategory::Safety. Case and spaces count, so
    // "Safety" does not match.
    if (kCategoryNames[i] == name) return static_cast<AuditCategory>(i);
  }
  // The rejected text is part of the message, so a caller that parses several names can tell which
  // one failed.
  return std::unexpected("unknown category " + text::debug_quote(name));
}

}  // namespace quorvel::logic
