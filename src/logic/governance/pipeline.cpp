/*
 * Serves pipeline reads and changes by joining the pipeline store, the environment lookup and the
 * transaction functions of pipeline_tx. Id texts are parsed first, and for a change the stages and
 * parent links are then built into rows, so bad input fails before a transaction opens. Changes
 * run inside in_transaction with the activity store passed along, so the record shares the fate of
 * the change. List reads fetch pipelines, then load their environments together and combine the
 * two in memory. Connections come from the pool of the pipeline store.
 */
#include "logic/governance/pipeline.hpp"

#include <algorithm>
#include <utility>

#include "database/in_transaction.hpp"
#include "logic/governance/pipeline_tx.hpp"
#include "logic/targeting/environment_lookup.hpp"

namespace quorvel::logic {
namespace {

// The parser's own sentence tells the caller what is wrong with the text.
Result<Uuid> parse_pipeline_service_id(std::string_view text) {
  auto id = Uuid::parse(text);
  // Moves the parser's message out of the failed result, so it reaches the caller unchanged.
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

bool includes_stages(const std::vector<std::string>& includes) {
  return std::ranges::find(includes, kIncludeStages) != includes.end();
}

// The environments of every stage of every pipeline, each asked for once, in one statement.
Result<EnvironmentsById> environments_of(db::Executor& executor,
                                         const std::vector<db::Pipeline>& pipelines) {
  // The vector keeps repeats: two pipelines over the same three environments put six ids in it.
  std::vector<Uuid> ids;
  for (const auto& pipeline : pipelines) {
    for (const auto& stage : pipeline.stages) ids.push_back(stage.environment_id);
  }
  return load_environments_on(executor, ids);
}

// Shared by the plain and the paged lists. One environment lookup covers the whole list, so the
// number of statements does not grow with the number of pipelines. Responses keep the order of the
// pipelines given.
Result<std::vector<PipelineResponse>> pipeline_responses(db::Executor& executor,
                                                         const std::vector<db::Pipeline>& pipelines,
                                                         const std::vector<std::string>& includes) {
  auto environments = environments_of(executor, pipelines);
  if (!environments) return fail(std::move(environments).error());
  // Worked out once, as the answer is the same for the whole list.
  const bool with_stages = includes_stages(includes);
  std::vector<PipelineResponse> responses;
  responses.reserve(pipelines.size());
  for (const auto& pipeline : pipelines) {
    responses.push_back(to_pipeline_response(pipeline, *environments, with_stages));
  }
  return responses;
}

}  // namespace

// An ordered_json keeps keys in the order they are inserted, so the order of these assignments is
// the order in the answer; moving a line changes the output.
nlohmann::ordered_json to_json(const PipelineResponse& pipeline) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = pipeline.id;
  out["name"] = pipeline.name;
  out["active"] = pipeline.active;
  out["teamId"] = pipeline.team_id;
  // Created as an array so that a pipeline without stages, or a list item built without them,
  // shows [] and not null. The same holds for the relationships below.
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const auto& stage : pipeline.stages) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = stage.id;
    item["environment"] = to_json(stage.environment);
    item["orderIndex"] = stage.order_index;
    item["position"] = stage.position;
    stages.push_back(std::move(item));
  }
  out["stages"] = std::move(stages);
  nlohmann::ordered_json relationships = nlohmann::ordered_json::array();
  // Both ids are order indexes, not UUIDs: a parent stage at index 0 with a child at index 1 gives
  // sourceId 0 and targetId 1.
  for (const auto& relationship : pipeline.relationships) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["sourceId"] = relationship.source_id;
    item["targetId"] = relationship.target_id;
    relationships.push_back(std::move(item));
  }
  out["relationships"] = std::move(relationships);
  return out;
}

PipelineLogic::PipelineLogic(std::unique_ptr<db::PipelineRepository> pipelines,
                             db::ActivityLogRepository activities)
    : pipelines_(std::move(pipelines)), activities_(std::move(activities)) {}

Result<PipelineResponse> PipelineLogic::get_pipeline(std::string_view id) const {
  auto pipeline_id = parse_pipeline_service_id(id);
  if (!pipeline_id) return fail(std::move(pipeline_id).error());
  // A single read runs straight on the pool; no transaction is opened here.
  return read_pipeline_response(*pipelines_->pool(), *pipeline_id);
}

Result<std::vector<PipelineResponse>> PipelineLogic::list_team_pipelines(
    std::string_view team_id, const db::PipelineFilter& filter,
    const std::vector<std::string>& includes) const {
  auto team = parse_pipeline_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  // The filter goes to the store as it is, and the include words play no part in which pipelines
  // are read.
  auto pipelines = pipelines_->list_team_pipelines(*team, filter);
  if (!pipelines) return fail(std::move(pipelines).error());
  return pipeline_responses(*pipelines_->pool(), *pipelines, includes);
}

