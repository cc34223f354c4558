// POST /api/v1/teams/{team_id}/features: every field rule runs before the database is touched;
// the flag, its stages, variants, dependencies and activity then land in one transaction. A new
// flag is announced by its first change, not here: its stages start NOT_DEPLOYED. After the
// commit the new flag's kind is queued for an AI judgment.
#include "rest/flags/feature_create.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_create_tx.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_body.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/flags/feature_update.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// The stages and dependencies with their ids in canonical text, so that the store reads them
// as the rules checked them.
void adopt_validated_links(logic::CreateFeatureRequest& body,
                           const std::vector<ValidatedStage>& stages,
                           std::vector<std::string> dependencies) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    body.stages[i].environment_id = stages[i].environment_id;
    body.stages[i].id = stages[i].id;
  }
  body.dependencies = std::move(dependencies);
}

http::HandlerResult create_feature(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_create_feature, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));

  if (!trimmed_length_within(body->key, 3, 40)) {
    return std::unexpected(
        ApiError::invalid_input("Feature key must be between 3 and 40 characters"));
  }
  if (body->description && !trimmed_length_within(*body->description, 3, 255)) {
    return std::unexpected(
        ApiError::invalid_input("Feature description must be between 3 and 255 characters"));
  }
  if (auto valid = validate_variants(body->variants); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto team_id = parse_id(context.param("team_id").value_or(""), "team_id");
  if (!team_id) return std::unexpected(std::move(team_id).error());
  auto links = validate_feature_links(body->stages, body->relationships, body->dependencies);
  if (!links) return std::unexpected(std::move(links).error());
  if (auto allowed = check_variants_allowed(body->feature_type, body->variants); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  // Every other flag write names its author; a creation without one is refused like them.
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller).error());
  const logic::FeatureActor actor{.name = caller->username, .id = caller->user_id};

  adopt_validated_links(*body, links->stages, std::move(links->dependencies));
  const auto& app = context.app();
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_feature_with_activity(tx, *app.activities, *team_id, std::move(*body),
                                               actor);
  });
  if (!created) return std::unexpected(std::move(created).error());

  auto record = app.features->get_feature(created->to_string());
  if (!record) return std::unexpected(ApiError::from(std::move(record).error()));
  logic::judgment::queue_flag_kind_judgment(app.ai.get(), *record, *team_id);
  auto answer = load_feature_for_handler(std::move(*record), *app.features);
  if (!answer) return std::unexpected(std::move(answer).error());
  return http::Response::json(201, logic::to_json(*answer));
}

}  // namespace

std::vector<http::Route> feature_write_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/features",
       .operation = "create_feature",
       .handler = create_feature},
      {.method = "PATCH",
       .pattern = "/api/v1/features/{id}",
       .operation = "update_feature",
       .handler = update_feature},
  };
}

}  // namespace quorvel::rest
