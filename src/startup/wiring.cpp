/*
 * Builds the server's object graph in stages inside one Wiring and finally copies its shared
 * handles into the AppState that the HTTP handlers use. Each stage function fills one optional
 * member of Wiring and reads what earlier stages left there, so the calls must follow the start-up
 * order. Without a pool a stage is still created, but its database-backed members stay null.
 * Services get their collaborators as shared pointers, as references to existing objects, or as
 * copies from rebind() and clone_boxed(); the channels live in the stages, and services receive
 * only senders or receivers of them.
 */
#include "startup/wiring.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/ip_network.hpp"
#include "config/url.hpp"
#include "core/text.hpp"
#include "crypto/secret_box.hpp"
#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "database/governance/pipeline.hpp"
#include "database/identity/jwt_secret.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/identity/role.hpp"
#include "database/identity/team.hpp"
#include "database/identity/user.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/metrics.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "database/integrations/external_link.hpp"
#include "database/integrations/jira_event.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "database/targeting/context.hpp"
#include "database/targeting/environment.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "middleware/client_ip.hpp"
#include "outbound/outgoing_http.hpp"
#include "core/blocking_pool.hpp"
#include "database/pool.hpp"
#include "rest/identity/scim/scim_work_gate.hpp"
#include "rest/insight/stream/stream_hub.hpp"

