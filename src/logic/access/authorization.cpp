/*
 * Finds the team that owns a resource, either from its kind and id or from a REST request path.
 * Both routes share query_team, which binds the id to one of the SQL constants and turns failures
 * into service errors. For a path, path_resource first reads kind and id without touching the
 * database; ResourceTeamResolver then answers a teams path from the id itself and sends the other
 * kinds to the pool. An empty optional means that no team was found, while an error means a
 * malformed id or a failed query, so callers must keep the two apart.
 */
#include "logic/access/authorization.hpp"

#include "logic/access/path_classification.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

// The owning team of one resource row, by resource kind. Rows below a flag (stages, criteria,
// rule groups, canary gates) belong to the flag's team, found by joining up to it.
constexpr std::string_view kClientTeam = R"(SELECT team_id FROM clients WHERE id = $1)";

constexpr std::string_view kContextTeam = R"(SELECT team_id FROM contexts WHERE id = $1)";

constexpr std::string_view kEnvironmentTeam = R"(SELECT team_id FROM environments WHERE id = $1)";

constexpr std::string_view kPipelineTeam = R"(SELECT team_id FROM pipelines WHERE id = $1)";

constexpr std::string_view kFeatureTeam = R"(SELECT team_id FROM features WHERE id = $1)";

// A stage row holds only its feature_id, so the team comes from the feature. The inner join yields
// no row when either side is missing, which reads as no team.
constexpr std::string_view kStageTeam = R"(
  SELECT f.team_id FROM features_pipeline_stages s
  JOIN features f ON f.id = s.feature_id
  WHERE s.id = $1)";

constexpr std::string_view kCriteriaTeam = R"(
  SELECT f.team_id FROM feature_stage_criteria c
  JOIN features_pipeline_stages s ON s.id = c.stage_id
  JOIN features f ON f.id = s.feature_id
  WHERE c.id = $1)";

// Climbs the whole chain from group to criteria, stage and feature. Each join follows the parent
// id stored in the row below, so a break anywhere leaves the result empty.
constexpr std::string_view kRuleGroupTeam = R"(
  SELECT f.team_id FROM rule_groups g
  JOIN feature_stage_criteria c ON c.id = g.criteria_id
  JOIN features_pipeline_stages s ON s.id = c.stage_id
  JOIN features f ON f.id = s.feature_id
  WHERE g.id = $1)";

// A gate carries its own feature_id, so one join is enough and the stage is not consulted.
constexpr std::string_view kCanaryGateTeam = R"(
  SELECT f.team_id FROM rollout_canary_gates g
  JOIN features f ON f.id = g.feature_id
  WHERE g.id = $1)";

constexpr std::string_view kApprovalPolicyTeam =
    R"(SELECT team_id FROM approval_policies WHERE id = $1)";

constexpr std::string_view kFreezeWindowTeam =
    R"(SELECT team_id FROM change_freeze_windows WHERE id = $1)";

constexpr std::string_view kScheduledChangeTeam =
    R"(SELECT team_id FROM scheduled_feature_changes WHERE id = $1)";

// The same question asked by the kind an API path names.
constexpr std::string_view kApprovalRequestTeam = R"(
  SELECT f.team_id FROM approval_requests ar
  JOIN features f ON f.id = ar.feature_id
  WHERE ar.id = $1)";

constexpr std::string_view kSystemClientTeam =
    R"(SELECT team_id FROM system_clients WHERE id = $1)";

// A token belongs to the team of its system client, so $1 is the id of the token row and not that
// of the client.
constexpr std::string_view kSystemClientTokenTeam = R"(
  SELECT sc.team_id FROM system_client_tokens sct
  JOIN system_clients sc ON sc.id = sct.system_client_id
  WHERE sct.id = $1)";

constexpr std::string_view kJiraIntegrationTeam =
    R"(SELECT team_id FROM jira_integrations WHERE id = $1)";

// Chooses the query for fetch_team_id. The kinds covered differ from those of the PathKind
// overload: Criteria, RuleGroup and CanaryGate are found only here, system clients and Jira
// integrations only there.
std::optional<std::string_view> team_query(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Client:
      return kClientTeam;
    case ResourceKind::Context:
      return kContextTeam;
    case ResourceKind::Environment:
      return kEnvironmentTeam;
    case ResourceKind::Pipeline:
      return kPipelineTeam;
    case ResourceKind::Feature:
      return kFeatureTeam;
    case ResourceKind::Stage:
      return kStageTeam;
    case ResourceKind::Criteria:
      return kCriteriaTeam;
    case ResourceKind::RuleGroup:
      return kRuleGroupTeam;
    case ResourceKind::CanaryGate:
      return kCanaryGateTeam;
    case ResourceKind::ApprovalPolicy:
      return kApprovalPolicyTeam;
    case ResourceKind::FreezeWindow:
      return kFreezeWindowTeam;
    case ResourceKind::ScheduledChange:
      return kScheduledChangeTeam;
    // A ResourceKind added later lands here without a compiler warning and gives no team until it
    // gets a case of its own.
    default:
      return std::nullopt;
  }
}

