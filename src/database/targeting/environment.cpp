/*
 * Reads, lists, creates, changes and deletes the environments of a team in the table
 * `environments`. EnvironmentRepository runs on the pool, while the free functions run on an
 * executor or transaction the caller passes in and never commit it. Both go through the same
 * helpers: result rows become EnvironmentRow values in one_environment or environment_rows,
 * inserts pass through insert_environment and changes through write_environment_change. A change
 * merges the request into a row read earlier, so that row has to be locked with lock_environment
 * first and stay locked until the write. Both create paths look for a name clash, ignoring letter
 * case, before they insert.
 */
#include "database/targeting/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/query_builder.hpp"
#include "database/team_name_lock.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kEnvironmentByIdSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments WHERE id = $1)";

// Answers one row per existing id: repeated ids do not repeat rows, unknown ids are simply absent,
// and without ORDER BY the rows need not follow the order of the list.
constexpr std::string_view kEnvironmentsByIdsSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments WHERE id = ANY($1::uuid[]))";

constexpr std::string_view kEnvironmentSelectHead =
    "SELECT id, name, active, team_id, environment_type FROM environments WHERE team_id = ";

constexpr std::string_view kEnvironmentCountHead =
    "SELECT COUNT(*) FROM environments WHERE team_id = ";

// More than one row can match, since names are compared without letter case: "Prod" and "prod"
// would both answer to "PROD". Inactive environments are left out here, unlike in
// kEnvironmentsNamedSql.
constexpr std::string_view kActiveEnvironmentsByNameSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments
  WHERE team_id = $1 AND active AND lower(name) = lower($2)
  ORDER BY name)";

// Looks at inactive environments too, so a name stays taken while its environment is switched off.
// One hit is enough, hence LIMIT 1.
constexpr std::string_view kEnvironmentNameClashSql = R"(
  SELECT id FROM environments WHERE team_id = $1 AND lower(name) = lower($2) LIMIT 1)";

constexpr std::string_view kInsertEnvironmentSql = R"(
  INSERT INTO environments (id, name, active, team_id, environment_type)
  VALUES ($1, $2, $3, $4, $5)
  RETURNING id, name, active, team_id, environment_type)";

// Writes all three fields each time, so the caller must supply the current value of those that do
// not change. RETURNING answers the row as stored, or no row when the id is unknown.
constexpr std::string_view kUpdateEnvironmentSql = R"(
  UPDATE environments SET name = $1, active = $2, environment_type = $3 WHERE id = $4
  RETURNING id, name, active, team_id, environment_type)";

constexpr std::string_view kDeleteEnvironmentSql = "DELETE FROM environments WHERE id = $1";

constexpr std::string_view kEnvironmentsNamedSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments
  WHERE team_id = $1 AND lower(name) = lower($2)
  ORDER BY name)";

// Waits for another transaction that holds the row and then reads its committed values, which
// makes the answer fit to merge a change into.
constexpr std::string_view kLockEnvironmentSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments WHERE id = $1
  FOR UPDATE)";

// One row: per kind of user, how many there are and the first $2 of their names in order.
constexpr std::string_view kEnvironmentUsageSql = R"(
  SELECT
    (SELECT COUNT(DISTINCT pipeline_id) FROM pipeline_stages WHERE environment_id = $1)
      AS pipeline_count,
    ARRAY(SELECT p.name FROM pipelines p
           WHERE EXISTS (SELECT 1 FROM pipeline_stages s
                          WHERE s.pipeline_id = p.id AND s.environment_id = $1)
           ORDER BY p.name LIMIT $2) AS pipeline_names,
    (SELECT COUNT(DISTINCT feature_id) FROM features_pipeline_stages WHERE environment_id = $1)
      AS flag_count,
    ARRAY(SELECT f.key FROM features f
           WHERE EXISTS (SELECT 1 FROM features_pipeline_stages s
                          WHERE s.feature_id = f.id AND s.environment_id = $1)
           ORDER BY f.key LIMIT $2) AS flag_keys,
    (SELECT COUNT(*) FROM clients WHERE environment_id = $1) AS client_count,
    ARRAY(SELECT name FROM clients WHERE environment_id = $1 ORDER BY name LIMIT $2)
      AS client_names)";

