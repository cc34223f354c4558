#include "middleware/jwt_guard.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/system_client.hpp"
#include "database/pool.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/access/authorization.hpp"
#include "logic/access/path_classification.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/write_behind.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/token_validation.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "middleware/public_paths.hpp"
#include "middleware/sdk_key_guard.hpp"

namespace quorvel::middleware {
namespace {

// Every guarded request attaches its caller: that must not cost a heap allocation.
static_assert(http::RequestContext::keeps_extension_inline<logic::AuthenticatedUser>());

using logic::PolicyOutcome;

constexpr std::string_view kResetPasswordPath = "/api/v1/auth/reset-password";
constexpr std::string_view kCreateAdminPath = "/api/v1/admins";
constexpr std::string_view kWebSocketPrefix = "/api/v1/ws";

// Calls a system client makes for itself or its team as a whole, where no path names a team.
constexpr std::array<std::string_view, 4> kTeamlessSystemClientPaths = {
    "/api/v1/evaluate", "/api/v1/auth/logout", "/api/v1/metrics/track/system",
    "/api/v1/developer/ofrep-status"};

// The label and reason under which an unlisted write refused to a non-administrator is audited.
constexpr std::string_view kUnlistedWriteAction = "unlisted_write";
constexpr std::string_view kAdminAccessRequired = "admin_access_required";

// Read when a line is made, so a changed environment shows at once.
std::string environment_label(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string("unknown");
}

std::shared_ptr<spdlog::logger> guard_log() { return log::get(logic::kTokenGuardLogTarget); }

http::Response error_body(unsigned status, std::string_view code, std::string_view error,
                          std::string_view message) {
  nlohmann::json body;
  body["code"] = code;
  body["details"] = nullptr;
  body["error"] = error;
  body["message"] = message;
  return http::Response::json(status, body);
}

std::optional<std::string_view> query_token(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == "token") {
      if (eq == std::string_view::npos) return std::nullopt;
      auto value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The kind of resource an unclassified write addresses, read from the segment after /api/v1,
// for its audit record; writes outside these areas are recorded as administrative.
struct AddressedResource {
  logic::ResourceKind kind = logic::ResourceKind::Admin;
  std::optional<Uuid> resource_id;
  std::optional<Uuid> team_id;
};

AddressedResource addressed_resource(std::string_view path) {
  using K = logic::ResourceKind;
  static constexpr std::array<std::pair<std::string_view, K>, 20> kAreas = {{
      {"teams", K::Team},
      {"features", K::Feature},
      {"stages", K::Stage},
      {"criteria", K::Criteria},
      {"rule-groups", K::RuleGroup},
      {"canary-gates", K::CanaryGate},
      {"approval-policies", K::ApprovalPolicy},
      {"approval-requests", K::ApprovalRequest},
      {"freeze-windows", K::FreezeWindow},
      {"scheduled-changes", K::ScheduledChange},
      {"metrics", K::Metric},
      {"rollout-templates", K::RolloutTemplate},
      {"clients", K::Client},
      {"contexts", K::Context},
      {"environments", K::Environment},
      {"pipelines", K::Pipeline},
      {"users", K::User},
      {"roles", K::Role},
      {"notifications", K::Notification},
      {"external-links", K::ExternalLink},
  }};
  AddressedResource resource;
  const auto segments = logic::path_segments(path);
  if (segments.size() < 3 || segments[0] != "api" || segments[1] != "v1") return resource;
  const auto area = std::ranges::find(kAreas, segments[2], &std::pair<std::string_view, K>::first);
  if (area == kAreas.end()) return resource;
  resource.kind = area->second;
  if (segments.size() >= 4) {
    if (auto id = Uuid::parse(segments[3])) {
      resource.resource_id = *id;
      if (resource.kind == K::Team) resource.team_id = *id;
    }
  }
  return resource;
}

// What the guard reads from a request's method and path alone.
struct PathFacts {
  bool public_request = false;      // is_public_request
  bool system_client_vote = false;  // system_client_vote_path
  bool resource_path = false;       // matches_resource_path
  bool teamless = false;            // one of kTeamlessSystemClientPaths
  ScopeNeed scope;                  // system_client_scope_need
  logic::RequestPolicy policy;      // classify_request_policy
};

// All of it is a pure function of the method and path, worked out by splitting the path several
// times over, and an SDK calls one path over and over: a thread keeps the facts of the last
// method and path it was asked about. The answer is that thread's record, good until the thread
// asks again.
const PathFacts& path_facts(std::string_view method, std::string_view path, bool ui_served) {
  struct Last {
    std::string method;
    std::string path;
    bool ui_served = false;
    PathFacts facts;
    bool held = false;
  };
  thread_local Last last;
  if (last.held && last.ui_served == ui_served && last.method == method && last.path == path) {
    return last.facts;
  }
  last.held = false;
  last.facts = PathFacts{
      .public_request = middleware::is_public_request(method, path, ui_served),
      .system_client_vote = middleware::system_client_vote_path(method, path),
      .resource_path = middleware::matches_resource_path(path),
      .teamless =
          std::ranges::find(kTeamlessSystemClientPaths, path) != kTeamlessSystemClientPaths.end(),
      .scope = middleware::system_client_scope_need(method, path),
      .policy = logic::classify_request_policy(method, path),
  };
  last.method.assign(method);
  last.path.assign(path);
  last.ui_served = ui_served;
  last.held = true;
  return last.facts;
}

// The caller as the guard found it, before it is stored for the handlers.
struct Caller {
  logic::AuthenticatedUser user;
  logic::PolicyActor actor;
};

class JwtGuard {
 public:
  JwtGuard(std::string redirect_base, std::shared_ptr<db::Pool> pool,
           std::shared_ptr<const logic::CredentialCache> credentials,
           std::shared_ptr<const logic::SdkClientCache> sdk_clients)
      : redirect_base_(std::move(redirect_base)),
        pool_(pool),
        credentials_(std::move(credentials)),
        sdk_clients_(std::move(sdk_clients)),
        resolver_(std::move(pool)) {}

  http::HandlerResult handle(http::RequestContext& ctx, const http::Next& next) const;

 private:
  // `facts` are the request's, `at` the moment its token was found valid.
  http::HandlerResult person(http::RequestContext& ctx, const http::Next& next,
                             const logic::ValidatedToken& token, const PathFacts& facts,
                             bool reset_password_call) const;
  http::HandlerResult system_client(http::RequestContext& ctx, const http::Next& next,
                                    const logic::ValidatedToken& token, const PathFacts& facts,
                                    Timestamp at) const;

  // The answer to a policy outcome other than Allowed; nothing when it is Allowed.
  std::optional<http::Response> refusal(const PolicyOutcome& outcome, std::string_view path) const;
  // The policy step with the refusal of unclassified writes to anyone but an administrator.
  std::optional<http::Response> decide(const logic::PolicyActor& actor, std::string_view path,
                                       const PathFacts& facts) const;
  void record_system_client_denial(std::string_view rule, std::string_view reason,
                                   const logic::PolicyActor& actor, const Uuid& client_id,
                                   const Uuid& team_id, std::string_view path) const;

  http::Response log_in_required() const { return log_in_required_response(redirect_base_); }

  std::string redirect_base_;
  std::shared_ptr<db::Pool> pool_;
  // Secrets, sessions, system-client rows and the policy's lookups, from memory while the
  // change feed is live.
  std::shared_ptr<const logic::CredentialCache> credentials_;
  // The SDK clients whose API keys the remote-evaluation endpoints take.
  std::shared_ptr<const logic::SdkClientCache> sdk_clients_;
  logic::ResourceTeamResolver resolver_;
};

http::HandlerResult JwtGuard::handle(http::RequestContext& ctx, const http::Next& next) const {
  const http::Request& request = ctx.request();
  const std::string_view method = request.method;
  if (method == "OPTIONS") return next(ctx);
  const std::string_view path = middleware::request_path(request);
  // OpenFeature providers hold an SDK client's key, never a token.
  if (is_remote_evaluation_path(path)) return admit_sdk_key(ctx, next, *sdk_clients_);
  const bool ui_served = ctx.app().ui != nullptr;
  const PathFacts& facts = path_facts(method, path, ui_served);
  if (facts.public_request) return next(ctx);

  const bool reset_password_call = method == "POST" && path == kResetPasswordPath;

  const auto presented = request_bearer_token(request, path);
  if (presented.conflicting) {
    // Answered as a wrong token is: which of the two is valid stays unknown.
    log::log_limited(*guard_log(), spdlog::level::warn, "conflicting tokens",
                     "Request {} refused: it carries more than one bearer token", path);
    return log_in_required();
  }
  const auto& token = presented.value;
  if (!token) {
    if (method == "POST" && path == kCreateAdminPath) {
      // The first administrator is created before anyone can sign in.
      const auto outcome = logic::enforce_request_policy(
          pool_, logic::PolicyActor{.kind = logic::ActorKind::Anonymous}, method, path);
      if (auto answer = refusal(outcome, path)) return std::move(*answer);
      return next(ctx);
    }
    return log_in_required();
  }

  const Timestamp at = now();
  auto validated = logic::validate_request_token(*token, *credentials_, at);
  if (!validated) {
    logic::log_token_rejection(validated.error(), path);
    if (validated.error().kind == logic::TokenRejectionKind::SecretUnavailable) {
      return auth_secret_unavailable_response();
    }
    return log_in_required();
  }

  const logic::ValidatedToken& passed = **validated;
  if (passed.kind == crypto::TokenKind::SystemClient) {
    return system_client(ctx, next, passed, facts, at);
  }
  return person(ctx, next, passed, facts, reset_password_call);
}

http::HandlerResult JwtGuard::person(http::RequestContext& ctx, const http::Next& next,
                                     const logic::ValidatedToken& token,
                                     const PathFacts& facts, bool reset_password_call) const {
  const std::string_view path = middleware::request_path(ctx.request());
  const std::string& token_hash = token.token_hash;
  const auto& user_id = token.subject_id;
  if (!user_id) return log_in_required();

  // At most one statement on a borrowed connection, given back before the policy step.
  const auto session = credentials_->live_session(token_hash, *user_id);
  if (!session) {
    log::log_limited(*guard_log(), spdlog::level::err, "session",
                     "Failed to check the session for request {}: {}", path,
                     session.error().debug());
    return policy_service_unavailable_response();
  }
  if (!session->has_value()) {
    guard_log()->warn(
        "JWT session not live (token revoked, expired or not the user's, or user disabled or "
        "missing) - Pod: {}, User id: {}",
        environment_label("HOSTNAME"), *user_id);
    return log_in_required();
  }
  const db::TokenClaims& live = **session;
  if (live.is_temporary_password && !reset_password_call) {
    return temporary_password_reset_required_response(redirect_base_);
  }

  logic::AuthenticatedUser user{.user_id = *user_id,
                                .username = live.username,
                                .roles = live.roles,
                                .role_ids = live.role_ids,
                                .is_admin = live.is_admin,
                                .token_hash = token_hash,
                                .system_client_team_id = std::nullopt};
  if (auto answer = decide(user.policy_actor(), path, facts)) {
    return std::move(*answer);
  }
  ctx.set_extension(std::move(user));
  return next(ctx);
}

http::HandlerResult JwtGuard::system_client(http::RequestContext& ctx, const http::Next& next,
                                            const logic::ValidatedToken& validated,
                                            const PathFacts& facts, Timestamp at) const {
  const crypto::Claims& claims = validated.claims;
  const std::string& token_hash = validated.token_hash;
  const http::Request& request = ctx.request();
  const std::string_view path = middleware::request_path(request);

  // The token's row and its client's row, as this thread found them last while the cache's
  // entries of both are unchanged since (a revocation, a re-keyed or disabled client, any note
  // on either table moves the stamp on), else from the cache. What a row says is checked again
  // below on every call, expiry times against the clock.
  struct Kept {
    std::optional<logic::CredentialCache::SystemClientStamp> stamp;
    std::string token_hash;
    std::shared_ptr<const db::SystemClientTokenRow> token;
    std::shared_ptr<const db::SystemClientRow> client;
  };
  // A few per thread, for SDKs that share one: a slot by the digest's last character.
  thread_local std::array<Kept, 8> kept_rows;
  Kept& kept = kept_rows[token_hash.empty()
                             ? 0
                             : static_cast<unsigned char>(token_hash.back()) % kept_rows.size()];
  const auto stamp = credentials_->system_client_stamp();
  const bool held = stamp && kept.stamp == stamp && kept.token_hash == token_hash;
  if (!held) {
    kept.stamp.reset();
    kept.token.reset();
    kept.client.reset();
    auto token = credentials_->system_client_token_entry(token_hash);
    if (!token) {
      log::log_limited(*guard_log(), spdlog::level::err, "system client token",
                       "Database error validating system client token: {}",
                       token.error().debug());
      return log_in_required();
    }
    kept.token = std::move(*token);
  }
  if (!kept.token) return log_in_required();
  // Read through `kept` until the handler is called: nothing else on this thread changes it.
  const db::SystemClientTokenRow& token_row = *kept.token;
  if (token_row.is_revoked || token_row.expires_at <= at) return log_in_required();

  const auto& client_id = validated.subject_id;
  if (!client_id) return log_in_required();
  const auto& team_id = validated.team_id;
  if (!team_id) return log_in_required();

  if (!held || !kept.client || kept.client->id != *client_id) {
    kept.stamp.reset();
    auto client = credentials_->system_client_entry(*client_id);
    if (!client) return log_in_required();
    kept.client = std::move(*client);
    kept.token_hash.assign(token_hash);
    kept.stamp = stamp;
  }
  const db::SystemClientRow& client = *kept.client;
  if (!client.enabled || client.expires_at <= at || client.team_id != *team_id) {
    return log_in_required();
  }

  const std::vector<std::string>& scopes =
      token_row.scopes.empty() ? claims.scopes : token_row.scopes;
  // Made only where a refusal is recorded or the policy step reads it: an evaluation, what
  // nearly every call is, needs neither.
  const auto actor = [&] {
    return logic::PolicyActor{.role_names = claims.roles,
                              .name = claims.username,
                              .actor_id = *client_id,
                              .admin = false,
                              .kind = logic::ActorKind::SystemClient};
  };

  if (facts.system_client_vote) {
    record_system_client_denial("system_client_vote", "system_client_vote_not_permitted", actor(),
                                *client_id, *team_id, path);
    return system_client_vote_not_permitted_response();
  }

  if (!facts.resource_path && !middleware::system_client_scope_met(facts.scope, scopes)) {
    record_system_client_denial("system_client_scope", "system_client_scope_denied", actor(),
                                *client_id, *team_id, path);
    return system_client_scope_violation("System client token scope does not allow this operation");
  }

  if (!facts.teamless) {
    const auto addressed = resolver_.resolve_resource_team(path);
    // An id segment that is not a UUID is the caller's mistake, not an outage: it names no team.
    if (!addressed && addressed.error().kind() != ErrorKind::InvalidInput) {
      log::log_limited(*guard_log(), spdlog::level::err, "team scope",
                       "Failed to resolve team scope for request {}: {}", path,
                       addressed.error().debug());
      return scope_resolution_failed_response();
    }
    if (!addressed || !addressed->has_value() || **addressed != *team_id) {
      record_system_client_denial("system_client_team_scope", "system_client_team_mismatch",
                                  actor(), *client_id, *team_id, path);
      return system_client_scope_violation("System client token is not allowed for this resource");
    }
  }

  // A request that no rule classifies and that is no unlisted write passes the policy step
  // whoever makes it.
  if (facts.policy.classification || facts.policy.kind == logic::RequestPolicyClass::Unlisted) {
    if (auto answer = decide(actor(), path, facts)) return std::move(*answer);
  }

  ctx.set_extension(logic::AuthenticatedUser{.user_id = *client_id,
                                             .username = claims.username,
                                             .roles = claims.roles,
                                             // A system client's token names the fixed Requester
                                             // and Approver roles only: no rule that asks for a
                                             // role by id (Team Admin) ever admits it.
                                             .role_ids = {},
                                             .is_admin = false,
                                             .token_hash = token_hash,
                                             .system_client_team_id = *team_id});
  // Bookkeeping only: a failed touch must not cost the caller its request.
  logic::note_system_client_use(pool_, *client_id, token_hash, at);
  return next(ctx);
}

std::optional<http::Response> JwtGuard::refusal(const PolicyOutcome& outcome,
                                                std::string_view path) const {
  return std::visit(
      [&](const auto& value) -> std::optional<http::Response> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PolicyOutcome::Allowed>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, PolicyOutcome::Unauthenticated>) {
          return log_in_required();
        } else if constexpr (std::is_same_v<T, PolicyOutcome::Denied>) {
          return policy_denied_response(value.reason);
        } else {
          log::log_limited(*guard_log(), spdlog::level::err, "policy",
                           "Policy evaluation failed for request {}: {}", path,
                           value.error.debug());
          return policy_service_unavailable_response();
        }
      },
      outcome.value());
}

std::optional<http::Response> JwtGuard::decide(const logic::PolicyActor& actor,
                                               std::string_view path,
                                               const PathFacts& facts) const {
  // Classified once: the policy step and the unlisted-write rule read the same class.
  const logic::RequestPolicy& policy = facts.policy;
  const auto outcome =
      logic::enforce_request_policy(pool_, actor, policy.classification, path, credentials_.get());
  if (auto answer = refusal(outcome, path)) return answer;

  if (policy.kind != logic::RequestPolicyClass::Unlisted) return std::nullopt;
  // A write that no rule covers and no handler vouches for: only an administrator may make it.
  if (actor.kind == logic::ActorKind::User && actor.admin) return std::nullopt;
  const AddressedResource resource = addressed_resource(path);
  logic::record_handler_deny(pool_, kUnlistedWriteAction, kAdminAccessRequired, actor,
                             resource.kind, resource.resource_id, resource.team_id);
  return policy_denied_response(kAdminAccessRequired);
}

void JwtGuard::record_system_client_denial(std::string_view rule, std::string_view reason,
                                           const logic::PolicyActor& actor, const Uuid& client_id,
                                           const Uuid& team_id, std::string_view path) const {
  // Evaluation and metric calls come in floods; their refusals are not audited one by one.
  if (path == "/api/v1/evaluate" || path.starts_with("/api/v1/metrics/track")) return;
  logic::record_handler_deny(pool_, rule, reason, actor, logic::ResourceKind::SystemClient,
                             client_id, team_id);
}

}  // namespace

