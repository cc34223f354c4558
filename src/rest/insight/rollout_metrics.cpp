/*
 * Serves the rollout figures of flags as one JSON document, for one team or for no particular
 * team. The team id from the query decides the permission check and then, turned back into text,
 * the filter of the read, so both steps depend on the same value.
 */
#include "rest/insight/rollout_metrics.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

http::HandlerResult rollout_metrics(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  // Checked before the caller is: a malformed id is 400 whoever asks.
  auto team = query_team_id(*query);
  if (!team) return std::unexpected(std::move(team.error()));
  const std::optional<Uuid> team_id = *team;
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The id is written out from its parsed form, not copied from the query, so the service gets one
  // spelling however the caller wrote it. Without a team it stays empty, which the check above has
  // already had to allow.
  const std::optional<std::string> team_text =
      team_id ? std::optional<std::string>(team_id->to_string()) : std::nullopt;
  auto metrics = context.app().features->rollout_metrics(team_text);
  if (!metrics) return std::unexpected(ApiError::from(std::move(metrics.error())));
  return http::Response::json(200, logic::to_json(*metrics));
}

}  // namespace

std::vector<http::Route> rollout_metrics_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/rollout-metrics",
       .operation = "rollout_metrics",
       .handler = rollout_metrics},
  };
}

}  // namespace quorvel::rest