// Takes the store's result unopened, so both paged lists can pass their call straight in and have
// a failure handled here. The total is the store's count and not the size of the page: with 25
// matches and a page of 10, items holds 10 and total is 25. Environments are loaded for the
// pipelines of this page only.
Result<PipelineResponsePage> PipelineLogic::assemble_page(
    Result<db::PipelinePage> page, const std::vector<std::string>& includes) const {
  if (!page) return fail(std::move(page).error());
  auto items = pipeline_responses(*pipelines_->pool(), page->pipelines, includes);
  if (!items) return fail(std::move(items).error());
  return PipelineResponsePage{.items = std::move(*items), .total = page->total};
}

Result<PipelineResponsePage> PipelineLogic::list_pipelines_paged(
    std::string_view team_id, const db::PipelineFilter& filter,
    const std::vector<std::string>& includes, std::int32_t page, std::int32_t per_page) const {
  auto team = parse_pipeline_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  // Page and page size are not checked here; a refusal by the store comes back through
  // assemble_page.
  return assemble_page(pipelines_->list_pipelines_paged(*team, filter, page, per_page), includes);
}

Result<PipelineResponsePage> PipelineLogic::list_pipelines_filtered(
    std::string_view team_id, const db::PipelineFilter& filter,
    const std::vector<std::string>& includes, std::int64_t offset, std::int64_t limit) const {
  auto team = parse_pipeline_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  return assemble_page(pipelines_->list_pipelines_filtered(*team, filter, offset, limit), includes);
}

Result<std::string> PipelineLogic::create_pipeline(std::string_view team_id,
                                                   const CreatePipelineRequest& request,
                                                   const std::optional<ActingUser>& actor) const {
  auto team = parse_pipeline_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  // Turns environment texts and parent links into rows. It needs stages and relationships
  // together, because a link refers to stages of the same request.
  auto stages = build_stage_rows(request.stages, request.relationships);
  if (!stages) return fail(std::move(stages).error());
  const db::NewPipeline pipeline{
      .name = request.name, .team_id = *team, .stages = std::move(*stages)};
  // The lambda captures by reference, which holds because in_transaction runs it and returns its
  // result before these locals go away.
  auto created = db::in_transaction(*pipelines_->pool(), [&](db::Tx& tx) {
    return create_pipeline_tx(tx, activities_, pipeline, actor);
  });
  if (!created) return fail(std::move(created).error());
  // The explicit move is needed: a member of a local is not moved implicitly on return, so the
  // string would be copied.
  return std::move(created->id);
}

Result<PipelineResponse> PipelineLogic::update_pipeline(
    std::string_view id, const UpdatePipelineRequest& request,
    const std::optional<ActingUser>& actor) const {
  auto pipeline_id = parse_pipeline_service_id(id);
  if (!pipeline_id) return fail(std::move(pipeline_id).error());
  auto stages = build_stage_rows(request.stages, request.relationships);
  if (!stages) return fail(std::move(stages).error());
  // Absent name and active flag stay empty optionals down to the transaction, where empty means
  // keep. The stages have no such form: the list built from the request is always the full new
  // set.
  const db::PipelineUpdate update{.id = *pipeline_id,
                                  .name = request.name,
                                  .active = request.active,
                                  .stages = std::move(*stages)};
  // The response is made inside the transaction, so it shows this change and not one that commits
  // after it.
  return db::in_transaction(*pipelines_->pool(), [&](db::Tx& tx) {
    return update_pipeline_tx(tx, activities_, update, actor);
  });
}

Result<void> PipelineLogic::delete_pipeline(std::string_view id,
                                            const std::optional<ActingUser>& actor) const {
  auto pipeline_id = parse_pipeline_service_id(id);
  if (!pipeline_id) return fail(std::move(pipeline_id).error());
  // Existence is not checked beforehand; delete_pipeline_tx finds out on the transaction, and its
  // NotFound becomes the result.
  return db::in_transaction(*pipelines_->pool(), [&](db::Tx& tx) {
    return delete_pipeline_tx(tx, activities_, *pipeline_id, actor);
  });
}

// The pipeline store is held by unique_ptr, so the class cannot be copied directly. This builds a
// second instance with its own store object, and either one may be destroyed first.
std::unique_ptr<PipelineLogic> PipelineLogic::rebind() const {
  return std::make_unique<PipelineLogic>(pipelines_->rebind(), activities_);
}

}  // namespace quorvel::logic
