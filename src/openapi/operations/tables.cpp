#include "openapi/operations/tables.hpp"

#include <iterator>

namespace quorvel::openapi {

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
    return out;
  }();
  return every_operation;
}

}  // namespace quorvel::openapi
