#include "rest/identity/teams.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/team.hpp"
#include "logic/identity/user.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::size_t kMinTeamNameChars = 3;
constexpr std::size_t kMaxTeamNameChars = 50;
constexpr std::size_t kMaxTeamDescriptionChars = 200;

struct CreateTeamRequest {
  std::string name;
  std::optional<std::string> description;  // absent and null alike
};

struct UpdateTeamRequest {
  std::optional<std::string> name;  // absent or null: unchanged
  std::optional<std::string> description;
};

json::Decoded<CreateTeamRequest> decode_create_team(const json::Json& body) {
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  return CreateTeamRequest{std::move(*name), std::move(*description)};
}

json::Decoded<UpdateTeamRequest> decode_update_team(const json::Json& body) {
  auto name = json::optional<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  return UpdateTeamRequest{std::move(*name), std::move(*description)};
}

// {"id", "name", "description"}; a blank description is null.
nlohmann::ordered_json team_response(const std::string& id, const std::string& name,
                                     const std::string& description) {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["name"] = name;
  json["description"] = text::trim(description).empty() ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(description);
  return json;
}

std::expected<void, ApiError> check_name_length(std::string_view trimmed) {
  const auto chars = text::char_count(trimmed);
  if (chars < kMinTeamNameChars || chars > kMaxTeamNameChars) {
    return std::unexpected(
        ApiError::invalid_input("Team name must be between 3 and 50 characters"));
  }
  return {};
}

std::expected<void, ApiError> check_description_length(std::string_view trimmed) {
  if (text::char_count(trimmed) > kMaxTeamDescriptionChars) {
    return std::unexpected(
        ApiError::invalid_input("Team description must be 200 characters or fewer"));
  }
  return {};
}

std::expected<Uuid, ApiError> path_team_id(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid team_id"));
  return *id;
}

http::HandlerResult list_teams(http::RequestContext& context) {
  const auto& app = context.app();
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  auto teams = nlohmann::ordered_json::array();
  if (caller->is_admin) {
    auto all = app.teams->list_teams(std::nullopt);
    if (!all) return std::unexpected(ApiError::from(std::move(all.error())));
    for (const auto& team : *all)
      teams.push_back(team_response(team.id, team.name, team.description));
  } else {
    auto own = app.users->get_user_teams(caller->user_id.to_string());
    if (!own) return std::unexpected(ApiError::from(std::move(own.error())));
    for (const auto& team : *own) {
      teams.push_back(team_response(team.id, team.name, team.description.value_or("")));
    }
  }
  return http::Response::json(200, teams);
}

http::HandlerResult create_team(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_team);
  if (!body) return std::unexpected(std::move(body.error()));

  const std::string name(text::trim(body->name));
  if (auto valid = check_name_length(name); !valid) return std::unexpected(valid.error());
  const std::string description(body->description ? text::trim(*body->description) : "");
  if (auto valid = check_description_length(description); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto free = app.teams->check_name_available(body->name, std::nullopt); !free) {
    return std::unexpected(ApiError::from(std::move(free.error())));
  }
  const auto actor = acting_user(context);

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // A failed step leaves the transaction to its destructor, which rolls it back.
  auto team = logic::team_tx::create_team(*tx, *app.activities, name, description, actor);
  if (!team) return std::unexpected(ApiError::from(std::move(team.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }

  if (app.notify) app.notify(logic::team_created_notification(*team, actor));
  return http::Response::json(201, team_response(team->id, team->name, team->description));
}

http::HandlerResult update_team(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_team);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_team_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string id_text = id->to_string();

  std::optional<std::string> name;
  if (body->name) {
    name = std::string(text::trim(*body->name));
    if (auto valid = check_name_length(*name); !valid) return std::unexpected(valid.error());
    if (auto free = app.teams->check_name_available(*body->name, id_text); !free) {
      return std::unexpected(ApiError::from(std::move(free.error())));
    }
  }
  std::optional<std::string> description;
  if (body->description) {
    description = std::string(text::trim(*body->description));
    if (auto valid = check_description_length(*description); !valid) {
      return std::unexpected(valid.error());
    }
  }
  const auto actor = acting_user(context);

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto team = logic::team_tx::update_team(*tx, *app.activities, id_text, name, description, actor);
  if (!team) return std::unexpected(ApiError::from(std::move(team.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return http::Response::json(200,
                              team_response(team->id.to_string(), team->name, team->description));
}

http::HandlerResult delete_team(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_team_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  if (auto deleted = logic::team_tx::delete_team(*tx, *app.activities, id->to_string(), actor);
      !deleted) {
    return std::unexpected(ApiError::from(std::move(deleted.error())));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return http::Response::empty(204);
}

}  // namespace

std::vector<http::Route> team_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams",
       .operation = "list_teams",
       .handler = list_teams},
      {.method = "POST",
       .pattern = "/api/v1/teams",
       .operation = "create_team",
       .handler = create_team},
      {.method = "PATCH",
       .pattern = "/api/v1/teams/{id}",
       .operation = "update_team",
       .handler = update_team},
      {.method = "DELETE",
       .pattern = "/api/v1/teams/{id}",
       .operation = "delete_team",
       .handler = delete_team},
  };
}

}  // namespace quorvel::rest
