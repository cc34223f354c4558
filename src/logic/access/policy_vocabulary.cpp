/*
 * Turns the enumerators of the policy vocabulary into fixed text and folds a reason into a
 * decision, then a decision into an outcome. A rule names only its reason;
 * `PolicyDecision::because` derives both flags from it, and `PolicyOutcome::from` reduces the
 * result to what an entry point answers, using the reason's label as the text of a deny. The
 * functions are pure: they share no state, run no query and can be called in any order from any
 * thread.
 */
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::logic {

// The returned view points at a string literal, so it stays valid for the whole run and may be
// kept without a copy; the same holds for the other overloads. Labels are unique only within one
// enum: "user" and "system_client" are also resource kinds, so a record has to keep the two in
// separate fields.
std::string_view label(ActorKind kind) {
  switch (kind) {
    case ActorKind::Anonymous:
      return "anonymous";
    case ActorKind::User:
      return "user";
    case ActorKind::SystemClient:
      return "system_client";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. It then
  // reads as the kind with no identity, where the other overloads answer "unknown".
  return "anonymous";
}

// The switch has no default, so a compiler that checks enum switches can report an action added
// without a label; without one, its records would read "unknown".
std::string_view label(PolicyAction action) {
  switch (action) {
    case PolicyAction::CreateAdmin:
      return "create_admin";
    case PolicyAction::ManageUsers:
      return "manage_users";
    case PolicyAction::AssignRoles:
      return "assign_roles";
    case PolicyAction::ManageRoles:
      return "manage_roles";
    case PolicyAction::UpdateTeamResource:
      return "update_team_resource";
    case PolicyAction::WriteTeamResource:
      return "write_team_resource";
    case PolicyAction::ActInTeam:
      return "act_in_team";
    case PolicyAction::CreateTeam:
      return "create_team";
    case PolicyAction::ManageSystemClients:
      return "manage_system_clients";
    case PolicyAction::ManageJiraIntegrations:
      return "manage_jira_integrations";
    case PolicyAction::ManageSso:
      return "manage_sso";
    case PolicyAction::ManageEdge:
      return "manage_edge";
    case PolicyAction::ReadAudit:
      return "read_audit";
    case PolicyAction::ManageCodeReferences:
      return "manage_code_references";
    case PolicyAction::DeleteFeature:
      return "delete_feature";
    case PolicyAction::DeleteTeam:
      return "delete_team";
  }
  return "unknown";
}

std::string_view label(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Admin:
      return "admin";
    case ResourceKind::User:
      return "user";
    case ResourceKind::Role:
      return "role";
    case ResourceKind::Client:
      return "client";
    case ResourceKind::Context:
      return "context";
    case ResourceKind::Environment:
      return "environment";
    case ResourceKind::Pipeline:
      return "pipeline";
    case ResourceKind::Feature:
      return "feature";
    case ResourceKind::Team:
      return "team";
    case ResourceKind::Stage:
      return "stage";
    case ResourceKind::Criteria:
      return "criteria";
    case ResourceKind::RuleGroup:
      return "rule_group";
    case ResourceKind::CanaryGate:
      return "canary_gate";
    case ResourceKind::ApprovalPolicy:
      return "approval_policy";
    case ResourceKind::FreezeWindow:
      return "freeze_window";
    case ResourceKind::ScheduledChange:
      return "scheduled_change";
    case ResourceKind::Metric:
      return "metric";
    case ResourceKind::RolloutTemplate:
      return "rollout_template";
    case ResourceKind::SystemClient:
      return "system_client";
    case ResourceKind::SystemClientToken:
      return "system_client_token";
    case ResourceKind::JiraIntegration:
      return "jira_integration";
    case ResourceKind::Sso:
      return "sso";
    case ResourceKind::Edge:
      return "edge";
    case ResourceKind::Notification:
      return "notification";
    case ResourceKind::JwtSecret:
      return "jwt_secret";
    case ResourceKind::AiSettings:
      return "ai_settings";
    case ResourceKind::ExternalLink:
      return "external_link";
    case ResourceKind::DeviceLogin:
      return "device_login";
    case ResourceKind::ApprovalRequest:
      return "approval_request";
    case ResourceKind::Activity:
      return "activity";
    case ResourceKind::Audit:
      return "audit";
    case ResourceKind::CodeReference:
      return "code_reference";
  }
  return "unknown";
}

// This text reaches callers as well as records, because `PolicyOutcome::from` copies it into
// `Denied`.
std::string_view label(PolicyReason reason) {
  switch (reason) {
    case PolicyReason::AdminAccessGranted:
      return "admin_access_granted";
    case PolicyReason::BootstrapAdminCreationAllowed:
      return "bootstrap_admin_creation_allowed";
    case PolicyReason::TeamMembershipVerified:
      return "team_membership_verified";
    case PolicyReason::SystemClientTeamVerified:
      return "system_client_team_verified";
    case PolicyReason::AuthenticationRequired:
      return "authentication_required";
    case PolicyReason::ActorIdMissing:
      return "actor_id_missing";
    case PolicyReason::UserSessionRequired:
      return "user_session_required";
    case PolicyReason::AdminAccessRequired:
      return "admin_access_required";
    case PolicyReason::TeamMembershipRequired:
      return "team_membership_required";
    case PolicyReason::TeamAdminRoleRequired:
      return "team_admin_role_required";
    case PolicyReason::TeamScopeNotResolved:
      return "team_scope_not_resolved";
    case PolicyReason::SystemClientTeamMismatch:
      return "system_client_team_mismatch";
    case PolicyReason::SystemClientUpdatesNotPermitted:
      return "system_client_updates_not_permitted";
    case PolicyReason::SystemClientManagementNotPermitted:
      return "system_client_management_not_permitted";
    case PolicyReason::JiraIntegrationManagementNotPermitted:
      return "jira_integration_management_not_permitted";
    case PolicyReason::CodeReferenceManagementNotPermitted:
      return "code_reference_management_not_permitted";
    case PolicyReason::FeatureDeleteNotPermitted:
      return "feature_delete_not_permitted";
  }
  return "unknown";
}

// The one place that sorts reasons into allow, deny and deny until authenticated. Building
// decisions here, not field by field, keeps the two flags in step with the reason.
PolicyDecision PolicyDecision::because(PolicyReason reason) {
  switch (reason) {
    // An allow has to be listed here by name; a new allowing reason left out falls to the default
    // and denies.
    case PolicyReason::AdminAccessGranted:
    case PolicyReason::BootstrapAdminCreationAllowed:
    case PolicyReason::TeamMembershipVerified:
    case PolicyReason::SystemClientTeamVerified:
      return {.allowed = true, .reason = reason, .authentication_required = false};
    // A caller without an id is treated like one who is not authenticated, since there is nobody
    // to check a membership or role for.
    case PolicyReason::AuthenticationRequired:
    case PolicyReason::ActorIdMissing:
      return {.allowed = false, .reason = reason, .authentication_required = true};
    // Everything else is a deny that logging in again would not lift. TeamMembershipRequired, for
    // example, gives allowed = false and authentication_required = false, which
    // `PolicyOutcome::from` turns into Denied with "team_membership_required".
    default:
      return {.allowed = false, .reason = reason, .authentication_required = false};
  }
}

// Never yields `Failed`: a failed query leaves no decision to convert, so callers have to handle
// that error before they come here.
PolicyOutcome PolicyOutcome::from(const PolicyDecision& decision) {
  if (decision.allowed) return allowed();
  // The reason is dropped on this path: ActorIdMissing and AuthenticationRequired give equal
  // outcomes, and only the decision itself still tells them apart for the record.
  if (decision.authentication_required) return unauthenticated();
  // Copied into a string because the outcome owns its reason text.
  return denied(std::string(label(decision.reason)));
}

}  // namespace quorvel::logic
