// The pipelines of a team (tables `pipelines` and `pipeline_stages`): a named, ordered chain of
// the team's environments, each stage at an order index, optionally under a parent stage of the
// same pipeline. This store is the only code that reads or writes the two tables.
//
// Every write is a statement on the caller's transaction; the pool-bound forms run the same
// statements in a transaction of their own. The store checks no request rule (name length,
// stage count, duplicate stages): its callers do. What the schema refuses is mapped here: a stage
// on an environment of another team (or of none) is InvalidInput, a duplicate key
// RecordAlreadyExists "record".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/pipeline_records.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// "Pipeline with name '<name>' already exists".
std::string pipeline_name_taken(std::string_view name);

// Lists are ordered by the bytes of the names (a name that is a prefix of another first), in
// the database and in memory alike, so that a page never cuts a list another way than it is
// shown. Stages of one pipeline come in the database's row order from the single reads and
// the team listing, by ascending order index from the pages.
class PipelineRepository {
 public:
  explicit PipelineRepository(std::shared_ptr<Pool> pool);

  // NotFound carrying the id when no pipeline has it.
  Result<Pipeline> get_pipeline(const Uuid& id) const;
  Result<std::vector<Pipeline>> list_team_pipelines(const Uuid& team_id,
                                                    const PipelineFilter& filter) const;
  // Pages count from 1: a page below 1 is InvalidInput, nothing read. A page size below 1
  // answers only the total. The offset is computed in 64 bits, exact for every 32-bit input.
  Result<PipelinePage> list_pipelines_paged(const Uuid& team_id, const PipelineFilter& filter,
                                            std::int32_t page, std::int32_t per_page) const;
  // An offset below 0 counts as 0 and a limit below 1 as 1.
  Result<PipelinePage> list_pipelines_filtered(const Uuid& team_id, const PipelineFilter& filter,
                                               std::int64_t offset, std::int64_t limit) const;

  // insert_pipeline_in, update_pipeline_in and delete_pipeline_in in a transaction of their
  // own: a failure leaves nothing behind.
  Result<Uuid> insert_pipeline(const NewPipeline& pipeline) const;
  Result<Pipeline> update_pipeline(const PipelineUpdate& update) const;
  Result<void> delete_pipeline(const Uuid& id) const;

  // Another repository over the same pool.
  std::unique_ptr<PipelineRepository> rebind() const;
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// --- Statements on the caller's connection or transaction. None begins, commits or rolls back.

// The pipeline with its stages in one joined statement. NotFound carrying the id.
Result<Pipeline> get_pipeline_in(Executor& executor, const Uuid& id);

// The same with the pipeline's row locked (FOR UPDATE) until the transaction ends, so that a
// concurrent change or deletion waits for this one.
Result<Pipeline> lock_pipeline(Tx& tx, const Uuid& id);

// The ids of the team's pipelines whose name equals `name` without regard to letter case
// (compared whole and literally), only active or inactive ones when `active` is given.
Result<std::vector<Uuid>> find_pipelines_named(Executor& executor, const Uuid& team_id,
                                               std::string_view name, std::optional<bool> active);

// A new active pipeline with a random id and all its stages (one statement for the stages).
// The team's pipeline names are serialised until the transaction ends, then a name the team
// has in any letter case, active or not, is RecordAlreadyExists pipeline_name_taken. A team
// that does not exist is NotFound carrying its id. Answers the new id.
Result<Uuid> insert_pipeline_in(Tx& tx, const NewPipeline& pipeline);

// Locks and reads the pipeline (NotFound), writes the merged name and flag, replaces the stages
// when the update carries any, and answers the pipeline read again on the transaction. No name
// is checked against the team's others: the unique key refuses an exact duplicate.
Result<Pipeline> update_pipeline_in(Tx& tx, const PipelineUpdate& update);

// NotFound (nothing deleted) when no pipeline has the id; the stages go by cascade.
Result<void> delete_pipeline_in(Tx& tx, const Uuid& id);

}  // namespace quorvel::db
