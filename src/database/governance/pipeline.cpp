/*
 * Turns pipeline calls into SQL and folds the joined pipeline and stage rows back into nested
 * values. Reads put a statement together from the constants, run it on an executor, map database
 * errors and then group the rows; paged reads limit the pipelines before any stage is joined. The
 * repository's writes open a transaction and pass it to the functions ending in _in. Insert and
 * update there first lock what must not change meanwhile, the team's names or the pipeline's row,
 * and then check or merge. An error at one step is returned at once, so no later step runs on it.
 */
#include "database/governance/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/in_transaction.hpp"
#include "database/params.hpp"
#include "database/query_builder.hpp"
#include "database/team_name_lock.hpp"

namespace quorvel::db {
namespace {

// One row per stage, or one row without stage columns for a pipeline that has none.
constexpr std::string_view kPipelineSelectHead = R"(
  SELECT p.id AS pipeline_id, p.name AS pipeline_name, p.active, p.team_id,
         s.id AS stage_id, s.pipeline_id AS pipeline_id_stage, s.environment_id, s.order_index,
         s.parent_stage_id, s.position
  FROM pipelines p LEFT JOIN pipeline_stages s ON s.pipeline_id = p.id)";

constexpr std::string_view kPipelineByIdCondition = " WHERE p.id = $1";
// Names p alone because PostgreSQL refuses FOR UPDATE on the nullable side of an outer join. The
// stage rows are therefore not locked themselves.
constexpr std::string_view kPipelineLock = " FOR UPDATE OF p";

// Byte order; group_pipeline_rows keeps the order of the rows.
constexpr std::string_view kByName = R"( ORDER BY p.name COLLATE "C")";

// The alias p is required: push_pipeline_filter writes its conditions against it.
constexpr std::string_view kPipelineCountHead = "SELECT COUNT(*) FROM pipelines p";

// The matching pipelines are counted (a window count before the limit) and paged in one
// statement; a page past the end has no row to carry the count, so its total is 0.
constexpr std::string_view kPageHead = R"(
  WITH paged AS (SELECT p.id, p.name, p.active, p.team_id, COUNT(*) OVER() AS total_count
                 FROM pipelines p)";
// The limit counts pipelines, not joined rows: two pipelines of three stages each fill a page of 2
// and come back as six rows. The outer query sorts again because a join does not keep the order of
// the CTE.
constexpr std::string_view kPageMiddle = R"( ORDER BY p.name COLLATE "C" LIMIT )";
// The page's stages are fetched by the page's ids through the index on pipeline_id, rather than
// joined, which would read every stage of every pipeline.
constexpr std::string_view kPageTail = R"(),
  stages AS (SELECT s.id, s.pipeline_id, s.environment_id, s.order_index, s.parent_stage_id,
                    s.position
             FROM pipeline_stages s WHERE s.pipeline_id = ANY(ARRAY(SELECT id FROM paged)))
  SELECT pp.id AS pipeline_id, pp.name AS pipeline_name, pp.active, pp.team_id,
         s.id AS stage_id, s.pipeline_id AS pipeline_id_stage, s.environment_id, s.order_index,
         s.parent_stage_id, s.position, pp.total_count
  FROM paged pp
  LEFT JOIN stages s ON s.pipeline_id = pp.id
  ORDER BY pp.name COLLATE "C", s.order_index)";

// A null $3 lets active and inactive pipelines through. The cast gives the parameter a type even
// where it is only tested for null.
constexpr std::string_view kPipelinesNamedSql = R"(
  SELECT id FROM pipelines
  WHERE team_id = $1 AND lower(name) = lower($2) AND ($3::boolean IS NULL OR active = $3))";

constexpr std::string_view kInsertPipelineSql = R"(
  INSERT INTO pipelines (id, name, active, team_id) VALUES ($1, $2, true, $3) RETURNING id)";

// All stages in one statement, so that the parent reference is checked once every row is in.
constexpr std::string_view kInsertStagesSql = R"(
  INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, parent_stage_id,
                               position)
  SELECT unnest($1::uuid[]) AS id,
         unnest($2::uuid[]) AS pipeline_id,
         unnest($3::uuid[]) AS environment_id,
         unnest($4::int[]) AS order_index,
         unnest($5::uuid[]) AS parent_stage_id,
         unnest($6::varchar[]) AS position)";

constexpr std::string_view kDeleteStagesSql = "DELETE FROM pipeline_stages WHERE pipeline_id = $1";

