/*
 * Answers two read-only questions about a flag by loading facts from the feature service and
 * letting pure assessment functions in the logic layer judge them. Each handler first finds the
 * flag's team, then checks the caller against that team, and only then builds its answer. Failed
 * reads become internal failures, while a read that succeeds but finds no flag becomes "not
 * found".
 */
#include "rest/flags/feature_impact.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "logic/flags/delete_blockers.hpp"
#include "logic/flags/dependency_impact.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

std::expected<Uuid, ApiError> feature_impact_path_id(const http::RequestContext& context) {
  return parse_id(context.param("id").value_or(""), "feature id");
}

http::HandlerResult get_delete_blockers(http::RequestContext& context) {
  auto id = feature_impact_path_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // A request without a caller ends here, before the flag is looked up. Whether this caller may
  // see this flag can only be settled further down, with the team in hand.
  if (auto caller = require_caller(context); !caller) {
    return std::unexpected(std::move(caller.error()));
  }
  // The result has two layers: the outer one fails when the read itself failed, the inner one is
  // empty when no flag has this id. They are checked in that order because the inner one exists
  // only if the read succeeded.
  auto facts = context.app().features->delete_blocker_facts(*id);
  if (!facts)
    return std::unexpected(internal_failure("Failed to read delete blockers: ", facts.error()));
  if (!*facts) return std::unexpected(ApiError::from(ServiceError::not_found(*id)));
  // Only now is the flag's team known.
  if (auto allowed = resolve_code_refs_caller(context, (*facts)->team_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto blockers = nlohmann::ordered_json::array();
  for (const auto& blocker : logic::delete_blockers_from_facts(**facts)) {
    blockers.push_back(to_json(blocker));
  }
  nlohmann::ordered_json body;
  body["blockers"] = std::move(blockers);
  // The scan flag is sent beside the list even when the list is empty, so a client can tell what
  // an empty list rests on.
  body["codeScanned"] = (*facts)->code_scanned;
  return http::Response::json(200, body);
}

http::HandlerResult dependency_impact(http::RequestContext& context) {
  const auto& features = *context.app().features;
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto id = feature_impact_path_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Only an absent action is an update; an empty one is echoed as it came.
  std::string action(query->text("action").value_or(logic::kImpactActionDefault));

  // The subject supplies both the team, which decides access and selects the graph, and the key
  // that the assessment uses. As above, a failed read and an absent flag are told apart.
  auto subject = features.dependency_impact_subject(*id);
  if (!subject)
    return std::unexpected(internal_failure("Failed to load feature: ", subject.error()));
  if (!*subject) return std::unexpected(ApiError::not_found("Feature not found"));
  const auto team_id = (*subject)->team_id;
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Flags and edges are loaded for the whole team, not just for the neighbours of this flag,
  // because the assessment walks them in memory. They are read after the access check, so a
  // refused caller costs only the subject lookup.
  auto flags = features.dependency_impact_flags(team_id);
  if (!flags) {
    return std::unexpected(internal_failure("Failed to load team features: ", flags.error()));
  }
  auto edges = features.dependency_impact_edges(team_id);
  if (!edges) {
    return std::unexpected(internal_failure("Failed to load dependencies: ", edges.error()));
  }
  const auto impact =
      logic::assess_dependency_impact(*id, (*subject)->key, std::move(action), *flags, *edges);
  return http::Response::json(200, logic::to_json(impact));
}

}  // namespace

std::vector<http::Route> feature_impact_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/delete-blockers",
       .operation = "get_delete_blockers",
       .handler = get_delete_blockers},
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/dependency-impact",
       .operation = "dependency_impact",
       .handler = dependency_impact},
  };
}

}  // namespace quorvel::rest
