/*
 * Reads, writes and deletes teams, and works out which rows still stand in the way of a deletion.
 * The free functions run on an executor the caller supplies and commit nothing, so several can
 * share one transaction; the repository methods take a connection or transaction from the pool and
 * commit what they began. To delete only an unused team, call count_team_dependents, pass its
 * result to team_delete_blockers, and then run delete_team_in_tx in the same transaction, while
 * the row lock taken by the count still holds.
 */
#include "database/identity/team.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <pqxx/pqxx>
#include <tuple>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Every statement that answers teams returns these columns in this order.
constexpr std::string_view kTeamById = R"(
  SELECT id, name, description FROM teams WHERE id = $1)";

// The row lock lasts until the transaction ends, so a second updater waits and then fills its
// absent fields from the values the first one committed.
constexpr std::string_view kTeamByIdForUpdate = R"(
  SELECT id, name, description FROM teams WHERE id = $1 FOR UPDATE)";

constexpr std::string_view kListTeams = "SELECT id, name, description FROM teams ORDER BY name";

constexpr std::string_view kListTeamsMatching =
    "SELECT id, name, description FROM teams WHERE name ILIKE $1 ORDER BY name";

constexpr std::string_view kInsertTeam = R"(
  INSERT INTO teams (id, name, description) VALUES ($1, $2, $3) RETURNING id, name, description)";

constexpr std::string_view kUpdateTeam = R"(
  UPDATE teams SET name = $1, description = $2 WHERE id = $3 RETURNING id, name, description)";

// The id alone does not identify a team's mapping, so both columns are compared and mappings with
// another target type stay.
constexpr std::string_view kDeleteTeamMappings = R"(
  DELETE FROM sso_group_mappings WHERE target_type = 'team' AND target_id = $1)";

constexpr std::string_view kDeleteTeam = R"(
  DELETE FROM teams WHERE id = $1)";

constexpr std::string_view kLockTeam = R"(
  SELECT id FROM teams WHERE id = $1 FOR UPDATE)";

constexpr std::string_view kCountMembersAndMappings = R"(
  SELECT (SELECT COUNT(*)::BIGINT FROM user_teams WHERE team_id = $1),
         (SELECT COUNT(*)::BIGINT FROM sso_group_mappings
           WHERE target_type = 'team' AND target_id = $1))";

// The kinds of rows that keep a team from being deleted, in the order they are reported, with
// the column that names a row. Only these fixed names ever reach the statement text.
struct DependentKind {
  // Both names are pasted into the SQL, since a bind parameter cannot stand for a table or column.
  std::string_view table;
  std::string_view column;
  // Tells count_team_dependents which field of its result this kind fills.
  DependentRows TeamDependents::*rows;
};

// team_delete_blockers repeats this order by hand, so a new kind needs an entry here and a branch
// there.
constexpr std::array<DependentKind, 7> kDependentKinds = {{
    {"features", "key", &TeamDependents::features},
    {"environments", "name", &TeamDependents::environments},
    {"pipelines", "name", &TeamDependents::pipelines},
    {"clients", "name", &TeamDependents::clients},
    {"system_clients", "name", &TeamDependents::system_clients},
    {"contexts", "key", &TeamDependents::contexts},
    {"metrics", "key", &TeamDependents::metrics},
}};

std::string count_statement(const DependentKind& kind) {
  // The count covers all the team's rows, while the array stops at $2 names: 12 features with a
  // limit of 5 give 12 and the first five keys in order. The doubled braces are fmt's escape for
  // the SQL empty array '{}'.
  return fmt::format(
      "SELECT (SELECT COUNT(*)::BIGINT FROM {0} WHERE team_id = $1), "
      "COALESCE(ARRAY(SELECT {1} FROM {0} WHERE team_id = $1 ORDER BY {1} LIMIT $2), '{{}}')",
      kind.table, kind.column);
}

// The names under which the database refuses a team name that another team holds.
bool is_name_clash(const ServiceError& failure) {
  if (failure.kind() != ErrorKind::DatabaseError) return false;
  const DatabaseFailure& db = failure.database_failure();
  // SQLSTATE 23505 is a unique violation. The constraint is compared too, so that a duplicate in
  // some other unique column is not reported as a taken name.
  return db.sqlstate == "23505" &&
         (db.constraint == "teams_name_key" || db.constraint == "teams_name_lower_key");
}

