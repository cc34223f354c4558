/*
 * Gathers the spans of the separate component tables into one vector without copying their rows; a
 * table function that is not called here leaves its components out of the result.
 */
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

std::vector<std::span<const Component>> schema_tables() {
  return {
      common_ai_targeting_clients_table(),
      pipelines_features_evaluation_table(),
      code_refs_blockers_cleanup_table(),
      feature_requests_jira_table(),
      approvals_users_audit_table(),
      sso_scim_edge_table(),
      targeting_auth_metrics_table(),
      activity_audit_tracking_canary_table(),
      notifications_freeze_schedules_table(),
      queries_blockers_status_table(),
      remote_evaluation_table(),
  };
}

}  // namespace quorvel::openapi
