/*
 * Lets a command-line tool log in through a browser session, as three POST handlers joined by one
 * stored login row. The authorize handler inserts a pending row and hands out two codes; the tool
 * then polls the token handler with the device code, while a signed-in user sends the user code
 * and a decision to the approve handler. The row's status steers each poll: pending keeps the tool
 * waiting, denied ends the login, and approved lets the poll try to take the row and turn it into
 * a session. Refusals travel as an ApiError on the unexpected side of the handler result.
 */
#include "rest/device_auth.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "database/activity_log.hpp"
#include "database/cli_device_authorization.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "database/user.hpp"
#include "logic/device_login.hpp"
#include "logic/jwt_token.hpp"
#include "logic/policy.hpp"
#include "logic/user.hpp"
#include "middleware/client_ip.hpp"
#include "rest/auth.hpp"
#include "rest/caller.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/json_body.hpp"
#include "rest/login_response.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kLogTarget = "cindral_backend::rest::device_auth";

// The refusals of the token endpoint, in the words of the OAuth device grant.
ApiError authorization_pending() {
  // The second argument is the OAuth error word that a tool can branch on, the first the readable
  // message. This one means: keep polling at the same interval.
  return ApiError::invalid_input("waiting for approval in the browser", "authorization_pending");
}
ApiError slow_down() {
  // The login stays pending after this answer, so the tool may go on polling, only less often.
  return ApiError::invalid_input("polling too fast; add 5 seconds to the interval", "slow_down");
}
ApiError access_denied() {
  return ApiError::invalid_input("the login was denied", "access_denied");
}
ApiError expired_token() {
  // One answer covers unknown, expired, used and no longer releasable logins; for the tool they
  // all mean starting over with a new device code.
  return ApiError::invalid_input("device code expired, already used or unknown", "expired_token");
}

http::HandlerResult refused(ApiError error) { return std::unexpected(std::move(error)); }

// Resolves the address by the same call as admission_of, so the early look and the later charge
// pick the quota by the same rule.
std::optional<config::IpAddress> client_address(const http::RequestContext& context) {
  return middleware::ClientIpResolver::resolve(context.app().client_ip.get(), context.request());
}

// One unit of the endpoint's quota; without a limiter nothing is counted.
std::expected<void, ApiError> charge(DevicePairLimiter* pair,
                                     const std::optional<config::IpAddress>& address) {
  if (pair == nullptr) return {};
  // No LimitUse is passed here, unlike the Peek in admission_of: this is the call that spends a
  // unit.
  return check_device_auth_limit(*pair, address);
}

