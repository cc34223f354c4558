// The words of access decisions as they are written into the audit trail, and how a decision
// becomes the outcome callers answer.
#include "logic/access/policy_vocabulary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::policy_vocabulary_test {
namespace {

// Checks one enum's whole label table: the number of rows, the text for each value, and that no
// two values share a text. The label call is unqualified and depends on Enum, so each
// instantiation picks the overload for its own enum. Every caller passes count as a literal, so a
// new row needs that number raised too.
template <class Enum>
void expect_labels(const std::vector<std::pair<Enum, std::string>>& rows, std::size_t count) {
  // A fatal assertion returns from this helper only: on a wrong row count the loop is skipped, but
  // the calling test carries on after the call.
  ASSERT_EQ(rows.size(), count);
  // The set is local to one call, so texts must be unique within an enum, not across enums: "user"
  // is both an actor kind and a resource kind.
  std::set<std::string, std::less<>> seen;
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(label(value), text);
    // The set is fed with what label returns, not with the expected text, so a clash between two
    // real labels shows up here. If two values both gave "team", the second insert would return
    // false.
    EXPECT_TRUE(seen.insert(std::string(label(value))).second) << "label used twice: " << text;
  }
}

TEST(PolicyVocabulary, ActorKindLabels) {
  // The enum is spelled out because it can't be deduced from a nested braced list.
  expect_labels<ActorKind>({{ActorKind::Anonymous, "anonymous"},
                            {ActorKind::User, "user"},
                            {ActorKind::SystemClient, "system_client"}},
                           3);
}

TEST(PolicyVocabulary, ActionLabels) {
  using A = PolicyAction;
  expect_labels<A>({{A::CreateAdmin, "create_admin"},
                    {A::ManageUsers, "manage_users"},
                    {A::AssignRoles, "assign_roles"},
                    {A::ManageRoles, "manage_roles"},
                    {A::UpdateTeamResource, "update_team_resource"},
                    {A::WriteTeamResource, "write_team_resource"},
                    {A::ActInTeam, "act_in_team"},
                    {A::CreateTeam, "create_team"},
                    {A::ManageSystemClients, "manage_system_clients"},
                    {A::ManageJiraIntegrations, "manage_jira_integrations"},
                    {A::ManageSso, "manage_sso"},
                    {A::ManageEdge, "manage_edge"},
                    {A::ReadAudit, "read_audit"},
                    {A::ManageCodeReferences, "manage_code_references"},
                    {A::DeleteFeature, "delete_feature"},
                    {A::DeleteTeam, "delete_team"}},
                   16);
}

TEST(PolicyVocabulary, ResourceKindLabels) {
  using K = ResourceKind;
  // The texts follow one pattern, lower case with underscores between words, so RuleGroup gives
  // "rule_group" and AiSettings "ai_settings".
  expect_labels<K>({{K::Admin, "admin"},
                    {K::User, "user"},
                    {K::Role, "role"},
                    {K::Client, "client"},
                    {K::Context, "context"},
                    {K::Environment, "environment"},
                    {K::Pipeline, "pipeline"},
                    {K::Feature, "feature"},
                    {K::Team, "team"},
                    {K::Stage, "stage"},
                    {K::Criteria, "criteria"},
                    {K::RuleGroup, "rule_group"},
                    {K::CanaryGate, "canary_gate"},
                    {K::ApprovalPolicy, "approval_policy"},
                    {K::FreezeWindow, "freeze_window"},
                    {K::ScheduledChange, "scheduled_change"},
                    {K::Metric, "metric"},
                    {K::RolloutTemplate, "rollout_template"},
                    {K::SystemClient, "system_client"},
                    {K::SystemClientToken, "system_client_token"},
                    {K::JiraIntegration, "jira_integration"},
                    {K::Sso, "sso"},
                    {K::Edge, "edge"},
                    {K::Notification, "notification"},
                    {K::JwtSecret, "jwt_secret"},
                    {K::AiSettings, "ai_settings"},
                    {K::ExternalLink, "external_link"},
                    {K::DeviceLogin, "device_login"},
                    {K::ApprovalRequest, "approval_request"},
                    {K::Activity, "activity"},
                    {K::Audit, "audit"},
                    {K::CodeReference, "code_reference"}},
                   32);
}

