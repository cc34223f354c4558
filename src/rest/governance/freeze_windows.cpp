/*
 * Serves the listing, creation, change and deletion of freeze windows, and the question which
 * window is in force for an environment. The three writing handlers get their caller from one
 * shared permission check, run the store call in a transaction of its own and pass that caller on
 * as the acting user. The two reading handlers check access against the team in the path and query
 * the pool directly. Creation and change also hand the window's reason on to be recorded, which
 * must wait until the transaction has succeeded.
 */
#include "rest/governance/freeze_windows.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/governance/freeze_window_records.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/governance/freeze_window.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/freeze_window_body.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The caller, when they may manage freeze windows. A refusal is recorded as the caller's
// `policy_deny` before it is answered. The guard has already required the Team Admin role for
// these paths; this rule stands for whoever it admits.
std::expected<logic::AuthenticatedUser, ApiError> require_freeze_manager(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (!logic::may_manage_freeze_windows(*caller)) {
    // Both trailing values stay empty because this check runs before a handler has parsed an id
    // from the path, and a creation has no window yet.
    logic::record_request_deny("operate_safety", "team_admin_required", context.app().pool, *caller,
                               logic::ResourceKind::FreezeWindow, std::nullopt, std::nullopt);
    return std::unexpected(ApiError::forbidden(std::string(logic::kFreezeManagementRefused)));
  }
  return caller;
}

// The identity given to each write comes from the checked caller, so nothing in a body can change
// who is named as acting.
logic::ActingUser freeze_actor(const logic::AuthenticatedUser& caller) {
  return logic::ActingUser{.id = caller.user_id, .username = caller.username};
}

http::HandlerResult create_freeze_window(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_freeze_window);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_freeze_manager(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The team id goes in as the raw path text, not through path_uuid as in the listing, so judging
  // it falls to the validation.
  auto window = logic::validate_create_freeze_window(*body, context.param("team_id").value_or(""),
                                                     caller->user_id);
  if (!window) return std::unexpected(ApiError::from(std::move(window).error()));
  // A failure comes back from in_own_transaction already as an ApiError and is returned as it is,
  // while the validation's error above still has to be converted.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_freeze_window_tx(tx, *window, freeze_actor(*caller));
  });
  if (!created) return std::unexpected(std::move(created.error()));
  // After the commit: the window stands whatever the check makes of its reason.
  if (created->reason) {
    logic::record_freeze_window_justification(app.judgments.get(), *created, *created->reason);
  }
  return http::Response::json(201, freeze_window_json(*created));
}

http::HandlerResult update_freeze_window(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_freeze_window);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_freeze_manager(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // As in creation, the id is passed as raw path text along with the body.
  auto update = logic::validate_update_freeze_window(*body, context.param("id").value_or(""));
  if (!update) return std::unexpected(ApiError::from(std::move(update).error()));
  // The result has two layers: the outer one fails when the transaction does, the inner one is
  // empty when there was no window to change. Only past both checks may `**updated` be read.
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_freeze_window_tx(tx, *update, freeze_actor(*caller));
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated)
    return std::unexpected(ApiError::not_found(std::string(logic::kFreezeWindowNotFound)));
  // This looks at the reason in the body, not in the stored row, so a change that leaves the
  // reason out does not record the old one again.
  if (body->reason) {
    logic::record_freeze_window_justification(app.judgments.get(), **updated, *body->reason);
  }
  return http::Response::json(200, freeze_window_json(**updated));
}

http::HandlerResult list_freeze_windows(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // The team id must be parsed before this, as access is checked against that team.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::FreezeWindow, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto windows = logic::list_freeze_windows(*app.pool, *team_id);
  if (!windows) return std::unexpected(ApiError::from(std::move(windows).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& window : *windows) items.push_back(freeze_window_json(window));
  nlohmann::ordered_json answer;
  // The array sits under `items` in an object, and a team without windows gets an empty array
  // there.
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

http::HandlerResult active_freeze_window(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  // A missing environmentId is answered before either id is parsed, so it wins over a malformed
  // team_id.
  const auto environment_text = query->text("environmentId");
  if (!environment_text) {
    return std::unexpected(ApiError::invalid_input("Failed to deserialize query string: " +
                                                   json::missing_field("environmentId")));
  }
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // This id comes from the query and not from the path, so it is parsed here with its own message.
  // An environmentId that is present but no UUID ends here.
  auto environment_id = Uuid::parse(*environment_text);
  if (!environment_id) return std::unexpected(ApiError::invalid_input("invalid environment_id"));
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::FreezeWindow, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The current time is read here and passed in, so the lookup judges the windows against the
  // instant it is given.
  auto window = logic::load_active_freeze_windows(*app.pool, *team_id, *environment_id, now());
  if (!window) return std::unexpected(ApiError::from(std::move(window).error()));
  nlohmann::ordered_json answer;
  // Having no window in force is an ordinary 200 with `active` false and `window` null. This outer
  // `active` says whether a window was found; the `active` inside the window is the row's own
  // column.
  answer["active"] = window->has_value();
  answer["window"] = *window ? freeze_window_json(**window) : nlohmann::ordered_json(nullptr);
  return http::Response::json(200, answer);
}

http::HandlerResult delete_freeze_window(http::RequestContext& context) {
  const auto& app = context.app();
  // The permission check comes before the id is parsed, so a caller without the right gets the
  // same refusal for a malformed id as for a good one.
  auto caller = require_freeze_manager(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto id = path_uuid(context, "id", "invalid freeze_window_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_freeze_window_tx(tx, *id, freeze_actor(*caller));
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The transaction can succeed without having deleted a window; that case is answered as 404, and
  // only a real deletion as 204 with no body.
  if (!*deleted)
    return std::unexpected(ApiError::not_found(std::string(logic::kFreezeWindowNotFound)));
  return http::Response::empty(204);
}

}  // namespace

std::vector<http::Route> freeze_window_routes() {
  // The handlers ask for `team_id` on the team paths and for plain `id` on the paths of a single
  // window, so a parameter renamed here must be renamed there too.
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/freeze-windows",
       .operation = "list_freeze_windows",
       .handler = list_freeze_windows},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/freeze-windows",
       .operation = "create_freeze_window",
       .handler = create_freeze_window},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/freeze-windows/active",
       .operation = "active_freeze_window",
       .handler = active_freeze_window},
      {.method = "PATCH",
       .pattern = "/api/v1/freeze-windows/{id}",
       .operation = "update_freeze_window",
       .handler = update_freeze_window},
      {.method = "DELETE",
       .pattern = "/api/v1/freeze-windows/{id}",
       .operation = "delete_freeze_window",
       .handler = delete_freeze_window},
  };
}

}  // namespace quorvel::rest
