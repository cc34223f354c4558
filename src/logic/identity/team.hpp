// The teams of the logic layer: the team service and the steps that the team endpoints run
// inside a transaction of their own.
//
// The two write paths differ on purpose. The service writes through the store and records its
// activity afterwards on a connection of its own (a failed record is dropped; the activity
// store has logged it). The endpoint steps (namespace team_tx) change the rows and write the
// activity in the caller's transaction, so both commit together or not at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/team.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// A team as the service answers it: the id as lower-case hyphenated text.
struct TeamDto {
  std::string id;
  std::string name;
  std::string description;  // possibly empty
  bool operator==(const TeamDto&) const = default;
};

TeamDto to_team_dto(const db::Team& team);

// The announcement of a new team. The message names the acting user when there is one with a
// name, and the description when it is not blank.
NotificationRequest team_created_notification(const TeamDto& team,
                                              const std::optional<ActingUser>& actor);

class TeamLogic {
 public:
  // `notify` may be empty: then no notification is sent.
  TeamLogic(db::TeamRepository teams, db::ActivityLogRepository activities,
            NotificationSender notify = {});

  Result<TeamDto> get_team(const Uuid& id) const;
  // By name; see TeamRepository::list_teams for the filter.
  Result<std::vector<TeamDto>> list_teams(std::optional<std::string> filter) const;
  // The only check is that the name is not empty; it is stored as given. Announces the team.
  Result<TeamDto> create_team(std::string_view name, std::string_view description,
                              const std::optional<ActingUser>& actor) const;
  // Absent values keep the stored ones; the id text may be in any standard UUID form.
  Result<TeamDto> update_team(std::string_view id, const std::optional<std::string>& name,
                              const std::optional<std::string>& description,
                              const std::optional<ActingUser>& actor) const;
  // Removes the team and its SSO group mappings; no activity, no dependents counted.
  Result<void> delete_team(const Uuid& id) const;

  // Refuses `name` (trimmed first) when a team other than `team_id` holds it in any letter
  // case: RecordAlreadyExists "Team with name '<trimmed name>' already exists". Reads outside
  // any transaction; the unique index on lower(name) settles the races this check cannot see.
  Result<void> check_name_available(std::string_view name,
                                    std::optional<std::string_view> team_id) const;

  // Another service over the same pool and notification sender.
  std::shared_ptr<TeamLogic> rebind() const;

 private:
  db::TeamRepository teams_;
  db::ActivityLogRepository activities_;
  NotificationSender notify_;
};

// The steps of the team endpoints, each run on the caller's open transaction. A failure leaves
// the transaction to be rolled back by the caller.
namespace team_tx {

// Inserts the team (name and description as given) and its `team_created` activity.
Result<TeamDto> create_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                            std::string_view name, std::string_view description,
                            const std::optional<ActingUser>& actor);

// Updates the team under a row lock and writes its `team_updated` activity, which lists the
// values that were given ("name to '<name>'", "description").
Result<db::Team> update_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                             std::string_view team_id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description,
                             const std::optional<ActingUser>& actor);

// Deletes the team when it owns no flags, environments, pipelines, clients, system clients,
// contexts or metrics (else TeamDeleteBlocked with what it owns), and writes `team_deleted`
// with the memberships and SSO mappings that went with it.
Result<void> delete_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                         std::string_view team_id, const std::optional<ActingUser>& actor);

}  // namespace team_tx

}  // namespace quorvel::logic