// Writes both columns unconditionally, so the caller has to merge absent values with the stored
// ones first.
constexpr std::string_view kUpdatePipelineSql =
    "UPDATE pipelines SET name = $1, active = $2 WHERE id = $3";

constexpr std::string_view kDeletePipelineSql = "DELETE FROM pipelines WHERE id = $1";

// Call this only for a row whose stage_id is not null: the LEFT JOIN gives a pipeline without
// stages one row with every stage column null.
PipelineStage decode_stage(const pqxx::row& row) {
  return PipelineStage{
      .id = read_uuid(row["stage_id"]),
      .pipeline_id = read_uuid(row["pipeline_id_stage"]),
      .environment_id = read_uuid(row["environment_id"]),
      .order_index = row["order_index"].as<std::int32_t>(),
      .parent_stage_id = read_optional_uuid(row["parent_stage_id"]),
      .position = read_text(row["position"]),
  };
}

// Reads only columns that repeat on every row of a pipeline, so any of its rows will do. The
// stages start empty and the caller appends them.
Pipeline decode_pipeline_head(const pqxx::row& row) {
  return Pipeline{
      .id = read_uuid(row["pipeline_id"]),
      .name = read_text(row["pipeline_name"]),
      .active = row["active"].as<bool>(),
      .team_id = read_uuid(row["team_id"]),
      .stages = {},
  };
}

// The rows of one pipeline, its stages in row order.
Pipeline pipeline_from_rows(const pqxx::result& rows) {
  // Needs at least one row; one_pipeline turns an empty result into an error before it calls this.
  Pipeline pipeline = decode_pipeline_head(rows[0]);
  for (const auto& row : rows) {
    if (!row["stage_id"].is_null()) pipeline.stages.push_back(decode_stage(row));
  }
  return pipeline;
}

// Rows of many pipelines, grouped by pipeline in the order of their first rows (the statements
// order them by the bytes of the names), stages in row order.
std::vector<Pipeline> group_pipeline_rows(const pqxx::result& rows) {
  std::vector<Pipeline> pipelines;
  // Holds positions rather than pointers, since a push_back may move the pipelines already in the
  // vector.
  std::unordered_map<Uuid, std::size_t> index_of;
  for (const auto& row : rows) {
    const Uuid id = read_uuid(row["pipeline_id"]);
    // The size before the push is the index the new pipeline will get. For rows A, A, B the first
    // A is added at 0, the second finds 0 and only appends its stage, and B is added at 1.
    auto [at, added] = index_of.try_emplace(id, pipelines.size());
    if (added) pipelines.push_back(decode_pipeline_head(row));
    if (!row["stage_id"].is_null()) pipelines[at->second].stages.push_back(decode_stage(row));
  }
  return pipelines;
}

// An empty result means the pipeline itself is missing, because one without stages still yields a
// row. The id is needed only for that error.
Result<Pipeline> one_pipeline(Result<pqxx::result> outcome, const Uuid& id) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return fail(no_row_error(id));
  return decoded([&] { return pipeline_from_rows(*rows); });
}

// The team condition and the filters, shared by the listing, the page and the count.
void push_pipeline_filter(QueryBuilder& query, const Uuid& team_id, const PipelineFilter& filter) {
  // The team condition comes first and is unconditional, so it supplies the WHERE and each
  // optional filter can start with AND. Values are bound in the order team, name, active, and a
  // page binds its limit and offset after them.
  query.push(" WHERE p.team_id = ").push_bind(team_id);
  if (filter.name) {
    query.push(" AND p.name ILIKE ").push_bind(like_contains_pattern(*filter.name));
  }
  // Tests whether a value is present, not whether it is true: a filter of false selects the
  // inactive pipelines.
  if (filter.active) query.push(" AND p.active = ").push_bind(*filter.active);
}

