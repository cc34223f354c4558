/*
 * Answers the HTTP requests that create, read, list, change and delete environments. A handler
 * first turns the body, query and path values it needs into typed values, returning at the first
 * error, and only then reads or changes an environment. The writes hand a lambda to
 * in_own_transaction, which gives it the transaction for the matching logic function; the reads go
 * through the environment service held by the app state. Rows that come back from create and
 * update pass through environment_row_to_response before they become JSON.
 */
#include "rest/targeting/environment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/targeting/environment.hpp"
#include "logic/targeting/environment_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::int64_t kDefaultEnvironmentPageSize = 50;
// list_environments builds the JSON of a whole page in memory, so this maximum also bounds the
// work of one request.
constexpr std::int64_t kMaxEnvironmentPageSize = 200;

// {"name": "staging", "active": true} is a complete body: environment_type then stays an empty
// optional. A missing "active" is an error and does not mean false.
json::Decoded<db::CreateEnvironmentRequest> decode_create_environment(const json::Json& body) {
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto active = json::required<bool>(body, "active");
  if (!active) return std::unexpected(std::move(active.error()));
  auto type = json::optional<std::string>(body, "environmentType");
  if (!type) return std::unexpected(std::move(type.error()));
  return db::CreateEnvironmentRequest{
      .name = std::move(*name), .active = *active, .environment_type = std::move(*type)};
}

// Absent and null alike leave a field as it is.
json::Decoded<db::UpdateEnvironmentRequest> decode_update_environment(const json::Json& body) {
  auto name = json::optional<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  // The optional keeps a given false apart from an absent field: {"active": false} arrives as a
  // present value, so code that applies the change has to test for presence, not for truth.
  auto active = json::optional<bool>(body, "active");
  if (!active) return std::unexpected(std::move(active.error()));
  auto type = json::optional<std::string>(body, "environmentType");
  if (!type) return std::unexpected(std::move(type.error()));
  return db::UpdateEnvironmentRequest{
      .name = std::move(*name), .active = *active, .environment_type = std::move(*type)};
}

std::expected<Uuid, ApiError> path_team(const http::RequestContext& context) {
  return path_uuid(context, "team_id", "invalid team_id");
}

std::expected<Uuid, ApiError> path_environment(const http::RequestContext& context) {
  return path_uuid(context, "id", "invalid environment id");
}

// The app state must have its environments service set before the first read request, since the
// pointer is dereferenced here.
const logic::EnvironmentLogic& environment_service(const app::AppState& app) {
  return *app.environments;
}

// Errors have a fixed order: the body, then the team id, then check_environment_creation. A
// request that is wrong in two ways is answered for the earlier one.
http::HandlerResult create_environment(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_environment);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // Refused before a connection is taken; the transaction checks again.
  if (auto valid = logic::check_environment_creation(*body); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  const auto actor = acting_user(context);

  // The lambda captures by reference and uses the body, team id and actor of this handler, so it
  // must have run before the handler returns. Its row or error becomes the answer below.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_environment_tx(tx, *app.activities, *team_id, *body, actor);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, logic::to_json(logic::environment_row_to_response(*created)));
}

http::HandlerResult get_environment(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_environment(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Read before the access check, so an unknown id is 404 to every caller.
  auto environment = environment_service(app).get_environment(id->to_string());
  if (!environment) return std::unexpected(ApiError::from(std::move(environment.error())));
  auto team_id = Uuid::parse(environment->team_id);
  // The team id comes from the stored environment and not from the caller, so one that does not
  // parse is an internal error, not a bad request.
  if (!team_id) return std::unexpected(ApiError::internal());
  // The path names only the environment, so the team that decides access is the one just read from
  // it.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::Environment, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return http::Response::json(200, logic::to_json(*environment));
}

http::HandlerResult list_environments(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultEnvironmentPageSize, kMaxEnvironmentPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto active = query->boolean("active");
  if (!active) return std::unexpected(std::move(active.error()));
  const db::EnvironmentFilter filter{.name = query->filter_text("name"), .active = *active};
  auto team_id = path_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));

  // The path already names the team, so access is settled before the page is read; get_environment
  // has to load its environment first to learn the team.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::Environment, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto page = environment_service(app).list_team_environments_page(team_id->to_string(), filter,
                                                                   bounds->offset, bounds->limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page.error())));

  // Created as an array because a default ordered_json is null: a page without items must come out
  // as [].
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& environment : page->items) items.push_back(logic::to_json(environment));
  return http::Response::json(200, page_answer(std::move(items), *bounds, page->total));
}

http::HandlerResult update_environment(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_environment);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_environment(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Spares a transaction when the body alone is enough to refuse the change. The stored row is not
  // consulted at this point, as only the body is passed.
  if (auto valid = logic::check_environment_change(*body); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  const auto actor = acting_user(context);

  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_environment_tx(tx, id->to_string(), *body, actor, *app.activities);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return http::Response::json(200, logic::to_json(logic::environment_row_to_response(*updated)));
}

http::HandlerResult delete_environment(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_environment(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);

  // Only the error of this result is used. A successful delete has nothing to show, hence the 204
  // without a body.
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_environment_tx(tx, id->to_string(), actor, *app.activities);
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return http::Response::empty(204);
}

}  // namespace

// The placeholder names are tied to the handlers: path_team looks up "team_id" and
// path_environment looks up "id", so a placeholder renamed here must be renamed there too. Routes
// that share a pattern differ only by method, as POST and GET do for a team's environments.
std::vector<http::Route> environment_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/environments",
       .operation = "create_environment",
       .handler = create_environment},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/environments",
       .operation = "list_environments",
       .handler = list_environments},
      {.method = "GET",
       .pattern = "/api/v1/environments/{id}",
       .operation = "get_environment",
       .handler = get_environment},
      {.method = "PATCH",
       .pattern = "/api/v1/environments/{id}",
       .operation = "update_environment",
       .handler = update_environment},
      {.method = "DELETE",
       .pattern = "/api/v1/environments/{id}",
       .operation = "delete_environment",
       .handler = delete_environment},
  };
}

}  // namespace quorvel::rest