// A caller whose quota of the endpoint is spent is refused on the head, before its body is
// read; only the handler charges the quota.
http::Admission admission_of(DevicePairLimiter DeviceAuthLimiter::*pair) {
  // The member pointer selects the quota, so one closure serves both endpoints. It must name the
  // member that the route's handler charges; otherwise the early look would watch a different
  // quota from the one being spent.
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
  // Charged before any code is drawn or row inserted, so a refused request leaves nothing in the
  // database.
  if (auto allowed = charge(limiter ? &limiter->authorize : nullptr, address); !allowed) {
    return refused(std::move(allowed.error()));
  }

  // The device code stays the same across attempts; only the user code is drawn again when it
  // collides with one in use.
  const std::string device_code = logic::generate_device_code();
  // Fixed once before the loop, so drawing further user codes does not lengthen the login's life.
  const Timestamp expires_at = now() + logic::kDeviceLoginLifetime;
  db::CliDeviceAuthorizationRepository logins(app.pool);
  std::optional<db::CliDeviceAuthorization> created;
  for (int attempt = 1; attempt <= logic::kUserCodeAttempts && !created; ++attempt) {
    // The row gets only the hash of the device code. The code itself leaves in the response, and
    // device_token hashes what the tool sends back to find the row again.
    auto inserted = logins.insert(db::NewCliDeviceAuthorization{
        .device_code_hash = crypto::sha256_hex(device_code),
        .user_code = logic::generate_user_code(),
        .expires_at = expires_at,
        .interval_secs = logic::kDevicePollIntervalSecs,
    });
    // A unique violation matches neither branch and falls through to the next attempt: if attempt
    // 1 collides, created stays empty and attempt 2 draws a new user code. Any other database
    // error ends the request at once.
    if (inserted) {
      created = std::move(*inserted);
    } else if (!db::is_unique_violation(inserted.error())) {
      return refused(ApiError::from(inserted.error()));
    }
  }
  // Reached only when every attempt collided.
  if (!created) return refused(ApiError::internal("no free user code"));

  const auto addresses =
      logic::verification_addresses(app.config->allowed_origin, created->user_code);
  nlohmann::ordered_json body;
  body["deviceCode"] = device_code;
  body["userCode"] = created->user_code;
  body["verificationUri"] = addresses.uri;
  body["verificationUriComplete"] = addresses.uri_complete;
  // Lifetime and interval come from the same constants as the stored row, so the tool is told what
  // the token endpoint will apply.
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
ApiError restored(const db::CliDeviceAuthorizationRepository& logins, const Uuid& login_id,
                  ApiError failure) {
  // A failed restore is logged and not answered: the tool still gets the failure that started it,
  // and the approval stays consumed.
  if (auto restore = logins.restore_approved(login_id); !restore) {
    log::get(kLogTarget)
        ->error(
            "could not restore CLI device login {} after a failed session "
            "issue: {}",
            login_id, restore.error().message());
  }
  return failure;
}

http::HandlerResult pending_poll(const db::CliDeviceAuthorizationRepository& logins,
                                 const db::CliDeviceAuthorization& login, Timestamp polled_at) {
  // A poll that comes too soon still counts as the latest one, so a tool that keeps hurrying
  // keeps being told to slow down.
  const bool too_fast =
      logic::polled_too_fast(login.last_polled_at, polled_at, login.interval_secs);
  // The time is stored on early polls too. With a 5-second interval and polls at 0, 3 and 7
  // seconds, the third is measured from 3, so its gap is 4 and not 7. If storing fails, the
  // database error is answered instead of either verdict.
  if (auto recorded = logins.record_poll(login.id, polled_at); !recorded) {
    return refused(ApiError::from(recorded.error()));
  }
  return refused(too_fast ? slow_down() : authorization_pending());
}

// Releases the one session of an approved login: it continues the approving session, so it
// ends when that session would end.
http::HandlerResult release_session(const app::AppState& app,
                                    const db::CliDeviceAuthorizationRepository& logins,
                                    const Uuid& login_id,
                                    const std::optional<config::IpAddress>& address) {
  // The approval is taken before the session is issued, so two polls arriving together cannot both
  // get one. The price is that a later failure which may pass has to go through restored(), or the
  // approval would be lost.
  auto consumed = logins.consume_approved(login_id);
  if (!consumed) return refused(ApiError::from(consumed.error()));
  // Taken by a racing poll, expired meanwhile, or the approving token is gone or revoked.
  if (!*consumed) return refused(expired_token());
  // The outer layer is the database result, the inner one the optional row; the reference stays
  // valid only while consumed lives.
  const db::CliDeviceAuthorization& login = **consumed;
  if (!login.user_id) return refused(expired_token());

  // The user is read again at release, so an account disabled or removed after the approval gets
  // no session.
  auto row = db::UserRepository(app.pool).get_by_id(*login.user_id);
  if (!row) {
    // A missing user will not come back on the next poll, so the approval is not restored; other
    // database errors may pass and give it back.
    if (row.error().kind() == ErrorKind::NotFound) return refused(expired_token());
    return refused(restored(logins, login.id, ApiError::from(row.error())));
  }
  if (!row->enabled || !login.approver_session_started_at) return refused(expired_token());

  // The start time is the approver's, not the time of this poll: with a browser login at 09:00 and
  // a release at 15:00, the tool's session already counts as six hours old.
  auto session = app.jwt_tokens->issue_session(
      logic::to_user(*row), logic::LoginContext{
                                .session_started_at = login.approver_session_started_at,
                                .method = logic::LoginMethod::Device,
                                .address = address,
                            });
  if (!session) {
    // The approving session has reached its maximum age.
    if (session.error().kind() == ErrorKind::Unauthorized) return refused(expired_token());
    // A signing failure is the server's own, even where it travels as invalid input.
    return refused(restored(logins, login.id, sign_in_error(session.error())));
  }
  auto answer = build_login_response(*session, app.pool);
  // The session was issued but the tool never received it, so the approval is given back here as
  // well.
  if (!answer) return refused(restored(logins, login.id, std::move(answer.error())));
  return serialize_login_response(*answer);
}

http::HandlerResult device_token(http::RequestContext& context) {
  auto device_code = read_json_body(context.request(), decode_token_request);
  if (!device_code) return refused(std::move(device_code.error()));

  const app::AppState& app = context.app();
  const auto address = client_address(context);
  auto limiter = app.device_auth_limiter;
  if (auto allowed = charge(limiter ? &limiter->token : nullptr, address); !allowed) {
    return refused(std::move(allowed.error()));
  }

  db::CliDeviceAuthorizationRepository logins(app.pool);
  // An unknown code yields an empty optional, not an error, and is answered like an expired one.
  auto found = logins.find_by_device_code_hash(crypto::sha256_hex(*device_code));
  if (!found) return refused(ApiError::from(found.error()));
  if (!*found) return refused(expired_token());
  const db::CliDeviceAuthorization& login = **found;

  // Expiry comes before the status: after its lifetime every login is simply gone.
  const Timestamp polled_at = now();
  // The bound is inclusive: a poll at exactly expires_at is already too late.
  if (polled_at >= login.expires_at) return refused(expired_token());

  if (login.status == db::kDeviceLoginDenied) return refused(access_denied());
  if (login.status == db::kDeviceLoginPending) return pending_poll(logins, login, polled_at);
  if (login.status == db::kDeviceLoginApproved) {
    // Only the id is passed on. The row read above may be out of date by now, so consume_approved
    // decides afresh whether the approval can still be taken.
    return release_session(app, logins, login.id, address);
  }
  // Any status not handled above ends here, such as that of a login whose session was already
  // released.
  return refused(expired_token());
}

// --- approval ---------------------------------------------------------------------------------

struct DeviceApproveRequest {
  // As the user typed it; device_approve normalizes it before the lookup.
  std::string user_code;
  bool approve = false;
};

// Both keys are required, and userCode is checked first: with both missing, the error is about
// userCode.
json::Decoded<DeviceApproveRequest> decode_approve_request(const json::Json& body) {
  auto user_code = json::required<std::string>(body, "userCode");
  if (!user_code) return std::unexpected(std::move(user_code.error()));
  auto approve = json::required<bool>(body, "approve");
  if (!approve) return std::unexpected(std::move(approve.error()));
  return DeviceApproveRequest{std::move(*user_code), *approve};
}

// Takes the outcome from the decided row and not from the request, so the entry tells what was
// stored. Pass only a row that has been decided: one still pending would be described as denied.
db::NewActivity decision_activity(const logic::AuthenticatedUser& caller,
                                  const db::CliDeviceAuthorization& login) {
  const bool approved = login.status == db::kDeviceLoginApproved;
  nlohmann::json metadata = nlohmann::json::object();
  metadata["userCode"] = login.user_code;
  return db::NewActivity{
      .activity_type = approved ? "cli_login_approved" : "cli_login_denied",
      .entity_type = "user",
      .entity_id = caller.user_id.to_string(),
      .actor_id = caller.user_id,
      .actor_name = caller.username,
      .description = caller.username + (approved ? " approved" : " denied") + " a CLI login (" +
                     login.user_code + ")",
      .metadata = std::move(metadata),
  };
}

http::HandlerResult device_approve(http::RequestContext& context) {
  auto request = read_json_body(context.request(), decode_approve_request);
  if (!request) return refused(std::move(request.error()));
  auto caller = require_caller(context);
  if (!caller) return refused(std::move(caller.error()));

  const app::AppState& app = context.app();
  // Checked before the transaction begins; the denial is recorded through the pool and does not
  // depend on a later commit.
  if (caller->is_system_client()) {
    logic::record_handler_deny(app.pool, "approve_device_login", "system_client_not_permitted",
                               caller->policy_actor(), logic::ResourceKind::DeviceLogin,
                               std::nullopt, caller->system_client_team_id);
    return refused(ApiError::forbidden("system clients cannot approve CLI logins"));
  }

  // Brings the typed code to the form used for the lookup; input that cannot be brought there is
  // refused before the database is touched.
  auto user_code = logic::normalize_user_code(request->user_code);
  if (!user_code) return refused(ApiError::invalid_input("userCode must look like XXXX-XXXX"));

  auto tx = db::mapped(app.pool->begin());
  if (!tx) return refused(ApiError::from(tx.error()));

  // The start of the approver's session is stored with the decision, because release_session later
  // hands it to the new session and refuses a login that lacks it.
  auto session_start = db::session_start_of_token_in(*tx, caller->token_hash);
  if (!session_start) return refused(ApiError::from(session_start.error()));
  if (!*session_start) {
    return refused(ApiError::unauthorized("the session of this access token was not found"));
  }

  auto decided = db::decide_device_login_in(*tx, db::DeviceLoginDecision{
                                                     .user_code = *user_code,
                                                     .user_id = caller->user_id,
                                                     .approve = request->approve,
                                                     .session_started_at = **session_start,
                                                     .token_hash = caller->token_hash,
                                                 });
  if (!decided) return refused(ApiError::from(decided.error()));
  // An empty result means that nothing was decided, so neither a log entry nor a commit follows.
  if (!*decided) {
    return refused(ApiError::not_found("no pending login with this code; it may have expired"));
  }

  // Written in the same transaction as the decision: if the entry fails, the commit is not
  // reached, and no decision stands without its record.
  if (auto logged = app.activities->log_activity_in(*tx, decision_activity(*caller, **decided));
      !logged) {
    return refused(ApiError::from(logged.error()));
  }
  // The answer is built only after the commit has succeeded, so the browser is not told of a
  // decision that was not kept.
  if (auto committed = db::mapped(tx->commit()); !committed) {
    return refused(ApiError::from(committed.error()));
  }

  nlohmann::ordered_json body;
  body["status"] = (*decided)->status;
  return http::Response::json(200, body);
}

}  // namespace

std::vector<http::Route> device_auth_routes() {
  // The first two routes pair an early quota look with the charge in their handlers. Approve has
  // no admission, since its handler demands an authenticated caller instead.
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
