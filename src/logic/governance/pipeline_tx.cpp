/*
 * Turns pipeline requests into stage rows and carries out pipeline creation, change and deletion
 * on a transaction that the caller owns. build_stage_rows works on the request alone and turns
 * links between order indexes into parent ids. Creation and change write to the store first and
 * then add the activity record, so the record can carry the stored id and name; the first error
 * returns at once and leaves the rollback to the caller. Answers go the opposite way: a stored
 * pipeline and the environments loaded for its stages become a response in which parent ids are
 * links between order indexes again.
 */
#include "logic/governance/pipeline_tx.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "logic/audit/activity_tx.hpp"
#include "logic/flags/feature_id_text.hpp"
#include "logic/flags/feature_stage_tree.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kPipelineEntityType = "pipeline";

// Whether every link names two stages and no stage gets a second parent. A pipeline is one tree
// over all its stages, so a link that would be skipped or overwritten means the stored pipeline
// would differ from the one sent.
bool every_link_lands(std::span<const std::int32_t> order_indexes,
                      std::span<const CreateRelationshipRequest> relationships) {
  const std::unordered_set<std::int32_t> indexes(order_indexes.begin(), order_indexes.end());
  std::unordered_set<std::int32_t> targets;
  // The insert reports false for a target seen before, so links 0 to 1 and 2 to 1 fail on the
  // second one, while 0 to 1 and 0 to 2 pass. A cycle such as 0 to 1 and 1 to 0 also passes,
  // because each index is a target just once; this check alone does not prove a tree.
  return std::ranges::all_of(relationships, [&](const CreateRelationshipRequest& link) {
    return indexes.contains(link.source_id) && indexes.contains(link.target_id) &&
           targets.insert(link.target_id).second;
  });
}

// One id per stage in stage order, with repeats kept when stages share an environment.
std::vector<Uuid> stage_environment_ids(const db::Pipeline& pipeline) {
  std::vector<Uuid> ids;
  ids.reserve(pipeline.stages.size());
  for (const auto& stage : pipeline.stages) ids.push_back(stage.environment_id);
  return ids;
}

}  // namespace

Result<std::vector<db::PipelineStageRow>> build_stage_rows(
    std::span<const CreateStageRequest> stages,
    std::span<const CreateRelationshipRequest> relationships) {
  std::vector<db::PipelineStageRow> rows;
  rows.reserve(stages.size());
  std::vector<std::int32_t> order_indexes;
  order_indexes.reserve(stages.size());
  for (const auto& stage : stages) {
    auto environment = parse_feature_id_text(stage.environment_id);
    if (!environment) return fail(std::move(environment).error());
    // Ids are given out before any link is resolved, so a stage can later name a parent that comes
    // after it in the request. The parent stays empty until the second pass below.
    rows.push_back(db::PipelineStageRow{.id = Uuid::v4(),
                                        .environment_id = *environment,
                                        .order_index = stage.order_index,
                                        .position = stage.position,
                                        .parent_stage_id = std::nullopt});
    // Kept in step with rows: position i in both lists means the same stage, which the parent
    // positions below rely on.
    order_indexes.push_back(stage.order_index);
  }
  // Has to run before the parent positions are worked out, since a link to an unknown index or a
  // second parent must be refused here and not lost there.
  if (!every_link_lands(order_indexes, relationships)) {
    return fail(ServiceError::invalid_input(std::string(kStageTreeNotATree)));
  }
  auto parent_of = stage_parent_positions(order_indexes, relationships);
  if (!parent_of) return fail(std::move(parent_of).error());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The outer dereference opens the Result, the inner one the optional position. With order
    // indexes 10 and 20 and a link from 10 to 20, the entry for position 1 is 0, so rows[1] gets
    // the id of rows[0]. A stage without an entry stays a root.
    if ((*parent_of)[i]) rows[i].parent_stage_id = rows[*(*parent_of)[i]].id;
  }
  return rows;
}

PipelineResponse to_pipeline_response(const db::Pipeline& pipeline,
                                      const EnvironmentsById& environments, bool include_stages) {
  PipelineResponse response{.id = pipeline.id.to_string(),
                            .name = pipeline.name,
                            .active = pipeline.active,
                            .team_id = pipeline.team_id.to_string(),
                            .stages = {},
                            .relationships = {}};
  // Leaves before the environments are touched, so a caller that wants no stages can pass an empty
  // map.
  if (!include_stages) return response;
  std::unordered_map<Uuid, std::int32_t> order_of;
  response.stages.reserve(pipeline.stages.size());
  for (const auto& stage : pipeline.stages) {
    // The whole map is filled before any link is written, because a child may stand before its
    // parent in the stage list.
    order_of.emplace(stage.id, stage.order_index);
    // Every environment of the pipeline was loaded (or the read failed before this).
    const auto environment = environments.find(stage.environment_id);
    response.stages.push_back(PipelineStageResponse{.id = stage.id.to_string(),
                                                    .environment = environment != environments.end()
                                                                       ? environment->second
                                                                       : EnvironmentResponse{},
                                                    .order_index = stage.order_index,
                                                    .position = stage.position});
  }
  for (const auto& stage : pipeline.stages) {
    if (!stage.parent_stage_id) continue;
    const auto parent = order_of.find(*stage.parent_stage_id);
    if (parent == order_of.end()) continue;
    // Links are given by order index, not by stage id: a stage with order index 20 whose parent
    // has 10 becomes source 10, target 20. Roots add no link, and a parent that is not among the
    // pipeline's stages is passed over without an error.
    response.relationships.push_back(
        PipelineRelationshipResponse{.source_id = parent->second, .target_id = stage.order_index});
  }
  return response;
}