namespace quorvel::startup {
namespace {

// Copies the key into shared ownership, so the caller's key may go out of scope afterwards. Null
// stays null, which is how a key that is not configured travels through the wiring.
std::shared_ptr<const crypto::EncryptionKey> shared_key(const crypto::EncryptionKey* key) {
  if (key == nullptr) return nullptr;
  return std::make_shared<const crypto::EncryptionKey>(*key);
}

}  // namespace

Wiring wire_repositories(std::shared_ptr<const config::Config> config,
                         std::shared_ptr<db::Pool> pool) {
  Wiring wiring;
  wiring.config = std::move(config);
  wiring.pool = std::move(pool);
  // Without a pool the members set here keep their null defaults, and the later stages test the
  // pool before they dereference any of them.
  if (wiring.pool) {
    wiring.activities = std::make_shared<const db::ActivityLogRepository>(wiring.pool);
    wiring.write_behind = logic::WriteBehind::start(wiring.pool);
    wiring.evaluation_usage = logic::EvaluationUsage::start(wiring.pool);
    wiring.feature_repository = std::make_shared<const db::FeatureRepository>(wiring.pool);
    // Takes the activity store by dereferencing the pointer set above, so `activities` has to be
    // built first.
    wiring.environments = std::make_shared<const logic::EnvironmentLogic>(
        std::make_unique<db::EnvironmentRepository>(wiring.pool), *wiring.activities);
  }
  return wiring;
}

// Needs `config` set and, with a pool, the repositories of wire_repositories(). `tessaron` must
// also be in place by now if there is an AI client, because it is read here to decide whether the
// judgment engine is built.
void wire_services(Wiring& wiring) {
  // The stage, and with it the channels, is created before the pool is checked, so
  // build_app_state() can take senders from it even when no service is built.
  auto& services = wiring.services.emplace();
  services.metric_quota = logic::build_metric_event_quota(wiring.config->metrics);
  if (!wiring.pool) return;
  const auto& pool = wiring.pool;
  // The dispatch comes first because the other two hang on it: NotificationLogic takes its stop
  // flag, and the sender ties the dispatch to the service. Stopping the dispatch is therefore
  // visible to the notification service as well.
  services.notification_dispatch = std::make_shared<logic::NotificationDispatch>();
  services.notifications = std::make_shared<const logic::NotificationLogic>(
      db::NotificationRepository(pool), logic::SmtpTimeouts{},
      services.notification_dispatch->stop_flag());
  services.notify =
      logic::notification_sender(services.notification_dispatch, services.notifications);
  services.ai_settings = std::make_shared<const logic::TeamAiSettingsLogic>(
      db::TeamAiSettingsRepository(pool), *wiring.activities, pool);
  // The judgment engine exists exactly when the AI client does.
  if (wiring.tessaron) {
    // Held through a non-const pointer while the tasks and the limit are set;
    // `services.judgment_engine` then exposes it as const.
    auto engine = std::make_shared<logic::judgment::JudgmentEngine>(
        wiring.tessaron, std::make_unique<db::AiJudgmentRepository>(pool),
        std::make_unique<db::TeamAiSettingsRepository>(pool));
    // The judgment tasks register here, in the order approval risk, justification, flag kind.
    logic::judgment::register_change_judgment_tasks(*engine, pool);
    engine->register_judgment_task(std::make_shared<logic::judgment::FlagKindJudgment>(
        wiring.feature_repository->clone_boxed()));
    // Background work gets half of the in-flight allowance, rounded down but at least 1: a maximum
    // of 8 gives 4, 5 gives 2, and 1 would give 0 and is raised to 1.
    engine->with_background_limit(
        std::max<std::uint64_t>(1, wiring.config->tessaron.max_in_flight / 2));
    services.judgment_engine = std::move(engine);
    services.judgments =
        std::make_shared<const logic::judgment::JudgmentService>(services.judgment_engine);
  }
  // Built with or without an AI client. Without one, `client` and `engine` are null and only the
  // model name is filled in, so readers test the members rather than `ai` itself.
  services.ai = std::make_shared<const logic::judgment::AiRuntime>(logic::judgment::AiRuntime{
      .model = wiring.config->tessaron.model,
      .client = wiring.tessaron,
      .engine = services.judgment_engine,
  });
  // Takes `notify` and `judgments` by their present value, so both must be assigned above this
  // point. `judgments` is null here when there is no AI client.
  services.approvals = logic::new_approval_logic(
      pool, *wiring.feature_repository, *wiring.environments, services.approval_events.sender(),
      services.feature_updates.sender(), services.notify, services.judgments);
  services.approval_requests = std::make_shared<const logic::ApprovalRequestReads>(
      std::make_unique<db::ApprovalRepository>(pool),
      std::make_unique<db::AiJudgmentRepository>(pool));
  services.teams = std::make_shared<const logic::TeamLogic>(db::TeamRepository(pool),
                                                            *wiring.activities, services.notify);
  services.pipelines = std::make_shared<const logic::PipelineLogic>(
      std::make_unique<db::PipelineRepository>(pool), *wiring.activities);
  // Works on its own copy of the approval service, taken with rebind(), so `approvals` must exist
  // already. It sends on the same flag-update channel as the approval service.
  services.features = std::make_shared<const logic::FeatureLogic>(
      wiring.feature_repository->clone_boxed(), wiring.environments->rebind(), *wiring.activities,
      db::UserRepository(pool), services.approvals->rebind(), services.notify, services.judgments,
      services.feature_updates.sender(), pool);
  // Its own copies of the feature and approval services; the freeze-block records go to the
  // shared activity store.
  services.external_changes = std::make_shared<const logic::ExternalChangeLogic>(
      pool, services.features->rebind(), services.approvals->rebind(),
      wiring.feature_repository->clone_boxed(), *wiring.activities,
      services.feature_updates.sender());
  // The rule engine gets its own copy of the external change service through clone_box(), which is
  // why `external_changes` is built just before.
  services.jira_inbound = std::make_shared<const logic::JiraInboundLogic>(
      std::make_unique<db::JiraIntegrationRepository>(pool),
      std::make_unique<db::JiraEventRepository>(pool),
      std::make_unique<logic::JiraRuleEngine>(std::make_unique<db::EnvironmentRepository>(pool),
                                              std::make_unique<db::ExternalLinkRepository>(pool),
                                              wiring.feature_repository->clone_boxed(),
                                              services.external_changes->clone_box()));
  services.contexts = std::make_shared<const logic::ContextLogic>(
      std::make_unique<db::ContextRepository>(pool), wiring.feature_repository->clone_boxed(),
      services.feature_updates.sender());
  services.users = std::make_shared<const logic::UserLogic>(db::UserRepository(pool),
                                                            *wiring.activities, services.notify);
  services.roles =
      std::make_shared<const logic::RoleLogic>(db::RoleRepository(pool), *wiring.activities);
  // Signatures stay verifiable for one access-token lifetime after their secret is rotated.
  services.jwt_secrets = std::make_shared<const logic::JwtSecretLogic>(
      db::JwtSecretRepository(pool),
      std::chrono::minutes(wiring.config->auth.access_token_ttl_minutes));
  // The lambda shares ownership of the secret service and asks it for the active secret on each
  // call, so a rotation is picked up without rebuilding this object. Capturing the secret itself
  // would pin the one that was active at start-up. `users` and `roles` are dereferenced here and
  // must come first.
  services.jwt_tokens = std::make_shared<const logic::JwtTokenLogic>(
      db::JwtTokenRepository(pool), db::RefreshTokenRepository(pool), *services.users,
      *services.roles, [secrets = services.jwt_secrets] { return secrets->get_active_secret(); },
      wiring.config->auth);
  services.clients = std::make_shared<const logic::ClientLogic>(
      std::make_unique<db::ClientRepository>(pool), *wiring.activities);
  // Receives the quota object built at the top of the stage, the same one the stage exposes as
  // `metric_quota`, so both count against one allowance.
  services.metrics = std::make_shared<const logic::MetricLogic>(
      std::make_unique<db::MetricsRepository>(pool), std::make_unique<db::ClientRepository>(pool),
      services.metric_quota);
  // Comes after the metric and feature services because it takes a copy of each through rebind().
  services.canary = std::make_shared<const logic::CanaryLogic>(
      std::make_unique<db::CanaryRepository>(pool), services.metrics->rebind(),
      wiring.feature_repository->clone_boxed(), services.features->rebind(), *wiring.activities);
  services.jira_integrations = std::make_shared<const logic::JiraIntegrationLogic>(
      db::JiraIntegrationRepository(pool), db::JiraOutboundJobRepository(pool));
  services.external_links =
      std::make_shared<const logic::ExternalLinkReads>(db::ExternalLinkRepository(pool));
  services.code_refs = std::make_shared<const logic::CodeRefReads>(db::CodeRefRepository(pool));
  // Dereferences the feature service and the environment service, so it can only be built once
  // both exist.
  services.activity_items = std::make_shared<const logic::ActivityItemReads>(
      *wiring.activities, *services.features, *wiring.environments);
}

// The stage and its event channel exist even without a pool; only the evaluation service and the
// snapshots need the database.
void wire_evaluation(Wiring& wiring) {
  auto& evaluation = wiring.evaluation.emplace();
  if (!wiring.pool) return;
  evaluation.feature_evaluations = std::make_shared<const logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(wiring.pool),
      evaluation.evaluation_events.sender());
  evaluation.evaluation_snapshots =
      std::make_shared<logic::EvaluationSnapshots>(wiring.pool, wiring.change_feed);
}

