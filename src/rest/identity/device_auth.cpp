/*
 * Lets a device without a login form obtain a session through a browser, in the manner of the
 * OAuth device grant. The authorize handler creates a login and returns a device code and a user
 * code; a signed-in user then approves or denies the user code, while the device polls the token
 * handler with its device code. The handlers keep nothing between calls: the login's state is
 * reached through app.pool each time. An approved login is released to one poll only, and the
 * approval is given back if the session cannot be delivered.
 */
#include "rest/identity/device_auth.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/identity/device_login.hpp"
#include "logic/identity/device_login_service.hpp"
#include "logic/identity/device_login_tx.hpp"
#include "logic/identity/jwt_token.hpp"
#include "middleware/client_ip.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/auth.hpp"
#include "rest/identity/login_response.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// The refusals of the token endpoint, in the words of the OAuth device grant.
ApiError authorization_pending() {
  // The second argument is the error code that clients act on. This one and slow_down mean that
  // polling should go on, while access_denied and expired_token end it.
  return ApiError::invalid_input("waiting for approval in the browser", "authorization_pending");
}
ApiError slow_down() {
  return ApiError::invalid_input("polling too fast; add 5 seconds to the interval", "slow_down");
}
ApiError access_denied() {
  return ApiError::invalid_input("the login was denied", "access_denied");
}
// One answer covers expired, used and unknown codes, so a poll cannot learn whether a code ever
// existed.
ApiError expired_token() {
  return ApiError::invalid_input("device code expired, already used or unknown", "expired_token");
}

// Wraps the error so that a handler can return it in one step as its result.
http::HandlerResult refused(ApiError error) { return std::unexpected(std::move(error)); }

std::optional<config::IpAddress> client_address(const http::RequestContext& context) {
  return middleware::ClientIpResolver::resolve(context.app().client_ip.get(), context.request());
}

// One unit of the endpoint's quota; without a limiter nothing is counted.
std::expected<void, ApiError> charge(DevicePairLimiter* pair,
                                     const std::optional<config::IpAddress>& address) {
  if (pair == nullptr) return {};
  return check_device_auth_limit(*pair, address);
}

// A caller whose quota of the endpoint is spent is refused on the head, before its body is
// read; only the handler charges the quota.
http::Admission admission_of(DevicePairLimiter DeviceAuthLimiter::*pair) {
  // The pointer to member selects the endpoint's own quota, so one function serves both routes. It
  // is captured by value and applied to the limiter found in the state at each request.
  return [pair](const http::Request& request,
                const app::AppState& app) -> std::expected<void, ApiError> {
    if (!app.device_auth_limiter) return {};
    return check_device_auth_limit(
        (*app.device_auth_limiter).*pair,
        middleware::ClientIpResolver::resolve(app.client_ip.get(), request), LimitUse::Peek);
  };
}

// --- authorize ------------------------------------------------------------------------------

http::HandlerResult device_authorize(http::RequestContext& context) {
  const app::AppState& app = context.app();
  const auto address = client_address(context);
  auto limiter = app.device_auth_limiter;
  // Charged before start(), so a refused call creates no login.
  if (auto allowed = charge(limiter ? &limiter->authorize : nullptr, address); !allowed) {
    return refused(std::move(allowed.error()));
  }

  auto started = logic::DeviceLoginLogic(app.pool).start();
  if (!started) return refused(ApiError::from(started.error()));
  // The outer layer reports a failed operation, the inner one that no unused user code was found.
  // Both end the request, the latter as an internal error.
  if (!*started) return refused(ApiError::internal("no free user code"));
  const logic::StartedDeviceLogin& created = **started;

  // The addresses come from the configured origin and the new user code, not from the request's
  // headers.
  const auto addresses =
      logic::verification_addresses(app.config->allowed_origin, created.user_code);
  nlohmann::ordered_json body;
  body["deviceCode"] = created.device_code;
  body["userCode"] = created.user_code;
  body["verificationUri"] = addresses.uri;
  body["verificationUriComplete"] = addresses.uri_complete;
  // count() yields the number in the duration's own unit, so changing the type of the constant
  // would change what clients are told.
  body["expiresIn"] = logic::kDeviceLoginLifetime.count();
  body["interval"] = logic::kDevicePollIntervalSecs;
  return http::Response::json(200, body);
}

// --- token polling ----------------------------------------------------------------------------

json::Decoded<std::string> decode_token_request(const json::Json& body) {
  return json::required<std::string>(body, "deviceCode");
}

// After a failed session issue the approval is given back, so that the next poll can try
// again; the answer is the original failure either way.
ApiError restored(const logic::DeviceLoginLogic& logins, const Uuid& login_id, ApiError failure) {
  logins.restore_approval(login_id);
  return failure;
}

// Releases the one session of an approved login: it continues the approving session, so it
// ends when that session would end.
http::HandlerResult release_session(const app::AppState& app, const logic::DeviceLoginLogic& logins,
                                    const Uuid& login_id,
                                    const std::optional<config::IpAddress>& address) {
  // The approval is taken before a session is issued, so two polls racing for one login cannot
  // both get a session: the loser finds an empty result. That is why the later failures worth
  // retrying have to give it back.
  auto released = logins.release_approved(login_id);
  if (!released) return refused(ApiError::from(released.error()));
  // Taken by a racing poll, expired meanwhile, the approving token gone or revoked, or the
  // approving user gone or disabled.
  if (!*released) return refused(expired_token());
  const logic::ReleasedDeviceLogin& login = **released;

  auto session =
      app.jwt_tokens->issue_session(login.user, logic::LoginContext{
                                                    .session_started_at = login.session_started_at,
                                                    .method = logic::LoginMethod::Device,
                                                    .address = address,
                                                });
  if (!session) {
    // The approving session has reached its maximum age.
    if (session.error().kind() == ErrorKind::Unauthorized) return refused(expired_token());
    // A signing failure is the server's own, even where it travels as invalid input.
    return refused(restored(logins, login.login_id, sign_in_error(session.error())));
  }
  auto answer = build_login_response(*session, app.pool);
  // The device has received no tokens at this point, so the approval is restored and its next poll
  // can obtain a session.
  if (!answer) return refused(restored(logins, login.login_id, std::move(answer.error())));
  return serialize_login_response(*answer);
}

