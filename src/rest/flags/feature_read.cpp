/*
 * Reads one flag in full or deletes it. A read loads the flag, takes the team from it, checks the
 * caller against that team and only then adds the stages, relationships and variants. A delete
 * runs in its own transaction, and the removal is published after that transaction has succeeded,
 * never for a refused delete.
 */
#include "rest/flags/feature_read.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "database/transaction.hpp"
#include "logic/flags/delete_blockers.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

std::expected<Uuid, ApiError> feature_read_path_id(const http::RequestContext& context) {
  return parse_id(context.param("id").value_or(""), "feature id");
}

http::HandlerResult get_feature(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = feature_read_path_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Loaded before the access check: the flag's team decides it.
  auto record = app.features->get_feature(id->to_string());
  if (!record) return std::unexpected(ApiError::from(std::move(record.error())));
  // The team is taken from the record before the record is moved into the answer further down.
  auto team_id = parse_id(record->team_id, "team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The remaining parts are loaded only for a caller who passed the check, so a refused one costs
  // a single flag read.
  auto answer = load_feature_for_handler(std::move(*record), *app.features);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

http::HandlerResult delete_feature(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = feature_read_path_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const logic::FeatureActor actor{.name = caller->username, .id = caller->user_id};

  // The blocker check and the delete share one call and one transaction, so the decision and the
  // removal stand or fall together. A blocked delete comes back as an error and leaves through the
  // return below.
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_feature_unless_blocked(tx, *app.activities, *id, actor);
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The team and key come from the result of the delete, because the flag can no longer be looked
  // up by its id at this point.
  app.features->publish_feature_removal(deleted->team_id, deleted->key);
  return http::Response::empty(204);
}

}  // namespace

std::vector<http::Route> feature_read_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}",
       .operation = "get_feature",
       .handler = get_feature},
      {.method = "DELETE",
       .pattern = "/api/v1/features/{id}",
       .operation = "delete_feature",
       .handler = delete_feature},
  };
}

}  // namespace quorvel::rest
