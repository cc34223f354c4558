// The component tables of the schema files, one function per file.
#pragma once

#include <span>
#include <vector>

#include "openapi/components.hpp"

namespace quorvel::openapi {

// Health, error body, paging record; environments, contexts, SDK clients; the AI features.
std::span<const Component> common_ai_targeting_clients_table();
// Pipelines; flags with their stages, variants, lists and versions; rollout templates; system
// clients and tokens; the REST evaluation.
std::span<const Component> pipelines_features_evaluation_table();
// Code-reference scans, delete blockers, the cleanup report, external links.
std::span<const Component> code_refs_blockers_cleanup_table();
// The flag vocabulary, the flag request bodies, the Jira integration.
std::span<const Component> feature_requests_jira_table();
// Approvals, roles, teams, users, sign-in; audit analytics.
std::span<const Component> approvals_users_audit_table();
// Single sign-on providers and SAML, group mappings, SCIM administration, the edge fleet.
std::span<const Component> sso_scim_edge_table();
// Targeting criteria and rule groups; SSO code exchange, device login, signing secrets; metric
// definitions, experiment analysis, evaluation analytics, feature growth.
std::span<const Component> targeting_auth_metrics_table();
// The activity log; audit event pages and their catalogue; system metrics; metric tracking;
// canary gates and their analysis.
std::span<const Component> activity_audit_tracking_canary_table();
// Notification channels and preferences; freeze windows; the blast-radius preview; scheduled
// flag changes.
std::span<const Component> notifications_freeze_schedules_table();

// Query objects of the list and analytics reads, delete-blocker unions, the bulk flag action
// body and answer, the dependency impact answer, scheduled-change status words.
std::span<const Component> queries_blockers_status_table();

// The OpenFeature remote-evaluation protocol's requests, answers and failures, in its names.
std::span<const Component> remote_evaluation_table();

// All of them, in the order the catalogue lists them.
std::vector<std::span<const Component>> schema_tables();

}  // namespace quorvel::openapi
