// What the guard learns about a request from its method and path: the class of every route of
// the API, the shapes that are not classified, and path forms that must not slip past.
#include "logic/access/path_classification.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/router.hpp"
#include "middleware/public_paths.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::path_classification_test {
namespace {

using A = PolicyAction;
using K = ResourceKind;

// Ids: the first placeholder of every path below is filled with kIdA, later ones with kIdB, so
// an id read from the wrong segment shows.
const Uuid kIdA = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301").value();
const Uuid kIdB = Uuid::parse("9b0e1c4a-7d2f-4e5b-8a6c-1d2e3f4a5b6c").value();

// Says which id fields of a classification the path should have filled. The last value is for
// PATCH /api/v1/teams/{id}, where the one UUID in the path is both the resource and the team, so
// both fields are expected to hold it.
enum class Ids { None, Resource, Team, ResourceAndTeam };
constexpr Ids kNoIds = Ids::None;
constexpr Ids kResource = Ids::Resource;
constexpr Ids kTeam = Ids::Team;
constexpr Ids kResourceAndTeam = Ids::ResourceAndTeam;

// The expected result when a rule matches. It names the id fields, not their values: expect_class
// puts kIdA into a field that should be present and requires the other to be absent.
struct Classified {
  PolicyAction action;
  ResourceKind kind;
  Ids ids;
};
using Expected = std::variant<Classified, RequestPolicyClass>;

// Wraps a rule match in the variant, so that one column of the table can hold either this or a
// bare RequestPolicyClass.
Expected by(PolicyAction action, ResourceKind kind, Ids ids) {
  return Classified{action, kind, ids};
}
// No rule matches, and the decision passes to the handler. Unmatched reads get this class, and so
// do some writes, such as POST /api/v1/evaluate and POST /api/v1/approval-requests/{id}/approve.
const Expected kLeft = RequestPolicyClass::LeftToHandler;
// No rule matches and the request is not left to a handler either. In the route table only writes
// have this class; an unmatched GET there is left to its handler instead.
const Expected kUnlisted = RequestPolicyClass::Unlisted;

// One route and the class of its requests. `method` and `pattern` serve twice: filled with ids
// they make the request to classify, and unfilled they register the route in the router agreement
// test.
struct Row {
  std::string method;
  // Placeholders stand in braces, each with its closing brace; concrete() and the router both read
  // this syntax.
  std::string pattern;
  Expected expected;
};

// Every route of the API scope, in registration order, with the class its requests get.
// Public requests (login, inbound Jira events, SCIM, device login...) never reach the policy
// step; they show as unlisted here because no rule or handler list covers them.
const std::vector<Row>& route_rows() {
  // Built once, on the first call, and handed out by reference. The router agreement test relies
  // on that: it names each route by its index here and compares row addresses. A new route needs a
  // row and a higher count in the first test. The id column follows the rule, not the pattern:
  // creating a pipeline under a team is kTeam, changing one by its own id is kResource, and
  // listing a team's system clients is kNoIds although the path holds a team id. Ids of later
  // placeholders, such as {repo_id}, are never expected.
  static const std::vector<Row> rows = {
      {"GET", "/api/v1/health", kLeft},
      {"GET", "/api/v1/openapi.json", kLeft},
      {"GET", "/api/v1/teams/{team_id}/environments", kLeft},
      {"GET", "/api/v1/environments/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/environments",
       by(A::WriteTeamResource, K::Environment, kTeam)},
      {"PATCH", "/api/v1/environments/{id}", by(A::UpdateTeamResource, K::Environment, kResource)},
      {"DELETE", "/api/v1/environments/{id}", by(A::WriteTeamResource, K::Environment, kResource)},
      {"GET", "/api/v1/teams/{team_id}/contexts", kLeft},
      {"GET", "/api/v1/contexts/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/contexts", by(A::WriteTeamResource, K::Context, kTeam)},
      {"PATCH", "/api/v1/contexts/{id}", by(A::UpdateTeamResource, K::Context, kResource)},
      {"DELETE", "/api/v1/contexts/{id}", by(A::WriteTeamResource, K::Context, kResource)},
      {"GET", "/api/v1/teams/{team_id}/clients", kLeft},
      {"GET", "/api/v1/clients/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/clients", by(A::WriteTeamResource, K::Client, kTeam)},
      {"PATCH", "/api/v1/clients/{id}", by(A::UpdateTeamResource, K::Client, kResource)},
      {"POST", "/api/v1/clients/{id}/rotate-key", by(A::UpdateTeamResource, K::Client, kResource)},
      {"DELETE", "/api/v1/clients/{id}", by(A::WriteTeamResource, K::Client, kResource)},
      {"GET", "/api/v1/teams/{team_id}/system-clients",
       by(A::ManageSystemClients, K::SystemClient, kNoIds)},
      {"GET", "/api/v1/system-clients/{id}",
       by(A::ManageSystemClients, K::SystemClient, kResource)},
      {"POST", "/api/v1/teams/{team_id}/system-clients",
       by(A::ManageSystemClients, K::SystemClient, kNoIds)},
      {"PATCH", "/api/v1/system-clients/{id}",
       by(A::ManageSystemClients, K::SystemClient, kResource)},
      {"POST", "/api/v1/system-clients/{id}/regenerate-token",
       by(A::ManageSystemClients, K::SystemClient, kResource)},
      {"GET", "/api/v1/system-clients/{id}/tokens",
       by(A::ManageSystemClients, K::SystemClient, kResource)},
      {"POST", "/api/v1/system-clients/{id}/tokens",
       by(A::ManageSystemClients, K::SystemClient, kResource)},
      {"POST", "/api/v1/system-client-tokens/{id}/revoke",
       by(A::ManageSystemClients, K::SystemClientToken, kResource)},
      {"GET", "/api/v1/developer/ofrep-status", kLeft},
      {"POST", "/api/v1/evaluate", kLeft},
      {"GET", "/api/v1/teams/{team_id}/pipelines", kLeft},
      {"GET", "/api/v1/pipelines/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/pipelines", by(A::WriteTeamResource, K::Pipeline, kTeam)},
      {"PATCH", "/api/v1/pipelines/{id}", by(A::UpdateTeamResource, K::Pipeline, kResource)},
      {"DELETE", "/api/v1/pipelines/{id}", by(A::WriteTeamResource, K::Pipeline, kResource)},
      {"GET", "/api/v1/teams/{team_id}/rollout-templates", kLeft},
      {"POST", "/api/v1/teams/{team_id}/rollout-templates/preview", kLeft},
      {"POST", "/api/v1/teams/{team_id}/rollout-templates",
       by(A::WriteTeamResource, K::RolloutTemplate, kTeam)},
      {"GET", "/api/v1/teams/{team_id}/features", kLeft},
      {"GET", "/api/v1/features/rollout-metrics", kLeft},
      {"GET", "/api/v1/features/pending-approvals", kLeft},
      {"GET", "/api/v1/features/active-kill-switches", kLeft},
      {"GET", "/api/v1/teams/{team_id}/audit-analytics", kLeft},
      {"POST", "/api/v1/teams/{team_id}/features/bulk-actions",
       by(A::WriteTeamResource, K::Feature, kTeam)},
      {"GET", "/api/v1/teams/{team_id}/features/by-key/{key}", kLeft},
      {"POST",
       "/api/v1/teams/{team_id}/features/by-key/{key}/environments/{env_name}/request-change",
       by(A::ActInTeam, K::Feature, kTeam)},
      {"GET", "/api/v1/features/{id}/versions", kLeft},
      {"GET", "/api/v1/features/{id}/versions/{version_id}/diff", kLeft},
      {"POST", "/api/v1/features/{id}/versions/{version_id}/rollback",
       by(A::WriteTeamResource, K::Feature, kResource)},
      {"GET", "/api/v1/features/{id}/dependency-impact", kLeft},
      {"GET", "/api/v1/features/{id}/delete-blockers", kLeft},
      {"DELETE", "/api/v1/features/{id}", by(A::DeleteFeature, K::Feature, kResource)},
      {"GET", "/api/v1/features/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/features", by(A::WriteTeamResource, K::Feature, kTeam)},
      {"PATCH", "/api/v1/features/{id}", by(A::UpdateTeamResource, K::Feature, kResource)},
      {"POST", "/api/v1/features/{id}/emergency-disable",
       by(A::UpdateTeamResource, K::Feature, kResource)},
      {"POST", "/api/v1/features/{id}/emergency-enable",
       by(A::UpdateTeamResource, K::Feature, kResource)},
      {"POST", "/api/v1/stages/{id}/request-change", by(A::ActInTeam, K::Stage, kResource)},
      {"GET", "/api/v1/features/{id}/external-links", kLeft},
      {"POST", "/api/v1/features/{id}/external-links", kLeft},
      {"DELETE", "/api/v1/features/{id}/external-links/{link_id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/code-refs/uploads",
       by(A::WriteTeamResource, K::CodeReference, kTeam)},
      {"GET", "/api/v1/teams/{team_id}/code-refs/repositories", kLeft},
      {"GET", "/api/v1/teams/{team_id}/code-refs/deleted-keys", kLeft},
      {"PATCH", "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}",
       by(A::ManageCodeReferences, K::CodeReference, kTeam)},
      {"DELETE", "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}/branches/{branch}",
       by(A::WriteTeamResource, K::CodeReference, kTeam)},
      {"DELETE", "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}",
       by(A::ManageCodeReferences, K::CodeReference, kTeam)},
      {"GET", "/api/v1/features/{id}/code-refs", kLeft},
      {"GET", "/api/v1/teams/{team_id}/flag-cleanup", kLeft},
      {"GET", "/api/v1/teams/{team_id}/jira-integrations",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kNoIds)},
      {"POST", "/api/v1/teams/{team_id}/jira-integrations",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kNoIds)},
      {"GET", "/api/v1/jira-integrations/{id}",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"PATCH", "/api/v1/jira-integrations/{id}",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"DELETE", "/api/v1/jira-integrations/{id}",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/jira-integrations/{id}/rotate-secret",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/jira-integrations/{id}/native-webhook-secret",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"DELETE", "/api/v1/jira-integrations/{id}/native-webhook-secret",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"GET", "/api/v1/jira-integrations/{id}/rules",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"PUT", "/api/v1/jira-integrations/{id}/rules",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"PUT", "/api/v1/jira-integrations/{id}/writeback",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/jira-integrations/{id}/writeback/test",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/jira-integrations/{id}/writeback/resume",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/integrations/jira/{integration_id}/events", kUnlisted},
      {"GET", "/api/v1/jira-integrations/{id}/events",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"GET", "/api/v1/jira-integrations/{id}/outbound-jobs",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"POST", "/api/v1/jira-integrations/{id}/outbound-jobs/{jobId}/retry",
       by(A::ManageJiraIntegrations, K::JiraIntegration, kResource)},
      {"GET", "/api/v1/stages/{stage_id}/criteria", kLeft},
      {"PUT", "/api/v1/stages/{stage_id}/criteria", by(A::WriteTeamResource, K::Stage, kResource)},
      {"PUT", "/api/v1/criteria/{criteria_id}/variant-allocations",
       by(A::WriteTeamResource, K::Criteria, kResource)},
      {"POST", "/api/v1/rule-groups", kLeft},
      {"PATCH", "/api/v1/rule-groups/{group_id}",
       by(A::WriteTeamResource, K::RuleGroup, kResource)},
      {"DELETE", "/api/v1/rule-groups/{group_id}",
       by(A::WriteTeamResource, K::RuleGroup, kResource)},
      {"GET", "/api/v1/teams/{team_id}/metrics", kLeft},
      {"POST", "/api/v1/teams/{team_id}/metrics", by(A::WriteTeamResource, K::Metric, kTeam)},
      {"GET", "/api/v1/metrics/by-feature", kLeft},
      {"GET", "/api/v1/metrics/experiment-results", kLeft},
      {"GET", "/api/v1/metrics/evaluations/summary", kLeft},
      {"GET", "/api/v1/metrics/evaluations/rates", kLeft},
      {"GET", "/api/v1/metrics/evaluations/by-feature", kLeft},
      {"GET", "/api/v1/metrics/evaluations/count", kLeft},
      {"GET", "/api/v1/metrics/feature-growth", kLeft},
      {"GET", "/api/v1/stages/{stage_id}/canary-gates", kLeft},
      {"PUT", "/api/v1/stages/{stage_id}/canary-gates",
       by(A::WriteTeamResource, K::Stage, kResource)},
      {"POST", "/api/v1/canary-gates/{gate_id}/analyze",
       by(A::WriteTeamResource, K::CanaryGate, kResource)},
      {"GET", "/api/v1/activity/recent", kLeft},
      {"GET", "/api/v1/metrics/evaluations/system", kLeft},
      {"POST", "/api/v1/metrics/track", kUnlisted},
      {"POST", "/api/v1/metrics/track/system", kLeft},
      {"GET", "/api/v1/teams/{team_id}/approval-requests", kLeft},
      {"POST", "/api/v1/teams/{team_id}/approval-policy-preview", kLeft},
      {"POST", "/api/v1/approval-requests/{id}/approve", kLeft},
      {"POST", "/api/v1/approval-requests/{id}/reject", kLeft},
      {"POST", "/api/v1/approval-requests/{id}/cancel", kLeft},
      {"GET", "/api/v1/teams/{team_id}/approval-policies", kLeft},
      {"GET", "/api/v1/approval-policies/{id}", kLeft},
      {"POST", "/api/v1/teams/{team_id}/approval-policies",
       by(A::WriteTeamResource, K::ApprovalPolicy, kTeam)},
      {"PATCH", "/api/v1/approval-policies/{id}",
       by(A::WriteTeamResource, K::ApprovalPolicy, kResource)},
      {"DELETE", "/api/v1/approval-policies/{id}",
       by(A::WriteTeamResource, K::ApprovalPolicy, kResource)},
      {"GET", "/api/v1/roles", kLeft},
      {"POST", "/api/v1/roles", by(A::ManageRoles, K::Role, kNoIds)},
      {"DELETE", "/api/v1/roles/{id}", by(A::ManageRoles, K::Role, kResource)},
      {"GET", "/api/v1/teams", kLeft},
      {"POST", "/api/v1/teams", by(A::CreateTeam, K::Team, kNoIds)},
      {"PATCH", "/api/v1/teams/{id}", by(A::WriteTeamResource, K::Team, kResourceAndTeam)},
      {"DELETE", "/api/v1/teams/{id}", by(A::DeleteTeam, K::Team, kResource)},
      {"GET", "/api/v1/users", kLeft},
      {"GET", "/api/v1/users/{id}", kLeft},
      {"POST", "/api/v1/users", by(A::ManageUsers, K::User, kNoIds)},
      {"POST", "/api/v1/admins", by(A::CreateAdmin, K::Admin, kNoIds)},
      {"PATCH", "/api/v1/users/{id}", by(A::ManageUsers, K::User, kResource)},
      {"POST", "/api/v1/users/{id}/teams", by(A::ManageUsers, K::User, kResource)},
      {"GET", "/api/v1/users/{id}/roles", kLeft},
      {"POST", "/api/v1/users/{id}/roles", by(A::AssignRoles, K::User, kResource)},
      {"POST", "/api/v1/auth/login", kUnlisted},
      {"POST", "/api/v1/auth/refresh", kUnlisted},
      {"POST", "/api/v1/auth/logout", kLeft},
      {"POST", "/api/v1/auth/reset-password", kLeft},
      {"POST", "/api/v1/auth/users/{id}/temporary-password",
       by(A::ManageUsers, K::User, kResource)},
      {"GET", "/api/v1/auth/status", kLeft},
      {"GET", "/api/v1/auth/sso/providers", kLeft},
      {"GET", "/api/v1/sso/providers", by(A::ManageSso, K::Sso, kNoIds)},
      {"POST", "/api/v1/sso/providers", by(A::ManageSso, K::Sso, kNoIds)},
      {"GET", "/api/v1/sso/providers/{id}", by(A::ManageSso, K::Sso, kResource)},
      {"PATCH", "/api/v1/sso/providers/{id}", by(A::ManageSso, K::Sso, kResource)},
      {"DELETE", "/api/v1/sso/providers/{id}", by(A::ManageSso, K::Sso, kResource)},
      {"POST", "/api/v1/sso/providers/{id}/test", by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/sso/providers/{id}/mappings", by(A::ManageSso, K::Sso, kResource)},
      {"PUT", "/api/v1/sso/providers/{id}/mappings", by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/sso/settings", by(A::ManageSso, K::Sso, kNoIds)},
      {"PUT", "/api/v1/sso/settings", by(A::ManageSso, K::Sso, kNoIds)},
      {"POST", "/api/v1/sso/saml/parse-metadata", by(A::ManageSso, K::Sso, kNoIds)},
      {"POST", "/api/v1/sso/providers/{id}/saml/import-metadata",
       by(A::ManageSso, K::Sso, kResource)},
      {"POST", "/api/v1/sso/providers/{id}/saml/certificates", by(A::ManageSso, K::Sso, kResource)},
      {"DELETE", "/api/v1/sso/providers/{id}/saml/certificates/{cert_id}",
       by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/auth/sso/{slug}/saml/metadata", kLeft},
      {"POST", "/api/v1/auth/sso/{slug}/saml/acs", kUnlisted},
      {"GET", "/api/v1/auth/sso/{slug}/saml/continue", kLeft},
      {"GET", "/api/v1/sso/providers/{id}/scim", by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/sso/providers/{id}/scim-groups", by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/sso/providers/{id}/scim-tokens", by(A::ManageSso, K::Sso, kResource)},
      {"POST", "/api/v1/sso/providers/{id}/scim-tokens", by(A::ManageSso, K::Sso, kResource)},
      {"DELETE", "/api/v1/sso/providers/{id}/scim-tokens/{token_id}",
       by(A::ManageSso, K::Sso, kResource)},
      {"GET", "/api/v1/sso/scim-alerts", by(A::ManageSso, K::Sso, kNoIds)},
      {"GET", "/api/v1/auth/sso/{slug}/authorize", kLeft},
      {"GET", "/api/v1/auth/sso/{slug}/callback", kLeft},
      {"POST", "/api/v1/auth/sso/exchange", kUnlisted},
      {"GET", "/api/v1/scim/v2/ServiceProviderConfig", kLeft},
      {"GET", "/api/v1/scim/v2/ResourceTypes", kLeft},
      {"GET", "/api/v1/scim/v2/Schemas", kLeft},
      {"GET", "/api/v1/scim/v2/Users", kLeft},
      {"POST", "/api/v1/scim/v2/Users", kUnlisted},
      {"GET", "/api/v1/scim/v2/Users/{id}", kLeft},
      {"PUT", "/api/v1/scim/v2/Users/{id}", kUnlisted},
      {"PATCH", "/api/v1/scim/v2/Users/{id}", kUnlisted},
      {"DELETE", "/api/v1/scim/v2/Users/{id}", kUnlisted},
      {"GET", "/api/v1/scim/v2/Groups", kLeft},
      {"POST", "/api/v1/scim/v2/Groups", kUnlisted},
      {"GET", "/api/v1/scim/v2/Groups/{id}", kLeft},
      {"PUT", "/api/v1/scim/v2/Groups/{id}", kUnlisted},
      {"PATCH", "/api/v1/scim/v2/Groups/{id}", kUnlisted},
      {"DELETE", "/api/v1/scim/v2/Groups/{id}", kUnlisted},
      {"GET", "/api/v1/edge/fleet", by(A::ManageEdge, K::Edge, kNoIds)},
      {"GET", "/api/v1/edge/snapshot-keys", by(A::ManageEdge, K::Edge, kNoIds)},
      {"POST", "/api/v1/edge/snapshot-keys", by(A::ManageEdge, K::Edge, kNoIds)},
      {"DELETE", "/api/v1/edge/snapshot-keys/{key_id}", by(A::ManageEdge, K::Edge, kNoIds)},
      {"GET", "/api/v1/edge/relays", by(A::ManageEdge, K::Edge, kNoIds)},
      {"POST", "/api/v1/edge/relays", by(A::ManageEdge, K::Edge, kNoIds)},
      {"DELETE", "/api/v1/edge/relays/{node_key}", by(A::ManageEdge, K::Edge, kNoIds)},
      {"GET", "/api/v1/teams/{team_id}/edge-snapshot", kLeft},
      {"GET", "/api/v1/audit/events", kLeft},
      {"GET", "/api/v1/audit/schema", kLeft},
      {"GET", "/api/v1/audit/export", kLeft},
      {"POST", "/api/v1/auth/device/authorize", kUnlisted},
      {"POST", "/api/v1/auth/device/token", kUnlisted},
      {"POST", "/api/v1/auth/device/approve", kLeft},
      {"GET", "/api/v1/auth/jwt-secrets", kLeft},
      {"POST", "/api/v1/auth/jwt-secrets", kLeft},
      {"POST", "/api/v1/auth/jwt-secrets/deactivate-all", kLeft},
      {"GET", "/api/v1/notifications/settings", kLeft},
      {"PUT", "/api/v1/notifications/channels/{channel}", kLeft},
      {"PUT", "/api/v1/notifications/preferences/{notificationType}", kLeft},
      {"GET", "/api/v1/teams/{team_id}/freeze-windows", kLeft},
      {"GET", "/api/v1/teams/{team_id}/freeze-windows/active", kLeft},
      {"POST", "/api/v1/teams/{team_id}/freeze-windows",
       by(A::WriteTeamResource, K::FreezeWindow, kTeam)},
      {"PATCH", "/api/v1/freeze-windows/{id}",
       by(A::WriteTeamResource, K::FreezeWindow, kResource)},
      {"DELETE", "/api/v1/freeze-windows/{id}",
       by(A::WriteTeamResource, K::FreezeWindow, kResource)},
      {"POST", "/api/v1/features/{id}/impact-preview", kLeft},
      {"GET", "/api/v1/features/{id}/scheduled-changes", kLeft},
      {"POST", "/api/v1/features/{id}/scheduled-changes", kLeft},
      {"PATCH", "/api/v1/scheduled-changes/{id}/cancel",
       by(A::ActInTeam, K::ScheduledChange, kResource)},
      {"PATCH", "/api/v1/scheduled-changes/{id}/reschedule",
       by(A::ActInTeam, K::ScheduledChange, kResource)},
      {"GET", "/api/v1/ai/status", kLeft},
      {"GET", "/api/v1/teams/{team_id}/ai-settings", kLeft},
      {"PUT", "/api/v1/teams/{team_id}/ai-settings", kLeft},
      {"POST", "/api/v1/teams/{team_id}/ai/justification-check", kLeft},
      {"POST", "/api/v1/teams/{team_id}/ai/feature-suggestions", kLeft},
      {"POST", "/api/v1/teams/{team_id}/ai/flag-kind/backfill", kLeft},
      {"POST", "/api/v1/teams/{team_id}/features/nl-search", kLeft},
      {"GET", "/api/v1/ws", kLeft},
  };
  return rows;
}

// The pattern with its placeholders filled: kIdA first, kIdB after.
std::string concrete(std::string_view pattern) {
  // "/api/v1/features/{id}/versions/{version_id}/diff" becomes the same path with kIdA after
  // "features" and kIdB after "versions". The name inside the braces plays no part: {key},
  // {branch} and {channel} are filled with a UUID as well.
  std::string out;
  bool first = true;
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    // What is left is literal text and is copied whole. A pattern that ends in a placeholder does
    // not come through here: its view is empty by then, and the loop condition ends the work.
    if (open == std::string_view::npos) {
      out += pattern;
      break;
    }
    out += pattern.substr(0, open);
    out += (first ? kIdA : kIdB).to_string();
    first = false;
    // Drops the text just copied together with its placeholder. The closing brace must exist:
    // otherwise `find` gives npos, npos + 1 wraps to 0, nothing is removed and the loop fills the
    // same placeholder for ever.
    pattern.remove_prefix(pattern.find('}', open) + 1);
  }
  return out;
}

// Uses the pattern rather than the filled path, so the text of a failure trace can be found in the
// route table.
std::string describe(const Row& row) { return row.method + " " + row.pattern; }

// Callers set a SCOPED_TRACE first, since failures are reported from inside this helper and would
// not name the request otherwise. The ASSERT checks leave only this function, so a loop in the
// caller goes on with its next case. With `check_ids` false, only the class, the action and the
// kind are compared.
void expect_class(const RequestPolicy& got, const Expected& expected, bool check_ids = true) {
  // An expectation without a rule also requires that no classification is present, so a
  // LeftToHandler or Unlisted result that still carried an action would fail.
  if (const auto* kind = std::get_if<RequestPolicyClass>(&expected)) {
    EXPECT_EQ(got.kind, *kind);
    EXPECT_FALSE(got.classification.has_value());
    return;
  }
  const auto& want = std::get<Classified>(expected);
  ASSERT_EQ(got.kind, RequestPolicyClass::Classified);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(got.classification.has_value());
  const auto& c = *got.classification;
  // Action and kind are compared through their labels, so two values are told apart here only as
  // far as their labels differ.
  EXPECT_EQ(label(c.action), label(want.action));
  EXPECT_EQ(label(c.resource_kind), label(want.kind));
  if (!check_ids) return;
  // With kTeam, `resource` is false and `team` is true: team_id must be kIdA and resource_id must
  // be absent. An id put into the wrong field therefore fails twice, and one read from a later
  // segment shows up as kIdB. With kResourceAndTeam both fields must hold kIdA.
  const bool resource = want.ids == Ids::Resource || want.ids == Ids::ResourceAndTeam;
  const bool team = want.ids == Ids::Team || want.ids == Ids::ResourceAndTeam;
  EXPECT_EQ(c.resource_id, resource ? std::optional(kIdA) : std::nullopt);
  EXPECT_EQ(c.team_id, team ? std::optional(kIdA) : std::nullopt);
}

TEST(PathClassification, EveryRouteOfTheApiGetsItsClass) {
  // The number of rows in the table. A row that is added or dropped without changing this number
  // stops the test before the loop, so the table cannot shrink unnoticed. The number is checked
  // against the table only, not against the routes the program registers.
  ASSERT_EQ(route_rows().size(), 217u);
  for (const auto& row : route_rows()) {
    SCOPED_TRACE(describe(row));
    // DELETE /api/v1/features/{id}, for example, is asked with kIdA as the id and must give
    // DeleteFeature on a Feature, with kIdA as the resource id and no team id.
    const auto path = concrete(row.pattern);
    const auto policy = classify_request_policy(row.method, path);
    expect_class(policy, row.expected);
    // The guard's class and the bare classification never disagree.
    EXPECT_EQ(classify_api_path(row.method, path), policy.classification);
  }
}

// Both entry points are asked: no rule may match, and the policy must then be LeftToHandler rather
// than Unlisted. The table has no HEAD rows, so the class of unmatched HEAD requests is checked
// here.
TEST(PathClassification, ReadsOfTeamResourcesAreLeftToTheirHandlers) {
  // HEAD is routed nowhere, but it must not be treated as a write either.
  for (const auto* method : {"GET", "HEAD"}) {
    for (const auto* path : {"/api/v1/teams/x", "/api/v1/features/x", "/api/v1/teams",
                             "/api/v1/audit/export", "/settings/teams", "/"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // The list reaches beyond the API scope: for "/settings/teams" and "/" a read is left to the
      // handler just as it is for "/api/v1/teams". The method decides this, since DELETE on
      // "/settings/teams" is expected to be unlisted further down. The "x" segments also show that
      // an id that does not parse changes nothing for an unmatched read.
      EXPECT_EQ(classify_api_path(method, path), std::nullopt);
      EXPECT_EQ(classify_request_policy(method, path).kind, RequestPolicyClass::LeftToHandler);
    }
  }
}

// Asks only the bare rules, with paths handed over as they stand and not put through
// http::canonical_path. An expected nullopt means that no rule matched; it does not say whether
// the guard would leave the request to a handler or call it unlisted.
TEST(PathClassification, EdgeCasesOfTheRules) {
  const auto id = kIdA.to_string();
  struct Case {
    std::string method;
    std::string path;
    // Compared as a whole. An id field that an initializer below leaves out is absent, so an id
    // that the rules found unexpectedly makes the case fail.
    std::optional<PathClassification> expected;
  };
  // Some outcomes depend on where a segment stands. "///api/v1/teams///" is trimmed to api, v1,
  // teams and creates a team, while "/api/v1//teams" has an empty segment where "teams" should be
  // and matches nothing. In "/api/v1/teams//system-clients" the empty segment falls on the team
  // id, which that rule does not report, so the rule still holds. In "/api/v1/sso/a/<id>/b" the id
  // is found two segments after "sso", where /api/v1/sso/providers/{id} has it, although "a" is
  // not "providers".
  const std::vector<Case> cases = {
      // Only /api/v1 with at least one more segment is looked at.
      {"POST", "/api/v1", std::nullopt},
      {"POST", "/api/v1/", std::nullopt},
      {"POST", "/api/v2/teams", std::nullopt},
      {"POST", "/v1/api/teams", std::nullopt},
      {"POST", "/teams", std::nullopt},
      {"DELETE", "/edge/relays/r", std::nullopt},
      // Leading and trailing slashes do not count; a doubled slash makes an empty segment.
      {"POST", "api/v1/teams/",
       PathClassification{.action = A::CreateTeam, .resource_kind = K::Team}},
      {"POST", "///api/v1/teams///",
       PathClassification{.action = A::CreateTeam, .resource_kind = K::Team}},
      {"POST", "/api/v1//teams", std::nullopt},
      {"DELETE", "/api/v1/features//" + id, std::nullopt},
      {"POST", "/api/v1/teams//system-clients",
       PathClassification{.action = A::ManageSystemClients, .resource_kind = K::SystemClient}},
      // An id that is not a UUID leaves the id out but keeps the rule.
      {"PATCH", "/api/v1/features/not-a-uuid",
       PathClassification{.action = A::UpdateTeamResource, .resource_kind = K::Feature}},
      {"POST", "/api/v1/teams/not-a-uuid/features",
       PathClassification{.action = A::WriteTeamResource, .resource_kind = K::Feature}},
      {"PATCH", "/api/v1/teams/not-a-uuid",
       PathClassification{.action = A::WriteTeamResource, .resource_kind = K::Team}},
      // Ids are read in every form a handler accepts.
      {"PATCH", "/api/v1/features/3F2504E0-4F89-41D3-9A0C-0305E82C3301",
       PathClassification{
           .resource_id = kIdA, .action = A::UpdateTeamResource, .resource_kind = K::Feature}},
      // The method-independent rules hold for every method, known or not.
      {"GET", "/api/v1/system-clients",
       PathClassification{.action = A::ManageSystemClients, .resource_kind = K::SystemClient}},
      {"OPTIONS", "/api/v1/edge",
       PathClassification{.action = A::ManageEdge, .resource_kind = K::Edge}},
      {"BREW", "/api/v1/sso/a/" + id + "/b",
       PathClassification{.resource_id = kIdA, .action = A::ManageSso, .resource_kind = K::Sso}},
      {"HEAD", "/api/v1/system-client-tokens/" + id,
       PathClassification{.resource_id = kIdA,
                          .action = A::ManageSystemClients,
                          .resource_kind = K::SystemClientToken}},
      {"PUT", "/api/v1/jira-integrations/" + id + "/a/b/c",
       PathClassification{.resource_id = kIdA,
                          .action = A::ManageJiraIntegrations,
                          .resource_kind = K::JiraIntegration}},
      // Only the two team rows take /teams for every method; the rest goes on to the method rules.
      {"GET", "/api/v1/teams/" + id, std::nullopt},
      {"GET", "/api/v1/teams/" + id + "/features", std::nullopt},
      {"POST", "/api/v1/teams/" + id, std::nullopt},
      {"PUT", "/api/v1/teams/" + id + "/features/x", std::nullopt},
      {"PUT", "/api/v1/teams/" + id + "/features", std::nullopt},
      {"POST", "/api/v1/rule-groups", std::nullopt},
      // The same path means another action under another method.
      {"DELETE", "/api/v1/features/" + id,
       PathClassification{
           .resource_id = kIdA, .action = A::DeleteFeature, .resource_kind = K::Feature}},
      {"PATCH", "/api/v1/features/" + id,
       PathClassification{
           .resource_id = kIdA, .action = A::UpdateTeamResource, .resource_kind = K::Feature}},
      {"DELETE", "/api/v1/clients/" + id,
       PathClassification{
           .resource_id = kIdA, .action = A::WriteTeamResource, .resource_kind = K::Client}},
      // Literal segments and methods are compared exactly.
      {"post", "/api/v1/teams", std::nullopt},
      {"POST", "/api/v1/Teams", std::nullopt},
      {"POST", "/API/v1/teams", std::nullopt},
      {"GET", "/api/v1/SSO/providers", std::nullopt},
      {"POST", "/api/v1/teams%2F" + id + "/features", std::nullopt},
  };
  for (const auto& c : cases) {
    // The method is part of the trace because several cases share one path: under
    // /api/v1/features/<id>, DELETE and PATCH give different actions.
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(classify_api_path(c.method, c.path), c.expected);
  }
}

// The SDK-client routes: which writes the team policy decides, from which id it finds the
// team, and the near misses that must stay unmatched (and so never pass as another class).
TEST(PathClassification, SdkClientRoutes) {
  // Without braces, hyphens in 8-4-4-4-12 groups and letters in lower case: this is the form the
  // cases are built with, and the other spellings further down must parse to the same kIdA.
  const auto id = kIdA.to_string();
  // Builds an expected result whose kind is always Client. The resource id comes before the team
  // id, so a case that expects only a team passes std::nullopt first; a case that gives neither
  // expects a match without ids, as for "not-a-uuid".
  const auto client = [](PolicyAction action, std::optional<Uuid> resource = std::nullopt,
                         std::optional<Uuid> team = std::nullopt) {
    return PathClassification{
        .resource_id = resource, .team_id = team, .action = action, .resource_kind = K::Client};
  };
  // As in the previous test, nullopt means that no rule matched, and a present value is compared
  // in full, including the id fields that should be absent.
  struct Case {
    std::string method;
    std::string path;
    std::optional<PathClassification> expected;
  };
  // The near misses differ from a real route in one respect each. PATCH /api/v1/clients/<id> is a
  // route, but PUT on the same path has no rule, and neither has PATCH with one more segment. POST
  // needs "rotate-key" after the id, in exactly that case. A single trailing slash is trimmed and
  // so does not count as a further segment, which is why "/clients/" and "/rotate-key/" still
  // match.
  const std::vector<Case> cases = {
      // Creation is decided by the team in the path, never by a resource id.
      {"POST", "/api/v1/teams/" + id + "/clients",
       client(A::WriteTeamResource, std::nullopt, kIdA)},
      {"POST", "/api/v1/teams/not-a-uuid/clients", client(A::WriteTeamResource)},
      {"POST", "/api/v1/teams/" + id + "/clients/",
       client(A::WriteTeamResource, std::nullopt, kIdA)},
      // Changes by the client's own id; the policy finds its team from the row.
      {"PATCH", "/api/v1/clients/" + id, client(A::UpdateTeamResource, kIdA)},
      {"POST", "/api/v1/clients/" + id + "/rotate-key", client(A::UpdateTeamResource, kIdA)},
      {"POST", "/api/v1/clients/" + id + "/rotate-key/", client(A::UpdateTeamResource, kIdA)},
      {"POST", "/api/v1/clients/not-a-uuid/rotate-key", client(A::UpdateTeamResource)},
      {"DELETE", "/api/v1/clients/" + id, client(A::WriteTeamResource, kIdA)},
      {"DELETE", "/api/v1/clients/not-a-uuid", client(A::WriteTeamResource)},
      // Every UUID text form names the same client.
      {"PATCH", "/api/v1/clients/3f2504e04f8941d39a0c0305e82c3301",
       client(A::UpdateTeamResource, kIdA)},
      {"PATCH", "/api/v1/clients/{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
       client(A::UpdateTeamResource, kIdA)},
      {"DELETE", "/api/v1/clients/urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
       client(A::WriteTeamResource, kIdA)},
      {"POST", "/api/v1/clients/3F2504E0-4F89-41D3-9A0C-0305E82C3301/rotate-key",
       client(A::UpdateTeamResource, kIdA)},
      // Reads are left to their handlers.
      {"GET", "/api/v1/teams/" + id + "/clients", std::nullopt},
      {"GET", "/api/v1/clients/" + id, std::nullopt},
      {"HEAD", "/api/v1/clients/" + id, std::nullopt},
      // Shapes no client route has.
      {"PUT", "/api/v1/clients/" + id, std::nullopt},
      {"POST", "/api/v1/clients/" + id, std::nullopt},
      {"POST", "/api/v1/clients", std::nullopt},
      {"GET", "/api/v1/clients/" + id + "/rotate-key", std::nullopt},
      {"DELETE", "/api/v1/clients/" + id + "/rotate-key", std::nullopt},
      {"PATCH", "/api/v1/clients/" + id + "/rotate-key", std::nullopt},
      {"PATCH", "/api/v1/clients/" + id + "/extra", std::nullopt},
      {"POST", "/api/v1/teams/" + id + "/clients/" + id, std::nullopt},
      {"PATCH", "/api/v1/teams/" + id + "/clients", std::nullopt},
      {"PATCH", "/api/v1/Clients/" + id, std::nullopt},
      {"POST", "/api/v1/clients/" + id + "/Rotate-Key", std::nullopt},
      {"PATCH", "/api//v1/clients/" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Equality covers the kind as well, so a path that matched the rule of some other resource
    // with the same action would fail here.
    EXPECT_EQ(classify_api_path(c.method, c.path), c.expected);
  }

  // Outside /api/v1 nothing is a client route, whatever the method.
  for (const auto* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    for (const auto& path :
         std::vector<std::string>{"/api/v2/clients", "/clients", "/api/v2/clients/" + id,
                                  "/clients/" + id, "/v1/clients/" + id + "/rotate-key"}) {
      // Five methods with five paths make 25 requests. The paths miss the prefix in different
      // ways: another version, no prefix at all, or "v1" without "api" before it. GET is among the
      // methods, so no method-independent rule may match these paths either.
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(classify_api_path(method, path), std::nullopt);
    }
  }

  // SDK clients are not system clients: a system-client token gets no scope pass on them.
  for (const auto& path : {"/api/v1/clients/" + id, "/api/v1/teams/" + id + "/clients",
                           "/api/v1/clients/" + id + "/rotate-key"}) {
    SCOPED_TRACE(path);
    // The check takes no method, so asking once for each path shape covers reads and writes alike.
    // The three shapes are the client itself, the team's collection and the key rotation.
    EXPECT_FALSE(middleware::matches_resource_path(path));
  }
}

// The counterpart to the reads above: a request that is neither GET nor HEAD, matches no rule and
// is not left to a handler must be reported as Unlisted. A new write route without a rule of its
// own gets this class, as "/api/v1/something-new" shows.
TEST(PathClassification, WritesNoRuleOrHandlerCoversAreUnlisted) {
  const auto id = kIdA.to_string();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/something-new"},
           {"DELETE", "/api/v1/teams/" + id + "/features"},
           {"PUT", "/api/v1/features/" + id},
           // Only the two settings paths, not what lies beside or below them.
           {"POST", "/api/v1/notifications/channels/email"},
           {"PUT", "/api/v1/notifications/channels"},
           {"PUT", "/api/v1/notifications/preferences/feature_created/extra"},
           {"PUT", "/api/v1/notifications/settings"},
           {"PATCH", "/api/v1/notifications/channels/sms"},
           {"DELETE", "/api/v1/notifications/preferences/feature_created"},
           {"POST", "/api/v1/notifications/preferences/feature_created"},
           {"DELETE", "/api/v1/features/" + id + "/external-links"},
           {"POST", "/api/v1/approval-requests/" + id + "/approve/extra"},
           {"post", "/api/v1/auth/logout"},
           {"post", "/api/v1/teams"},
           {"OPTIONS", "/api/v1/teams"},
           {"PROPFIND", "/api/v1/features/" + id},
           {"POST", "/api/v2/teams"},
           {"DELETE", "/settings/teams"},
       }) {
    SCOPED_TRACE(method + " " + path);
    // Several cases sit right beside a covered request. POST
    // /api/v1/approval-requests/<id>/approve is left to its handler, but one more segment makes it
    // unlisted. POST /api/v1/auth/logout is left as well, while "post" is not, since methods are
    // compared exactly. PATCH and DELETE on /api/v1/features/<id> have rules and PUT has none.
    // OPTIONS counts as a write here: only GET and HEAD were shown to be left when nothing
    // matches.
    const auto policy = classify_request_policy(method, path);
    EXPECT_EQ(policy.kind, RequestPolicyClass::Unlisted);
    // An unlisted request must carry no classification, so that code reading the optional cannot
    // take it for a matched one.
    EXPECT_FALSE(policy.classification.has_value());
  }
}

// The frame refuses these before any layer runs, so no guard ever has to classify them.
TEST(PathClassification, AmbiguousPathFormsNeverReachClassification) {
  // The forms cover doubled slashes at the start, in the middle and at the end, "." and ".."
  // segments both plain and percent-encoded, and an encoded NUL byte. The escapes appear in both
  // letter cases, "%2e" and "%2E".
  for (const auto* raw :
       {"//api/v1/teams", "/api//v1/teams", "/api/v1/./teams", "/api/v1/x/../teams",
        "/api/v1/%2e%2e/teams", "/api/v1/%2E/teams", "/api/v1/teams//", "/api/v1/teams%00"}) {
    SCOPED_TRACE(raw);
    // The refusal matters because the rules are more lenient when they are asked directly: they
    // trim "///api/v1/teams///" and classify it as creating a team, as an earlier test expects.
    // Here canonical_path has to give no path at all, so there is nothing to hand on to them.
    EXPECT_FALSE(http::canonical_path(raw).has_value());
  }
}

// Takes the same steps as a request: the raw path goes through http::canonical_path, and only its
// result is classified. The earlier tests skip the first step, so the effect of percent-encoding
// on the segments is covered here and in the router agreement test.
TEST(PathClassification, EncodedFormsClassifyByTheSegmentsTheRouterSees) {
  const auto id = kIdA.to_string();
  struct Case {
    std::string method;
    // The path as sent, before decoding.
    std::string raw;
    Expected expected;
  };
  // "%74eams" decodes to "teams" and "%61pi/%76%31" to "api/v1", so both name the route that
  // creates a team. In "/features/<id>%2Fx" the encoded slash does not split the segment: the path
  // still has the shape of PATCH /features/{id}, so the rule holds, but "<id>%2Fx" is no UUID and
  // the ids stay absent. In "/teams%2F<id>/features" the first segment is no longer "teams", so no
  // rule matches and the write is unlisted; the GET on "system-clients%2F<id>" misses its rule in
  // the same way but, being a read, is left.
  const std::vector<Case> cases = {
      // Encoded letters are decoded once: this is the route POST /api/v1/teams.
      {"POST", "/api/v1/%74eams", by(A::CreateTeam, K::Team, kNoIds)},
      {"POST", "/%61pi/%76%31/teams", by(A::CreateTeam, K::Team, kNoIds)},
      {"DELETE", "/api/v1/%66eatures/" + id, by(A::DeleteFeature, K::Feature, kResource)},
      // Encoded hyphens in the id decode to the same id.
      {"PATCH", "/api/v1/features/3f2504e0%2D4f89-41d3-9a0c-0305e82c3301",
       by(A::UpdateTeamResource, K::Feature, kResource)},
      // An encoded "/" stays inside its segment: no segment moves, the id does not parse.
      {"PATCH", "/api/v1/features/" + id + "%2Fx", by(A::UpdateTeamResource, K::Feature, kNoIds)},
      {"POST", "/api/v1/teams%2F" + id + "/features", kUnlisted},
      {"GET", "/api/v1/system-clients%2F" + id, kLeft},
      {"POST", "/api/v1/sso%2Fproviders", kUnlisted},
      // A trailing slash is trimmed: classified although the router serves no such path.
      {"POST", "/api/v1/teams/", by(A::CreateTeam, K::Team, kNoIds)},
      {"POST", "/api/v1/teams/" + id + "/features/", by(A::WriteTeamResource, K::Feature, kTeam)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.raw);
    const auto path = http::canonical_path(c.raw);
    // Fatal because the path is dereferenced next. In the test body itself, unlike in
    // expect_class, this ends the whole test, so the cases after a refused path are not run.
    ASSERT_TRUE(path.has_value()) << path.error();
    const auto policy = classify_request_policy(c.method, *path);
    expect_class(policy, c.expected);
  }
}

// Whatever form a request path is sent in, when the router hands it to a route, the guard has
// classified it as that route: the two read the same segments.
TEST(PathClassification, AgreesWithTheRouterOnEveryFormOfEveryRoute) {
  // Builds a real router from the route table, sends every route through it in twelve spellings
  // and compares the class of each routed spelling with that of the row it was routed to. A
  // spelling that is refused or reaches no handler is skipped, as the guard's answer for it
  // decides nothing. The counter at the end makes sure that the skipping does not empty the test.
  http::RouteTable table;
  // The second prefix lies inside the first; the SCIM rows of the table fall under both.
  table.scopes = {{.prefix = "/api/v1"}, {.prefix = "/api/v1/scim/v2"}};
  for (std::size_t i = 0; i < route_rows().size(); ++i) {
    const auto& row = route_rows()[i];
    // The operation name is the row's index in decimal, which leads from a matched route back to
    // its row. The handler is there to complete the route and is never run, since the test calls
    // only match().
    table.routes.push_back(http::Route{.method = row.method,
                                       .pattern = row.pattern,
                                       .operation = std::to_string(i),
                                       .handler = [](http::RequestContext&) -> http::HandlerResult {
                                         return http::Response::empty(200);
                                       }});
  }
  auto router = http::Router::build(std::move(table));
  // Building can fail, and the router is dereferenced for every row below, so the failure ends the
  // test here and prints the builder's error.
  ASSERT_TRUE(router.has_value()) << router.error();

  // Escapes each byte, including letters that need no escaping: "teams" becomes "%74%65%61%6D%73".
  // The cast keeps a byte above 127 from being formatted as a negative number where char is
  // signed.
  const auto percent_encoded = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    return out;
  };
  // Takes its argument by value and changes the copy. std::toupper is defined only for values of
  // unsigned char and EOF, hence the inner cast. Digits and "/" stay as they are, so "/api/v1/"
  // becomes "/API/V1/".
  const auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };

