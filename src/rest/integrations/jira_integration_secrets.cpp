/*
 * Three handlers that change the secrets of one integration, and the table that binds them to
 * their paths. Each turns the path and the caller into a SecretRequest, runs one logic call
 * through in_integration_transaction and maps what comes back to an answer. A failure at any step
 * returns at once as an ApiError, so the steps after it do not run. The two handlers that make a
 * secret put it in their answer; the removal answers without a body.
 */
#include "rest/integrations/jira_integration_secrets.hpp"

#include <utility>

#include "logic/integrations/jira/jira_integration_secrets.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/integrations/jira_integration_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The integration id of the path and the user acting on it, in that order of checks.
struct SecretRequest {
  Uuid id;
  logic::ActingUser actor;
};

// The id is parsed before the caller is asked for, so a request with a malformed id and no caller
// is answered for its id.
std::expected<SecretRequest, ApiError> secret_request(const http::RequestContext& context) {
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return SecretRequest{.id = *id, .actor = {.id = caller->user_id, .username = caller->username}};
}

http::HandlerResult rotate_jira_integration_secret(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = secret_request(context);
  if (!request) return std::unexpected(std::move(request.error()));
  // The id is passed twice: to the logic call, which acts on it, and to the wrapper, which
  // compares it with the id inside a NotFound error to choose the wording.
  auto rotated = in_integration_transaction(app, request->id, [&](db::Tx& tx) {
    return logic::rotate_jira_integration_secret_tx(tx, *app.activities, request->id,
                                                    request->actor);
  });
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  return respond_with_integration_secret(200, jira_integration_response(rotated->integration),
                                         rotated->secret);
}

http::HandlerResult generate_jira_native_webhook_secret(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = secret_request(context);
  if (!request) return std::unexpected(std::move(request.error()));
  // Refused before the database is asked anything, so also for an id of no integration.
  const crypto::EncryptionKey* key = app.encryption_key.get();
  // Past this check the pointer is not null, so the logic call below is handed a usable key.
  if (key == nullptr)
    return std::unexpected(ApiError::from(ServiceError(ErrorKind::EncryptionKeyMissing)));
  auto generated = in_integration_transaction(app, request->id, [&](db::Tx& tx) {
    return logic::generate_jira_native_webhook_secret_tx(tx, *app.activities, key, request->id,
                                                         request->actor);
  });
  if (!generated) return std::unexpected(std::move(generated.error()));
  // The secret is answered alone here, without the integration that a rotation sends along with
  // it.
  nlohmann::ordered_json answer;
  answer["secret"] = generated->secret;
  return http::Response::json(200, answer);
}

// The encryption key is neither checked nor passed on, so a server without one does not refuse a
// removal here.
http::HandlerResult remove_jira_native_webhook_secret(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = secret_request(context);
  if (!request) return std::unexpected(std::move(request.error()));
  auto removed = in_integration_transaction(app, request->id, [&](db::Tx& tx) {
    return logic::remove_jira_native_webhook_secret_tx(tx, *app.activities, request->id,
                                                       request->actor);
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return http::Response::empty(204);
}

}  // namespace

// Generation and removal share a pattern and differ by method alone. The name in braces is the one
// that secret_request reads, so both must change together.
std::vector<http::Route> jira_integration_secret_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/jira-integrations/{id}/rotate-secret",
       .operation = "rotate_jira_integration_secret",
       .handler = rotate_jira_integration_secret},
      {.method = "POST",
       .pattern = "/api/v1/jira-integrations/{id}/native-webhook-secret",
       .operation = "generate_jira_native_webhook_secret",
       .handler = generate_jira_native_webhook_secret},
      {.method = "DELETE",
       .pattern = "/api/v1/jira-integrations/{id}/native-webhook-secret",
       .operation = "remove_jira_native_webhook_secret",
       .handler = remove_jira_native_webhook_secret},
  };
}

}  // namespace quorvel::rest
