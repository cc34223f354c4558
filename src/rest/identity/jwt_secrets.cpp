/*
 * Lists, rotates and deactivates the token signing secrets over HTTP. The handlers pass the same
 * administrator check before they touch the secret store held by the application state. Rotation
 * and deactivation then open a transaction from the pool, hand it to the logic layer together with
 * the store, and commit before they answer. Listing and rotation share one JSON shape, in which
 * the secret shows only as a short digest. Deactivation also announces that the sessions have
 * ended, once its commit has succeeded.
 */
#include "rest/identity/jwt_secrets.hpp"

#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/jwt_secret_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/auth.hpp"
#include "rest/identity/session_revocation.hpp"

namespace quorvel::rest {
namespace {

std::string rfc3339(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

http::HandlerResult list_jwt_secrets(http::RequestContext& context) {
  if (auto caller = require_manage_jwt_secrets(context); !caller) {
    return std::unexpected(std::move(caller.error()));
  }
  auto secrets = context.app().jwt_secrets->list_secrets();
  if (!secrets) return std::unexpected(ApiError::from(secrets.error()));
  // Starting from an explicit array makes an empty store answer [], where a default JSON value
  // would serialize as null.
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& secret : *secrets) body.push_back(jwt_secret_response(secret));
  return http::Response::json(200, body);
}

http::HandlerResult generate_jwt_secret(http::RequestContext& context) {
  auto caller = require_manage_jwt_secrets(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  auto tx = context.app().pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to begin transaction: ", tx.error()));
  // Any failure below drops the transaction, which rolls it back.
  auto rotation = logic::rotate_jwt_secret_tx(*tx, *context.app().jwt_secrets, *caller);
  if (!rotation) return std::unexpected(sign_in_error(rotation.error()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Built after the commit, so a 201 does not describe a secret whose rotation was rolled back.
  return http::Response::json(201, jwt_secret_response(rotation->secret));
}

http::HandlerResult deactivate_all_jwt_secrets(http::RequestContext& context) {
  auto caller = require_manage_jwt_secrets(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  auto tx = context.app().pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to begin transaction: ", tx.error()));
  auto done = logic::deactivate_all_jwt_secrets_tx(*tx, *context.app().jwt_secrets, *caller);
  if (!done) return std::unexpected(ApiError::from(done.error()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Must stay below the commit: a failed commit returns earlier, and sessions that are still valid
  // are then not announced as ended.
  publish_session_revocation(context, logic::SessionRevocation::all_sessions());
  return http::Response::empty(204);
}

}  // namespace

std::expected<logic::AuthenticatedUser, ApiError> require_manage_jwt_secrets(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  if (caller->is_admin) return caller;
  // The deny is recorded through the pool, not a transaction: the handlers run this check before
  // they open one, so no rollback of theirs can take the audit entry with it.
  logic::record_handler_deny(context.app().pool, "manage_jwt_secrets",
                             logic::label(logic::PolicyReason::AdminAccessRequired),
                             caller->policy_actor(), logic::ResourceKind::JwtSecret, std::nullopt,
                             std::nullopt);
  return std::unexpected(ApiError::forbidden("Admin access required"));
}

std::string secret_preview(const db::JwtSecret& secret) {
  if (!secret.secret) return "unavailable";
  // A SHA-256 digest has 64 hexadecimal digits and 12 of them are kept: the value "abc" gives
  // "sha256:ba7816bf8f01". That lets an administrator tell secrets apart without seeing one.
  return "sha256:" + crypto::sha256_hex(*secret.secret).substr(0, 12);
}

nlohmann::ordered_json jwt_secret_response(const db::JwtSecret& secret) {
  // An ordered JSON object keeps insertion order, so the order of these assignments is the key
  // order clients see.
  nlohmann::ordered_json body;
  body["id"] = secret.id.to_string();
  body["isActive"] = secret.is_active;
  body["createdAt"] = rfc3339(secret.created_at);
  // The creator and the expiry are optional, yet their keys are assigned either way, so the object
  // has the same six keys for each secret.
  body["createdBy"] = json::or_null(
      secret.created_by ? std::optional(secret.created_by->to_string()) : std::nullopt);
  body["expiresAt"] =
      json::or_null(secret.expires_at ? std::optional(rfc3339(*secret.expires_at)) : std::nullopt);
  body["secretPreview"] = secret_preview(secret);
  return body;
}

std::vector<http::Route> jwt_secret_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/auth/jwt-secrets",
       .operation = "list_jwt_secrets",
       .handler = list_jwt_secrets},
      {.method = "POST",
       .pattern = "/api/v1/auth/jwt-secrets",
       .operation = "generate_jwt_secret",
       .handler = generate_jwt_secret},
      {.method = "POST",
       .pattern = "/api/v1/auth/jwt-secrets/deactivate-all",
       .operation = "deactivate_all_jwt_secrets",
       .handler = deactivate_all_jwt_secrets},
  };
}

}  // namespace quorvel::rest