// Each reason fixes its decision: whether it allows, and whether only authentication lifts it.
TEST(PolicyVocabulary, ReasonCodesAndTheDecisionsTheyStandFor) {
  using R = PolicyReason;
  // The two flags are never both true in the table. That leaves three kinds of reason: four that
  // allow, two that ask for authentication and eleven plain denies, 17 in all.
  struct Row {
    R reason;
    std::string text;
    bool allowed;
    bool authentication_required;
  };
  const std::vector<Row> rows = {
      {R::AdminAccessGranted, "admin_access_granted", true, false},
      {R::BootstrapAdminCreationAllowed, "bootstrap_admin_creation_allowed", true, false},
      {R::TeamMembershipVerified, "team_membership_verified", true, false},
      {R::SystemClientTeamVerified, "system_client_team_verified", true, false},
      {R::AuthenticationRequired, "authentication_required", false, true},
      {R::ActorIdMissing, "actor_id_missing", false, true},
      {R::UserSessionRequired, "user_session_required", false, false},
      {R::AdminAccessRequired, "admin_access_required", false, false},
      {R::TeamMembershipRequired, "team_membership_required", false, false},
      {R::TeamAdminRoleRequired, "team_admin_role_required", false, false},
      {R::TeamScopeNotResolved, "team_scope_not_resolved", false, false},
      {R::SystemClientTeamMismatch, "system_client_team_mismatch", false, false},
      {R::SystemClientUpdatesNotPermitted, "system_client_updates_not_permitted", false, false},
      {R::SystemClientManagementNotPermitted, "system_client_management_not_permitted", false,
       false},
      {R::JiraIntegrationManagementNotPermitted, "jira_integration_management_not_permitted", false,
       false},
      {R::CodeReferenceManagementNotPermitted, "code_reference_management_not_permitted", false,
       false},
      {R::FeatureDeleteNotPermitted, "feature_delete_not_permitted", false, false},
  };
  // Collects reason and text from the same rows, so the label check after the loop can't drift
  // from the decision checks inside it.
  std::vector<std::pair<R, std::string>> labels;
  for (const auto& row : rows) {
    // Adds the reason's text to any failure in this pass; without it, a mismatched flag wouldn't
    // say which row it came from.
    SCOPED_TRACE(row.text);
    labels.emplace_back(row.reason, row.text);
    // The decision is built from the reason alone, so both flags have to come out of it, and the
    // reason itself must be kept.
    const auto decision = PolicyDecision::because(row.reason);
    EXPECT_EQ(decision.reason, row.reason);
    EXPECT_EQ(decision.allowed, row.allowed);
    EXPECT_EQ(decision.authentication_required, row.authentication_required);
  }
  expect_labels<R>(labels, 17);
}

// Covers the three ways a decision turns into an outcome: allowed, unauthenticated, or denied with
// a reason.
TEST(PolicyVocabulary, OutcomeOfADecision) {
  EXPECT_EQ(PolicyOutcome::from(PolicyDecision::because(PolicyReason::TeamMembershipVerified)),
            PolicyOutcome::allowed());
  EXPECT_TRUE(
      PolicyOutcome::from(PolicyDecision::because(PolicyReason::AdminAccessGranted)).is_allowed());

  // A deny only authentication can lift tells nothing more, not even its reason.
  for (const auto reason : {PolicyReason::AuthenticationRequired, PolicyReason::ActorIdMissing}) {
    // Both reasons must equal the same outcome, which is built without arguments, so a caller
    // can't tell a missing actor id from a missing login.
    EXPECT_EQ(PolicyOutcome::from(PolicyDecision::because(reason)),
              PolicyOutcome::unauthenticated());
  }

  // A plain deny does keep its reason, carried as the label text: TeamAdminRoleRequired arrives as
  // "team_admin_role_required".
  const auto denied =
      PolicyOutcome::from(PolicyDecision::because(PolicyReason::TeamAdminRoleRequired));
  EXPECT_FALSE(denied.is_allowed());
  EXPECT_EQ(denied, PolicyOutcome::denied("team_admin_role_required"));
}

// This outcome is built from an error, not from a decision. It isn't allowed, yet it stays
// distinct from a deny by holding its own alternative.
TEST(PolicyVocabulary, AFailedOutcomeCarriesTheServiceError) {
  const auto error = ServiceError::database(DatabaseFailure{.message = "connection refused"});
  const auto outcome = PolicyOutcome::failed(error);
  EXPECT_FALSE(outcome.is_allowed());
  // get_if gives null when another alternative is held, so the fatal assertion below must come
  // before the dereference. The pointer refers into outcome, which is a named local for that
  // reason.
  const auto* failed = std::get_if<PolicyOutcome::Failed>(&outcome.value());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, error);
}

}  // namespace
}  // namespace quorvel::logic::policy_vocabulary_test
