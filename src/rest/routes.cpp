#include "rest/routes.hpp"

#include <iterator>

#include "app/app_state.hpp"
#include "middleware/access_log.hpp"
#include "middleware/admin_guard.hpp"
#include "middleware/cors.hpp"
#include "middleware/jwt_guard.hpp"
#include "middleware/sdk_key_guard.hpp"
#include "rest/audit/audit.hpp"
#include "rest/audit/audit_analytics.hpp"
#include "rest/delivery/clients.hpp"
#include "rest/delivery/developer.hpp"
#include "rest/delivery/evaluation.hpp"
#include "rest/delivery/ofrep.hpp"
#include "rest/docs.hpp"
#include "rest/flags/feature_bulk.hpp"
#include "rest/flags/feature_by_key.hpp"
#include "rest/flags/feature_create.hpp"
#include "rest/flags/feature_emergency.hpp"
#include "rest/flags/feature_impact.hpp"
#include "rest/flags/feature_list.hpp"
#include "rest/flags/feature_read.hpp"
#include "rest/flags/feature_stage_request.hpp"
#include "rest/flags/feature_versions.hpp"
#include "rest/governance/approval_policies.hpp"
#include "rest/governance/approval_requests.hpp"
#include "rest/governance/blast_radius.hpp"
#include "rest/governance/canary_gates.hpp"
#include "rest/governance/freeze_windows.hpp"
#include "rest/governance/pipelines.hpp"
#include "rest/governance/rollout_templates.hpp"
#include "rest/governance/scheduled_changes.hpp"
#include "rest/health.hpp"
#include "rest/identity/auth.hpp"
#include "rest/identity/auth_status.hpp"
#include "rest/identity/device_auth.hpp"
#include "rest/identity/jwt_secrets.hpp"
#include "rest/identity/password.hpp"
#include "rest/identity/roles.hpp"
#include "rest/identity/scim/scim_discovery.hpp"
#include "rest/identity/scim/scim_group_delete.hpp"
#include "rest/identity/scim/scim_group_writes.hpp"
#include "rest/identity/scim/scim_groups_list.hpp"
#include "rest/identity/saml/saml_acs.hpp"
#include "rest/identity/saml/saml_continue.hpp"
#include "rest/identity/saml/saml_sp_metadata.hpp"
#include "rest/identity/scim/scim_users.hpp"
#include "rest/identity/saml/saml_admin.hpp"
#include "rest/identity/sso/scim_admin.hpp"
#include "rest/identity/sso/sso_authorize.hpp"
#include "rest/identity/sso/sso_callback.hpp"
#include "rest/identity/sso/sso_exchange.hpp"
#include "rest/identity/sso/sso_mappings.hpp"
#include "rest/identity/sso/sso_providers.hpp"
#include "rest/identity/sso/sso_settings.hpp"
#include "rest/identity/system_clients.hpp"
#include "rest/identity/teams.hpp"
#include "rest/identity/user_membership.hpp"
#include "rest/identity/users.hpp"
#include "rest/insight/code_refs/reads.hpp"
#include "rest/insight/code_refs/repository_deletions.hpp"
#include "rest/insight/code_refs/repository_settings.hpp"
#include "rest/insight/code_refs/uploads.hpp"
#include "rest/insight/dashboards/dashboard_evaluations.hpp"
#include "rest/insight/dashboards/feature_growth.hpp"
#include "rest/insight/dashboards/recent_activity.hpp"
#include "rest/insight/experiments.hpp"
#include "rest/insight/flag_cleanup.hpp"
#include "rest/insight/metric_definitions.hpp"
#include "rest/insight/metric_ingestion.hpp"
#include "rest/insight/metric_results.hpp"
#include "rest/insight/rollout_metrics.hpp"
#include "rest/insight/stream/stream_endpoint.hpp"
#include "rest/integrations/ai/ai_settings.hpp"
#include "rest/integrations/ai/feature_suggestions.hpp"
#include "rest/integrations/ai/flag_kind_backfill.hpp"
#include "rest/integrations/ai/nl_search.hpp"
#include "rest/integrations/ai/justification_check.hpp"
#include "rest/integrations/external_links.hpp"
#include "rest/integrations/jira_events.hpp"
#include "rest/integrations/jira_integration_rules.hpp"
#include "rest/integrations/jira_integration_secrets.hpp"
#include "rest/integrations/jira_integrations.hpp"
#include "rest/integrations/jira_outbound_jobs.hpp"
#include "rest/integrations/jira_writeback.hpp"
#include "rest/integrations/jira_writeback_test_call.hpp"
#include "rest/integrations/notification.hpp"
#include "rest/targeting/context.hpp"
#include "rest/targeting/criteria.hpp"
#include "rest/targeting/environment.hpp"
#include "rest/ui.hpp"
// Edge fleet: signed snapshots, their keys, relays and the fleet view.
#include "rest/delivery/edge.hpp"

