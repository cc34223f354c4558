// The shared application data: built once by start-up, then read (never changed) by every
// handler on every thread. It is a plain record of shared handles, so each piece lives as long
// as its last holder and tests can fill in only what they use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "database/delivery/change_feed.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::db {
class Pool;
class ActivityLogRepository;
}  // namespace quorvel::db
namespace quorvel::logic::judgment {
class JudgmentService;
struct AiRuntime;
}  // namespace quorvel::logic::judgment
namespace quorvel::crypto {
class EncryptionKey;
}
namespace quorvel::outbound {
class OutgoingHttp;
}
namespace quorvel::logic {
class ApprovalLogic;
class UserLogic;
class RoleLogic;
class TeamLogic;
class FeatureLogic;
class ExternalChangeLogic;
class JiraInboundLogic;
class JiraIntegrationLogic;
class ExternalLinkReads;
class CodeRefReads;
class ActivityItemReads;
class ContextLogic;
class FeatureEvaluationLogic;
class EnvironmentLogic;
class JwtSecretLogic;
class JwtTokenLogic;
class ClientLogic;
class MetricLogic;
class PipelineLogic;
class CanaryLogic;
class ApprovalRequestReads;
class EvaluationSnapshots;
class CredentialCache;
class SdkClientCache;
class EvaluationUsage;
struct NotificationRequest;
class NotificationLogic;
class TeamAiSettingsLogic;
}  // namespace quorvel::logic
namespace quorvel::middleware {
struct AdminState;
class ClientIpResolver;
}  // namespace quorvel::middleware
namespace quorvel::rest {
struct UiDir;
class AddressLimiter;
struct DeviceAuthLimiter;
class KeyedLimiter;
struct ScimLimiter;
class ScimWorkGate;
class ExportAuditThrottle;
}  // namespace quorvel::rest
namespace quorvel::logic {
class SnapshotSealer;
class OidcClient;
class IdpMetadataFetcher;
struct SsoLoginConfig;
}  // namespace quorvel::logic
namespace quorvel::logic::saml {
class SignatureVerifier;
}
namespace quorvel::rest::stream {
class StreamHub;
}

namespace quorvel::app {

struct AppState;

// The state's handles as the dashboard live streams keep them: a copy of the state without its
// `stream_hub` (so that no load or check on the hub's threads holds the hub), made by the first
// stream and shared by every later one instead of a copy each. A copy of the state starts
// without one, and so does a state assigned another: they hold other handles.
class StreamHandles {
 public:
  StreamHandles() = default;
  StreamHandles(const StreamHandles&) {}
  StreamHandles& operator=(const StreamHandles&) {
    std::lock_guard lock(mutex_);
    handles_.reset();
    return *this;
  }

  // Of `state`, the state that holds this.
  std::shared_ptr<const AppState> of(const AppState& state) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const AppState> handles_;
};

// Services, repositories, limiters and the other shared objects join this record as they come
// into being, in the order in which start-up builds them (see wiring.hpp).
struct AppState {
  // Null in tests that need no database.
  std::shared_ptr<db::Pool> pool;
  // The committed changes the in-memory caches hear of. Never null: a feed nobody listens for
  // (tests, or before start-up connects it) is never live, so the caches read the database.
  std::shared_ptr<db::ChangeFeed> change_feed = std::make_shared<db::ChangeFeed>();

  // The loaded configuration; the handlers read their sections from it (allowed_origin, auth,
  // jira, code_refs, ...). Built-in defaults until start-up puts in the loaded one.
  std::shared_ptr<const config::Config> config = std::make_shared<const config::Config>();
  // Base of the links to flag pages in the web UI; absent when no usable http(s) URL is known.
  config::JiraUiBaseUrl jira_ui_base_url;

  // Null: the TCP peer is the client address and forwarded headers are not believed.
  std::shared_ptr<const middleware::ClientIpResolver> client_ip;

  logic::ChannelSenders channels;