Result<PipelineResponse> read_pipeline_response(db::Executor& executor, const Uuid& id) {
  auto pipeline = db::get_pipeline_in(executor, id);
  if (!pipeline) return fail(std::move(pipeline).error());
  const auto ids = stage_environment_ids(*pipeline);
  // A failure here fails the whole read, so no answer goes out with environments left blank by a
  // failed load.
  auto environments = load_environments_on(executor, ids);
  if (!environments) return fail(std::move(environments).error());
  return to_pipeline_response(*pipeline, *environments);
}

Result<void> ensure_pipeline_name_free(db::Executor& executor, const Uuid& team_id,
                                       std::string_view name, std::optional<Uuid> except,
                                       std::optional<bool> active) {
  auto named = db::find_pipelines_named(executor, team_id, name, active);
  if (!named) return fail(std::move(named).error());
  for (const Uuid& id : *named) {
    // A pipeline that keeps its own name would otherwise collide with itself. The loop goes on
    // past the excepted id, since the store may return further pipelines with that name.
    if (!except || id != *except) {
      return fail(ServiceError::already_exists(db::pipeline_name_taken(name)));
    }
  }
  return {};
}

Result<PipelineResponse> create_pipeline_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const db::NewPipeline& pipeline,
                                            const std::optional<ActingUser>& actor) {
  // The insert comes first because the activity record needs the id it returns.
  auto id = db::insert_pipeline_in(tx, pipeline);
  if (!id) return fail(std::move(id).error());
  if (auto recorded = record_activity_in(tx, activity_log, kPipelineEntityType, "pipeline_created",
                                         *id, fmt::format("Created pipeline '{}'", pipeline.name),
                                         {{"pipeline_id", id->to_string()},
                                          {"pipeline_name", pipeline.name},
                                          {"team_id", pipeline.team_id.to_string()}},
                                         actor);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  // Reads through the same transaction, since the new rows are not yet committed and other
  // connections could not see them.
  return read_pipeline_response(tx, *id);
}

Result<PipelineResponse> update_pipeline_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const db::PipelineUpdate& update,
                                            const std::optional<ActingUser>& actor) {
  auto updated = db::update_pipeline_in(tx, update);
  if (!updated) return fail(std::move(updated).error());
  // Name and flag are taken from the row the store returned, not from the request, so the record
  // tells what the pipeline is after the change.
  if (auto recorded =
          record_activity_in(tx, activity_log, kPipelineEntityType, "pipeline_updated", updated->id,
                             fmt::format("Updated pipeline '{}'", updated->name),
                             {{"pipeline_id", updated->id.to_string()},
                              {"pipeline_name", updated->name},
                              {"active", updated->active}},
                             actor);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  // The update already returned the pipeline with its stages, so only the environments are loaded
  // here, unlike creation, which reads the pipeline back.
  const auto ids = stage_environment_ids(*updated);
  auto environments = load_environments_on(tx, ids);
  if (!environments) return fail(std::move(environments).error());
  return to_pipeline_response(*updated, *environments);
}

Result<void> delete_pipeline_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                const Uuid& id, const std::optional<ActingUser>& actor) {
  // Must come before the delete: the record below needs the name and team, which can't be read
  // once the row is gone.
  auto pipeline = db::lock_pipeline(tx, id);
  if (!pipeline) return fail(std::move(pipeline).error());
  if (auto deleted = db::delete_pipeline_in(tx, id); !deleted) return deleted;
  // The outcome of the record is the outcome of the deletion, so a record that can't be written
  // makes the caller drop the delete too.
  return record_activity_in(tx, activity_log, kPipelineEntityType, "pipeline_deleted", id,
                            fmt::format("Deleted pipeline '{}'", pipeline->name),
                            {{"pipeline_id", id.to_string()},
                             {"pipeline_name", pipeline->name},
                             {"team_id", pipeline->team_id.to_string()}},
                            actor);
}

}  // namespace quorvel::logic
