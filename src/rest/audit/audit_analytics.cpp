/*
 * Answers one team's analytics request by turning the path and query into a filter, computing the
 * result from the pool and returning it as JSON. The window is parsed before the team id, the team
 * id before the access check, and the actor id only after access is granted. The first failure
 * ends the request with its own error.
 */
#include "rest/audit/audit_analytics.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "logic/audit/audit_analytics.hpp"
#include "rest/access/access.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// An absent or empty value filters nothing; any other is compared exactly.
std::optional<std::string> exact_filter(const QueryParams& query, std::string_view key) {
  // Nothing is trimmed: a value of one blank is kept as a filter, whereas actorId treats the same
  // value as absent.
  const auto raw = query.text(key);
  if (!raw || raw->empty()) return std::nullopt;
  return std::string(*raw);
}

http::HandlerResult audit_analytics(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto window_days = query->int64("windowDays");
  if (!window_days) return std::unexpected(std::move(window_days.error()));

  // The path comes first: a malformed team is refused whoever asks.
  auto team_id = parse_id(context.param("team_id").value_or(""), "team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // Needs the parsed team id, since access is judged for that team.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Activity, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // The window passes through logic::audit_window_days, so the filter holds that function's result
  // and not the raw query value. The actor is left unset here and filled in below only when one
  // was given.
  logic::AuditAnalyticsFilter filter{.team_id = *team_id,
                                     .window_days = logic::audit_window_days(*window_days),
                                     .action = exact_filter(*query, "action"),
                                     .environment_id = exact_filter(*query, "environmentId")};
  if (const auto actor = query->text("actorId"); actor && !text::trim(*actor).empty()) {
    // Surrounding blanks are not forgiven: only a value of blanks alone means no filter.
    auto actor_id = parse_id(*actor, "actor_id");
    if (!actor_id) return std::unexpected(std::move(actor_id.error()));
    filter.actor_id = *actor_id;
  }

  auto analytics = logic::compute_audit_analytics(context.app().pool, filter);
  if (!analytics) {
    // The error names the step that failed, which is passed on along with the cause.
    return std::unexpected(internal_failure(analytics.error().step, analytics.error().error));
  }
  return http::Response::json(200, logic::to_json(*analytics));
}

}  // namespace

std::vector<http::Route> audit_analytics_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/audit-analytics",
       .operation = "audit_analytics",
       .handler = audit_analytics},
  };
}

}  // namespace quorvel::rest