Result<PipelinePage> count_only(Executor& executor, const Uuid& team_id,
                                const PipelineFilter& filter) {
  QueryBuilder query;
  query.push(kPipelineCountHead);
  push_pipeline_filter(query, team_id, filter);
  auto rows = mapped(executor.exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the first cell
  // can be read without an emptiness check.
  return decoded(
      [&] { return PipelinePage{.pipelines = {}, .total = (*rows)[0][0].as<std::int64_t>()}; });
}

// The page and the total in one statement; a limit below 1 only counts.
Result<PipelinePage> fetch_pipeline_page(Executor& executor, const Uuid& team_id,
                                         const PipelineFilter& filter, std::int64_t limit,
                                         std::int64_t offset) {
  // LIMIT 0 would return no rows, and the total travels on the rows, so the count needs a
  // statement of its own here.
  if (limit < 1) return count_only(executor, team_id, filter);
  QueryBuilder query;
  query.push(kPageHead);
  push_pipeline_filter(query, team_id, filter);
  // The filter has to be in place already, as WHERE precedes ORDER BY. The parenthesis that closes
  // the paged CTE is the first character of kPageTail.
  query.push(kPageMiddle).push_bind(limit).push(" OFFSET ").push_bind(offset).push(kPageTail);
  auto rows = mapped(executor.exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    PipelinePage page;
    // Every row carries the same total, so the first is enough. With 7 matches, limit 3 and offset
    // 6, the page holds one pipeline and the total is 7.
    if (!rows->empty()) page.total = (*rows)[0]["total_count"].as<std::int64_t>();
    page.pipelines = group_pipeline_rows(*rows);
    return page;
  });
}

// Turns the stages into parallel arrays, which the statement unnests side by side: element i of
// each array makes row i. All six must have the same length, because unnest pads a shorter one
// with nulls; this is why the pipeline id is repeated once per stage.
Result<void> insert_pipeline_stages(Executor& executor, const Uuid& pipeline_id,
                                    const std::vector<PipelineStageRow>& stages) {
  if (stages.empty()) return {};
  std::vector<Uuid> ids;
  std::vector<Uuid> pipeline_ids(stages.size(), pipeline_id);
  std::vector<Uuid> environment_ids;
  std::vector<std::int32_t> order_indexes;
  std::vector<std::optional<Uuid>> parents;
  std::vector<std::string> positions;
  for (const auto& stage : stages) {
    ids.push_back(stage.id);
    environment_ids.push_back(stage.environment_id);
    order_indexes.push_back(stage.order_index);
    // A stage without a parent still adds an element, which keeps the later parents aligned with
    // their stages.
    parents.push_back(stage.parent_stage_id);
    positions.push_back(stage.position);
  }
  auto inserted = mapped(executor.exec(kInsertStagesSql, ids, pipeline_ids, environment_ids,
                                       order_indexes, parents, positions));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The old rows go first so that the new ones may reuse their ids. Run it inside a transaction: on
// a plain connection a failed insert would leave the pipeline with no stages.
Result<void> replace_pipeline_stages(Executor& executor, const Uuid& pipeline_id,
                                     const std::vector<PipelineStageRow>& stages) {
  if (auto deleted = mapped(executor.exec(kDeleteStagesSql, pipeline_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  return insert_pipeline_stages(executor, pipeline_id, stages);
}

}  // namespace

std::string pipeline_name_taken(std::string_view name) {
  return fmt::format("Pipeline with name '{}' already exists", name);
}

PipelineRepository::PipelineRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<Pipeline> PipelineRepository::get_pipeline(const Uuid& id) const {
  return get_pipeline_in(*pool_, id);
}

Result<std::vector<Pipeline>> PipelineRepository::list_team_pipelines(
    const Uuid& team_id, const PipelineFilter& filter) const {
  QueryBuilder query;
  query.push(kPipelineSelectHead);
  push_pipeline_filter(query, team_id, filter);
  query.push(kByName);
  auto rows = mapped(pool_->exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] { return group_pipeline_rows(*rows); });
}

Result<PipelinePage> PipelineRepository::list_pipelines_paged(const Uuid& team_id,
                                                              const PipelineFilter& filter,
                                                              std::int32_t page,
                                                              std::int32_t per_page) const {
  // Refused rather than handed to the database as a negative offset.
  if (page < 1) return fail(ServiceError::invalid_input("Page number must be at least 1"));
  // Page 3 of 20 skips 40 pipelines. A page size below 1 gets offset 0, which the count-only path
  // does not use.
  const std::int64_t offset =
      per_page < 1 ? 0
                   : (static_cast<std::int64_t>(page) - 1) * static_cast<std::int64_t>(per_page);
  return fetch_pipeline_page(*pool_, team_id, filter, per_page, offset);
}

Result<PipelinePage> PipelineRepository::list_pipelines_filtered(const Uuid& team_id,
                                                                 const PipelineFilter& filter,
                                                                 std::int64_t offset,
                                                                 std::int64_t limit) const {
  // Raising the limit to 1 keeps this form off the count-only path: a limit of 0 returns one
  // pipeline, where list_pipelines_paged with a page size of 0 returns none.
  return fetch_pipeline_page(*pool_, team_id, filter, std::max<std::int64_t>(limit, 1),
                             std::max<std::int64_t>(offset, 0));
}

// The name lock, the clash check and both inserts must share one transaction, since the lock
// protects the check only while that transaction is open.
Result<Uuid> PipelineRepository::insert_pipeline(const NewPipeline& pipeline) const {
  return in_transaction(*pool_, [&](Tx& tx) { return insert_pipeline_in(tx, pipeline); });
}

Result<Pipeline> PipelineRepository::update_pipeline(const PipelineUpdate& update) const {
  return in_transaction(*pool_, [&](Tx& tx) { return update_pipeline_in(tx, update); });
}

Result<void> PipelineRepository::delete_pipeline(const Uuid& id) const {
  return in_transaction(*pool_, [&](Tx& tx) { return delete_pipeline_in(tx, id); });
}

std::unique_ptr<PipelineRepository> PipelineRepository::rebind() const {
  return std::make_unique<PipelineRepository>(pool_);
}

Result<Pipeline> get_pipeline_in(Executor& executor, const Uuid& id) {
  const std::string sql = std::string(kPipelineSelectHead) + std::string(kPipelineByIdCondition);
  return one_pipeline(executor.exec(sql, id), id);
}

Result<Pipeline> lock_pipeline(Tx& tx, const Uuid& id) {
  const std::string sql = std::string(kPipelineSelectHead) + std::string(kPipelineByIdCondition) +
                          std::string(kPipelineLock);
  return one_pipeline(tx.exec(sql, id), id);
}

Result<std::vector<Uuid>> find_pipelines_named(Executor& executor, const Uuid& team_id,
                                               std::string_view name, std::optional<bool> active) {
  auto rows = mapped(executor.exec(kPipelinesNamedSql, team_id, name, active));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<Uuid> ids;
    for (const auto& row : *rows) ids.push_back(read_uuid(row["id"]));
    return ids;
  });
}