// The failure of a statement that writes `name`.
ServiceError map_team_write_error(const ServiceError& failure, std::string_view name) {
  if (is_name_clash(failure)) return ServiceError::already_exists(team_name_taken(name));
  return map_database_error(failure);
}

// Columns are read by position, so each statement whose rows come here must select id, name,
// description in that order.
Team read_team(const pqxx::row& row) {
  return Team{read_uuid(row[0]), read_text(row[1]), read_text(row[2])};
}

// The one team a statement must answer, with the failure already mapped.
Result<Team> one_team(Result<pqxx::result> outcome, const Uuid& id) {
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->empty()) return std::unexpected(no_row_error(id));
  return decoded([&] { return read_team((*outcome)[0]); });
}

// A failed counting statement passes unchanged (it is logged here, once).
template <class... Args>
Result<pqxx::result> counted(Executor& executor, std::string_view sql, const Args&... args) {
  auto outcome = executor.exec(sql, args...);
  // Only a DatabaseError carries the details that are logged; a failure of another kind is
  // returned without a log entry here.
  if (!outcome && outcome.error().kind() == ErrorKind::DatabaseError) {
    log_failure(outcome.error().database_failure());
  }
  return outcome;
}

}  // namespace

std::string team_name_taken(std::string_view name) {
  return fmt::format("Team with name '{}' already exists", name);
}

// KEY SHARE lets several transactions hold the team at once but makes a delete or a FOR UPDATE
// wait. It protects the caller only inside a transaction, because the lock ends with it.
Result<void> hold_existing_team(Executor& executor, const Uuid& id) {
  auto rows = mapped(executor.exec("SELECT id FROM teams WHERE id = $1 FOR KEY SHARE", id));
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->empty()) return fail(ServiceError::not_found(id));
  return {};
}

Result<Team> fetch_team_by_id(Executor& executor, const Uuid& id) {
  return one_team(mapped(executor.exec(kTeamById, id)), id);
}

Result<Team> fetch_team_for_update(Executor& executor, const Uuid& id) {
  return one_team(mapped(executor.exec(kTeamByIdForUpdate, id)), id);
}

Result<Team> insert_team_row(Executor& executor, std::string_view name,
                             std::string_view description) {
  const Uuid id = Uuid::v4();
  // The raw outcome is kept here, so that map_team_write_error can check the constraint before the
  // general mapping applies.
  auto inserted = executor.exec(kInsertTeam, id, name, description);
  if (!inserted) return std::unexpected(map_team_write_error(inserted.error(), name));
  return one_team(std::move(inserted), id);
}

// Both columns are written whatever changed, so `current` should come from fetch_team_for_update
// in the same transaction; an older copy would overwrite another writer's change.
Result<Team> update_team_row(Executor& executor, const Team& current,
                             const std::optional<std::string>& name,
                             const std::optional<std::string>& description) {
  const std::string& new_name = name ? *name : current.name;
  // Absent and empty differ: no value keeps the current description, while an empty string
  // replaces it.
  const std::string& new_description = description ? *description : current.description;
  auto updated = executor.exec(kUpdateTeam, new_name, new_description, current.id);
  if (!updated) {
    return std::unexpected(map_team_write_error(updated.error(), new_name));
  }
  return one_team(std::move(updated), current.id);
}

Result<Team> update_team_in_tx(Executor& tx, const Uuid& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& description) {
  auto current = fetch_team_for_update(tx, id);
  if (!current) return current;
  return update_team_row(tx, *current, name, description);
}

