/*
 * Serves create, read, list, update and delete of targeting contexts. The handlers decode and
 * check their input step by step and answer with the first failure met. The three writes then keep
 * one order: begin a transaction, run the logic step, commit, publish the affected flags, answer.
 * The two reads open no transaction here; they check access against the owning team, which
 * get_context learns from the loaded context and list_contexts from the path.
 */
#include "rest/targeting/context.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/targeting/context.hpp"
#include "logic/targeting/context_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Paging of the team listing: 50 contexts unless asked, never more than 200.
constexpr std::int64_t kDefaultContextPageSize = 50;
constexpr std::int64_t kMaxContextPageSize = 200;

struct CreateContextRequest {
  std::string key;  // stored as sent
  std::vector<std::string> entries;
};

// {"key": ..., "entries": [...]}, or its sequence form [key, entries]; other members are ignored.
json::Decoded<CreateContextRequest> decode_create_context(const json::Json& body) {
  // The sequence form is positional, so its length must match exactly: ["beta", ["u1"]] gives key
  // "beta" with one entry, while ["beta"] is refused with "invalid length 1, expected struct
  // CreateContextRequest with 2 elements".
  if (body.is_array()) {
    if (body.size() != 2) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct CreateContextRequest with 2 elements", body.size()));
    }
    // The key is read before the entries, here and in the object form, so a body with both wrong
    // reports the key.
    auto key = json::read<std::string>(body[0]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto entries = json::read<std::vector<std::string>>(body[1]);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return CreateContextRequest{std::move(*key), std::move(*entries)};
  }
  // Any other kind of JSON value is refused as a wrong type before members are looked up, so it is
  // not reported as a missing "key".
  if (!body.is_object()) return std::unexpected(json::invalid_type(body, "a map"));
  auto key = json::required<std::string>(body, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto entries = json::required<std::vector<std::string>>(body, "entries");
  if (!entries) return std::unexpected(std::move(entries.error()));
  return CreateContextRequest{std::move(*key), std::move(*entries)};
}

// A partial change. An empty optional travels through the check and into the update step as it is,
// so "not sent" stays distinct from a list that was sent with no entries.
struct UpdateContextRequest {
  std::optional<std::string> key;  // absent or null: unchanged
  std::optional<std::vector<std::string>> entries;
};

// Has no array branch, unlike the decoder for creation, and update_context accordingly does not
// ask read_json_body to accept a sequence. A body with neither member is not refused here.
json::Decoded<UpdateContextRequest> decode_update_context(const json::Json& body) {
  auto key = json::optional<std::string>(body, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto entries = json::optional<std::vector<std::string>>(body, "entries");
  if (!entries) return std::unexpected(std::move(entries.error()));
  return UpdateContextRequest{std::move(*key), std::move(*entries)};
}

// Parsing first means the logic layer gets the text the Uuid itself writes through to_string(),
// not the caller's spelling of it.
std::expected<Uuid, ApiError> path_context_id(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid context id"));
  return *id;
}

// Shared by creation and listing, whose paths name the team; the other paths carry just the
// context id.
std::expected<Uuid, ApiError> path_context_team_id(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("team_id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid team_id"));
  return *id;
}

// After the commit: the flags the change affects go out to the update streams and the peers.
void publish_context_change(const http::RequestContext& context,
                            const std::vector<Uuid>& features) {
  // No result is examined here: the change is already committed, so the handler goes on to its
  // success answer.
  context.app().contexts->publish_features(features);
}

// The delete step returns the flags the deletion affects. They are held until the commit has
// succeeded and then published, so a deletion that was rolled back is not announced.
http::HandlerResult delete_context(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_context_id(context);
  if (!id) return std::unexpected(std::move(id.error()));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // A failed step leaves the transaction to its destructor, which rolls it back.
  auto affected = logic::delete_context_in_transaction(*tx, *app.activities, id->to_string(),
                                                       acting_user(context));
  if (!affected) return std::unexpected(ApiError::from(std::move(affected.error())));
  // A failed commit returns here, ahead of the publishing and the 204.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  publish_context_change(context, *affected);
  return http::Response::empty(204);
}

// The body is judged before the path id, so a request wrong in both is answered for its body.
// Decoding, id and content are all settled before a transaction begins, so refused input does not
// take one from the pool.
http::HandlerResult update_context(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_context);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_context_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Gets the optionals themselves, so the check sees which fields were sent.
  if (auto valid = logic::check_context_input(body->key, body->entries); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto change = logic::update_context_in_transaction(*tx, id->to_string(), body->key, body->entries,
                                                     acting_user(context), *app.activities);
  if (!change) return std::unexpected(ApiError::from(std::move(change.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // The step's result has two parts: the affected flags go to the publisher, the changed context
  // becomes the answer.
  publish_context_change(context, change->affected_features);
  return http::Response::json(200, logic::to_json(std::move(change->context)));
}

// Follows the same order as update_context, with the team id from the path in place of a context
// id. Both fields are required by the decoder, so the content check sees two real values.
http::HandlerResult create_context(http::RequestContext& context) {
  const auto& app = context.app();
  // accept_sequence goes together with the array branch of decode_create_context; change one and
  // the other has to follow.
  auto body = read_json_body(context.request(), decode_create_context, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_context_team_id(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto valid = logic::check_context_input(body->key, body->entries); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto created = logic::create_context_tx(*tx, team_id->to_string(), body->key, body->entries,
                                          acting_user(context), *app.activities);
  if (!created) return std::unexpected(ApiError::from(std::move(created.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Creation too can affect flags, so it publishes just as update and deletion do.
  publish_context_change(context, created->affected_features);
  return http::Response::json(201, logic::to_json(std::move(created->context)));
}

http::HandlerResult get_context(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_context_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Loaded first: an unknown id is 404 whoever asks.
  auto found = app.contexts->get_context(id->to_string());
  if (!found) return std::unexpected(ApiError::from(std::move(found.error())));
  // The path carries no team, so the access check takes it from the loaded context, whose team_id
  // is text and must be parsed first.
  auto team_id = Uuid::parse(found->team_id);
  if (!team_id) return std::unexpected(ApiError::invalid_input("invalid team id"));
  // The context is already in memory here, but nothing of it enters the answer until this check
  // has passed.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Context, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return http::Response::json(200, logic::to_json(std::move(*found)));
}

// Query, page bounds and team id are checked in that order, then access, and the service is asked
// last.
http::HandlerResult list_contexts(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultContextPageSize, kMaxContextPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto team_id = path_context_team_id(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  const auto key = query->filter_text("key");
  // The team is known from the path, so access can be decided before anything is loaded, the
  // reverse of get_context.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Context, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto page = app.contexts->list_team_contexts_offset(team_id->to_string(), key, bounds->offset,
                                                      bounds->limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page.error())));
  // Made an array explicitly: a default-constructed JSON value is null, so a page without contexts
  // would otherwise be answered as null instead of [].
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // Each context is moved out of the page; the total read below is a separate member and is not
  // touched by that.
  for (auto& found : page->contexts) items.push_back(logic::to_json(std::move(found)));
  return http::Response::json(200, page_answer(std::move(items), *bounds, page->total));
}

}  // namespace

// The handlers look parameters up by name, "id" and "team_id", so a placeholder renamed in a
// pattern must be renamed in path_context_id or path_context_team_id as well. Two patterns appear
// more than once and are told apart by method.
std::vector<http::Route> context_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/contexts",
       .operation = "create_context",
       .handler = create_context},
      {.method = "GET",
       .pattern = "/api/v1/contexts/{id}",
       .operation = "get_context",
       .handler = get_context},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/contexts",
       .operation = "list_contexts",
       .handler = list_contexts},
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