// Runs after wire_services() because the credential cache takes the JWT secret service. With no
// pool or no services the stage is still created, holding the two channels and null caches.
void wire_revocation_channels(Wiring& wiring) {
  RevocationStage& stage = wiring.revocations.emplace();
  if (!wiring.pool || !wiring.services) return;
  stage.sdk_clients = std::make_shared<logic::SdkClientCache>(wiring.pool, wiring.change_feed);
  stage.sdk_clients->follow(stage.client_revocations.subscribe());
  // A client changed or deleted through any process ends its update streams here too, at once
  // rather than at their next periodic re-check.
  stage.sdk_clients->announce_changes(stage.client_revocations.sender());
  stage.credentials = std::make_shared<logic::CredentialCache>(wiring.pool, wiring.change_feed,
                                                               wiring.services->jwt_secrets);
  // This cache follows session revocations, while the SDK client cache above follows client
  // revocations; each gets a receiver of its own from subscribe().
  stage.credentials->follow(stage.session_revocations.subscribe());
}

void wire_secret_holders(Wiring& wiring) {
  const auto sso_key = crypto::load_sso_secret_key();
  // The pointer refers to the local `sso_key`, so shared_key() has to copy the key before this
  // function returns. An absent key becomes a null holder.
  wiring.secrets.emplace(
      SecretHolders{.sso_secret_key = shared_key(sso_key ? &*sso_key : nullptr)});
}