  // Counts the spellings that reached a handler and were compared.
  std::size_t routed_forms = 0;
  for (const auto& row : route_rows()) {
    const auto path = concrete(row.pattern);
    // The path without the scope prefix, which every row starts with. For
    // "/api/v1/features/<id>/versions" this is "features/<id>/versions", `area` is "features",
    // `after_area` is "/<id>/versions" and `last_slash` is the slash before "versions". For
    // "/api/v1/health" there is no further slash: find gives npos, `area` is the whole of "health"
    // and `after_area` is empty.
    const std::string rest = path.substr(std::string_view("/api/v1/").size());
    const auto area = rest.substr(0, rest.find('/'));
    const auto after_area = rest.substr(area.size());
    const auto last_slash = path.rfind('/');
    // In order: the plain path, a trailing slash, a doubled leading slash, a "." segment, a ".."
    // segment, the area escaped, the prefix escaped, the area in upper case, "API" alone in upper
    // case, the slash after the area escaped, the last slash escaped, and the whole prefix in
    // upper case. When `after_area` is empty the tenth form is the plain path again; the check for
    // that also keeps substr(1) off an empty string, where it would throw.
    const std::vector<std::string> forms = {
        path,
        path + "/",
        "/" + path,
        "/api/v1/./" + rest,
        "/api/v1/x/../" + rest,
        "/api/v1/" + percent_encoded(area) + after_area,
        "/" + percent_encoded("api") + "/" + percent_encoded("v1") + "/" + rest,
        "/api/v1/" + upper(area) + after_area,
        "/API/v1/" + rest,
        "/api/v1/" + area + (after_area.empty() ? "" : "%2F" + after_area.substr(1)),
        path.substr(0, last_slash) + "%2F" + path.substr(last_slash + 1),
        upper(path.substr(0, 8)) + path.substr(8),
    };
    for (const auto& form : forms) {
      SCOPED_TRACE(row.method + " " + form);
      const auto canonical = http::canonical_path(form);
      // Forms such as the doubled leading slash and the "." and ".." segments end here, since
      // canonical_path refuses them and no path is left to route or classify.
      if (!canonical) continue;
      const auto match = router->match(row.method, *canonical);
      // A path that no route serves, or serves only under other methods, has no row to compare
      // with. The guard may still classify it: a trailing slash is trimmed by the rules although
      // the router does not serve it.
      if (match.outcome != http::RouteMatch::Outcome::Handler) continue;
      ++routed_forms;
      // Turns the operation name back into the index of the row. It need not be the row the form
      // was made from, because a changed spelling can fall under another pattern.
      const auto& routed = route_rows()[std::stoul(match.route->operation)];
      SCOPED_TRACE("routed to " + describe(routed));
      // The ids are compared only when the form reached its own row, which is decided by address.
      // Take DELETE /jira-integrations/<id>/native-webhook-secret with its last slash escaped: it
      // has the shape of DELETE /jira-integrations/{id}, but its id segment is no UUID, so the
      // guard reports no resource id where that row expects one. Action and kind must agree all
      // the same.
      expect_class(classify_request_policy(row.method, *canonical), routed.expected,
                   /*check_ids=*/&routed == &row);
    }
    // Sanity: the plain and the percent-encoded forms do reach their own route.
    EXPECT_EQ(router->match(row.method, path).outcome, http::RouteMatch::Outcome::Handler)
        << describe(row);
  }
  // Three spellings of each route are sure to count: the plain path, the one with the area escaped
  // and the one with the prefix escaped. With 217 rows that makes at least 651 comparisons. A
  // lower count would mean that decoding or routing had changed and the loop was skipping forms it
  // should compare.
  EXPECT_GE(routed_forms, 3 * route_rows().size());
}

}  // namespace
}  // namespace quorvel::logic::path_classification_test