// Every path kind but teams, whose id is the team itself.
std::string_view team_query(PathKind kind) {
  switch (kind) {
    // Leaves the switch and returns an empty query, which must never be run. resolve_resource_team
    // keeps to this by answering teams before it asks for a query.
    case PathKind::Teams:
      break;
    case PathKind::Features:
      return kFeatureTeam;
    case PathKind::Stages:
      return kStageTeam;
    case PathKind::ApprovalRequests:
      return kApprovalRequestTeam;
    case PathKind::Pipelines:
      return kPipelineTeam;
    case PathKind::Environments:
      return kEnvironmentTeam;
    case PathKind::Contexts:
      return kContextTeam;
    case PathKind::Clients:
      return kClientTeam;
    case PathKind::SystemClients:
      return kSystemClientTeam;
    case PathKind::SystemClientTokens:
      return kSystemClientTokenTeam;
    case PathKind::JiraIntegrations:
      return kJiraIntegrationTeam;
  }
  return {};
}

// Matches the segment exactly and with case, so "features" is known while "Features" and "feature"
// are not. An unknown word is no error; path_resource then reports that the path names no
// resource.
std::optional<PathKind> path_kind(std::string_view segment) {
  static constexpr std::pair<std::string_view, PathKind> kKinds[] = {
      {"teams", PathKind::Teams},
      {"features", PathKind::Features},
      {"stages", PathKind::Stages},
      {"approval-requests", PathKind::ApprovalRequests},
      {"pipelines", PathKind::Pipelines},
      {"environments", PathKind::Environments},
      {"contexts", PathKind::Contexts},
      {"clients", PathKind::Clients},
      {"system-clients", PathKind::SystemClients},
      {"system-client-tokens", PathKind::SystemClientTokens},
      {"jira-integrations", PathKind::JiraIntegrations},
  };
  for (const auto& [word, kind] : kKinds) {
    if (segment == word) return kind;
  }
  return std::nullopt;
}

// Collections under /features whose names sit where a flag id would.
bool is_feature_collection(std::string_view segment) {
  return segment == "pending-approvals" || segment == "active-kill-switches" ||
         segment == "rollout-metrics";
}

// Runs a team query and reads the team of its row, if there is one.
Result<std::optional<Uuid>> query_team(db::Executor& executor, std::string_view sql,
                                       const Uuid& id) {
  auto rows = db::mapped(executor.exec(sql, id));
  // A failed query has to leave as an error here, because an empty optional would tell the caller
  // that the resource has no team.
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Tested before the first cell is read, since a missing resource gives a result with no row 0.
  if (rows->empty()) return std::nullopt;
  // Reading the cell can throw even after the query succeeded. The exception is mapped to the same
  // kind of error as a failed query, so callers handle one form of failure.
  try {
    return db::read_optional_uuid((*rows)[0][0]);
  } catch (const std::exception& error) {
    return std::unexpected(db::map_database_error(db::database_error(error)));
  }
}

}  // namespace

Result<std::optional<Uuid>> fetch_team_id(db::Executor& executor, ResourceKind kind,
                                          const Uuid& resource_id) {
  // An empty optional means that the kind has no owner query, so the executor is not used at all.
  const auto sql = team_query(kind);
  if (!sql) return std::nullopt;
  return query_team(executor, *sql, resource_id);
}

Result<std::optional<PathResource>> path_resource(std::string_view path) {
  const auto segments = path_segments(path);
  // The length test comes first because the two comparisons and the kind lookup read segments 0 to
  // 2.
  if (segments.size() < 3 || segments[0] != "api" || segments[1] != "v1") return std::nullopt;
  const auto kind = path_kind(segments[2]);
  // Exactly three segments is a collection such as /api/v1/features, which has no id to read. From
  // here on segments[3] exists.
  if (!kind || segments.size() == 3) return std::nullopt;
  // Has to come before the UUID parse, or /api/v1/features/pending-approvals would be refused as a
  // malformed id. The exception holds for features alone; the same word after "stages" is still
  // parsed as an id.
  if (*kind == PathKind::Features && is_feature_collection(segments[3])) return std::nullopt;

  auto id = Uuid::parse(segments[3]);
  if (!id) {
    const std::string_view what = *kind == PathKind::Teams
                                      ? "invalid team id in request path: "
                                      : "invalid resource id in request path: ";
    // The parser's own message follows the prefix, so /api/v1/stages/abc is reported as "invalid
    // resource id in request path: " and the reason the parser gave.
    return std::unexpected(ServiceError::invalid_input(std::string(what) + id.error()));
  }
  return PathResource{.kind = *kind, .id = *id};
}

ResourceTeamResolver::ResourceTeamResolver(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::optional<Uuid>> ResourceTeamResolver::resolve_resource_team(
    std::string_view path) const {
  auto resource = path_resource(path);
  if (!resource) return std::unexpected(std::move(resource.error()));
  // The outer result succeeded but holds no resource, so there is nothing to look up and no
  // connection is needed.
  if (!*resource) return std::nullopt;
  // The id is returned as the path gave it, without a check that such a team exists. This must
  // stay ahead of the query, as teams have no SQL.
  if ((*resource)->kind == PathKind::Teams) return (*resource)->id;
  return query_team(*pool_, team_query((*resource)->kind), (*resource)->id);
}

}  // namespace quorvel::logic
