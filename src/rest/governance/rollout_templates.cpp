#include "rest/governance/rollout_templates.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/governance/rollout_template.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/rollout_template_body.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The team of the path, once the caller may read its templates: an administrator, a member or
// one of its system clients. A team id that is no UUID is refused before the caller is judged.
std::expected<Uuid, ApiError> readable_template_team(const http::RequestContext& context) {
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::RolloutTemplate, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return team_id;
}

http::HandlerResult create_rollout_template(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_rollout_template);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto team_text = context.param("team_id").value_or("");
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The guard refuses members without the Team Admin role before this; the rule stands for
  // whoever it admits.
  std::optional<Uuid> refused_team;
  if (auto team = Uuid::parse(team_text)) refused_team = *team;
  if (!logic::admit_rollout_template_manager(app.pool, *caller, refused_team)) {
    return std::unexpected(
        ApiError::forbidden(std::string(logic::kRolloutTemplateManagementRefused)));
  }
  auto created = logic::validate_create_rollout_template(*body, team_text, caller->user_id);
  if (!created) return std::unexpected(ApiError::from(std::move(created).error()));
  auto row = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_rollout_template_tx(
        tx, *created, logic::ActingUser{.id = caller->user_id, .username = caller->username});
  });
  if (!row) return std::unexpected(std::move(row.error()));
  return http::Response::json(201, RolloutTemplateResponse::from_row(std::move(*row)).serialize());
}

http::HandlerResult list_rollout_templates(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = readable_template_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto rows = logic::list_rollout_templates(*app.pool, *team_id);
  if (!rows) return std::unexpected(ApiError::from(std::move(rows).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& system : logic::SYSTEM_ROLLOUT_TEMPLATES) {
    items.push_back(system_template_response(system).serialize());
  }
  for (auto& row : *rows) {
    items.push_back(RolloutTemplateResponse::from_row(std::move(row)).serialize());
  }
  // Unpaged: the window is the whole list.
  const auto total = static_cast<std::int64_t>(items.size());
  return http::Response::json(
      200, page_answer(std::move(items), PageBounds{.offset = 0, .limit = total}, total));
}

http::HandlerResult preview_rollout_template(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_rollout_template_preview);
  if (!body) return std::unexpected(std::move(body.error()));
  // The guard leaves the preview to its handler: it shows a team's stored plans, so it is
  // open to whoever may read the team's templates.
  auto team_id = readable_template_team(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto preview = logic::preview_rollout_template(*app.pool, *team_id, *body);
  if (!preview) return std::unexpected(ApiError::from(std::move(preview).error()));
  if (!*preview) {
    return std::unexpected(
        ApiError::internal(std::string(logic::kStoredRolloutTemplateConfigInvalid)));
  }
  return http::Response::json(200, rollout_template_preview_json(**preview));
}

}  // namespace

std::vector<http::Route> rollout_template_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/rollout-templates",
       .operation = "create_rollout_template",
       .handler = create_rollout_template},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/rollout-templates",
       .operation = "list_rollout_templates",
       .handler = list_rollout_templates},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/rollout-templates/preview",
       .operation = "preview_rollout_template",
       .handler = preview_rollout_template},
  };
}

}  // namespace quorvel::rest
