// The environments of a team (table `environments`): reads, filtered and paged listings, and
// writes, each on a connection borrowed from the pool; and the statements that the transactional
// environment routines run on a caller's transaction.
//
// The store checks no use of an environment (flag stages, pipelines, SDK clients) before it
// deletes one and writes no activity records: its callers do. The pool-bound creation's name
// probe and insert are separate statements; the unique (name, team_id) constraint is the last
// guard against a concurrent duplicate there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// The type of an environment when its creator names none. "Production" is the other word the
// system knows; the store keeps whatever text it is given.
inline constexpr std::string_view kDefaultEnvironmentType = "Development";

struct EnvironmentRow {
  Uuid id;
  std::string name;  // unique per team, compared exactly
  bool active = false;
  Uuid team_id;
  std::string environment_type;
  bool operator==(const EnvironmentRow&) const = default;
};

struct CreateEnvironmentRequest {
  std::string name;
  bool active = false;
  std::optional<std::string> environment_type;  // absent: kDefaultEnvironmentType
};

// Absent fields keep their stored values.
struct UpdateEnvironmentRequest {
  std::optional<std::string> name;
  std::optional<bool> active;
  std::optional<std::string> environment_type;
};

// Each absent filter adds no condition. The name filter keeps the names that contain it without
// regard to letter case; it matches literally ('%' and '_' are no wildcards), and an empty one
// keeps every name.
struct EnvironmentFilter {
  std::optional<std::string> name;
  std::optional<bool> active;
};

// One page of a listing and the number of all environments that match, whatever the paging.
// The two come from separate statements and may disagree under concurrent changes.
struct EnvironmentPage {
  std::vector<EnvironmentRow> environments;
  std::int64_t total = 0;
};

// "Environment with name '<name>' already exists for team <team id>".
std::string environment_name_taken(std::string_view name, const Uuid& team_id);

// What still uses an environment: distinct pipelines and flags with a stage in it, and the SDK
// clients bound to it. Each list holds at most kEnvironmentUsageListed names (keys for flags) in
// name order, whatever its count.
struct EnvironmentUsage {
  std::int64_t pipeline_count = 0;
  std::vector<std::string> pipeline_names;
  std::int64_t flag_count = 0;
  std::vector<std::string> flag_keys;
  std::int64_t client_count = 0;
  std::vector<std::string> client_names;
  bool operator==(const EnvironmentUsage&) const = default;
};

inline constexpr std::int64_t kEnvironmentUsageListed = 10;

class EnvironmentRepository {
 public:
  explicit EnvironmentRepository(std::shared_ptr<Pool> pool);

  // NotFound carrying the id when no environment has it.
  Result<EnvironmentRow> get_environment(const Uuid& id) const;
  // Lists are ordered by name.
  Result<std::vector<EnvironmentRow>> list_team_environments(const Uuid& team_id,
                                                             const EnvironmentFilter& filter) const;
  // The team's active environments whose name equals `name` without regard to letter case
  // (several when names differ only in case).
  Result<std::vector<EnvironmentRow>> find_active_by_name(const Uuid& team_id,
                                                          std::string_view name) const;
  // Pages count from 1: a page below 1 is refused with InvalidInput, and so is a negative page
  // size; a page size of 0 answers only the total.
  Result<EnvironmentPage> list_team_environments_by_page(const Uuid& team_id,
                                                         const EnvironmentFilter& filter,
                                                         std::int32_t page,
                                                         std::int32_t page_size) const;
  // An offset below 0 counts as 0 and a limit below 1 as 1.
  Result<EnvironmentPage> list_team_environments_page(const Uuid& team_id,
                                                      const EnvironmentFilter& filter,
                                                      std::int64_t offset,
                                                      std::int64_t limit) const;

  // A name that the team already has in any letter case is RecordAlreadyExists with
  // environment_name_taken; an exact duplicate that a concurrent writer stored first is
  // RecordAlreadyExists "record".
  Result<EnvironmentRow> create_environment(const Uuid& team_id,
                                            const CreateEnvironmentRequest& request) const;
  // NotFound when no environment has the id; the team never changes. Writes even when nothing
  // changes. The row is locked between the read and the write (one transaction of its own).
  Result<EnvironmentRow> update_environment(const Uuid& id,
                                            const UpdateEnvironmentRequest& request) const;
  // NotFound (and no DELETE) when no environment has the id.
  Result<void> delete_environment(const Uuid& id) const;

  // Another repository over the same pool.
  std::unique_ptr<EnvironmentRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// --- Statements on the caller's transaction. None of them begins, commits or rolls back. ---

// Serialises every decision about the names of the team's environments (creation, renaming)
// until the transaction ends, so that two names differing only in letter case cannot both pass
// their checks, and keeps the team from being deleted meanwhile. NotFound carrying the team id
// when there is no such team.
Result<void> lock_team_environment_names(Tx& tx, const Uuid& team_id);

// The team's environments, active or not, whose name equals `name` without regard to letter
// case (compared whole and literally), ordered by name.
Result<std::vector<EnvironmentRow>> find_environments_named(Executor& executor, const Uuid& team_id,
                                                            std::string_view name);

// The environment, read on whatever the caller holds (its transaction included). NotFound
// carrying the id when no environment has it.
Result<EnvironmentRow> get_environment_on(Executor& executor, const Uuid& id);

// The environments with these ids (each id once is enough), in one statement, in no particular
// order; an id that names no environment is missing from the answer.
Result<std::vector<EnvironmentRow>> get_environments_on(Executor& executor,
                                                        std::span<const Uuid> ids);

// The environment with its row locked (FOR UPDATE) until the transaction ends: a concurrent
// change or deletion of it waits, and so do inserts of rows that would reference it. NotFound
// carrying the id when no environment has it.
Result<EnvironmentRow> lock_environment(Tx& tx, const Uuid& id);

// What uses the environment, in one statement. The caller holds the row lock (lock_environment),
// so that nothing can start using it between this count and a deletion.
Result<EnvironmentUsage> environment_usage_in_tx(Tx& tx, const Uuid& id);

// NotFound carrying the id when no row was deleted. Pipeline and flag stages in the environment
// go with it by cascade, which is why callers check its usage first.
Result<void> delete_environment_in_tx(Tx& tx, const Uuid& id);

// A new environment of the team (random id, kDefaultEnvironmentType when no type is given).
// A name the team already has in any letter case is RecordAlreadyExists with
// environment_name_taken; an exact duplicate that slipped past that is RecordAlreadyExists
// "record".
Result<EnvironmentRow> create_environment_in_tx(Tx& tx, const Uuid& team_id,
                                                const CreateEnvironmentRequest& request);

// Writes `current` (read on this transaction) with the request's fields taken over where
// present; the statement runs even when nothing changes. Answers the row as written.
Result<EnvironmentRow> update_environment_in_tx(Tx& tx, const EnvironmentRow& current,
                                                const UpdateEnvironmentRequest& request);

}  // namespace quorvel::db