Result<Uuid> insert_pipeline_in(Tx& tx, const NewPipeline& pipeline) {
  // Must come before the clash check. Otherwise two concurrent inserts of "Release" and "release"
  // could each find no clash, and the unique key, which compares exactly, would accept both.
  if (auto locked = lock_team_names(tx, "pipeline_names", pipeline.team_id); !locked) {
    return std::unexpected(locked.error());
  }
  // No active filter is given, so an inactive pipeline also blocks its name.
  auto clash = find_pipelines_named(tx, pipeline.team_id, pipeline.name, std::nullopt);
  if (!clash) return std::unexpected(clash.error());
  if (!clash->empty()) {
    return fail(ServiceError::already_exists(pipeline_name_taken(pipeline.name)));
  }
  auto row = one_row(tx.exec(kInsertPipelineSql, Uuid::v4(), pipeline.name, pipeline.team_id));
  if (!row) return std::unexpected(row.error());
  auto id = decoded([&] { return read_uuid((*row)["id"]); });
  if (!id) return id;
  // Comes after the pipeline's own insert because the stages refer to its id. On failure that row
  // is already written in the transaction, and nothing here rolls back, so the caller must not
  // commit after an error.
  if (auto stages = insert_pipeline_stages(tx, *id, pipeline.stages); !stages) {
    return std::unexpected(stages.error());
  }
  return id;
}

Result<Pipeline> update_pipeline_in(Tx& tx, const PipelineUpdate& update) {
  // The lock keeps the stored name and flag from changing between this read and the write that
  // merges them.
  auto current = lock_pipeline(tx, update.id);
  if (!current) return current;
  // The reference may point into current, which must therefore outlive the update statement.
  const std::string& name = update.name ? *update.name : current->name;
  const bool active = update.active.value_or(current->active);
  if (auto written = mapped(tx.exec(kUpdatePipelineSql, name, active, update.id)); !written) {
    return std::unexpected(written.error());
  }
  // An empty list means no change, so this path cannot remove a pipeline's last stages.
  if (!update.stages.empty()) {
    if (auto replaced = replace_pipeline_stages(tx, update.id, update.stages); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  // Reading on the same transaction sees its own uncommitted writes, so the answer includes the
  // new stages.
  return get_pipeline_in(tx, update.id);
}

Result<void> delete_pipeline_in(Tx& tx, const Uuid& id) {
  auto deleted = affected_rows(tx.exec(kDeletePipelineSql, id));
  if (!deleted) return std::unexpected(deleted.error());
  // Deleting an unknown id succeeds in SQL with zero rows, so the count is what reveals a missing
  // pipeline.
  if (*deleted == 0) return fail(no_row_error(id));
  return {};
}

}  // namespace quorvel::db