// Fields are found by column name, so the order of a select list does not matter, but each
// statement decoded here must return all five names, the RETURNING clauses included.
EnvironmentRow decode_environment_row(const pqxx::row& row) {
  return EnvironmentRow{
      .id = read_uuid(row["id"]),
      .name = read_text(row["name"]),
      .active = row["active"].as<bool>(),
      .team_id = read_uuid(row["team_id"]),
      .environment_type = read_text(row["environment_type"]),
  };
}

Result<std::vector<EnvironmentRow>> environment_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  // The pqxx conversions throw on a value they cannot read, so they run inside decoded, which
  // answers a Result. One unreadable row therefore fails the whole list instead of being left out.
  return decoded([&] {
    std::vector<EnvironmentRow> environments;
    environments.reserve(rows->size());
    for (const auto& row : *rows) environments.push_back(decode_environment_row(row));
    return environments;
  });
}

// The one environment a statement about `id` must answer.
Result<EnvironmentRow> one_environment(Result<pqxx::result> outcome, const Uuid& id) {
  auto row = one_row(std::move(outcome), id);
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return decode_environment_row(*row); });
}

// The team condition and the filters, shared by the selection and its count.
void push_environment_filter(QueryBuilder& query, const Uuid& team_id,
                             const EnvironmentFilter& filter) {
  // The statement must end in "team_id = " on entry. A filter with name "dev" and active false
  // gives "team_id = $1 AND name ILIKE $2 AND active = $3".
  query.push_bind(team_id);
  if (filter.name) query.push(" AND name ILIKE ").push_bind(like_contains_pattern(*filter.name));
  // Tests whether the filter is set, not its value: false selects the inactive environments, and
  // an unset filter selects both kinds.
  if (filter.active) query.push(" AND active = ").push_bind(*filter.active);
}

QueryBuilder environment_selection(const Uuid& team_id, const EnvironmentFilter& filter) {
  QueryBuilder query;
  query.push(kEnvironmentSelectHead);
  push_environment_filter(query, team_id, filter);
  query.push(" ORDER BY name");
  return query;
}

// A failed count passes unchanged, logged here, without the shared mapping.
Result<std::int64_t> count_environments(Pool& pool, const Uuid& team_id,
                                        const EnvironmentFilter& filter) {
  QueryBuilder query;
  query.push(kEnvironmentCountHead);
  push_environment_filter(query, team_id, filter);
  auto rows = pool.exec_bound(query.sql, query.params);
  if (!rows) {
    // The database failure is read only for this kind of error; others, such as one from the pool,
    // are handed on without a log record here.
    if (rows.error().kind() == ErrorKind::DatabaseError) {
      log_failure(rows.error().database_failure());
    }
    return std::unexpected(rows.error());
  }
  // COUNT without GROUP BY yields one row even for a team with no environments, so the cell exists
  // and holds 0.
  return decoded([&] { return (*rows)[0][0].as<std::int64_t>(); });
}

