/*
 * Reads, lists, creates, changes and deletes integrations for REST callers. The two reads go
 * straight to the service in the application state; the three changes resolve the acting user and
 * run a logic call inside a transaction. Update and delete leave that transaction to
 * in_integration_transaction, while creation begins and commits its own, since the id in its path
 * is a team's. Handlers that take a body judge it before the path and the caller. Errors of the
 * logic layer become an ApiError before they leave a handler.
 */
#include "rest/integrations/jira_integrations.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/integrations/jira/jira_integration.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "logic/integrations/jira/jira_integration_secrets.hpp"
#include "logic/integrations/jira/jira_integration_update.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/integrations/jira_integration_transaction.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Does not resolve a caller: nothing in this read depends on who asks.
http::HandlerResult get_jira_integration(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto integration = app.jira_integrations->get_integration(*id);
  if (!integration) return std::unexpected(ApiError::from(std::move(integration).error()));
  // The result is an optional inside an expected. The test above catches a read that failed, this
  // one a read that succeeded and found no integration.
  if (!*integration) return std::unexpected(jira_integration_not_found(*id));
  return respond_with_integration(200, jira_integration_response(**integration));
}

http::HandlerResult list_jira_integrations(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = path_uuid(context, "team_id", "invalid team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto integrations = app.jira_integrations->list_team_integrations(*team_id);
  if (!integrations) return std::unexpected(ApiError::from(std::move(integrations).error()));
  // Started as an explicit array because a default-constructed JSON value is null: a team without
  // integrations is answered with an empty list under "items", not with null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& integration : *integrations) {
    items.push_back(jira_integration_response(integration));
  }
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

// The checks run in a fixed order: body, team id, caller. A request that is wrong in all three is
// answered for its body, and no transaction is begun until all of them have passed.
http::HandlerResult create_jira_integration(http::RequestContext& context) {
  const auto& app = context.app();
  // An alias that the object names twice means its last value, as a map read from it does.
  auto document = parse_json_document(context.request(), {.repeats_kept_in = "environmentAliases"});
  if (!document) return std::unexpected(std::move(document.error()));
  // Parsing yields an ApiError ready to return, but decoding yields a JSON error, which
  // json_body_rejected has to turn into one first.
  auto request = decode_create_jira_integration(*document);
  if (!request) return std::unexpected(json_body_rejected(request.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const logic::ActingUser actor{.id = caller->user_id, .username = caller->username};

  // The shared wrapper rewords a not-found of an integration, and here there is none yet. The
  // transaction is therefore handled by hand, with a failure to begin and a failure to commit each
  // given its own internal message.
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto created = logic::create_jira_integration_tx(*tx, *app.activities, *team_id, *request, actor);
  if (!created) {
    // Both the kind and the id must match. A NotFound that names some other id goes through the
    // shared mapping below, so the team is not blamed for it.
    if (created.error().kind() == ErrorKind::NotFound && created.error().id() == *team_id) {
      return std::unexpected(ApiError::not_found("Team " + team_id->to_string() + " not found"));
    }
    return std::unexpected(ApiError::from(std::move(created).error()));
  }
  // The commit has to succeed before the answer is built. Otherwise the caller would be given the
  // secret of an integration that was not stored.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return respond_with_integration_secret(201, jira_integration_response(created->integration),
                                         created->secret);
}

// Keeps the order of creation: body, then path id, then caller, and only then the transaction.
http::HandlerResult update_jira_integration(http::RequestContext& context) {
  const auto& app = context.app();
  // An alias that the object names twice means its last value, as at creation.
  auto document = parse_json_document(context.request(), {.repeats_kept_in = "environmentAliases"});
  if (!document) return std::unexpected(std::move(document.error()));
  auto request = decode_update_jira_integration(*document);
  if (!request) return std::unexpected(json_body_rejected(request.error()));
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const logic::ActingUser actor{.id = caller->user_id, .username = caller->username};
  // The insecure HTTP setting is read from the configuration and handed down, so the logic call
  // gets it as an argument. The captures are references, which is enough because the outcome is
  // examined right after the call, while the locals are still alive.
  auto updated = in_integration_transaction(app, *id, [&](db::Tx& tx) {
    return logic::update_jira_integration_tx(
        tx, *app.activities, app.config->jira.allow_insecure_http, *id, *request, actor);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The logic call returns the integration without a secret, so the plain response is used, not
  // the one that carries a secret.
  return respond_with_integration(200, jira_integration_response(*updated));
}

// The end of an integration: no soft delete, no undo. Its shadow user stays, disabled, so the
// records that name it still do.
http::HandlerResult delete_jira_integration(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const logic::ActingUser actor{.id = caller->user_id, .username = caller->username};
  // The acting user goes along with the id and the activities, as in the other changes. A
  // not-found for this id gets the integration's own wording from the wrapper.
  auto deleted = in_integration_transaction(app, *id, [&](db::Tx& tx) {
    return logic::delete_jira_integration_tx(tx, *app.activities, *id, actor);
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return http::Response::empty(204);
}

}  // namespace

// Listing and creation sit under the team, while the other three address an integration by its id
// alone. The placeholder names "team_id" and "id" are the strings that the handlers pass to
// path_uuid, so renaming one here means renaming it there.
std::vector<http::Route> jira_integration_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/jira-integrations",
       .operation = "list_jira_integrations",
       .handler = list_jira_integrations},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/jira-integrations",
       .operation = "create_jira_integration",
       .handler = create_jira_integration},
      {.method = "GET",
       .pattern = "/api/v1/jira-integrations/{id}",
       .operation = "get_jira_integration",
       .handler = get_jira_integration},
      {.method = "PATCH",
       .pattern = "/api/v1/jira-integrations/{id}",
       .operation = "update_jira_integration",
       .handler = update_jira_integration},
      {.method = "DELETE",
       .pattern = "/api/v1/jira-integrations/{id}",
       .operation = "delete_jira_integration",
       .handler = delete_jira_integration},
  };
}

}  // namespace quorvel::rest
