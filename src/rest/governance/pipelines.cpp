/*
 * Serves creation, change, reading, listing and deletion of a team's pipelines, from request
 * decoding to JSON answer. The writes run the checks that need no transaction first, then hand a
 * finished record or an id to a logic function inside in_own_transaction, together with
 * app.activities and the acting user. Create and update share checked_stage_rows, so both refuse
 * the same stage graphs. The reads go through app.pipelines and check the caller against the
 * pipeline's team before answering. A failing step returns at once, so the order of the checks
 * decides which error a request with several faults receives.
 */
#include "rest/governance/pipelines.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "database/governance/pipeline_records.hpp"
#include "database/transaction.hpp"
#include "logic/governance/pipeline.hpp"
#include "logic/governance/pipeline_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_body.hpp"
#include "rest/governance/pipeline_body.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Both sizes go to page_bounds in list_pipelines; no other handler here pages.
constexpr std::int64_t kDefaultPipelinePageSize = 50;
constexpr std::int64_t kMaxPipelinePageSize = 200;

// Shared by the get, update and delete handlers, so a malformed id gets the same message from
// each. The name "id" must match the {id} placeholder in pipeline_routes.
std::expected<Uuid, ApiError> path_pipeline(const http::RequestContext& context) {
  return path_uuid(context, "id", "invalid pipeline id");
}

// The stage and relationship rules in their order, then the stage rows to store (refused when
// the links do not form a tree). All of it before a connection is taken for the write.
std::expected<std::vector<db::PipelineStageRow>, ApiError> checked_stage_rows(
    const std::vector<logic::CreateStageRequest>& stages,
    const std::vector<logic::CreateRelationshipRequest>& relationships) {
  // Stages are judged before relationships, so a body with faults in both reports the one in its
  // stages.
  auto validated = validate_pipeline_stages(stages);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto links = validate_relationships(relationships);
  if (!links) return std::unexpected(std::move(links.error()));
  // This check sees the validated stages and only the number of links: for three stages and two
  // relationships it gets the stages and 2. Which stages the links join matters first in
  // build_stage_rows, which receives the links themselves.
  if (auto graph = validate_pipeline_graph(*validated, links->size()); !graph) {
    return std::unexpected(std::move(graph.error()));
  }
  // Built from the stages as sent but from the validated links. Its failure is a logic error and
  // needs ApiError::from, while the three validators above already return an ApiError.
  auto rows = logic::build_stage_rows(stages, *links);
  if (!rows) return std::unexpected(ApiError::from(std::move(rows).error()));
  return std::move(*rows);
}

// Settles the name, its availability and the stage rows in that order, then stores the pipeline
// and answers 201 with the record the transaction returned.
http::HandlerResult create_pipeline(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_pipeline, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  const auto actor = acting_user(context);
  if (auto name = validate_pipeline_name(body->name); !name) {
    return std::unexpected(std::move(name.error()));
  }
  // A new pipeline is active, so only active pipelines are looked at here; the store checks
  // every pipeline of the team again inside the transaction.
  if (auto free =
          logic::ensure_pipeline_name_free(*app.pool, *team_id, body->name, std::nullopt, true);
      !free) {
    return std::unexpected(ApiError::from(std::move(free).error()));
  }
  auto rows = checked_stage_rows(body->stages, body->relationships);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Takes over the rows, so `rows` must not be read after this. The lambda below borrows the
  // record by reference, which holds because in_own_transaction has finished before the handler
  // returns.
  const db::NewPipeline pipeline{
      .name = body->name, .team_id = *team_id, .stages = std::move(*rows)};
  // Gives back the created pipeline or a ready ApiError, so the error is passed on below without
  // conversion.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_pipeline_tx(tx, *app.activities, pipeline, actor);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, logic::to_json(*created));
}