// The count, then the selection with LIMIT and OFFSET bound as 64-bit values.
Result<EnvironmentPage> environment_page(Pool& pool, const Uuid& team_id,
                                         const EnvironmentFilter& filter, std::int64_t offset,
                                         std::int64_t limit) {
  // The total covers all matches of the filter, whatever the offset and limit. Count and selection
  // are separate statements on the pool, so a change between them can make the total differ from
  // what the pages show.
  auto total = count_environments(pool, team_id, filter);
  if (!total) return std::unexpected(total.error());
  QueryBuilder query = environment_selection(team_id, filter);
  // Parameters continue after those of the filter: with both filters set, the limit is $4 and the
  // offset $5. A limit of 0 still runs the statement and gives an empty page with its total.
  query.push(" LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
  auto rows = environment_rows(pool.exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  return EnvironmentPage{.environments = std::move(*rows), .total = *total};
}

// A new row with a random id, the default type when the request names none.
Result<EnvironmentRow> insert_environment(Executor& executor, const Uuid& team_id,
                                          const CreateEnvironmentRequest& request) {
  // The id is made here rather than by the database, so it is known before the insert and can be
  // passed to one_environment along with the outcome.
  const Uuid id = Uuid::v4();
  // Both branches are views, so no string is copied; the view points into `request`, which
  // outlives the statement. An empty type that is present is passed on as it is, and only an
  // absent one takes the default.
  const std::string_view type = request.environment_type
                                    ? std::string_view(*request.environment_type)
                                    : kDefaultEnvironmentType;
  return one_environment(
      executor.exec(kInsertEnvironmentSql, id, request.name, request.active, team_id, type), id);
}

// Writes `current` with the request's fields taken over where present.
Result<EnvironmentRow> write_environment_change(Executor& executor, const EnvironmentRow& current,
                                                const UpdateEnvironmentRequest& request) {
  // A request that sets only active to false, applied to a row named "prod", writes "prod" again
  // with active false. The references point into `request` or `current`, so both must live until
  // the statement has run. No name clash is looked for here.
  const std::string& name = request.name ? *request.name : current.name;
  const bool active = request.active.value_or(current.active);
  const std::string& type =
      request.environment_type ? *request.environment_type : current.environment_type;
  return one_environment(executor.exec(kUpdateEnvironmentSql, name, active, type, current.id),
                         current.id);
}

}  // namespace

std::string environment_name_taken(std::string_view name, const Uuid& team_id) {
  return fmt::format("Environment with name '{}' already exists for team {}", name, team_id);
}

EnvironmentRepository::EnvironmentRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<EnvironmentRow> EnvironmentRepository::get_environment(const Uuid& id) const {
  return one_environment(mapped(pool_->exec(kEnvironmentByIdSql, id)), id);
}

// The same read as get_environment, but on the caller's executor: given a transaction, it sees the
// changes that transaction has made and not yet committed.
Result<EnvironmentRow> get_environment_on(Executor& executor, const Uuid& id) {
  return one_environment(mapped(executor.exec(kEnvironmentByIdSql, id)), id);
}

Result<std::vector<EnvironmentRow>> EnvironmentRepository::list_team_environments(
    const Uuid& team_id, const EnvironmentFilter& filter) const {
  const QueryBuilder query = environment_selection(team_id, filter);
  return environment_rows(pool_->exec_bound(query.sql, query.params));
}

Result<std::vector<EnvironmentRow>> EnvironmentRepository::find_active_by_name(
    const Uuid& team_id, std::string_view name) const {
  return environment_rows(pool_->exec(kActiveEnvironmentsByNameSql, team_id, name));
}

Result<EnvironmentPage> EnvironmentRepository::list_team_environments_by_page(
    const Uuid& team_id, const EnvironmentFilter& filter, std::int32_t page,
    std::int32_t page_size) const {
  // Refused rather than handed to the database as a negative offset or limit. In 64 bits the
  // offset of every 32-bit page and size is exact.
  if (page < 1) return fail(ServiceError::invalid_input("Page number must be at least 1"));
  if (page_size < 0) return fail(ServiceError::invalid_input("Page size must not be negative"));
  // Page 3 of size 20 starts at (3 - 1) * 20 = 40. Widening before the subtraction makes the whole
  // product 64-bit; the largest one, 2147483646 * 2147483647, is about 4.6e18 and below the 64-bit
  // limit of about 9.2e18.
  const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * page_size;
  return environment_page(*pool_, team_id, filter, offset, page_size);
}

Result<EnvironmentPage> EnvironmentRepository::list_team_environments_page(
    const Uuid& team_id, const EnvironmentFilter& filter, std::int64_t offset,
    std::int64_t limit) const {
  // Out-of-range values are adjusted here, not refused as in the listing by page number: an offset
  // of -5 reads from the start, and a limit of 0 reads one row.
  return environment_page(*pool_, team_id, filter, std::max<std::int64_t>(offset, 0),
                          std::max<std::int64_t>(limit, 1));
}

Result<EnvironmentRow> EnvironmentRepository::create_environment(
    const Uuid& team_id, const CreateEnvironmentRequest& request) const {
  // A failed probe is logged by the mapping and otherwise passed over: the unique constraint
  // still refuses an exact duplicate.
  if (auto clash = mapped(pool_->exec(kEnvironmentNameClashSql, team_id, request.name));
      clash && !clash->empty()) {
    // The comparison ignores letter case, so "Dev" is refused while the team has "dev". The
    // message carries the name as requested, not as the existing environment spells it.
    return fail(ServiceError::already_exists(environment_name_taken(request.name, team_id)));
  }
  return insert_environment(*pool_, team_id, request);
}

Result<EnvironmentRow> EnvironmentRepository::update_environment(
    const Uuid& id, const UpdateEnvironmentRequest& request) const {
  // The row stays locked from the read the change is merged into until the write, so that a
  // concurrent change is not overwritten with the values read before it.
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(map_database_error(tx.error()));
  // Both this read and the write must go through `tx`: on another connection the write would wait
  // for the lock this transaction holds. An early return leaves the transaction uncommitted, so
  // nothing of the change remains.
  auto current = lock_environment(*tx, id);
  if (!current) return current;
  auto updated = write_environment_change(*tx, *current, request);
  if (!updated) return updated;
  // The updated row is answered only after the commit has succeeded; a failed commit is reported
  // as an error, although the UPDATE itself had gone through.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(map_database_error(committed.error()));
  }
  return updated;
}