void wire_http_state(Wiring& wiring) {
  // Assembled in a local and moved into `wiring.http` as the last step, so the stage never becomes
  // visible half built.
  HttpSharedState http;
  // The UI's allowed origin is where sign-ins land; the public base URL stays as configured.
  http.sso_login = std::make_shared<const logic::SsoLoginConfig>(logic::SsoLoginConfig{
      .ui_base_url = wiring.config->allowed_origin,
      .public_base_url = wiring.config->public_base_url});
  http.oidc_client = std::make_shared<const logic::OidcClient>(outbound::curl_outgoing_http());
  http.idp_metadata =
      std::make_shared<const logic::IdpMetadataFetcher>(outbound::curl_outgoing_http());
  http.saml_verifier = logic::saml::make_signature_verifier();
  http.jira_ui_base_url = jira_ui_base_url(*wiring.config);
  http.jira_inbound_limiter = rest::build_jira_inbound_limiter(wiring.config->jira);
  http.jira_sender_limiter = rest::build_jira_sender_limiter();
  http.device_auth_limiter = rest::build_limiters(wiring.config->device_login);
  http.login_limiter = rest::build_login_limiter(wiring.config->auth.login_per_minute);
  http.sso_authorize_limiter =
      rest::build_login_limiter(wiring.config->auth.sso_authorize_per_minute);
  // Uses the same configured rate as the login limiter but is a separate limiter of another type,
  // so changing `login_per_minute` moves both.
  http.password_check_limiter =
      rest::build_password_check_limiter(wiring.config->auth.login_per_minute);
  http.scim_limiter = rest::build_scim_limiter(wiring.config->scim);
  // The gate is sized from the pool's connection limit and the blocking pool's default thread
  // count. Without a pool the default PoolOptions supply the limit, so the gate exists in that
  // case too.
  http.scim_work_gate = std::make_shared<rest::ScimWorkGate>(rest::ScimWorkGate::share_of(
      wiring.pool ? wiring.pool->options().max_connections : db::PoolOptions{}.max_connections,
      BlockingPool::kDefaultThreads));
  http.client_ip =
      std::make_shared<const middleware::ClientIpResolver>(config::trusted_proxies(*wiring.config));
  // Parsed afresh, as for the other holders of the key: the same text gives the same result.
  const char* raw_key = std::getenv(crypto::kEncryptionKeyVariable.data());
  // getenv() returns null for an unset variable, and a string_view must not be built from a null
  // pointer. Unset therefore becomes nullopt, while a variable set to empty text reaches the
  // parser as an empty view.
  const auto key = crypto::parse_encryption_key(raw_key ? std::optional<std::string_view>(raw_key)
                                                        : std::nullopt);
  http.admin_state = std::make_shared<middleware::AdminState>();
  // Copies the key out of the local parse result; a null from loaded_key() leaves the holder null.
  http.encryption_key = shared_key(crypto::loaded_key(key));
  wiring.http.emplace(std::move(http));
}

