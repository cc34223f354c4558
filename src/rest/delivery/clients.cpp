/*
 * Manages SDK clients by checking each request, calling the logic layer or the client store, and
 * returning the result as JSON. Writes run inside in_own_transaction, which gives the logic call
 * its transaction and hands back either the result or a ready ApiError. Reads go straight to the
 * client store and check the caller against the client's team. Deletion alone also sends a
 * message, to end the client's open streams.
 */
#include "rest/delivery/clients.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/client.hpp"
#include "logic/delivery/client_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/delivery/clients_body.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// 50 clients unless asked, never more than 200.
constexpr std::int64_t kDefaultClientPageSize = 50;
constexpr std::int64_t kMaxClientPageSize = 200;

// Used only for the refusal text; the matching is done by parse_client_type_api_word, so both must
// know the same words.
constexpr std::array<std::string_view, 2> kClientTypeQueryWords = {"WEB", "BACKEND"};

// The parameter name must match the {id} placeholder in the patterns of client_routes;
// path_client_team depends on {team_id} in the same way.
std::expected<Uuid, ApiError> path_client(const http::RequestContext& context) {
  return path_uuid(context, "id", "invalid client id");
}

std::expected<Uuid, ApiError> path_client_team(const http::RequestContext& context) {
  return path_uuid(context, "team_id", "invalid team_id");
}

// Exactly "WEB" or "BACKEND" when given.
std::expected<std::optional<db::ClientType>, ApiError> client_type_query(const QueryParams& query) {
  const auto word = query.text("clientType");
  // This is a success holding an empty optional, meaning no filter on the type; a word that is not
  // known becomes an error below.
  if (!word) return std::nullopt;
  auto type = logic::parse_client_type_api_word(*word);
  if (!type) {
    return std::unexpected(
        ApiError::invalid_input("Failed to deserialize query string: " +
                                json::unknown_variant(*word, kClientTypeQueryWords)));
  }
  return type;
}

// Checks run in the order body, team id, content, environment id, and the first to fail gives the
// answer. The transaction starts only when all have passed.
http::HandlerResult create_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_client_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_client_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  const auto actor = acting_user(context);
  // Refused before a connection is taken.
  if (auto valid = logic::check_client_creation(*body); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  // The body carries the environment id as text, so its form is checked here, after the content
  // check and before the transaction.
  auto environment_id = Uuid::parse(body->environment_id);
  if (!environment_id) return std::unexpected(ApiError::invalid_input("invalid environment_id"));

  // The lambda's result becomes the outcome of the whole call, so created holds either the new
  // client or the error to return.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_client_tx(tx, *app.activities, *team_id, *environment_id, *body, actor);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, logic::to_json(*created));
}

// The path names no team, so the client has to be loaded to learn which team the caller must have
// access to.
http::HandlerResult get_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_client(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Read before the access check, so an unknown id is 404 to every caller.
  auto client = app.clients->get_client(id->to_string());
  if (!client) return std::unexpected(ApiError::from(std::move(client.error())));
  auto team_id = Uuid::parse(client->team_id);
  // This id comes from the stored client and not from the request, so a malformed one is an
  // internal error, not invalid input.
  if (!team_id) return std::unexpected(ApiError::internal());
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Client, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return http::Response::json(200, logic::to_json(*client));
}

// The whole query is parsed before the team id and the access check, so a malformed filter is
// refused whoever asks. The store is reached only after access is granted.
http::HandlerResult list_clients(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultClientPageSize, kMaxClientPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto enabled = query->boolean("enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto client_type = client_type_query(*query);
  if (!client_type) return std::unexpected(std::move(client_type.error()));
  // Each part is optional: without enabled or clientType in the query, that field stays empty.
  const db::ClientFilter filter{
      .name = query->filter_text("name"), .enabled = *enabled, .client_type = *client_type};
  auto team_id = path_client_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Client, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // The bounds are never negative.
  auto page = app.clients->list_team_clients_offset(team_id->to_string(), filter,
                                                    static_cast<std::uint64_t>(bounds->offset),
                                                    static_cast<std::uint64_t>(bounds->limit));
  if (!page) return std::unexpected(ApiError::from(std::move(page.error())));
  // Created as an array on purpose: a default JSON value is null, and a page without clients would
  // then answer null in place of an empty list.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& client : page->items) items.push_back(logic::to_json(client));
  // The total comes from the store along with the page, and the bounds are the ones actually used,
  // defaults included.
  return http::Response::json(200, page_answer(std::move(items), *bounds, page->total));
}

// The body is read before the path id, so its error is the one returned when both are wrong.
http::HandlerResult update_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_client_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_client(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  // Refused before a connection is taken, so a bad request is 400 even for an unknown id.
  if (auto valid = logic::check_client_change(*body); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }

  // The id goes in unchecked beyond its form; whether such a client exists is found out inside the
  // transaction.
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_client_tx(tx, *app.activities, *id, *body, actor);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return http::Response::json(200, logic::to_json(*updated));
}

// Works in three steps whose order matters: read the client, delete it in a transaction, then
// announce the revocation. An error in either of the first two returns before anything is sent.
http::HandlerResult delete_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_client(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  auto client = app.clients->get_client(id->to_string());
  // An unknown id ends here, before a transaction is opened.
  if (!client) return std::unexpected(ApiError::from(std::move(client.error())));
  // Name and team are taken while the client can still be read and travel with the id into the
  // transaction. The strings are moved out, so client must not be used after this.
  const logic::DeletedClient deleted_client{
      .id = *id, .name = std::move(client->name), .team_id = std::move(client->team_id)};

  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_client_tx(tx, *app.activities, deleted_client, actor);
  });
  // Keeps the revocation below from reaching streams of a client whose deletion failed.
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Only now: the client's open update streams end with it. Nobody listening is no failure.
  app.channels.client_revocations.send(logic::ClientRevocation{.client_id = *id});
  return http::Response::empty(204);
}

// Takes no body: the path id and the acting user are all the input there is.
http::HandlerResult rotate_client_key(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_client(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  // Announces nothing: from the commit on only the new key matches, and open streams of the
  // client end at their next credential check.
  auto rotated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::rotate_client_key_tx(tx, *app.activities, *id, actor);
  });
  // Returning here keeps a key from a failed rotation out of the answer.
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  return http::Response::json(200, logic::to_json(*rotated));
}

}  // namespace

// The handlers are local to this source file and are reached through this table. Patterns repeat
// with different methods, so the method and the pattern together pick the handler: GET and POST on
// the team's clients lead to list_clients and create_client.
std::vector<http::Route> client_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/clients",
       .operation = "create_client",
       .handler = create_client},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/clients",
       .operation = "list_clients",
       .handler = list_clients},
      {.method = "GET",
       .pattern = "/api/v1/clients/{id}",
       .operation = "get_client",
       .handler = get_client},
      {.method = "PATCH",
       .pattern = "/api/v1/clients/{id}",
       .operation = "update_client",
       .handler = update_client},
      {.method = "DELETE",
       .pattern = "/api/v1/clients/{id}",
       .operation = "delete_client",
       .handler = delete_client},
      {.method = "POST",
       .pattern = "/api/v1/clients/{id}/rotate-key",
       .operation = "rotate_client_key",
       .handler = rotate_client_key},
  };
}

}  // namespace quorvel::rest