http::HandlerResult device_token(http::RequestContext& context) {
  auto device_code = read_json_body(context.request(), decode_token_request);
  if (!device_code) return refused(std::move(device_code.error()));

  const app::AppState& app = context.app();
  const auto address = client_address(context);
  auto limiter = app.device_auth_limiter;
  // A poll is charged once its body has been decoded and before the login is looked up, whatever
  // state that login turns out to be in.
  if (auto allowed = charge(limiter ? &limiter->token : nullptr, address); !allowed) {
    return refused(std::move(allowed.error()));
  }

  const logic::DeviceLoginLogic logins(app.pool);
  auto poll = logins.poll(*device_code);
  if (!poll) return refused(ApiError::from(poll.error()));
  switch (poll->state) {
    case logic::DevicePollState::Denied:
      return refused(access_denied());
    case logic::DevicePollState::Pending:
      return refused(authorization_pending());
    case logic::DevicePollState::TooFast:
      return refused(slow_down());
    case logic::DevicePollState::Approved:
      // The poll only reports the approval; release_session takes it and may still find it gone,
      // in which case the device gets expired_token.
      return release_session(app, logins, poll->login_id, address);
    case logic::DevicePollState::Expired:
      // Leaves the switch for the shared answer below. With no default case, a compiler can warn
      // when a new state is added without being handled here.
      break;
  }
  return refused(expired_token());
}

// --- approval ---------------------------------------------------------------------------------

struct DeviceApproveRequest {
  std::string user_code;
  bool approve = false;
};

json::Decoded<DeviceApproveRequest> decode_approve_request(const json::Json& body) {
  auto user_code = json::required<std::string>(body, "userCode");
  if (!user_code) return std::unexpected(std::move(user_code.error()));
  // Required rather than defaulted, so a body without the field is an error and not a silent
  // denial.
  auto approve = json::required<bool>(body, "approve");
  if (!approve) return std::unexpected(std::move(approve.error()));
  return DeviceApproveRequest{std::move(*user_code), *approve};
}

http::HandlerResult device_approve(http::RequestContext& context) {
  auto request = read_json_body(context.request(), decode_approve_request);
  if (!request) return refused(std::move(request.error()));
  auto caller = require_caller(context);
  if (!caller) return refused(std::move(caller.error()));

  const app::AppState& app = context.app();
  if (caller->is_system_client()) {
    // The refusal is recorded before it is answered and before the user code is examined. No login
    // has been looked up yet, so the record carries no resource id.
    logic::record_handler_deny(app.pool, "approve_device_login", "system_client_not_permitted",
                               caller->policy_actor(), logic::ResourceKind::DeviceLogin,
                               std::nullopt, caller->system_client_team_id);
    return refused(ApiError::forbidden("system clients cannot approve CLI logins"));
  }

  // The lookup uses the normalized code, not the text as typed. Input that cannot be brought into
  // the expected form is refused before a transaction is opened.
  auto user_code = logic::normalize_user_code(request->user_code);
  if (!user_code) return refused(ApiError::invalid_input("userCode must look like XXXX-XXXX"));

  auto tx = db::mapped(app.pool->begin());
  if (!tx) return refused(ApiError::from(tx.error()));

  auto decided =
      logic::decide_device_login_tx(*tx, *app.activities, *caller, *user_code, request->approve);
  if (!decided) return refused(ApiError::from(decided.error()));
  // This outcome and the next return without a commit, so the transaction is dropped and nothing
  // done in it is kept.
  if (decided->outcome == logic::DeviceDecisionOutcome::UnknownSession) {
    return refused(ApiError::unauthorized("the session of this access token was not found"));
  }
  if (decided->outcome == logic::DeviceDecisionOutcome::NoPendingLogin) {
    return refused(ApiError::not_found("no pending login with this code; it may have expired"));
  }
  // The status is answered only after the commit has succeeded, so the browser never shows a
  // decision that was not stored.
  if (auto committed = db::mapped(tx->commit()); !committed) {
    return refused(ApiError::from(committed.error()));
  }

  nlohmann::ordered_json body;
  body["status"] = decided->status;
  return http::Response::json(200, body);
}

}  // namespace

// Each admission must name the same limiter member that its handler charges; otherwise the early
// check would look at the other endpoint's quota. Approval has no admission check and relies on
// require_caller in its handler.
std::vector<http::Route> device_auth_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/auth/device/authorize",
       .operation = "device_authorize",
       .handler = device_authorize,
       .body_limit = http::kSmallBodyLimit,
       .admission = admission_of(&DeviceAuthLimiter::authorize)},
      {.method = "POST",
       .pattern = "/api/v1/auth/device/token",
       .operation = "device_token",
       .handler = device_token,
       .body_limit = http::kSmallBodyLimit,
       .admission = admission_of(&DeviceAuthLimiter::token)},
      {.method = "POST",
       .pattern = "/api/v1/auth/device/approve",
       .operation = "device_approve",
       .handler = device_approve,
       .body_limit = http::kSmallBodyLimit},
  };
}

}  // namespace quorvel::rest
