/*
 * Signs users in with a password, renews their sessions and signs them out. Login passes a quota
 * check, the password check and the SSO rule, in that order, before a session is issued. Refresh
 * exchanges a refresh token inside one transaction and commits even when the token is rejected.
 * Logout first tries the caller's token as a user's access token and, if none was revoked, as a
 * system client's own token. Failures of the signing and hashing steps go through sign_in_error,
 * which separates the server's faults from the caller's.
 */
#include "rest/identity/auth.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/jwt_token.hpp"
#include "logic/identity/jwt_token_tx.hpp"
#include "logic/identity/sign_in.hpp"
#include "logic/identity/system_client_tx.hpp"
#include "logic/identity/user_view.hpp"
#include "middleware/client_ip.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/login_response.hpp"
#include "rest/identity/session_revocation.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kSsoRequiredMessage = "Sign in with single sign-on";
constexpr std::string_view kRefreshTokenReusedMessage =
    "Refresh token was already used; the session has been revoked";
// Shared by every rejection except reuse, so the answer does not tell which check the token
// failed.
constexpr std::string_view kInvalidRefreshTokenMessage = "Refresh token is invalid or expired";
// Counted in code points, not bytes; describe_login_name cuts longer names here.
constexpr std::size_t kLoggedUsernameChars = 100;

struct LoginRequest {
  std::string username;
  std::string password;
};

json::Decoded<LoginRequest> decode_login_request(const json::Json& body) {
  // Fields are checked in order and the first error is returned, so a body that lacks both fields
  // is refused for the user name.
  auto username = json::required<std::string>(body, "username");
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = json::required<std::string>(body, "password");
  if (!password) return std::unexpected(std::move(password.error()));
  return LoginRequest{std::move(*username), std::move(*password)};
}

struct RefreshRequest {
  std::string refresh_token;
};

json::Decoded<RefreshRequest> decode_refresh_request(const json::Json& body) {
  auto token = json::required<std::string>(body, "refreshToken");
  if (!token) return std::unexpected(std::move(token.error()));
  return RefreshRequest{std::move(*token)};
}

// The refresh token a logout names, if any. The body is optional: whatever cannot be read as
// one (no body, not JSON, a value of another type) counts as no body at all.
std::optional<std::string> logout_refresh_token(const http::Request& request) {
  auto body = parse_json_body(request);
  if (!body) {
    log::get(kAuthLogTarget)->debug("Logout body ignored: {}", body.error().message());
    return std::nullopt;
  }
  auto token = json::optional<std::string>(*body, "refreshToken");
  if (!token) {
    log::get(kAuthLogTarget)->debug("Logout body ignored: {}", token.error());
    return std::nullopt;
  }
  // There are two layers here: the outer one says that decoding worked, the inner one whether a
  // token was given. An empty string counts as none, so logout does not try to revoke a family for
  // it.
  if (!*token || (*token)->empty()) return std::nullopt;
  return std::move(**token);
}

ApiError sso_required() {
  return ApiError::with_message(ApiErrorKind::SsoRequired, std::string(kSsoRequiredMessage));
}

void log_failed_login(std::string_view username, const std::optional<config::IpAddress>& address) {
  const auto logger = log::get(kAuthLogTarget);
  // Checked first so that the name is not counted, cut and quoted for a line that would not be
  // written.
  if (!logger->should_log(spdlog::level::warn)) return;
  logger->warn("failed password login for user {} from {}", describe_login_name(username),
               address ? address->to_string() : std::string("an unknown address"));
}

// A caller whose login quota is spent is refused on the head, before a body that would only be
// thrown away is read. Only the handler charges the quota.
std::expected<void, ApiError> login_admission(const http::Request& request,
                                              const app::AppState& app) {
  if (!app.login_limiter) return {};
  // The address is resolved just as in login, so this looks at the same quota that the handler
  // charges afterwards. A missing limiter admits everyone.
  return check_keyed_limit(*app.login_limiter,
                           middleware::ClientIpResolver::resolve(app.client_ip.get(), request),
                           LimitUse::Peek);
}