  // The activity log and the services over the pool; null in tests that need no database. The
  // handlers hand the activity log to the logic helpers that write a change's record beside
  // it, and reach every store through a service.
  std::shared_ptr<const db::ActivityLogRepository> activities;
  // A team's Jira integrations and their status rules, the outbound jobs' list and retry, and
  // the write-back check; the changes of integrations run in the endpoints' own transactions.
  std::shared_ptr<const logic::JiraIntegrationLogic> jira_integrations;
  // The Jira issue links of flags, for the link endpoints' reads and access checks; their
  // changes run in the endpoints' own transactions.
  std::shared_ptr<const logic::ExternalLinkReads> external_links;
  // The scans CI uploaded, for the code-reference reads; uploads and administration run in the
  // endpoints' own transactions.
  std::shared_ptr<const logic::CodeRefReads> code_refs;
  // Approval policies, requests, votes and cancellations.
  std::shared_ptr<const logic::ApprovalLogic> approvals;
  std::shared_ptr<const logic::UserLogic> users;
  std::shared_ptr<const logic::RoleLogic> roles;
  std::shared_ptr<const logic::TeamLogic> teams;
  std::shared_ptr<const logic::FeatureLogic> features;
  // The activity pages of the recent-activity dashboard and the live stream.
  std::shared_ptr<const logic::ActivityItemReads> activity_items;
  // Applies Jira status rules to flag stages, for the inbound Jira handler.
  std::shared_ptr<const logic::ExternalChangeLogic> external_changes;
  // Stores and acts on inbound Jira deliveries, and pages through their event log.
  std::shared_ptr<const logic::JiraInboundLogic> jira_inbound;
  std::shared_ptr<const logic::ContextLogic> contexts;
  // Stores reported evaluations and answers the queries over them.
  std::shared_ptr<const logic::FeatureEvaluationLogic> feature_evaluations;
  // The flags evaluations answer from; null: every evaluation reads the database.
  std::shared_ptr<logic::EvaluationSnapshots> evaluation_snapshots;
  std::shared_ptr<const logic::EnvironmentLogic> environments;
  std::shared_ptr<const logic::JwtSecretLogic> jwt_secrets;
  std::shared_ptr<const logic::JwtTokenLogic> jwt_tokens;
  // Reads, lists and counts SDK clients; the endpoints that change clients run their own
  // transactions instead.
  std::shared_ptr<const logic::ClientLogic> clients;
  // Metric definitions, events and their aggregates.
  std::shared_ptr<const logic::MetricLogic> metrics;
  // Reads pipelines with their environments; its changes run the endpoints' transactions.
  std::shared_ptr<const logic::PipelineLogic> pipelines;
  // Canary gates of flag stages and their analyses.
  std::shared_ptr<const logic::CanaryLogic> canary;
  // What answers showing approval requests read beside them: votes, policies, AI risk.
  std::shared_ptr<const logic::ApprovalRequestReads> approval_requests;
  // Signing secrets, sessions, system-client credentials and the access policy's lookups in
  // memory; null in tests that wire none (the guard then reads the database).
  std::shared_ptr<const logic::CredentialCache> credentials;
  // SDK clients by id and by API key, following the change feed; null in tests that wire none
  // (the remote-evaluation guard then reads the database).
  std::shared_ptr<const logic::SdkClientCache> sdk_clients;
  // Counts the flags' remote evaluations in memory for batched writing; null: not counted.
  std::shared_ptr<logic::EvaluationUsage> evaluation_usage;

  // Judges the written reasons of changes and assesses approval risks; null without an AI
  // client (nothing is judged).
  std::shared_ptr<const logic::judgment::JudgmentService> judgments;
  // The AI judgments: the configured model, the client and the engine (both absent without an
  // AI client). Null in tests that wire none: AI then counts as unavailable.
  std::shared_ptr<const logic::judgment::AiRuntime> ai;
  // The teams' AI switches, for the settings endpoints and the AI endpoints that ask the
  // service in the request; null in tests that wire none.
  std::shared_ptr<const logic::TeamAiSettingsLogic> ai_settings;

