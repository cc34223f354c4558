#include "rest/governance/scheduled_changes.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "database/governance/scheduled_change.hpp"
#include "database/pool.hpp"
#include "rest/access/access.hpp"
#include "rest/governance/scheduled_change_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

http::HandlerResult list_scheduled_changes(http::RequestContext& context) {
  const auto& app = context.app();
  auto feature_id = path_uuid(context, "id", "invalid feature_id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  if (auto allowed =
          authorize_team_scoped_request(*feature_id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto changes = db::list_feature_scheduled_changes(*app.pool, *feature_id);
  if (!changes) return std::unexpected(ApiError::from(std::move(changes).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& change : *changes) items.push_back(scheduled_change_json(change));
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

}  // namespace

std::vector<http::Route> scheduled_change_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/scheduled-changes",
       .operation = "list_scheduled_changes",
       .handler = list_scheduled_changes},
  };
}

}  // namespace quorvel::rest
