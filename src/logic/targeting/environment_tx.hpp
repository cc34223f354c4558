// Creation, change and deletion of an environment on a transaction that the caller (the
// environment endpoints) began, each with its activity record on the same transaction. The
// routines never begin, commit or roll back: the caller commits only after success and drops
// the transaction after a failure, so a failed change leaves neither the change nor its record.
//
// Name decisions are serialised per team: creation and renaming take the team's name lock
// before they look for a clash, so two names differing only in letter case cannot both win a
// race.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/targeting/environment.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"  // ActingUser

namespace quorvel::logic {

// The longest name and type the store holds, in characters.
inline constexpr std::size_t kMaxEnvironmentNameChars = 100;
inline constexpr std::size_t kMaxEnvironmentTypeChars = 50;

// What a new environment may be given, checked before anything is read: an empty name ("Environment
// name cannot be empty"; a name of blanks is a name), a name or type longer than the store
// holds ("Environment name must be at most 100 characters", "Environment type must be at most
// 50 characters"). All InvalidInput. Names and types are stored as sent, so they are counted as
// sent: trimming could only make them shorter.
Result<void> check_environment_creation(const db::CreateEnvironmentRequest& request);

// The same rules for the fields a change gives.
Result<void> check_environment_change(const db::UpdateEnvironmentRequest& change);

// Refuses a name that another environment of the team has in any letter case (Conflict
// "Environment with name '<name>' already exists", the name as given). A name that is blank once
// trimmed is not looked up. `exclude_id` is the environment being renamed, which may keep its
// name in any letter case. The team id and the excluded id are texts the caller formatted;
// text that is not a UUID is InvalidInput "invalid team_id: ..." / "invalid environment_id:
// ...", the latter reported only after the lookup. Runs on `executor` as given: a caller that
// must not race takes lock_team_environment_names first.
Result<void> ensure_environment_name_unique(db::Executor& executor, std::string_view team_id,
                                            std::string_view name,
                                            std::optional<std::string_view> exclude_id);

// Checks the request, takes the team's name lock (NotFound carrying the team id when no team
// has it), refuses a taken name, inserts and records "environment_created".
Result<db::EnvironmentRow> create_environment_tx(db::Tx& tx,
                                                 const db::ActivityLogRepository& activity_log,
                                                 const Uuid& team_id,
                                                 const db::CreateEnvironmentRequest& request,
                                                 const std::optional<ActingUser>& actor);

// Checks the change, locks the environment (NotFound), and when a name that is not blank is
// given takes the team's name lock and refuses a name another environment of the team has.
// Writes the change even when it changes nothing and records "environment_updated". An id text
// that is not a UUID is InvalidInput with the parser's sentence.
Result<db::EnvironmentRow> update_environment_tx(db::Tx& tx, std::string_view id,
                                                 const db::UpdateEnvironmentRequest& change,
                                                 const std::optional<ActingUser>& actor,
                                                 const db::ActivityLogRepository& activity_log);

// Locks the environment (NotFound), refuses with EnvironmentDeleteBlocked while pipelines, flag
// stages or SDK clients use it, deletes it and records "environment_deleted".
Result<void> delete_environment_tx(db::Tx& tx, std::string_view id,
                                   const std::optional<ActingUser>& actor,
                                   const db::ActivityLogRepository& activity_log);

// The blockers of a deletion, in the order pipelines, flag stages, clients; a kind appears only
// when something of it uses the environment.
std::vector<EnvironmentDeleteBlocker> environment_delete_blockers(db::EnvironmentUsage usage);

}  // namespace quorvel::logic