  // The notification settings and their changes, for the settings endpoints; null in tests that
  // wire none.
  std::shared_ptr<const logic::NotificationLogic> notifications;
  // Hands a notification to delivery and returns at once (the same type as
  // logic::NotificationSender); empty: nothing is sent.
  std::function<void(logic::NotificationRequest)> notify;

  // Per-address quotas shared by every worker; null: no quota is consulted.
  std::shared_ptr<rest::AddressLimiter> login_limiter;
  std::shared_ptr<rest::DeviceAuthLimiter> device_auth_limiter;
  // SSO sign-ins started (the authorize endpoint, OIDC and SAML alike).
  std::shared_ptr<rest::AddressLimiter> sso_authorize_limiter;
  // Inbound Jira deliveries per integration, spent once a delivery has proved itself; null: not
  // limited.
  std::shared_ptr<rest::KeyedLimiter> jira_inbound_limiter;
  // Inbound Jira deliveries that failed their proof, per sender address; null: not limited.
  std::shared_ptr<rest::AddressLimiter> jira_sender_limiter;
  // Wrong current passwords of the own password change, per user; null: not limited.
  std::shared_ptr<rest::KeyedLimiter> password_check_limiter;
  // SCIM requests per token, and per address for those without a usable token; null: not
  // limited.
  std::shared_ptr<rest::ScimLimiter> scim_limiter;
  // The share of the database pool and the blocking pool SCIM requests may hold at once;
  // null: not bounded.
  std::shared_ptr<rest::ScimWorkGate> scim_work_gate;

  // Whether an administrator exists, shared by the bootstrap admin guard and the
  // first-administrator endpoint.
  std::shared_ptr<middleware::AdminState> admin_state;

  // The server encryption key, for the owners of sealed secrets that take it from here; null
  // when QUORVEL_ENCRYPTION_KEY is not set (sealing then fails with encryption_key_missing).
  std::shared_ptr<const crypto::EncryptionKey> encryption_key;
  // The transport of the calls to a Jira site made while a request waits (the write-back
  // check); null: the libcurl client. Tests hand in a fake that holds the answer back.
  std::shared_ptr<const outbound::OutgoingHttp> outgoing_http;
  // The key for stored SSO client secrets; null when their storage is disabled.
  std::shared_ptr<const crypto::EncryptionKey> sso_secret_key;
  // What the browser sign-ins read: the UI base and the public base URL. Null: the sign-in
  // routes answer 500.
  std::shared_ptr<const logic::SsoLoginConfig> sso_login;
  // The one OIDC client of the process, whose discovery and key caches every worker shares.
  // Null: the sign-in routes answer 500.
  std::shared_ptr<const logic::OidcClient> oidc_client;
  // The download of SAML identity providers' metadata (its import and preview, the connection
  // test). Null: those routes answer 500.
  std::shared_ptr<const logic::IdpMetadataFetcher> idp_metadata;
  // The SAML signature check, one for the process. Null: every SAML Response posted to the
  // assertion consumer service fails as a provider error.
  std::shared_ptr<const logic::saml::SignatureVerifier> saml_verifier;

  // The web UI served beside the API; null when no ui_dir is configured.
  std::shared_ptr<const rest::UiDir> ui;

  // Edge snapshots: the cipher that seals and opens the signing seeds (holding none without the
  // encryption key), and the hourly limit on export audit records. Null: exports cannot sign /
  // are not audited.
  std::shared_ptr<const logic::SnapshotSealer> snapshot_sealer;
  std::shared_ptr<rest::ExportAuditThrottle> export_audit_throttle;

  // The threads, timers and shared loads of the dashboard live streams; null: /api/v1/ws
  // answers 500.
  std::shared_ptr<rest::stream::StreamHub> stream_hub;
  StreamHandles stream_handles;
};

inline std::shared_ptr<const AppState> StreamHandles::of(const AppState& state) const {
  std::lock_guard lock(mutex_);
  if (!handles_) {
    auto handles = std::make_shared<AppState>(state);
    handles->stream_hub.reset();
    handles_ = std::move(handles);
  }
  return handles_;
}

}  // namespace quorvel::app