// The name is checked only when the body carries one, but the stages and relationships are checked
// and handed over on every update. Without a name the pipeline is not read here, and an unknown id
// is left for update_pipeline_tx to meet.
http::HandlerResult update_pipeline(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_pipeline, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_pipeline(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  if (body->name) {
    if (auto name = validate_pipeline_name(*body->name); !name) {
      return std::unexpected(std::move(name.error()));
    }
    // The route names no team, yet names are compared within one, so the stored pipeline is read
    // to learn its team. With a name in the body, an unknown id therefore ends the request here.
    auto current = app.pipelines->get_pipeline(id->to_string());
    if (!current) return std::unexpected(ApiError::from(std::move(current).error()));
    auto team_id = Uuid::parse(current->team_id);
    if (!team_id) return std::unexpected(ApiError::internal());
    // The pipeline's own id goes along so that keeping its present name is no clash with itself;
    // creation has no such id and passes nullopt. The last argument is the body's `active`, where
    // creation passes true.
    if (auto free =
            logic::ensure_pipeline_name_free(*app.pool, *team_id, *body->name, *id, body->active);
        !free) {
      return std::unexpected(ApiError::from(std::move(free).error()));
    }
  }
  auto rows = checked_stage_rows(body->stages, body->relationships);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // The name stays the optional it was decoded into, so the transaction can tell a missing name
  // from a new one.
  const db::PipelineUpdate update{
      .id = *id, .name = body->name, .active = body->active, .stages = std::move(*rows)};
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_pipeline_tx(tx, *app.activities, update, actor);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return http::Response::json(200, logic::to_json(*updated));
}

// The route carries only the pipeline's id, so the team to judge the caller by comes from the
// loaded record. The load must therefore come before the access check.
http::HandlerResult get_pipeline(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_pipeline(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Read before the access check, so an unknown id is 404 to every caller.
  auto pipeline = app.pipelines->get_pipeline(id->to_string());
  if (!pipeline) return std::unexpected(ApiError::from(std::move(pipeline).error()));
  auto team_id = Uuid::parse(pipeline->team_id);
  if (!team_id) return std::unexpected(ApiError::invalid_input("invalid team id"));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Pipeline, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return http::Response::json(200, logic::to_json(*pipeline));
}

// The query is parsed in full before the team id and the caller are looked at, so a bad page or
// `active` value is the first thing refused.
http::HandlerResult list_pipelines(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultPipelinePageSize, kMaxPipelinePageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto active = query->boolean("active");
  if (!active) return std::unexpected(std::move(active.error()));
  const db::PipelineFilter filter{.name = query->filter_text("name"), .active = *active};
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Pipeline, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // List items carry their stages and relationships.
  static const std::vector<std::string> kListIncludes = {std::string(logic::kIncludeStages)};
  auto page = app.pipelines->list_pipelines_filtered(team_id->to_string(), filter, kListIncludes,
                                                     bounds->offset, bounds->limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& pipeline : page->items) items.push_back(logic::to_json(pipeline));
  // The total comes from the store and not from the items, which hold one window only: with 120
  // matches and the default size, the first page has 50 items beside a total of 120.
  return http::Response::json(200, page_answer(std::move(items), *bounds, page->total));
}

// Nothing is looked up beforehand, so a pipeline that cannot be deleted shows only as an error
// from the transaction. Success has no body, hence 204.
http::HandlerResult delete_pipeline(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_pipeline(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  auto deleted = in_own_transaction(
      app, [&](db::Tx& tx) { return logic::delete_pipeline_tx(tx, *app.activities, *id, actor); });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return http::Response::empty(204);
}

}  // namespace

// The placeholder names are a contract with the handlers, which ask for "team_id" or "id" by that
// spelling; renaming one side alone leaves a handler without its parameter.
std::vector<http::Route> pipeline_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/pipelines",
       .operation = "create_pipeline",
       .handler = create_pipeline},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/pipelines",
       .operation = "list_pipelines",
       .handler = list_pipelines},
      {.method = "GET",
       .pattern = "/api/v1/pipelines/{id}",
       .operation = "get_pipeline",
       .handler = get_pipeline},
      {.method = "PATCH",
       .pattern = "/api/v1/pipelines/{id}",
       .operation = "update_pipeline",
       .handler = update_pipeline},
      {.method = "DELETE",
       .pattern = "/api/v1/pipelines/{id}",
       .operation = "delete_pipeline",
       .handler = delete_pipeline},
  };
}

}  // namespace quorvel::rest
