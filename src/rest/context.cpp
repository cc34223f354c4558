/*
 * Deletes or updates one targeting context and then announces the feature flags the change
 * touched. Both handlers check their input first, open a transaction, let the logic layer make the
 * change with the activity log at hand, commit, and only then publish. The logic call returns the
 * affected features, which carries them from inside the transaction to the announcement after it.
 * Leaving early at any step before the commit publishes nothing.
 */
#include "rest/context.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/activity_log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/context_tx.hpp"
#include "logic/feature.hpp"
#include "rest/caller.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

struct UpdateContextRequest {
  std::optional<std::string> key;  // absent or null: unchanged
  // An empty list that was given is a different request from no list at all, so test the optional
  // and not the vector's size.
  std::optional<std::vector<std::string>> entries;
};

// The key is decoded first, so its error is the one reported when both fields have the wrong type.
json::Decoded<UpdateContextRequest> decode_update_context(const json::Json& body) {
  auto key = json::optional<std::string>(body, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto entries = json::optional<std::vector<std::string>>(body, "entries");
  if (!entries) return std::unexpected(std::move(entries.error()));
  return UpdateContextRequest{std::move(*key), std::move(*entries)};
}

std::expected<Uuid, ApiError> path_context_id(const http::RequestContext& context) {
  // A missing parameter is handed on as empty text, which leaves Uuid::parse to judge it like any
  // other value.
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid context id"));
  return *id;
}

// After the commit: the flags the change affects go out to the update streams and the peers.
void publish_context_change(const http::RequestContext& context,
                            const std::vector<db::Feature>& features) {
  // Sends one update per feature, in the order given; a change that affects no feature sends
  // nothing.
  for (const auto& feature : features) {
    logic::send_feature_update(context.app().channels.feature_updates, feature);
  }
}

// The id is parsed before the transaction begins, so a malformed one costs no database work.
http::HandlerResult delete_context(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_context_id(context);
  if (!id) return std::unexpected(std::move(id.error()));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // A failed step leaves the transaction to its destructor, which rolls it back.
  auto affected = logic::delete_context_in_transaction(*tx, *app.activities, id->to_string(),
                                                       acting_user(context));
  // Errors from the logic layer are mapped by ApiError::from, while a failure to begin or commit
  // is reported as an internal one.
  if (!affected) return std::unexpected(ApiError::from(std::move(affected.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Must stay behind the commit check: sent earlier, it would announce a deletion that could still
  // be rolled back.
  publish_context_change(context, *affected);
  return http::Response::empty(204);
}

// The body is read before the path id, so a request with both wrong is answered for its body. The
// content check also runs ahead of the transaction, so a refused update never opens one.
http::HandlerResult update_context(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_context);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_context_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto valid = logic::check_context_update(body->key, body->entries); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // The key and entries go in as optionals, so the logic layer can still tell a field that was not
  // given from one that was.
  auto change = logic::update_context_in_transaction(*tx, id->to_string(), body->key,
                                                     body->entries, acting_user(context),
                                                     *app.activities);
  if (!change) return std::unexpected(ApiError::from(std::move(change.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  publish_context_change(context, change->affected_features);
  // Answers with the context the transaction returned, so no second read is needed that might
  // already see a later change.
  return http::Response::json(200, logic::to_json(change->context));
}

}  // namespace

std::vector<http::Route> context_routes() {
  return {
      {.method = "DELETE",
       .pattern = "/api/v1/contexts/{id}",
       .operation = "delete_context",
       .handler = delete_context},
      {.method = "PATCH",
       .pattern = "/api/v1/contexts/{id}",
       .operation = "update_context",
       .handler = update_context},
  };
}

}  // namespace quorvel::rest