Result<void> delete_team_with_mappings(Executor& executor, const Uuid& id) {
  if (auto mappings = counted(executor, kDeleteTeamMappings, id); !mappings) {
    return std::unexpected(mappings.error());
  }
  // Deleting no row counts as success here; delete_team_in_tx detects an unknown id by reading the
  // team first.
  if (auto deleted = mapped(executor.exec(kDeleteTeam, id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

Result<TeamDependents> count_team_dependents(Executor& tx, const Uuid& id) {
  // The lock comes before the counts, so a transaction calling hold_existing_team waits until this
  // one ends and cannot add rows between the count and a deletion.
  auto locked = counted(tx, kLockTeam, id);
  if (!locked) return std::unexpected(locked.error());
  if (locked->empty()) return std::unexpected(ServiceError::not_found(id));

  TeamDependents dependents;
  for (const auto& kind : kDependentKinds) {
    auto rows = counted(tx, count_statement(kind), id, kListedPerBlocker);
    if (!rows) return std::unexpected(rows.error());
    auto read = decoded([&] {
      // The statement answers one row even when nothing depends on the team, then with count 0 and
      // an empty array, so index 0 exists.
      const auto row = (*rows)[0];
      return DependentRows{row[0].as<std::int64_t>(), read_text_array(row[1])};
    });
    if (!read) return std::unexpected(read.error());
    // Member access binds tighter than `.*`, so this assigns to the field that `kind.rows` points
    // to.
    dependents.*kind.rows = std::move(*read);
  }

  auto plain = counted(tx, kCountMembersAndMappings, id);
  if (!plain) return std::unexpected(plain.error());
  auto counts = decoded([&] {
    const auto row = (*plain)[0];
    return std::pair{row[0].as<std::int64_t>(), row[1].as<std::int64_t>()};
  });
  if (!counts) return std::unexpected(counts.error());
  dependents.members = counts->first;
  dependents.sso_mappings = counts->second;
  return dependents;
}

// An empty result means none of the seven kinds has rows. Members and SSO mappings are counted but
// do not block. The test uses `count`, since `listed` may hold fewer names than there are rows.
std::vector<TeamDeleteBlocker> team_delete_blockers(const TeamDependents& d) {
  using namespace team_blocker;
  std::vector<TeamDeleteBlocker> blockers;
  if (d.features.count > 0) blockers.emplace_back(Features{d.features.count, d.features.listed});
  if (d.environments.count > 0) {
    blockers.emplace_back(Environments{d.environments.count, d.environments.listed});
  }
  if (d.pipelines.count > 0) {
    blockers.emplace_back(Pipelines{d.pipelines.count, d.pipelines.listed});
  }
  if (d.clients.count > 0) blockers.emplace_back(Clients{d.clients.count, d.clients.listed});
  if (d.system_clients.count > 0) {
    blockers.emplace_back(SystemClients{d.system_clients.count, d.system_clients.listed});
  }
  if (d.contexts.count > 0) blockers.emplace_back(Contexts{d.contexts.count, d.contexts.listed});
  if (d.metrics.count > 0) blockers.emplace_back(Metrics{d.metrics.count, d.metrics.listed});
  return blockers;
}

Result<Team> delete_team_in_tx(Executor& tx, const Uuid& id) {
  // Read before the delete, both to report an unknown id and to have the team to return
  // afterwards. Dependents are not counted here.
  auto team = fetch_team_by_id(tx, id);
  if (!team) return team;
  if (auto deleted = delete_team_with_mappings(tx, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return team;
}

TeamRepository::TeamRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<Team> TeamRepository::get_by_id(const Uuid& id) const {
  auto connection = mapped(pool_->acquire());
  if (!connection) return std::unexpected(connection.error());
  return fetch_team_by_id(*connection, id);
}

Result<std::vector<Team>> TeamRepository::list_teams(std::optional<std::string> filter) const {
  // A filter "ops" becomes the pattern "%ops%", and ILIKE ignores letter case, so "DevOps"
  // matches.
  auto rows = filter ? mapped(pool_->exec(kListTeamsMatching, "%" + *filter + "%"))
                     : mapped(pool_->exec(kListTeams));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<Team> teams;
    teams.reserve(rows->size());
    for (const auto& row : *rows) teams.push_back(read_team(row));
    return teams;
  });
}

Result<Team> TeamRepository::insert_team(std::string_view name,
                                         std::string_view description) const {
  auto connection = mapped(pool_->acquire());
  if (!connection) return std::unexpected(connection.error());
  return insert_team_row(*connection, name, description);
}

Result<Team> TeamRepository::update_team(const Uuid& id, const std::optional<std::string>& name,
                                         const std::optional<std::string>& description) const {
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  auto updated = update_team_in_tx(*tx, id, name, description);
  // Returning here leaves the transaction uncommitted; the changed team is answered only after the
  // commit has succeeded.
  if (!updated) return updated;
  if (auto committed = mapped(tx->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return updated;
}

Result<void> TeamRepository::delete_team(const Uuid& id) const {
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  if (auto deleted = delete_team_in_tx(*tx, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  // The commit's own outcome is the result, so a failed commit is not reported as a deletion.
  return mapped(tx->commit());
}

}  // namespace quorvel::db