Result<void> EnvironmentRepository::delete_environment(const Uuid& id) const {
  // Reading first is what turns an unknown id into an error, because the DELETE succeeds without
  // touching a row and its row count is not looked at here.
  if (auto current = get_environment(id); !current) return std::unexpected(current.error());
  if (auto deleted = mapped(pool_->exec(kDeleteEnvironmentSql, id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

std::unique_ptr<EnvironmentRepository> EnvironmentRepository::rebind() const {
  return std::make_unique<EnvironmentRepository>(pool_);
}

Result<void> lock_team_environment_names(Tx& tx, const Uuid& team_id) {
  return lock_team_names(tx, "environment_names", team_id);
}

Result<std::vector<EnvironmentRow>> find_environments_named(Executor& executor, const Uuid& team_id,
                                                            std::string_view name) {
  return environment_rows(executor.exec(kEnvironmentsNamedSql, team_id, name));
}

Result<std::vector<EnvironmentRow>> get_environments_on(Executor& executor,
                                                        std::span<const Uuid> ids) {
  // The span is copied into a vector so that it can be bound as the single array parameter $1. An
  // empty list matches no row and gives an empty result.
  return environment_rows(
      executor.exec(kEnvironmentsByIdsSql, std::vector<Uuid>(ids.begin(), ids.end())));
}

Result<EnvironmentRow> lock_environment(Tx& tx, const Uuid& id) {
  return one_environment(tx.exec(kLockEnvironmentSql, id), id);
}

Result<EnvironmentUsage> environment_usage_in_tx(Tx& tx, const Uuid& id) {
  // The statement consists of subqueries without a FROM of its own, so it answers one row even for
  // an unknown id, with counts of 0 and empty arrays. A pipeline with two stages in the
  // environment counts once. The counts are complete while each name list stops at
  // kEnvironmentUsageListed, so a count can exceed the length of its list.
  auto row = one_row(tx.exec(kEnvironmentUsageSql, id, kEnvironmentUsageListed));
  if (!row) return std::unexpected(row.error());
  return decoded([&] {
    return EnvironmentUsage{
        .pipeline_count = (*row)["pipeline_count"].as<std::int64_t>(),
        .pipeline_names = read_text_array((*row)["pipeline_names"]),
        .flag_count = (*row)["flag_count"].as<std::int64_t>(),
        .flag_keys = read_text_array((*row)["flag_keys"]),
        .client_count = (*row)["client_count"].as<std::int64_t>(),
        .client_names = read_text_array((*row)["client_names"]),
    };
  });
}

Result<void> delete_environment_in_tx(Tx& tx, const Uuid& id) {
  // No read is needed beforehand: the number of deleted rows tells whether the environment
  // existed, and 0 becomes NotFound with the id.
  auto deleted = affected_rows(tx.exec(kDeleteEnvironmentSql, id));
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted == 0) return fail(ServiceError::not_found(id));
  return {};
}

Result<EnvironmentRow> create_environment_in_tx(Tx& tx, const Uuid& team_id,
                                                const CreateEnvironmentRequest& request) {
  // Unlike in create_environment, a failed probe ends the call: PostgreSQL refuses further
  // statements in a transaction after an error, so the insert could not succeed anyway.
  auto clash = find_environments_named(tx, team_id, request.name);
  if (!clash) return std::unexpected(clash.error());
  if (!clash->empty()) {
    return fail(ServiceError::already_exists(environment_name_taken(request.name, team_id)));
  }
  return insert_environment(tx, team_id, request);
}

Result<EnvironmentRow> update_environment_in_tx(Tx& tx, const EnvironmentRow& current,
                                                const UpdateEnvironmentRequest& request) {
  // `current` should be the row lock_environment answered in this same transaction. Fields the
  // request leaves out are written back from it, so an older copy would undo changes made since it
  // was read.
  return write_environment_change(tx, current, request);
}

}  // namespace quorvel::db
