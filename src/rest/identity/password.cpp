#include "rest/identity/password.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/password_change.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/auth.hpp"
#include "rest/identity/session_revocation.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

struct SetTemporaryPasswordRequest {
  std::string temporary_password;
};

struct ResetPasswordRequest {
  std::string current_password;
  std::string new_password;
};

json::Decoded<SetTemporaryPasswordRequest> decode_set_temporary_password(const json::Json& body) {
  auto password = json::required<std::string>(body, "temporaryPassword");
  if (!password) return std::unexpected(std::move(password.error()));
  return SetTemporaryPasswordRequest{std::move(*password)};
}

json::Decoded<ResetPasswordRequest> decode_reset_password(const json::Json& body) {
  auto current = json::required<std::string>(body, "currentPassword");
  if (!current) return std::unexpected(std::move(current.error()));
  auto fresh = json::required<std::string>(body, "newPassword");
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return ResetPasswordRequest{std::move(*current), std::move(*fresh)};
}

// Who may call is decided before the handler runs: the access policy admits only an
// administrator's user session to this route.
http::HandlerResult set_temporary_password(http::RequestContext& context) {
  auto request = read_json_body(context.request(), decode_set_temporary_password);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto user_id = Uuid::parse(context.param("id").value_or(""));
  if (!user_id) return std::unexpected(ApiError::invalid_input("invalid user_id"));

  const auto actor = acting_user(context);
  // Hashed before the transaction: no connection is held while the hash waits or runs.
  const auto temporary_password = logic::hash_new_password(request->temporary_password);

  auto tx = context.app().pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to begin transaction: ", tx.error()));
  // Dropped without commit, the transaction rolls back.
  if (auto changed = logic::set_temporary_password_in_tx(*tx, *user_id, temporary_password, actor);
      !changed) {
    return std::unexpected(sign_in_error(changed.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return http::Response::empty(204);
}

http::HandlerResult reset_password(http::RequestContext& context) {
  auto request = read_json_body(context.request(), decode_reset_password);
  if (!request) return std::unexpected(std::move(request.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const app::AppState& app = context.app();

  // A stolen access token must not give unlimited guesses at its owner's password: wrong
  // current passwords count against the user's own quota, at the rate of logins.
  KeyedLimiter* const limiter = app.password_check_limiter.get();
  if (limiter != nullptr) {
    if (const auto refused = check_inbound_limit(*limiter, caller->user_id); refused.limited) {
      return std::unexpected(ApiError::too_many_requests(refused.retry_after_secs));
    }
  }
  auto reset = logic::reset_own_password(*app.pool, *caller, request->current_password,
                                         request->new_password);
  if (limiter != nullptr && (reset || !logic::is_wrong_current_password(reset.error()))) {
    give_back_inbound_cell(*limiter, caller->user_id);
  }
  if (!reset) return std::unexpected(sign_in_error(reset.error()));
  // Live dashboard streams of the sessions just ended close at once; the caller's own stays.
  if (reset->revoked_access_tokens > 0) {
    publish_session_revocation(context, logic::SessionRevocation::of_user(caller->user_id));
  }
  return http::Response::empty(204);
}

}  // namespace

std::vector<http::Route> password_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/auth/users/{id}/temporary-password",
       .operation = "set_temporary_password",
       .handler = set_temporary_password,
       .body_limit = http::kSmallBodyLimit},
      {.method = "POST",
       .pattern = "/api/v1/auth/reset-password",
       .operation = "reset_password",
       .handler = reset_password,
       .body_limit = http::kSmallBodyLimit},
  };
}

}  // namespace quorvel::rest
