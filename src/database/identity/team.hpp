// Teams (table `teams`) and the statements that remove a team with its SSO group mappings.
//
// Team names are unique without regard to letter case: besides the exact unique key, a unique
// index on lower(name) refuses "ops" beside "Ops", so that two requests racing past the
// callers' name check cannot both succeed. Either violation is answered as the name clash.
//
// The store checks no rights, validates no names and writes no activity records: its callers
// do. The free functions run on whatever executor the caller holds, so that they join its
// transaction.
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
#include "database/identity/user.hpp"  // Team: id, name, description (never absent, possibly empty)
#include "database/pool.hpp"

namespace quorvel::db {

// "Team with name '<name>' already exists": the answer to a name that another team holds in
// any letter case.
std::string team_name_taken(std::string_view name);

// No row: NotFound with the id.
Result<Team> fetch_team_by_id(Executor& executor, const Uuid& id);

// The same, locking the row until the caller's transaction ends, so that a decision taken on
// what was read cannot be overtaken by a concurrent change.
Result<Team> fetch_team_for_update(Executor& executor, const Uuid& id);

// Holds the team's row as a foreign key to it would (KEY SHARE) until the caller's transaction
// ends: taken before a row that names the team is written, it tells a missing team (NotFound with
// the id) from any other failure of that write, and the team cannot be deleted in between.
Result<void> hold_existing_team(Executor& executor, const Uuid& id);

// A new random id; name and description stored exactly as given (callers trim them).
Result<Team> insert_team_row(Executor& executor, std::string_view name,
                             std::string_view description);

// Writes both columns: the given value where one is given, else the current team's. NotFound
// when the team has gone since it was read.
Result<Team> update_team_row(Executor& executor, const Team& current,
                             const std::optional<std::string>& name,
                             const std::optional<std::string>& description);

// Reads the team under a row lock, then update_team_row. Run it in a transaction: two
// concurrent updates then apply one after the other, and neither undoes the other's values.
Result<Team> update_team_in_tx(Executor& tx, const Uuid& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& description);

// Deletes the team's SSO group mappings (they have no foreign key) and the team; the team's
// other rows go through their foreign keys. A missing team deletes nothing and succeeds.
Result<void> delete_team_with_mappings(Executor& executor, const Uuid& id);

// --- What a team still owns -----------------------------------------------------------------

// How many values of a dependent kind are named at most.
inline constexpr std::int64_t kListedPerBlocker = 10;

struct DependentRows {
  std::int64_t count = 0;
  std::vector<std::string> listed;  // at most kListedPerBlocker, ascending
  bool operator==(const DependentRows&) const = default;
};

struct TeamDependents {
  DependentRows features;
  DependentRows environments;
  DependentRows pipelines;
  DependentRows clients;
  DependentRows system_clients;
  DependentRows contexts;
  DependentRows metrics;
  std::int64_t members = 0;
  std::int64_t sso_mappings = 0;
  bool operator==(const TeamDependents&) const = default;
};

// Locks the team row (FOR UPDATE) and counts what belongs to it. NotFound when there is no
// team; every failed statement is a DatabaseError. The lock makes deletions, updates and new
// rows that reference the team wait until the caller's transaction ends.
Result<TeamDependents> count_team_dependents(Executor& tx, const Uuid& id);

// One blocker per kind with rows, in kind order; empty when nothing blocks a deletion.
// Members and SSO mappings never block.
std::vector<TeamDeleteBlocker> team_delete_blockers(const TeamDependents& dependents);

// Reads the team (NotFound when it has gone), then delete_team_with_mappings.
Result<Team> delete_team_in_tx(Executor& tx, const Uuid& id);

class TeamRepository {
 public:
  explicit TeamRepository(std::shared_ptr<Pool> pool);

  Result<Team> get_by_id(const Uuid& id) const;
  // Ordered by name. A filter keeps the teams whose name contains it without regard to letter
  // case; it is a LIKE pattern, so '%' and '_' in it are wildcards, and an empty filter keeps
  // every team.
  Result<std::vector<Team>> list_teams(std::optional<std::string> filter) const;
  Result<Team> insert_team(std::string_view name, std::string_view description) const;
  // In a transaction of its own; see update_team_in_tx.
  Result<Team> update_team(const Uuid& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& description) const;
  // In a transaction of its own: NotFound when there is no team, else the team and its SSO
  // group mappings go.
  Result<void> delete_team(const Uuid& id) const;

  // Another repository over the same pool.
  TeamRepository rebind() const { return TeamRepository(pool_); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
