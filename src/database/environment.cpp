/*
 * Reads, creates, changes and deletes the environments of a team. Statements about one id go
 * through one_environment, which makes a missing row an error, while lists go through
 * environment_rows, where no rows is a valid answer. Filtered lists and their totals are built
 * from the same filter code, so both count the same environments. Update and delete read the row
 * first, to fill in fields the request leaves out and to report an unknown id.
 */
#include "database/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {
namespace {

// decode_environment_row looks these columns up by name, so each statement that feeds it must
// return all five under the same names; their order is free.
constexpr std::string_view kEnvironmentByIdSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments WHERE id = $1)";

// Ends right before the team id, which must be the first value bound after it. The count head
// below follows the same pattern.
constexpr std::string_view kEnvironmentSelectHead =
    "SELECT id, name, active, team_id, environment_type FROM environments WHERE team_id = ";

constexpr std::string_view kEnvironmentCountHead =
    "SELECT COUNT(*) FROM environments WHERE team_id = ";

// Matching ignores case, so "Prod" and "prod" in one team would both be answered; that is why the
// result is a list.
constexpr std::string_view kActiveEnvironmentsByNameSql = R"(
  SELECT id, name, active, team_id, environment_type FROM environments
  WHERE team_id = $1 AND active AND lower(name) = lower($2)
  ORDER BY name)";

// Unlike the lookup above, this has no condition on `active`: the name of an inactive environment
// counts as taken too.
constexpr std::string_view kEnvironmentNameClashSql = R"(
  SELECT id FROM environments WHERE team_id = $1 AND lower(name) = lower($2) LIMIT 1)";

constexpr std::string_view kInsertEnvironmentSql = R"(
  INSERT INTO environments (id, name, active, team_id, environment_type)
  VALUES ($1, $2, $3, $4, $5)
  RETURNING id, name, active, team_id, environment_type)";

// Writes all three columns every time, so the caller must pass the current value for whatever
// should stay.
constexpr std::string_view kUpdateEnvironmentSql = R"(
  UPDATE environments SET name = $1, active = $2, environment_type = $3 WHERE id = $4
  RETURNING id, name, active, team_id, environment_type)";

// Deleting an unknown id is no error to the database, it just affects zero rows;
// delete_environment checks for the row beforehand.
constexpr std::string_view kDeleteEnvironmentSql = "DELETE FROM environments WHERE id = $1";

EnvironmentRow decode_environment_row(const pqxx::row& row) {
  return EnvironmentRow{
      .id = read_uuid(row["id"]),
      .name = read_text(row["name"]),
      .active = row["active"].as<bool>(),
      .team_id = read_uuid(row["team_id"]),
      .environment_type = read_text(row["environment_type"]),
  };
}

// An empty result becomes an empty list, not an error.
Result<std::vector<EnvironmentRow>> environment_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<EnvironmentRow> environments;
    environments.reserve(rows->size());
    for (const auto& row : *rows) environments.push_back(decode_environment_row(row));
    return environments;
  });
}

// The one environment a statement about `id` must answer.
Result<EnvironmentRow> one_environment(Result<pqxx::result> outcome, const Uuid& id) {
  // An empty result comes back from one_row as NotFound carrying `id`, so decoding starts only
  // when there is a row.
  auto row = one_row(std::move(outcome), id);
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return decode_environment_row(*row); });
}

// The team condition and the filters, shared by the selection and its count.
void push_environment_filter(QueryBuilder& query, const Uuid& team_id,
                             const EnvironmentFilter& filter) {
  // Completes the "team_id = " that both heads end with, so it has to come before the optional
  // conditions.
  query.push_bind(team_id);
  if (filter.name) query.push(" AND name ILIKE ").push_bind(like_contains_pattern(*filter.name));
  // Tests whether the filter is given, not its value: a filter of false selects the inactive
  // environments, and an absent one selects both.
  if (filter.active) query.push(" AND active = ").push_bind(*filter.active);
}

// Ends with ORDER BY so that environment_page can append LIMIT and OFFSET, which SQL accepts only
// after it.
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
    // Only an error of this kind carries a database failure to log; other kinds are returned
    // without a log entry.
    if (rows.error().kind() == ErrorKind::DatabaseError) {
      log_failure(rows.error().database_failure());
    }
    return std::unexpected(rows.error());
  }
  return decoded([&] { return (*rows)[0][0].as<std::int64_t>(); });
}