http::HandlerResult login(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_login_request);
  if (!body) return std::unexpected(std::move(body.error()));
  const app::AppState& app = context.app();

  const auto address =
      middleware::ClientIpResolver::resolve(app.client_ip.get(), context.request());
  if (app.login_limiter) {
    // Charged before the password is checked, so a right password costs as much as a wrong one,
    // and a caller over the quota never reaches authenticate. A body that could not be decoded has
    // returned already and costs nothing.
    if (auto allowed = check_keyed_limit(*app.login_limiter, address); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }

  auto user = app.jwt_tokens->authenticate(body->username, body->password);
  if (!user) {
    const auto kind = user.error().kind();
    // Only a refused password or a disabled account goes on to the SSO check with the error still
    // held in user. Any other kind means that the check itself failed, which is answered at once
    // and not logged as a failed login.
    if (kind != ErrorKind::Unauthorized && kind != ErrorKind::AccountDisabled) {
      return std::unexpected(sign_in_error(user.error()));
    }
    log_failed_login(body->username, address);
  }

  // Every refusal reads the same while SSO is enforced, so the answer never tells whether the
  // password was right.
  auto sso_refused = logic::sso_refuses_password_sign_in(app.pool, user ? &*user : nullptr);
  if (!sso_refused) return std::unexpected(ApiError::from(std::move(sso_refused.error())));
  // This has to come before the refusal below. In the other order, a wrong password would get its
  // own error and a right one the SSO error, which would give the password away.
  if (*sso_refused) return std::unexpected(sso_required());
  // Reached only when SSO does not stand in the way; the error held since authenticate is answered
  // now.
  if (!user) return std::unexpected(ApiError::from(std::move(user.error())));

  auto session = app.jwt_tokens->issue_session(
      *user, logic::LoginContext{.method = logic::LoginMethod::Password, .address = address});
  if (!session) return std::unexpected(sign_in_error(session.error()));
  auto response = build_login_response(*session, app.pool);
  if (!response) return std::unexpected(std::move(response.error()));
  return serialize_login_response(*response);
}

nlohmann::ordered_json refresh_response_json(const logic::RefreshedSession& session,
                                             const logic::UserResponse& view) {
  // The view comes in separately from the session because refresh may have to pass one without SSO
  // details. The ordered type keeps the keys as inserted.
  nlohmann::ordered_json body;
  body["token"] = session.access_token;
  body["refreshToken"] = session.refresh_token;
  body["expiresIn"] = session.expires_in;
  body["user"] = logic::serialize_user_response(view);
  return body;
}

http::HandlerResult refresh(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_refresh_request);
  if (!body) return std::unexpected(std::move(body.error()));
  const app::AppState& app = context.app();

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to begin transaction: ", tx.error()));
  // The outcome has two layers. An unexpected value means the work failed and must be rolled back;
  // an expected one holds either the new session or a rejection, and both of those are committed.
  auto outcome =
      logic::refresh_session_in_tx(*tx, *app.jwt_secrets, app.config->auth, body->refresh_token);
  // On an error the transaction is dropped, which rolls everything back.
  if (!outcome) return std::unexpected(sign_in_error(outcome.error()));
  // A rejection is committed too: a family revoked on reuse must stay revoked.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }

  if (const auto* rejection = std::get_if<logic::RefreshRejection>(&*outcome)) {
    // Reuse gets its own error kind, so a client can tell a revoked session from a token that is
    // merely invalid or expired.
    if (*rejection == logic::RefreshRejection::Reused) {
      return std::unexpected(ApiError::with_message(ApiErrorKind::RefreshTokenReused,
                                                    std::string(kRefreshTokenReusedMessage)));
    }
    return std::unexpected(ApiError::with_message(ApiErrorKind::InvalidRefreshToken,
                                                  std::string(kInvalidRefreshTokenMessage)));
  }

  const auto& session = std::get<logic::RefreshedSession>(*outcome);
  auto view = logic::user_to_response(session.user);
  // SSO details are filled into a copy. If build_user_response fails halfway, the untouched view
  // is sent rather than a partly filled one.
  auto completed = view;
  if (auto done = logic::build_user_response(completed, app.pool); done) {
    view = std::move(completed);
  } else {
    // The tokens are committed already; an answer without the SSO details beats none.
    log::get(kAuthLogTarget)
        ->warn("Refresh answer without SSO details for user {}: {}", session.user.id.to_string(),
               done.error().message());
  }
  return http::Response::json(200, refresh_response_json(session, view));
}

