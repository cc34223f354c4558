// The operation entries of the API document, one function per group of tags.
#pragma once

#include <vector>

#include "openapi/operation.hpp"

namespace quorvel::openapi {

// The health check, the AI judgments, the developer status and the REST evaluation.
std::vector<Operation> system_ai_developer_evaluation_operations();
// Environments and targeting contexts.
std::vector<Operation> environments_contexts_operations();
// SDK clients and their API keys.
std::vector<Operation> clients_operations();
// System clients and their scoped tokens.
std::vector<Operation> system_clients_operations();
// Pipelines and rollout templates.
std::vector<Operation> pipelines_rollout_templates_operations();
// Flag reads, versions and external links.
std::vector<Operation> feature_reads_operations();
// Flag changes, stage-change requests and overviews.
std::vector<Operation> feature_changes_operations();
// Code-reference scans and where each flag is used.
std::vector<Operation> code_references_operations();
// Approval requests and policies.
std::vector<Operation> approvals_operations();
// Jira integrations, their rules, write-back and inbound events.
std::vector<Operation> jira_operations();
// The SCIM 2.0 service that identity providers call.
std::vector<Operation> scim_operations();
// Notification channels and preferences.
std::vector<Operation> notifications_operations();
// Roles, teams and users.
std::vector<Operation> roles_teams_users_operations();
// Sign-in, tokens, passwords, SSO and SAML sign-in, signing secrets.
std::vector<Operation> auth_operations();
// SSO provider, SAML, group mapping, settings and SCIM administration.
std::vector<Operation> sso_operations();
// The edge fleet: snapshots, their keys and relays.
std::vector<Operation> edge_operations();
// Audit events, their export and catalogue, and the activity log.
std::vector<Operation> audit_activity_operations();
// Stage criteria, variant allocations and rule groups.
std::vector<Operation> criteria_operations();
// Metric definitions, results, evaluation analytics and tracking, canary gates.
std::vector<Operation> metrics_operations();
// Freeze windows, blast-radius previews and scheduled changes.
std::vector<Operation> operational_safety_operations();

// The OpenFeature remote-evaluation protocol's single and bulk evaluation.
std::vector<Operation> remote_evaluation_operations();

// The two audit operations, built whole with no tag: the document gives them theirs.
Operation list_audit_events_operation();
Operation export_audit_events_operation();

}  // namespace quorvel::openapi
