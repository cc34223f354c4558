#include "openapi/operations/tables.hpp"

#include <algorithm>
#include <iterator>

namespace quorvel::openapi {
namespace {

constexpr std::string_view kJson = "application/json";

// Until the first administrator exists, the bootstrap guard refuses every other operation in
// its own body; afterwards the token guard refuses a bearer operation's caller without a live
// session in the same shape. A handler that refuses the caller itself answers the error body.
void document_the_guards(Operation& operation) {
  const bool bearer = operation.access == Access::kBearer;
  if (!bearer && answers_before_first_admin(operation.operation_id)) return;
  // An SDK key's refusal is the remote-evaluation protocol's own body; before the first
  // administrator the bootstrap guard's error body comes instead.
  const Media refusal{std::string(kJson),
                      operation.access == Access::kSdkKey
                          ? any_of({ref("generalErrorResponse"), ref("ErrorResponse")})
                          : any_of({ref("GuardRedirectResponse"), ref("ErrorResponse")})};
  auto it = std::ranges::find(operation.responses, 401, &Response::status);
  if (it == operation.responses.end()) {
    operation.responses.push_back(
        bare(401, bearer ? "Unauthorized" : "No administrator exists yet"));
    it = std::prev(operation.responses.end());
  }
  auto& content = it->content;
  const auto json = std::ranges::find(content, kJson, &Media::type);
  if (json == content.end()) {
    content.push_back(refusal);
  } else {
    *json = refusal;
  }
  // The token guard also refuses what the access policy denies and what a system client's
  // scopes or team do not cover, in the error body.
  if (bearer &&
      std::ranges::find(operation.responses, 403, &Response::status) == operation.responses.end()) {
    operation.responses.push_back(fault(
        403, "Forbidden: the access policy refuses the caller, or a system client's scopes or "
             "team do not cover the operation"));
  }
}

// The frame refuses a request body over the route's limit before the handler runs.
void document_the_body_limit(Operation& operation) {
  if (!operation.body) return;
  if (std::ranges::find(operation.responses, 413, &Response::status) != operation.responses.end()) {
    return;
  }
  operation.responses.push_back(fault(413, "Request body over the limit"));
}

// Any handler fails with the server's own failure (a lost database, say), whose detail stays in
// the log.
void document_the_server_failure(Operation& operation) {
  if (std::ranges::find(operation.responses, 500, &Response::status) != operation.responses.end()) {
    return;
  }
  operation.responses.push_back(operation.access == Access::kScim
                                    ? scim(500, "Internal server error")
                                    : fault(500, "Internal server error"));
}

}  // namespace

std::span<const std::string_view> bootstrap_operations() {
  static constexpr std::string_view kOperations[] = {
      "health", "track_metrics", "create_admin", "auth_status", "list_public_sso_providers"};
  return kOperations;
}

bool answers_before_first_admin(std::string_view operation_id) {
  return std::ranges::find(bootstrap_operations(), operation_id) != bootstrap_operations().end();
}

std::span<const Operation> operations() {
  static const std::vector<Operation> every_operation = [] {
    std::vector<Operation> out;
    for (auto group : {
             system_ai_developer_evaluation_operations, environments_contexts_operations,
             clients_operations, system_clients_operations, pipelines_rollout_templates_operations,
             feature_reads_operations, feature_changes_operations, code_references_operations,
             approvals_operations, jira_operations, scim_operations, notifications_operations,
             roles_teams_users_operations, auth_operations, sso_operations, edge_operations,
             audit_activity_operations, criteria_operations, metrics_operations,
             operational_safety_operations, remote_evaluation_operations}) {
      auto more = group();
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
    std::ranges::for_each(out, document_the_guards);
    std::ranges::for_each(out, document_the_body_limit);
    std::ranges::for_each(out, document_the_server_failure);
    return out;
  }();
  return every_operation;
}

}  // namespace quorvel::openapi