http::HandlerResult logout(http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const app::AppState& app = context.app();
  const auto refresh_token = logout_refresh_token(context.request());

  // The result is true only if a live access token with this digest was revoked, and that decides
  // between the user branch and the system client branch below.
  auto revoked = app.jwt_tokens->revoke_token(caller->token_hash);
  if (!revoked) return std::unexpected(ApiError::from(std::move(revoked.error())));

  if (*revoked) {
    if (refresh_token) {
      // The family is revoked for this caller's user id, not on the strength of the token alone.
      // Without a refresh token in the body, this step is skipped.
      auto family = app.jwt_tokens->revoke_refresh_family(caller->user_id, *refresh_token);
      if (!family) return std::unexpected(ApiError::from(std::move(family.error())));
    }
    // Published only once the revocations above have succeeded, so listeners are not told of a
    // sign-out that failed.
    publish_session_revocation(context, logic::SessionRevocation::of_user(caller->user_id));
    return http::Response::empty(204);
  }

  // No live access token has this digest: a system client signing out with its own token (or
  // a user token that another request revoked meanwhile, which then finds nothing here).
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // For a system client, the caller's user_id and username fields carry the client's own identity,
  // which is why they can serve as the actor here.
  auto done = logic::revoke_own_system_client_token_tx(
      *tx, *app.activities, caller->token_hash,
      db::SystemClientActor{caller->user_id, caller->username});
  if (!done) return std::unexpected(ApiError::from(std::move(done.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit: ", committed.error()));
  }
  return http::Response::empty(204);
}

}  // namespace

std::string describe_login_name(std::string_view username) {
  if (text::char_count(username) <= kLoggedUsernameChars) return text::debug_quote(username);
  // The end of the first kLoggedUsernameChars code points: skip that many lead bytes.
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < username.size()) {
    const auto byte = static_cast<unsigned char>(username[end]);
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character and is
    // counted.
    if ((byte & 0xC0) != 0x80) {
      // The loop stops at the lead byte of character 101, after all bytes of character 100, so no
      // character is split. For 101 two-byte characters it stops at byte 200, and the line ends
      // with "(cut, 202 bytes in all)".
      if (chars == kLoggedUsernameChars) break;
      ++chars;
    }
    ++end;
  }
  return fmt::format("{} (cut, {} bytes in all)", text::debug_quote(username.substr(0, end)),
                     username.size());
}

// Recognizes the server's faults by their text, since their kind is the same as that of bad input.
// The texts must match those used where the errors are raised: after a rewording there, the
// failure would be answered as the caller's mistake. Prefixes are compared where a detail follows,
// whole texts where none does.
ApiError sign_in_error(const ServiceError& error) {
  // These travel as invalid input but are the server's fault, never the caller's.
  if (error.kind() == ErrorKind::InvalidInput &&
      (error.text().starts_with("Failed to get JWT secret: ") ||
       error.text().starts_with("Failed to create token: ") ||
       error.text().starts_with("Failed to hash ") ||
       error.text() == "Failed to encrypt JWT secret" ||
       error.text() == "Stored password hash is invalid")) {
    return internal_failure("Sign-in failed: ", error);
  }
  return ApiError::from(error);
}

std::vector<http::Route> auth_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/auth/login",
       .operation = "login",
       .handler = login,
       .body_limit = http::kSmallBodyLimit,
       .admission = login_admission},
      {.method = "POST",
       .pattern = "/api/v1/auth/refresh",
       .operation = "refresh",
       .handler = refresh,
       .body_limit = http::kSmallBodyLimit},
      {.method = "POST",
       .pattern = "/api/v1/auth/logout",
       .operation = "logout",
       .handler = logout,
       .body_limit = http::kSmallBodyLimit},
  };
}

}  // namespace quorvel::rest