namespace quorvel::rest {

namespace {

void append(std::vector<http::Route>& routes, std::vector<http::Route> more) {
  std::move(more.begin(), more.end(), std::back_inserter(routes));
}

}  // namespace

std::vector<http::Route> api_routes() {
  std::vector<http::Route> routes;
  routes.push_back(health_route());
  routes.push_back(openapi_json_route());
  append(routes, auth_routes());
  append(routes, auth_status_routes());
  append(routes, device_auth_routes());
  append(routes, jwt_secret_routes());
  append(routes, password_routes());
  append(routes, user_routes());
  append(routes, audit_routes());
  append(routes, team_routes());
  append(routes, role_routes());
  append(routes, user_membership_routes());
  append(routes, system_client_routes());
  append(routes, context_routes());
  append(routes, environment_routes());
  append(routes, criteria_routes());
  append(routes, evaluation_routes());
  append(routes, developer_routes());
  append(routes, client_routes());
  append(routes, approval_policy_routes());
  append(routes, feature_write_routes());
  // Flag lists, rollout metrics, delete blockers and dependency impact; the fixed segments
  // under /features/ must precede /features/{id}.
  append(routes, feature_list_routes());
  append(routes, rollout_metrics_routes());
  append(routes, feature_impact_routes());
  // One flag by id (read, delete, emergency switches) and stage-change requests.
  append(routes, feature_read_routes());
  append(routes, feature_emergency_routes());
  append(routes, feature_stage_request_routes());
  // A flag's version history with rollback, and flags addressed by team and key.
  append(routes, feature_version_routes());
  append(routes, feature_by_key_routes());
  // Bulk actions over many flags of a team, and the team's audit dashboard.
  append(routes, feature_bulk_routes());
  append(routes, audit_analytics_routes());
  // A team's approval requests, and the votes and cancellations on them.
  append(routes, approval_request_routes());
  // Freeze windows of a team, and the blast-radius preview of a flag change.
  append(routes, freeze_window_routes());
  append(routes, blast_radius_routes());
  // A flag's changes scheduled for later, and their moves and cancellations.
  append(routes, scheduled_change_routes());
  // A team's pipelines: stages over its environments, linked as a tree.
  append(routes, pipeline_routes());
  // Metric events reported by SDKs and system clients, and the metric definitions of a team.
  append(routes, metric_ingestion_routes());
  append(routes, metric_definition_routes());
  // A flag's metric results per hour bucket, and its variants compared per metric.
  append(routes, metric_result_routes());
  append(routes, experiment_routes());
  // Dashboard figures about flag evaluations: system totals, counts, per-flag pages, rate
  // series and summaries.
  append(routes, dashboard_evaluation_routes());
  // The dashboards' page of recent activity and the growth of the flag inventory.
  append(routes, recent_activity_routes());
  append(routes, feature_growth_routes());
  // A team's rollout templates beside the built-in ones, and their preview as a stage plan.
  append(routes, rollout_template_routes());
  // The canary gates of a flag stage, and the analysis of one gate on demand.
  append(routes, canary_gate_routes());
  // The signed edge snapshot of a team, and the administrators' keys, relays and fleet.
  append(routes, edge_routes());
  // The server's notification settings: both channels and every type's switches.
  append(routes, notification_routes());
  // The dashboard live stream.
  append(routes, stream::stream_routes());
  // A team's Jira integrations, and the ordered status rules and write-back settings of each,
  // the check of those settings against Jira, and the write-back jobs waiting or done;
  // Jira's deliveries to an integration, and the log of what became of them.
  append(routes, jira_integration_routes());
  append(routes, jira_integration_secret_routes());
  append(routes, jira_status_rule_routes());
  append(routes, jira_writeback_routes());
  append(routes, jira_writeback_test_routes());
  append(routes, jira_outbound_job_routes());
  append(routes, jira_event_routes());
  // The Jira issues a flag links to.
  append(routes, external_link_routes());
  // Whether a written reason names a real cause, asked before the change is made.
  append(routes, justification_check_routes());
  // The flag cleanup report of a team.
  append(routes, flag_cleanup_routes());
  // Code references uploaded by CI scans.
  append(routes, code_ref_upload_routes());
  append(routes, code_ref_read_routes());
  append(routes, code_ref_repository_settings_routes());
  append(routes, code_ref_deletion_routes());
  // The SSO enforcement switch, and the replacement of an identity provider's group mappings.
  append(routes, sso_settings_routes());
  append(routes, sso_mapping_routes());
  // The identity providers themselves, and the public list the login page offers.
  append(routes, sso_provider_routes());
  // A SAML provider's trusted certificates, and IdP metadata previewed or imported.
  append(routes, saml_admin_routes());
  // The start of a browser sign-in.
  append(routes, sso_authorize_routes());
  // Its return from an OpenID provider.
  append(routes, sso_callback_routes());
  // The one-time code of a finished SSO sign-in traded for a session.
  append(routes, sso_exchange_routes());
  // A SAML provider's service-provider metadata.
  append(routes, saml_sp_metadata_routes());
  // Where the browser posts a SAML identity provider's Response.
  append(routes, saml_acs_routes());
  // The browser's return from the SAML assertion consumer service, which finishes the login.
  append(routes, saml_continue_routes());
  // The SCIM tokens of an identity provider, its provisioning status and pushed groups, and the
  // alerts about refused deactivations.
  append(routes, scim_admin_routes());
  // The users an identity provider provisions over SCIM.
  append(routes, scim_user_routes());
  // What its SCIM client learns of the service first; the listing and deletion of its groups.
  append(routes, scim_discovery_routes());
  append(routes, scim_group_list_routes());
  append(routes, scim_group_delete_routes());
  // The groups it creates, reads, replaces and patches.
  append(routes, scim_group_write_routes());
  // A team's AI switches, and whether the server makes AI judgments at all.
  append(routes, ai_settings_routes());
  // A team's flags found by a sentence, through the AI judgment service.
  append(routes, nl_search_routes());
  // The AI kind judgments of a team's unclassified flags, and suggestions for a flag being
  // filled in.
  append(routes, flag_kind_backfill_routes());
  append(routes, feature_suggestion_routes());
  return routes;
}

std::vector<http::Route> documented_routes() {
  auto routes = api_routes();
  append(routes, ofrep_routes());
  return routes;
}

http::RouteTable configure_routes() {
  http::RouteTable table;
  table.scopes = {
      {.prefix = std::string(kApiScope)},
      {.prefix = std::string(kScimScope), .body_limit = kScimBodyLimit},
  };
  table.resources = {
      {.pattern = "/api/v1/integrations/jira/{integration_id}/events",
       .body_limit = kJiraEventsBodyLimit},
      {.pattern = std::string(kCodeRefUploadPattern)},
      {.pattern = "/api/v1/auth/sso/{slug}/saml/acs", .body_limit = kSamlAcsFormLimit},
      {.pattern = "/api/v1/scim/v2/Users"},
      {.pattern = "/api/v1/scim/v2/Users/{id}"},
      {.pattern = "/api/v1/scim/v2/Groups"},
      {.pattern = "/api/v1/scim/v2/Groups/{id}"},
  };
  table.routes = api_routes();
  return table;
}

http::RouteTable application_routes(const app::AppState& state) {
  http::RouteTable table = configure_routes();
  // The upload route reads as much as the configuration lets an upload be.
  for (auto& resource : table.resources) {
    if (resource.pattern == kCodeRefUploadPattern) {
      resource.body_limit = state.config->code_refs.max_upload_bytes;
    }
  }
  // Outside every scope: SDKs may report metrics at the root path too.
  table.routes.insert(table.routes.begin(), root_metric_track_route());
  // The OpenFeature remote-evaluation endpoints live at the protocol's own paths.
  append(table.routes, ofrep_routes());
  auto docs = configure_docs_routes();
  std::move(docs.begin(), docs.end(), std::back_inserter(table.routes));
  if (state.ui) {
    auto ui = ui_routes(*state.ui);
    std::move(ui.begin(), ui.end(), std::back_inserter(table.routes));
  }
  return table;
}

std::optional<http::Handler> application_fallback(const app::AppState& state) {
  if (!state.ui) return std::nullopt;
  return ui_file_service(*state.ui);
}

std::expected<http::AppSettings, std::string> app_settings(const app::AppState& state) {
  auto cors = middleware::make_cors(state.config->allowed_origin);
  if (!cors) return std::unexpected(std::move(cors.error()));
  http::AppSettings settings;
  // Outermost first. The guards need the database; an application without one (tests of the
  // frame alone) has nobody to authenticate and runs without them.
  settings.layers.push_back(std::move(*cors));
  settings.answered_before_routing = middleware::preflight_placement;
  settings.layers.push_back(middleware::make_access_log());
  if (state.pool) {
    auto admin_state =
        state.admin_state ? state.admin_state : std::make_shared<middleware::AdminState>();
    settings.layers.push_back(middleware::make_admin_guard(state.config->allowed_origin, state.pool,
                                                           std::move(admin_state)));
    settings.layers.push_back(middleware::make_jwt_guard(state));
  }
  settings.routes = application_routes(state);
  settings.fallback = application_fallback(state);
  // OpenFeature providers read the protocol's error bodies, also of the frame's refusals.
  settings.refusal_shapes.push_back(
      {.prefix = std::string(middleware::kRemoteEvaluationPrefix), .answer = ofrep_frame_refusal});
  return settings;
}

}  // namespace quorvel::rest
