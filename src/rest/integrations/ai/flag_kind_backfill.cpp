/*
 * Checks the caller, then hands the judgment engine a callback that reads the team's unclassified
 * flags one page at a time, and answers with the number queued.
 */
#include "rest/integrations/ai/flag_kind_backfill.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "logic/flags/feature.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "rest/error.hpp"
#include "rest/integrations/ai/ai_guards.hpp"

namespace quorvel::rest {
namespace {

// `FlagKindBackfillResponse`.
http::HandlerResult backfill_answer(std::uint64_t queued) {
  nlohmann::ordered_json answer;
  answer["queued"] = queued;
  return http::Response::json(200, answer);
}

http::HandlerResult backfill_flag_kind(http::RequestContext& context) {
  const auto& app = context.app();
  // The refusal of a non-administrator names the team when the path holds one, and comes
  // before the path's own check.
  std::optional<Uuid> team_id;
  if (auto parsed = Uuid::parse(context.param("team_id").value_or(""))) team_id = *parsed;
  auto admin = require_manage_ai_settings(context, app, team_id);
  if (!admin) return std::unexpected(std::move(admin).error());
  if (!team_id) return std::unexpected(ApiError::invalid_input("Invalid team_id"));

  // With no engine or no flag store there is nothing to queue with. That is answered as a success
  // with 0 and not as an error, so a 0 does not prove that the team's flags all have a kind.
  if (!app.ai || !app.ai->engine || !app.features) return backfill_answer(0);
  const auto& features = *app.features;
  // The called function picks the cursor and the limit of each read, and the callback adds the
  // team. It captures by reference, so `features` and `team_id` must outlive it.
  auto queued = logic::judgment::backfill_flag_kind_judgments(
      *app.ai->engine, *team_id,
      [&](const std::optional<db::UnclassifiedCursor>& after, std::int64_t limit) {
        return features.list_unclassified_features(*team_id, after, limit);
      });
  if (!queued) return std::unexpected(ApiError::from(std::move(queued).error()));
  return backfill_answer(*queued);
}

}  // namespace

std::vector<http::Route> flag_kind_backfill_routes() {
  return {{.method = "POST",
           .pattern = "/api/v1/teams/{team_id}/ai/flag-kind/backfill",
           .operation = "backfill_flag_kind",
           .handler = backfill_flag_kind}};
}

}  // namespace quorvel::rest
