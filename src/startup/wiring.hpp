// The object graph of the server: every repository, service, channel and shared object is built
// once by start-up, in a fixed order, and handed on to the HTTP handlers (as AppState), the gRPC
// server and the background tasks.
//
// The graph is built in stages because start-up runs fatal steps between them (sealing stored
// secrets, ensuring the signing secret). Start-up calls, in this order:
//
//   auto wiring = wire_repositories(config, pool);      // step 9, before the sealing
//   wire_services(wiring);                              // step 10
//   wire_evaluation(wiring);                            // step 11
//   wire_revocation_channels(wiring);                   // step 13
//   start_background_tasks(runtime, wiring, enabled);   // step 15 (background.hpp)
//   wire_secret_holders(wiring);                        // step 16
//   wire_http_state(wiring);                            // step 19
//   auto state = build_app_state(wiring, ui);           // step 21, for the HTTP server
//
// and holds `wiring` until it returns: the held receivers and every object of the graph live
// that long, and longer where a running task still holds a copy.
//
// Within a stage the members are built in declaration order; an object that takes another is
// declared after it. Each later subsystem adds its objects to the stage that builds them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/access/write_behind.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/client.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "logic/delivery/evaluation_usage.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "logic/identity/saml/xml/signature_verifier.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/flags/feature.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "logic/governance/canary.hpp"
#include "logic/governance/pipeline.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/jwt_token.hpp"
#include "logic/identity/role.hpp"
#include "logic/identity/team.hpp"
#include "logic/identity/user.hpp"
#include "logic/insight/activity_item_reads.hpp"
#include "logic/insight/code_refs/code_ref_reads.hpp"
#include "logic/insight/metric_quota.hpp"
#include "logic/insight/metrics.hpp"
#include "logic/integrations/external_link_reads.hpp"
#include "logic/integrations/jira/external_change.hpp"
#include "logic/integrations/jira/jira_inbound.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "logic/integrations/notification.hpp"
#include "logic/integrations/team_ai_settings.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/judgment/service.hpp"
#include "logic/targeting/context.hpp"
#include "middleware/admin_guard.hpp"
#include "rest/inbound_limit.hpp"

namespace quorvel::startup {

// Step 10. The approval-event and flag-update channels come first: the services built after
// them take their senders.
struct ServiceStage {
  logic::ApprovalEvents approval_events{logic::kApprovalEventsCapacity};
  logic::FeatureUpdates feature_updates{logic::kFeatureUpdatesCapacity};
  // Orders to end update streams after a cluster link's gap, read by the gRPC server's streams.
  // No receiver is held: an order sent while no stream listens concerns no one.
  logic::StreamResyncs stream_resyncs{logic::kStreamResyncsCapacity};
  // Notices to the live dashboard streams that news of other processes may have been missed,
  // sent by the update relay; no receiver is held either.
  logic::DashboardRefreshes dashboard_refreshes{logic::kDashboardRefreshesCapacity};
  // Never read. With them a send on these channels always finds a receiver, even while no
  // gRPC client, dashboard or cluster peer listens.
  logic::ApprovalEvents::Receiver held_approval_events = approval_events.subscribe();
  logic::FeatureUpdates::Receiver held_feature_updates = feature_updates.subscribe();

  // Then, in this order: NotificationLogic, TeamAiSettingsLogic, the AI judgment service
  // (only with an AI client; its retry task is spawned right after it, when background tasks
  // are enabled), ApprovalLogic, TeamLogic, PipelineLogic, FeatureLogic, ExternalChangeLogic,
  // JiraInboundLogic, ClientLogic, MetricLogic, CanaryLogic, ContextLogic, UserLogic, RoleLogic,
  // JwtSecretLogic, JwtTokenLogic, SystemClientLogic; last the services of the handlers' reads
  // (Jira integrations, flag links, code references, activity pages).