std::expected<app::AppState, std::string> build_app_state(const Wiring& wiring,
                                                     std::shared_ptr<const rest::UiDir> ui) {
  // These checks come before any stage is dereferenced below. A null pool is not an error: the
  // state is then built with null database-backed services.
  if (!wiring.config) return std::unexpected("the configuration is missing");
  if (!wiring.services) return std::unexpected("the services were not built");
  if (!wiring.evaluation) return std::unexpected("the evaluation stage was not built");
  if (!wiring.revocations) return std::unexpected("the revocation channels were not built");
  if (!wiring.secrets) return std::unexpected("the secret holders were not built");
  if (!wiring.http) return std::unexpected("the shared HTTP state was not built");

  app::AppState state;
  state.pool = wiring.pool;
  state.change_feed = wiring.change_feed;
  state.config = wiring.config;
  state.jira_ui_base_url = wiring.http->jira_ui_base_url;
  state.client_ip = wiring.http->client_ip;
  // The senders are passed by position, in the order approvals, flag updates, evaluations, client
  // revocations, session revocations, dashboard refreshes. They are gathered from three stages.
  state.channels = logic::ChannelSenders(wiring.services->approval_events.sender(),
                                         wiring.services->feature_updates.sender(),
                                         wiring.evaluation->evaluation_events.sender(),
                                         wiring.revocations->client_revocations.sender(),
                                         wiring.revocations->session_revocations.sender(),
                                         wiring.services->dashboard_refreshes.sender());
  state.activities = wiring.activities;
  state.jira_integrations = wiring.services->jira_integrations;
  state.external_links = wiring.services->external_links;
  state.code_refs = wiring.services->code_refs;
  state.approvals = wiring.services->approvals;
  state.users = wiring.services->users;
  state.roles = wiring.services->roles;
  state.teams = wiring.services->teams;
  state.features = wiring.services->features;
  state.activity_items = wiring.services->activity_items;
  state.external_changes = wiring.services->external_changes;
  state.jira_inbound = wiring.services->jira_inbound;
  state.contexts = wiring.services->contexts;
  state.feature_evaluations = wiring.evaluation->feature_evaluations;
  state.evaluation_snapshots = wiring.evaluation->evaluation_snapshots;
  state.environments = wiring.environments;
  state.jwt_secrets = wiring.services->jwt_secrets;
  state.jwt_tokens = wiring.services->jwt_tokens;
  state.clients = wiring.services->clients;
  state.metrics = wiring.services->metrics;
  state.pipelines = wiring.services->pipelines;
  state.canary = wiring.services->canary;
  state.approval_requests = wiring.services->approval_requests;
  state.ai = wiring.services->ai;
  state.ai_settings = wiring.services->ai_settings;
  state.judgments = wiring.services->judgments;
  state.notifications = wiring.services->notifications;
  state.notify = wiring.services->notify;
  state.credentials = wiring.revocations->credentials;
  state.sdk_clients = wiring.revocations->sdk_clients;
  state.evaluation_usage = wiring.evaluation_usage;
  state.jira_inbound_limiter = wiring.http->jira_inbound_limiter;
  state.jira_sender_limiter = wiring.http->jira_sender_limiter;
  state.login_limiter = wiring.http->login_limiter;
  state.sso_authorize_limiter = wiring.http->sso_authorize_limiter;
  state.password_check_limiter = wiring.http->password_check_limiter;
  state.scim_limiter = wiring.http->scim_limiter;
  state.scim_work_gate = wiring.http->scim_work_gate;
  state.device_auth_limiter = wiring.http->device_auth_limiter;
  state.admin_state = wiring.http->admin_state;
  state.encryption_key = wiring.http->encryption_key;
  state.sso_secret_key = wiring.secrets->sso_secret_key;
  state.sso_login = wiring.http->sso_login;
  state.oidc_client = wiring.http->oidc_client;
  state.idp_metadata = wiring.http->idp_metadata;
  state.saml_verifier = wiring.http->saml_verifier;
  state.ui = std::move(ui);
  // Reads `state.encryption_key`, so it must stay below the line that copies the key from the HTTP
  // stage; earlier it would get a null key.
  state.snapshot_sealer = std::make_shared<const logic::SnapshotSealer>(state.encryption_key);
  // The throttle and the stream hub are created here rather than taken from `wiring`, so a second
  // call would give a state with its own pair, sharing neither with the first.
  state.export_audit_throttle = rest::build_limiter_state();
  state.stream_hub = std::make_shared<rest::stream::StreamHub>();
  return state;
}

config::JiraUiBaseUrl jira_ui_base_url(const config::Config& config) {
  // The choice depends on whether `ui_base_url` is present, not on whether it is usable: a value
  // that is set but invalid gives an absent result and does not fall back to `allowed_origin`.
  const std::string& source =
      config.jira.ui_base_url ? *config.jira.ui_base_url : config.allowed_origin;
  // White space goes first, because a blank after the last "/" would otherwise keep the slashes
  // from being at the end.
  const auto url = text::trim_trailing_slashes(text::trim(source));
  if (!config::is_absolute_http_url(url)) return {};
  return {std::string(url)};
}

}  // namespace quorvel::startup