// The count, then the selection with LIMIT and OFFSET bound as 64-bit values.
Result<EnvironmentPage> environment_page(Pool& pool, const Uuid& team_id,
                                         const EnvironmentFilter& filter, std::int64_t offset,
                                         std::int64_t limit) {
  // The total covers every match of the filter, not just the page: with 25 matches, offset 20 and
  // limit 10, the page holds 5 environments and the total is 25. An offset past the end gives an
  // empty page with the same total.
  auto total = count_environments(pool, team_id, filter);
  if (!total) return std::unexpected(total.error());
  QueryBuilder query = environment_selection(team_id, filter);
  query.push(" LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
  auto rows = environment_rows(pool.exec_bound(query.sql, query.params));
  if (!rows) return std::unexpected(rows.error());
  return EnvironmentPage{.environments = std::move(*rows), .total = *total};
}

}  // namespace

std::string environment_name_taken(std::string_view name, const Uuid& team_id) {
  return fmt::format("Environment with name '{}' already exists for team {}", name, team_id);
}

EnvironmentRepository::EnvironmentRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// An unknown id yields NotFound, which update_environment and delete_environment rely on.
Result<EnvironmentRow> EnvironmentRepository::get_environment(const Uuid& id) const {
  return one_environment(mapped(pool_->exec(kEnvironmentByIdSql, id), id), id);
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
  // A size of 0 is accepted: LIMIT 0 returns no environments, but the total is still counted.
  if (page_size < 0) return fail(ServiceError::invalid_input("Page size must not be negative"));
  // Pages count from 1, so page 3 of size 20 starts at offset (3 - 1) * 20 = 40. The cast comes
  // first so that the multiplication is done in 64 bits.
  const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * page_size;
  return environment_page(*pool_, team_id, filter, offset, page_size);
}

// Out-of-range values are raised to the nearest allowed one instead of being refused as in the
// variant by page number: offset -5 reads from 0, and limit 0 reads one row.
Result<EnvironmentPage> EnvironmentRepository::list_team_environments_page(
    const Uuid& team_id, const EnvironmentFilter& filter, std::int64_t offset,
    std::int64_t limit) const {
  return environment_page(*pool_, team_id, filter, std::max<std::int64_t>(offset, 0),
                          std::max<std::int64_t>(limit, 1));
}

Result<EnvironmentRow> EnvironmentRepository::create_environment(
    const Uuid& team_id, const CreateEnvironmentRequest& request) const {
  // A failed probe is logged by the mapping and otherwise passed over: the unique constraint
  // still refuses an exact duplicate.
  if (auto clash = mapped(pool_->exec(kEnvironmentNameClashSql, team_id, request.name));
      clash && !clash->empty()) {
    // The probe ignores case, so "prod" is refused when the team already has "Prod".
    return fail(ServiceError::already_exists(environment_name_taken(request.name, team_id)));
  }
  // The id is made here rather than by the database, so it is already known if the insert fails
  // and the error has to name it.
  const Uuid id = Uuid::v4();
  // Only a view of the request's text, which outlives the insert below.
  const std::string_view type =
      request.environment_type ? std::string_view(*request.environment_type)
                               : kDefaultEnvironmentType;
  return one_environment(
      mapped(pool_->exec(kInsertEnvironmentSql, id, request.name, request.active, team_id, type),
             id),
      id);
}

Result<EnvironmentRow> EnvironmentRepository::update_environment(
    const Uuid& id, const UpdateEnvironmentRequest& request) const {
  // The current row supplies the fields the request omits, and an unknown id ends the call here
  // with NotFound.
  auto current = get_environment(id);
  if (!current) return current;
  // Binds to a string inside `request` or `current` without copying, so both must stay alive and
  // unchanged until the statement has run. The type below works the same way.
  const std::string& name = request.name ? *request.name : current->name;
  const bool active = request.active.value_or(current->active);
  const std::string& type =
      request.environment_type ? *request.environment_type : current->environment_type;
  // If the row disappears after the read above, RETURNING yields nothing and the answer is again
  // NotFound.
  return one_environment(mapped(pool_->exec(kUpdateEnvironmentSql, name, active, type, id), id),
                         id);
}

Result<void> EnvironmentRepository::delete_environment(const Uuid& id) const {
  // Without this read, deleting an unknown id would look like success.
  if (auto current = get_environment(id); !current) return std::unexpected(current.error());
  if (auto deleted = mapped(pool_->exec(kDeleteEnvironmentSql, id), id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

std::unique_ptr<EnvironmentRepository> EnvironmentRepository::rebind() const {
  return std::make_unique<EnvironmentRepository>(pool_);
}

}  // namespace quorvel::db
