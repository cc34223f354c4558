/*
 * Answers three read requests about code references: those of one flag, a team's repositories and
 * a team's deleted keys. Each handler parses its input, requires a caller, has
 * resolve_code_refs_caller judge access to the team, and only then reads the data through
 * app.code_refs. The first failing step ends the request, so the order of the steps decides which
 * error a client sees. Service errors become answers through ApiError::from, while errors of the
 * request and access steps are passed on as they are.
 */
#include "rest/insight/code_refs/reads.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "logic/insight/code_refs/code_ref_reads.hpp"
#include "logic/insight/code_refs/coverage.hpp"
#include "logic/insight/code_refs/feature_view.hpp"
#include "logic/insight/code_refs/team_reads.hpp"
#include "rest/access/caller.hpp"
#include "rest/insight/code_refs.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// An unknown flag answers 404 before access is judged: only the flag names the team to judge.
http::HandlerResult feature_code_refs(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto feature_id = path_uuid(context, "id", "invalid feature id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  // Turns the branches parameter into a yes or no before anything is looked up, so a value it
  // rejects is answered without a database read or a caller.
  auto default_only = logic::default_branch_only(query->text("branches"));
  if (!default_only) return std::unexpected(ApiError::from(std::move(default_only).error()));
  // Comes before the flag lookup, so a request without a caller is refused the same way whether or
  // not the flag exists.
  if (auto caller = require_caller(context); !caller) {
    return std::unexpected(std::move(caller.error()));
  }
  auto team_id = app.code_refs->feature_team(*feature_id);
  if (!team_id) return std::unexpected(ApiError::from(std::move(team_id).error()));
  // The lookup has two layers: the outer one failed if the read itself failed, while an empty
  // inner one means that no team was found for the flag. Below this test both may be dereferenced,
  // hence the double star.
  if (!*team_id) {
    return std::unexpected(
        ApiError::not_found(fmt::format("Feature {} not found", feature_id->to_string())));
  }
  if (auto allowed = resolve_code_refs_caller(context, **team_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const auto cutoff = logic::coverage_cutoff(now(), app.config->code_refs.coverage_days);
  auto pieces =
      app.code_refs->feature_code_refs_text(**team_id, *feature_id, *default_only, cutoff);
  if (!pieces) return std::unexpected(ApiError::from(std::move(pieces).error()));
  // A flag referenced a few thousand times answers in one piece or two; beyond, the answer goes
  // out while it is sent, each piece given back once it is written.
  return http::Response::pieces(200, std::move(*pieces), "application/json",
                                logic::kFeatureCodeRefsPieceBytes);
}

http::HandlerResult list_code_ref_repositories(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // Checked apart from team access, so a request without a caller gets this refusal and not the
  // one about the team.
  if (auto caller = require_caller(context); !caller) {
    return std::unexpected(std::move(caller.error()));
  }
  if (auto allowed = resolve_code_refs_caller(context, *team_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const auto cutoff = logic::coverage_cutoff(now(), app.config->code_refs.coverage_days);
  auto summaries = app.code_refs->repository_summaries(*team_id, cutoff);
  if (!summaries) return std::unexpected(ApiError::from(std::move(summaries).error()));
  return http::Response::json(200, logic::repository_summaries_json(*summaries));
}

// The window is checked before the caller, so a bad one is refused even to an outsider.
http::HandlerResult list_deleted_keys(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto given_days = query->int64("days");
  if (!given_days) return std::unexpected(std::move(given_days.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // int64 above only reads the number; whether it is an allowed window is decided here. As the
  // team id is parsed in between, a request with both a malformed team id and a refused window is
  // told about the team id.
  auto days = logic::deleted_keys_days(*given_days);
  if (!days) return std::unexpected(ApiError::from(std::move(days).error()));
  if (auto caller = require_caller(context); !caller) {
    return std::unexpected(std::move(caller.error()));
  }
  if (auto allowed = resolve_code_refs_caller(context, *team_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto keys = app.code_refs->deleted_keys(*team_id, *days);
  if (!keys) return std::unexpected(ApiError::from(std::move(keys).error()));
  return http::Response::json(200, logic::deleted_keys_json(*keys));
}

}  // namespace

// The names in braces must match those the handlers pass to path_uuid: "id" for the flag and
// "team_id" for the two team routes. Renaming one side alone would break the lookup of that path
// value.
std::vector<http::Route> code_ref_read_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/code-refs",
       .operation = "feature_code_refs",
       .handler = feature_code_refs},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/code-refs/repositories",
       .operation = "list_code_ref_repositories",
       .handler = list_code_ref_repositories},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/code-refs/deleted-keys",
       .operation = "list_deleted_keys",
       .handler = list_deleted_keys},
  };
}

}  // namespace quorvel::rest