  // The threads deliveries run on, the notification service, and the sender the services and
  // the REST handlers hand notifications to (empty, like the two before it, without a pool).
  // Start-up stops the dispatch once the servers have drained.
  std::shared_ptr<logic::NotificationDispatch> notification_dispatch;
  std::shared_ptr<const logic::NotificationLogic> notifications;
  logic::NotificationSender notify;
  // The teams' AI switches as the settings endpoints read and change them (null without a pool).
  std::shared_ptr<const logic::TeamAiSettingsLogic> ai_settings;
  // The judgment engine over its own stores, with the three judgment tasks; null without an AI
  // client. The AI application data holds it beside the client; it is never null once wired.
  std::shared_ptr<const logic::judgment::JudgmentEngine> judgment_engine;
  std::shared_ptr<const logic::judgment::AiRuntime> ai;
  // The judgments the services and handlers ask for, over the engine; null with it.
  std::shared_ptr<const logic::judgment::JudgmentService> judgments;
  // Null only when wired without a pool (tests).
  std::shared_ptr<const logic::ApprovalLogic> approvals;
  // The reads of the approval request answers, over their own copies of the stores.
  std::shared_ptr<const logic::ApprovalRequestReads> approval_requests;
  std::shared_ptr<const logic::TeamLogic> teams;
  // Pipelines over their store and a copy of the activity store.
  std::shared_ptr<const logic::PipelineLogic> pipelines;
  // Copies for the services and loops that need one of their own come from its rebind().
  std::shared_ptr<const logic::FeatureLogic> features;
  // Stage changes asked for by Jira's status rules, over copies of the feature and approval
  // services; the inbound Jira handler calls it.
  std::shared_ptr<const logic::ExternalChangeLogic> external_changes;
  // Inbound Jira deliveries and their event log, with a status-rule engine over its own copy
  // of the external change service.
  std::shared_ptr<const logic::JiraInboundLogic> jira_inbound;
  std::shared_ptr<const logic::ContextLogic> contexts;
  std::shared_ptr<const logic::UserLogic> users;
  std::shared_ptr<const logic::RoleLogic> roles;
  std::shared_ptr<const logic::JwtSecretLogic> jwt_secrets;
  std::shared_ptr<const logic::JwtTokenLogic> jwt_tokens;
  // SDK clients over their store and a copy of the activity store.
  std::shared_ptr<const logic::ClientLogic> clients;
  // The metric events each SDK client may report, shared by the metric endpoints and the gRPC
  // server's own metric service; built without a pool too.
  std::shared_ptr<logic::MetricEventQuota> metric_quota;
  // Metric definitions, events and their aggregates, for the metric endpoints.
  std::shared_ptr<const logic::MetricLogic> metrics;
  // Canary gates of flag stages and their analyses, over copies of the metric and feature
  // services; the governance loop holds a copy of its own from rebind().
  std::shared_ptr<const logic::CanaryLogic> canary;
  // The Jira integration endpoints' integrations, status rules, outbound jobs and write-back
  // check, over stores of their own.
  std::shared_ptr<const logic::JiraIntegrationLogic> jira_integrations;
  // The flag link endpoints' reads, over a store of its own.
  std::shared_ptr<const logic::ExternalLinkReads> external_links;
  // The code-reference endpoints' reads, over a store of its own.
  std::shared_ptr<const logic::CodeRefReads> code_refs;
  // The activity pages, over a copy of the activity store and the feature and environment
  // services.
  std::shared_ptr<const logic::ActivityItemReads> activity_items;
};

// Step 11.
struct EvaluationStage {
  logic::EvaluationEvents evaluation_events{logic::kEvaluationEventsCapacity};
  // Never read; as above.
  logic::EvaluationEvents::Receiver held_evaluation_events = evaluation_events.subscribe();

  // Then the cluster handle (start_cluster, over senders of the flag-update and evaluation-event
  // channels) and FeatureEvaluationLogic.

  // Stores reported evaluations and announces them on `evaluation_events`; null without a pool.
  // The gRPC server builds its own from rebind().
  std::shared_ptr<const logic::FeatureEvaluationLogic> feature_evaluations;
  // The flags REST and gRPC evaluations answer from, kept fresh by the change feed; null
  // without a pool.
  std::shared_ptr<logic::EvaluationSnapshots> evaluation_snapshots;
};

// Step 13. No receiver is held for its own sake: a revocation sent while nobody listens
// reaches no one but the credential caches, which follow both channels.
struct RevocationStage {
  logic::ClientRevocations client_revocations{logic::kClientRevocationsCapacity};
  logic::SessionRevocations session_revocations{logic::kSessionRevocationsCapacity};