std::string login_redirect(std::string_view base, std::string_view page) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string redirect(base);
  redirect += page;
  return redirect;
}

http::Response log_in_required_response(std::string_view redirect_base) {
  nlohmann::json body;
  body["error"] = "log_in_required";
  body["redirect"] = login_redirect(redirect_base, "/login");
  return http::Response::json(401, body);
}

http::Response temporary_password_reset_required_response(std::string_view redirect_base) {
  nlohmann::json body;
  body["error"] = "temporary_password_reset_required";
  body["message"] = "You must reset your temporary password before continuing";
  body["redirect"] = login_redirect(redirect_base, "/reset-password");
  return http::Response::json(401, body);
}

http::Response auth_secret_unavailable_response() {
  return error_body(500, "auth_secret_unavailable", "internal",
                    "Authentication service is temporarily unavailable");
}

http::Response scope_resolution_failed_response() {
  return error_body(500, "scope_resolution_failed", "internal",
                    "Authorization service is temporarily unavailable");
}

http::Response policy_service_unavailable_response() {
  return error_body(500, "policy_service_unavailable", "internal",
                    "Authorization policy service is temporarily unavailable");
}

http::Response policy_denied_response(std::string_view reason) {
  return error_body(403, "policy_denied", "forbidden", reason);
}

