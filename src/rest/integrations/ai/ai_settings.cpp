/*
 * Serves the AI switches of a team and the AI status over the routes listed in
 * ai_settings_routes(). A read takes the team id from the path, checks the caller and fetches the
 * settings; a write decodes the switches first, then requires an administrator, then stores them.
 * Both answer through team_ai_settings_json(), so they have the same shape, with `available`
 * worked out from the application state at the time of the answer.
 */
#include "rest/integrations/ai/ai_settings.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/integrations/team_ai_settings.hpp"
#include "logic/judgment/service.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/ai/ai_guards.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kAiSettingsInvalidTeamId = "Invalid team_id";

// Whether AI judgments can run here at all; no AI application data counts as none.
bool settings_ai_available(const app::AppState& app) { return app.ai && app.ai->client; }

std::expected<Uuid, ApiError> settings_path_team_id(const http::RequestContext& context) {
  auto team_id = Uuid::parse(context.param("team_id").value_or(""));
  if (!team_id) return std::unexpected(ApiError::invalid_input(std::string(kAiSettingsInvalidTeamId)));
  return *team_id;
}

http::HandlerResult get_team_ai_settings(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = settings_path_team_id(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::AiSettings, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto settings = app.ai_settings->get(*team_id);
  if (!settings) return std::unexpected(ApiError::from(std::move(settings).error()));
  return http::Response::json(200, team_ai_settings_json(settings_ai_available(app), *settings));
}

http::HandlerResult update_team_ai_settings(http::RequestContext& context) {
  const auto& app = context.app();
  // The body comes first, so one that cannot be decoded is answered with its own error and leaves
  // no deny record, whoever sent it.
  auto switches = read_json_body(context.request(), decode_update_team_ai_settings);
  if (!switches) return std::unexpected(std::move(switches.error()));
  // A malformed team id still names the caller in the record of a refusal, without a team.
  const auto named_team = Uuid::parse(context.param("team_id").value_or(""));
  auto caller = require_manage_ai_settings(
      context, app, named_team ? std::optional<Uuid>(*named_team) : std::nullopt);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Only an administrator gets this far with a malformed id; another caller has had the refusal
  // instead.
  if (!named_team) return std::unexpected(ApiError::invalid_input(std::string(kAiSettingsInvalidTeamId)));

  auto stored = app.ai_settings->update(*named_team, *switches, acting_user(*caller));
  if (!stored) return std::unexpected(ApiError::from(std::move(stored).error()));
  return http::Response::json(200, team_ai_settings_json(settings_ai_available(app), *stored));
}

http::HandlerResult get_ai_status(http::RequestContext& context) {
  const auto& app = context.app();
  const bool available = settings_ai_available(app);
  nlohmann::ordered_json answer;
  answer["available"] = available;
  // `available` also guards the access to app.ai->model, which must not be read when app.ai is
  // empty. Without a client the answer is {"available":false,"model":null}.
  answer["model"] = available ? nlohmann::ordered_json(app.ai->model) : nullptr;
  return http::Response::json(200, answer);
}

}  // namespace

// Requires all four members as booleans and passes over any others. The first loop reads what is
// there, the second reports what is not: {"approvalRisk":"yes"} fails on the type of approvalRisk
// although three members are missing, while {"nlSearch":true} fails on the missing approvalRisk,
// the first in the array's order. A failure returns no half-filled switches.
json::Decoded<db::TeamAiSwitches> decode_update_team_ai_settings(const json::Json& body) {
  db::TeamAiSwitches switches;
  // The pointers lead into the local `switches`, so reading through this table fills the result
  // directly. A new switch needs a row here and a line in team_ai_settings_json().
  const std::array<std::pair<std::string_view, bool*>, 4> members = {{
      {"approvalRisk", &switches.approval_risk},
      {"justificationCheck", &switches.justification_check},
      {"flagKind", &switches.flag_kind},
      {"nlSearch", &switches.nl_search},
  }};
  // A value of the wrong type is named before a member that is missing, as the body's decoder
  // meets them.
  for (const auto& [key, target] : members) {
    const json::Json* value = json::find(body, key);
    if (value == nullptr) continue;
    auto read = json::read<bool>(*value);
    if (!read) return std::unexpected(std::move(read.error()));
    *target = *read;
  }
  for (const auto& [key, target] : members) {
    if (json::find(body, key) == nullptr) return std::unexpected(json::missing_field(key));
  }
  return switches;
}

nlohmann::ordered_json team_ai_settings_json(bool available, const db::TeamAiSettings& settings) {
  nlohmann::ordered_json answer;
  answer["available"] = available;
  answer["approvalRisk"] = settings.switches.approval_risk;
  answer["justificationCheck"] = settings.switches.justification_check;
  answer["flagKind"] = settings.switches.flag_kind;
  answer["nlSearch"] = settings.switches.nl_search;
  // Gives null when no time is stored. The explicit conversion lets both arms of the conditional
  // have one type.
  answer["updatedAt"] =
      settings.updated_at
          ? nlohmann::ordered_json(format_rfc3339(*settings.updated_at, Rfc3339Style::PlusZero))
          : nullptr;
  return answer;
}

// The placeholder in the patterns must stay `team_id`, the name under which the handlers ask for
// the path parameter.
std::vector<http::Route> ai_settings_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/ai-settings",
       .operation = "get_team_ai_settings",
       .handler = get_team_ai_settings},
      {.method = "PUT",
       .pattern = "/api/v1/teams/{team_id}/ai-settings",
       .operation = "update_team_ai_settings",
       .handler = update_team_ai_settings},
      {.method = "GET",
       .pattern = "/api/v1/ai/status",
       .operation = "get_ai_status",
       .handler = get_ai_status},
  };
}

}  // namespace quorvel::rest
