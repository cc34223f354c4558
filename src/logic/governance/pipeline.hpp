// The pipeline service: reads a pipeline or a team's pipelines with every stage's environment
// and the parent links between stages, and creates, changes and deletes pipelines.
//
// A change, its activity record and the read-back of the answer run on one transaction (the
// one pipeline_tx runs for the REST handlers too): success means all of it is stored, a failure
// means none of it is. The service checks no request rule (name length, stage limits, duplicate
// stages): those are the endpoints'; it only reads ids as UUID text and refuses parent links
// that do not form a tree.
//
// One instance is built at start-up; an instance keeps no state besides its stores, so one
// serves every thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/pipeline.hpp"
#include "logic/flags/feature_request.hpp"   // CreateRelationshipRequest
#include "logic/flags/feature_response.hpp"  // EnvironmentResponse
#include "logic/identity/user.hpp"           // ActingUser

namespace quorvel::logic {

// A stage as the request names it: the environment as text, not yet known to be a UUID.
struct CreateStageRequest {
  std::string environment_id;
  std::int32_t order_index = 0;
  std::string position;
  bool operator==(const CreateStageRequest&) const = default;
};

struct CreatePipelineRequest {
  std::string name;
  std::vector<CreateStageRequest> stages;
  std::vector<CreateRelationshipRequest> relationships;
};

// Absent name and flag keep the stored ones; the stages replace all stored stages.
struct UpdatePipelineRequest {
  std::optional<std::string> name;
  std::optional<bool> active;
  std::vector<CreateStageRequest> stages;
  std::vector<CreateRelationshipRequest> relationships;
};

struct PipelineStageResponse {
  std::string id;
  EnvironmentResponse environment;
  std::int32_t order_index = 0;
  std::string position;
  bool operator==(const PipelineStageResponse&) const = default;
};

// A parent link by order indexes: the parent stage's, then the child stage's.
struct PipelineRelationshipResponse {
  std::int32_t source_id = 0;
  std::int32_t target_id = 0;
  bool operator==(const PipelineRelationshipResponse&) const = default;
};

struct PipelineResponse {
  std::string id;
  std::string name;
  bool active = false;
  std::string team_id;
  std::vector<PipelineStageResponse> stages;  // in the store's order
  // One per stage whose parent is a stage of the same pipeline, in the order of the children.
  std::vector<PipelineRelationshipResponse> relationships;
  bool operator==(const PipelineResponse&) const = default;
};

struct PipelineResponsePage {
  std::vector<PipelineResponse> items;
  std::int64_t total = 0;  // every pipeline that matches the filters; 0 past the end
};

// The answer's JSON: id, name, active, teamId, stages (id, environment, orderIndex, position),
// relationships (sourceId, targetId).
nlohmann::ordered_json to_json(const PipelineResponse& pipeline);

// The include word that puts stages and relationships into list items (compared exactly).
inline constexpr std::string_view kIncludeStages = "stages";

class PipelineLogic {
 public:
  // The activity store records the changes; environments are read over the pipelines' pool.
  PipelineLogic(std::unique_ptr<db::PipelineRepository> pipelines,
                db::ActivityLogRepository activities);

  // Every id text is parsed first, in any form the UUID parser accepts; text that is not a
  // UUID is InvalidInput with the parser's sentence and nothing is read or written. Store
  // errors pass on unchanged.

  // NotFound carrying the id when no pipeline has it.
  Result<PipelineResponse> get_pipeline(std::string_view id) const;

  // Lists read the pipelines in one statement and all their environments in a second one,
  // whatever the include words say. Without kIncludeStages among them, the items carry no
  // stages and no relationships.
  Result<std::vector<PipelineResponse>> list_team_pipelines(
      std::string_view team_id, const db::PipelineFilter& filter,
      const std::vector<std::string>& includes) const;
  // Pages from 1; a page below 1 is InvalidInput.
  Result<PipelineResponsePage> list_pipelines_paged(std::string_view team_id,
                                                    const db::PipelineFilter& filter,
                                                    const std::vector<std::string>& includes,
                                                    std::int32_t page, std::int32_t per_page) const;
  // At most max(limit, 1) pipelines after max(offset, 0).
  Result<PipelineResponsePage> list_pipelines_filtered(std::string_view team_id,
                                                       const db::PipelineFilter& filter,
                                                       const std::vector<std::string>& includes,
                                                       std::int64_t offset,
                                                       std::int64_t limit) const;

  // A stage environment that is not UUID text is InvalidInput "Invalid UUID format". Records
  // "pipeline_created"; answers the new id.
  Result<std::string> create_pipeline(std::string_view team_id,
                                      const CreatePipelineRequest& request,
                                      const std::optional<ActingUser>& actor) const;
  // Records "pipeline_updated"; every stage gets a new id.
  Result<PipelineResponse> update_pipeline(std::string_view id,
                                           const UpdatePipelineRequest& request,
                                           const std::optional<ActingUser>& actor) const;
  // NotFound (and nothing deleted or recorded) when no pipeline has the id. Records
  // "pipeline_deleted".
  Result<void> delete_pipeline(std::string_view id, const std::optional<ActingUser>& actor) const;

  // A copy over copies of both stores, sharing the pool.
  std::unique_ptr<PipelineLogic> rebind() const;

 private:
  Result<PipelineResponsePage> assemble_page(Result<db::PipelinePage> page,
                                             const std::vector<std::string>& includes) const;

  std::unique_ptr<db::PipelineRepository> pipelines_;
  db::ActivityLogRepository activities_;
};

}  // namespace quorvel::logic