http::Response system_client_vote_not_permitted_response() {
  return error_body(403, "system_client_vote_not_permitted", "forbidden",
                    "System clients cannot vote on approval requests");
}

http::Response system_client_scope_violation(std::string_view message) {
  return error_body(403, "system_client_scope_violation", "forbidden", message);
}

http::PresentedCredential request_bearer_token(const http::Request& request,
                                               std::string_view path) {
  auto presented = http::presented_credential(
      request.headers, "authorization",
      [](std::string_view value) -> std::optional<std::string_view> {
        constexpr std::string_view kScheme = "Bearer ";
        if (text::is_visible_ascii(value) && value.starts_with(kScheme)) {
          // An empty rest is still this request's token; validation refuses it.
          return value.substr(kScheme.size());
        }
        return std::nullopt;
      });
  if (!presented.value && !presented.conflicting && path.starts_with(kWebSocketPrefix)) {
    presented.value = query_token(request.query);
  }
  return presented;
}

http::Middleware make_jwt_guard(const app::AppState& state) {
  // Without a shared cache (tests), one of its own that never goes live: every check reads the
  // database.
  auto credentials = state.credentials ? state.credentials
                                       : std::make_shared<const logic::CredentialCache>(
                                             state.pool, nullptr, state.jwt_secrets);
  auto sdk_clients = state.sdk_clients ? state.sdk_clients
                                       : std::make_shared<const logic::SdkClientCache>(
                                             state.pool, nullptr);
  auto guard = std::make_shared<const JwtGuard>(state.config->allowed_origin, state.pool,
                                                std::move(credentials), std::move(sdk_clients));
  return [guard = std::move(guard)](http::RequestContext& ctx, const http::Next& next) {
    return guard->handle(ctx, next);
  };
}

}  // namespace quorvel::middleware