  // Then the credential caches over the pool and the change feed (null without a pool): the
  // SDK clients of gRPC callers, and what the request guard and the access policy read.
  std::shared_ptr<logic::SdkClientCache> sdk_clients;
  std::shared_ptr<logic::CredentialCache> credentials;
};

// Step 16. Copies of JwtSecretLogic and JwtTokenLogic join the key here.
struct SecretHolders {
  // Null when SSO client secret storage is disabled.
  std::shared_ptr<const crypto::EncryptionKey> sso_secret_key;
};

// Step 19: the shared objects of the HTTP application, in this order. SsoLoginConfig and the
// SAML signature verifier come before the UI base URL; the Jira inbound and sender, SCIM,
// device-auth and login limiters after it; then the client address resolver, the HTTP application's shared
// map, the server key, and the shared limiter state.
struct HttpSharedState {
  std::shared_ptr<const logic::SsoLoginConfig> sso_login;
  // Built once, over the libcurl client: its caches are the only state the sign-ins share.
  std::shared_ptr<const logic::OidcClient> oidc_client;
  std::shared_ptr<const logic::IdpMetadataFetcher> idp_metadata;
  std::shared_ptr<const logic::saml::SignatureVerifier> saml_verifier;
  config::JiraUiBaseUrl jira_ui_base_url;
  std::shared_ptr<rest::JiraInboundLimiter> jira_inbound_limiter;
  std::shared_ptr<rest::AddressLimiter> jira_sender_limiter;
  std::shared_ptr<rest::DeviceAuthLimiter> device_auth_limiter;
  std::shared_ptr<rest::AddressLimiter> login_limiter;
  std::shared_ptr<rest::AddressLimiter> sso_authorize_limiter;
  std::shared_ptr<rest::KeyedLimiter> password_check_limiter;
  std::shared_ptr<rest::ScimLimiter> scim_limiter;
  std::shared_ptr<rest::ScimWorkGate> scim_work_gate;
  std::shared_ptr<const middleware::ClientIpResolver> client_ip;
  std::shared_ptr<middleware::AdminState> admin_state;
  // Null when QUORVEL_ENCRYPTION_KEY is not set (or not usable).
  std::shared_ptr<const crypto::EncryptionKey> encryption_key;
};

// What start-up builds and holds until it returns.
struct Wiring {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<db::Pool> pool;
  // Built before everything that caches what the database holds; start-up connects its
  // listener once the database is migrated. Never null.
  std::shared_ptr<db::ChangeFeed> change_feed = std::make_shared<db::ChangeFeed>();
  // Null without a pool.
  std::shared_ptr<const db::ActivityLogRepository> activities;
  // Stores the per-request bookkeeping (policy decision records, system-client last-used
  // times) in batches; attached to the pool, so the policy engine and the guard find it there.
  // Null without a pool. Start-up stops it, writing what waits, once the servers have drained.
  std::shared_ptr<logic::WriteBehind> write_behind;
  // The usage of flags evaluated over the remote-evaluation endpoints, counted in memory and
  // written in batches; null without a pool. Start-up stops it, writing what waits, with the
  // write-behind writer.
  std::shared_ptr<logic::EvaluationUsage> evaluation_usage;
  std::shared_ptr<const db::FeatureRepository> feature_repository;
  // The AI judgment client, built at start-up before the pool; null without TESSARON_API_KEY.
  std::shared_ptr<const logic::judgment::TessaronClient> tessaron;
  // Then, built over the pool before the stages below:
  // EnvironmentRepository, VariantAllocationRepository, CompoundRulesRepository,
  // EnvironmentLogic, ApprovalRepository, RoleRepository, NotificationRepository.
  // Copies for the services that need one of their own come from its rebind().
  std::shared_ptr<const logic::EnvironmentLogic> environments;

  std::optional<ServiceStage> services;
  std::optional<EvaluationStage> evaluation;
  std::optional<RevocationStage> revocations;
  std::optional<SecretHolders> secrets;
  std::optional<HttpSharedState> http;
};

// Step 9: the pool and the first repositories over it. `config` is required; `pool` may be
// null where no database is used (tests).
Wiring wire_repositories(std::shared_ptr<const config::Config> config,
                         std::shared_ptr<db::Pool> pool);

// Step 10.
void wire_services(Wiring& wiring);

// Step 11.
void wire_evaluation(Wiring& wiring);

// Step 13.
void wire_revocation_channels(Wiring& wiring);

// Step 16. May log that SSO client secret storage is disabled.
void wire_secret_holders(Wiring& wiring);

// Step 19.
void wire_http_state(Wiring& wiring);

// The shared data of the HTTP application, with the web UI state when one is served. Every
// stage above must have been built; the error names the first that was not (a start-up bug).
std::expected<app::AppState, std::string> build_app_state(const Wiring& wiring,
                                                     std::shared_ptr<const rest::UiDir> ui);

// The base of links to flag pages in the web UI: jira.ui_base_url, or allowed_origin when that
// is absent, without white space around it and without trailing "/"; absent unless the result
// is an http or https URL with a host.
config::JiraUiBaseUrl jira_ui_base_url(const config::Config& config);

}  // namespace quorvel::startup
