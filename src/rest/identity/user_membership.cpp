#include "rest/identity/user_membership.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/role.hpp"
#include "logic/identity/role_tx.hpp"
#include "logic/identity/user.hpp"
#include "logic/identity/user_creation.hpp"
#include "logic/identity/user_tx.hpp"
#include "logic/identity/user_view.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/session_revocation.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

std::unexpected<ApiError> invalid(std::string_view field) {
  return std::unexpected(ApiError::invalid_input("invalid " + std::string(field)));
}

std::optional<Uuid> path_user_id(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::nullopt;
  return *id;
}

// Every entry parsed, in order and with repetitions; nothing when one is not a UUID.
std::optional<std::vector<Uuid>> parse_ids(const std::vector<std::string>& texts) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    auto id = Uuid::parse(text);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// `{"teamIds": [...]}`, or the request's sequence form `[[...]]`: the one field's value as the
// only element of an array.
json::Decoded<std::vector<std::string>> decode_id_list(const json::Json& body,
                                                       std::string_view key) {
  if (body.is_array()) {
    if (body.size() != 1) {
      return std::unexpected(
          fmt::format("invalid length {}, expected a sequence of 1 element", body.size()));
    }
    return json::read<std::vector<std::string>>(body[0]);
  }
  if (!body.is_object()) return std::unexpected(json::invalid_type(body, "a map"));
  return json::required<std::vector<std::string>>(body, key);
}

// --- POST /users/{id}/teams ------------------------------------------------------------------

http::HandlerResult assign_user_teams(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(
      context.request(), [](const json::Json& json) { return decode_id_list(json, "teamIds"); },
      /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto user_id = path_user_id(context);
  if (!user_id) return invalid("user_id");
  const auto team_ids = parse_ids(*body);
  if (!team_ids) return invalid("team_id");
  const auto acting = acting_user(context);

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  if (auto assigned = logic::assign_user_teams_in_transaction(*tx, *app.activities, *user_id,
                                                              *team_ids, acting);
      !assigned) {
    return std::unexpected(ApiError::from(std::move(assigned.error())));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }

  const std::string id_text = user_id->to_string();
  if (app.notify && !team_ids->empty()) {
    auto user = app.users->get_user(id_text);
    auto teams = app.users->get_user_teams(id_text);
    const auto notifications = logic::team_added_notifications(
        *user_id, user ? std::optional<logic::User>(std::move(*user)) : std::nullopt,
        teams ? *teams : std::vector<logic::TeamResponse>{}, *team_ids, acting);
    for (const auto& notification : notifications) app.notify(notification);
  }

  auto teams = app.users->get_user_teams(id_text);
  if (!teams) return std::unexpected(ApiError::from(std::move(teams.error())));
  for (auto& team : *teams) {
    if (team.description && text::trim(*team.description).empty()) team.description.reset();
  }
  return http::Response::json(200, logic::serialize_team_list(*teams));
}

// --- GET and POST /users/{id}/roles ----------------------------------------------------------

http::HandlerResult get_user_roles(http::RequestContext& context) {
  const auto user_id = path_user_id(context);
  if (!user_id) return invalid("user_id");
  auto roles = context.app().roles->get_user_roles(user_id->to_string());
  if (!roles) return std::unexpected(ApiError::from(std::move(roles.error())));
  return http::Response::json(200, logic::to_json(*roles));
}

http::HandlerResult assign_user_roles(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(
      context.request(), [](const json::Json& json) { return decode_id_list(json, "roleIds"); },
      /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const auto user_id = path_user_id(context);
  if (!user_id) return invalid("user_id");
  const auto role_ids = parse_ids(*body);
  if (!role_ids) return invalid("role_id");
  const logic::ActingUser acting = acting_user(*caller);

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto roles =
      logic::assign_user_roles_in_transaction(*tx, *app.activities, *user_id, *role_ids, acting);
  if (!roles) return std::unexpected(ApiError::from(std::move(roles.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return http::Response::json(200, logic::to_json(*roles));
}

// --- PATCH /users/{id} -----------------------------------------------------------------------

json::Decoded<logic::UpdateUserRequest> decode_update_user(const json::Json& body) {
  logic::UpdateUserRequest out;
  auto text = [&](std::optional<std::string>& field, std::string_view key) -> json::Decoded<void> {
    auto value = json::optional<std::string>(body, key);
    if (!value) return std::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
  };
  auto flag = [&](std::optional<bool>& field, std::string_view key) -> json::Decoded<void> {
    auto value = json::optional<bool>(body, key);
    if (!value) return std::unexpected(std::move(value.error()));
    field = *value;
    return {};
  };
  for (auto result : {text(out.first_name, "firstName"), text(out.last_name, "lastName"),
                      text(out.email, "email"), text(out.mobile_number, "mobileNumber"),
                      flag(out.is_admin, "isAdmin"), flag(out.enabled, "enabled")}) {
    if (!result) return std::unexpected(std::move(result.error()));
  }
  return out;
}

// Names and the e-mail address trimmed (a blank one stays given, as the empty text); a blank
// mobile number counts as not given, so a stored number is never cleared here.
logic::UserChanges normalised(logic::UpdateUserRequest request) {
  auto trim = [](std::optional<std::string>& field) {
    if (field) *field = std::string(text::trim(*field));
  };
  trim(request.first_name);
  trim(request.last_name);
  trim(request.email);
  trim(request.mobile_number);
  if (request.mobile_number && request.mobile_number->empty()) request.mobile_number.reset();
  return request;
}

http::HandlerResult update_user(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_user);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto user_id = path_user_id(context);
  if (!user_id) return invalid("user_id");
  if (body->email && !logic::validate_email(*body->email)) return invalid("email");
  if (body->mobile_number && !logic::validate_mobile_number(*body->mobile_number)) {
    return invalid("mobile number");
  }
  const auto acting = acting_user(context);
  const logic::UserChanges changes = normalised(std::move(*body));
  if (auto too_long = logic::check_user_text_bounds(changes)) {
    return std::unexpected(ApiError::from(std::move(*too_long)));
  }

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto row = logic::update_user_in_transaction(*tx, *app.activities, *user_id, changes, acting);
  if (!row) return std::unexpected(ApiError::from(std::move(row.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }

  // After every committed change, whatever it was: a disabled user's open streams close, the
  // others check their session again and stay.
  publish_session_revocation(context, logic::SessionRevocation::of_user(*user_id));

  auto view = logic::user_response_with_teams(*app.users, logic::to_user(*row), app.pool);
  if (!view) return std::unexpected(ApiError::from(std::move(view.error())));
  return http::Response::json(200, logic::serialize_user_response(*view));
}

}  // namespace

std::vector<http::Route> user_membership_routes() {
  return {
      {.method = "PATCH",
       .pattern = "/api/v1/users/{id}",
       .operation = "update_user",
       .handler = update_user},
      {.method = "POST",
       .pattern = "/api/v1/users/{id}/teams",
       .operation = "assign_user_teams",
       .handler = assign_user_teams},
      {.method = "GET",
       .pattern = "/api/v1/users/{id}/roles",
       .operation = "get_user_roles",
       .handler = get_user_roles},
      {.method = "POST",
       .pattern = "/api/v1/users/{id}/roles",
       .operation = "assign_user_roles",
       .handler = assign_user_roles},
  };
}

}  // namespace quorvel::rest
