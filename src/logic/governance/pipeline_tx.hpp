// Creation, change and deletion of a pipeline on a transaction that the caller began (the
// pipeline endpoints, or PipelineLogic for its own), each with its activity record and, for
// creation and change, the read-back of the answer on the same transaction. The routines never
// begin, commit or roll back: the caller commits only after success and drops the transaction
// after a failure, so a failed change leaves neither the change nor its record.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/governance/pipeline.hpp"
#include "database/transaction.hpp"
#include "logic/governance/pipeline.hpp"
#include "logic/identity/user.hpp"  // ActingUser
#include "logic/targeting/environment_lookup.hpp"

namespace quorvel::logic {

// The stage rows to store, in request order, each with a new random id; each relationship
// makes the stage whose order index is its source the parent of the stage whose order index is
// its target. An environment id that is not UUID text is InvalidInput "Invalid UUID format";
// links that do not form a tree (one naming an index no stage has, a second parent for a stage,
// a stage its own ancestor) are InvalidInput "Stage relationships must form a tree". Nothing is
// read or written.
Result<std::vector<db::PipelineStageRow>> build_stage_rows(
    std::span<const CreateStageRequest> stages,
    std::span<const CreateRelationshipRequest> relationships);

// The pipeline as the service answers it, its stages in the store's order. With
// `include_stages` false, stages and relationships stay empty.
PipelineResponse to_pipeline_response(const db::Pipeline& pipeline,
                                      const EnvironmentsById& environments,
                                      bool include_stages = true);

// The pipeline read on `executor` (a transaction sees its own writes) with the environments of
// its stages read in one more statement. NotFound carrying the id.
Result<PipelineResponse> read_pipeline_response(db::Executor& executor, const Uuid& id);

// RecordAlreadyExists pipeline_name_taken when another pipeline of the team (not `except`) has
// the name in any letter case; with `active` only pipelines whose flag is that count.
Result<void> ensure_pipeline_name_free(db::Executor& executor, const Uuid& team_id,
                                       std::string_view name, std::optional<Uuid> except,
                                       std::optional<bool> active);

// Stores the pipeline with its stages (the store refuses a name the team has in any case),
// records "pipeline_created" and answers the stored pipeline.
Result<PipelineResponse> create_pipeline_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const db::NewPipeline& pipeline,
                                            const std::optional<ActingUser>& actor);

// Locks the pipeline (NotFound), writes the change, records "pipeline_updated" with the name
// and flag after it, and answers the stored pipeline.
Result<PipelineResponse> update_pipeline_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const db::PipelineUpdate& update,
                                            const std::optional<ActingUser>& actor);

// Locks and reads the pipeline (NotFound), deletes it with its stages and records
// "pipeline_deleted" with the name and team it had.
Result<void> delete_pipeline_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                const Uuid& id, const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
