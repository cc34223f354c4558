// The management of change-freeze windows: who may manage them, the checks of a new window and
// of a change to one, and the transactions that store, change and delete a window together with
// its activity record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/freeze_window.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic::judgment {
class JudgmentService;
}

namespace quorvel::logic {

// A new window as the request carries it; absent optional keys take their defaults.
struct CreateFreezeWindowRequest {
  std::string name;
  std::optional<std::string> environment_id;  // untrimmed, as sent
  std::optional<std::string> environment_type;
  Timestamp starts_at;
  Timestamp ends_at;
  std::optional<std::string> timezone;
  std::optional<std::string> recurrence;  // one of kFreezeRecurrenceWords
  std::optional<std::string> reason;
  std::optional<bool> active;
};

// A change of a window; absent (or null) keys leave the stored value.
struct UpdateFreezeWindowRequest {
  std::optional<std::string> name;
  std::optional<std::string> environment_id;  // untrimmed, as sent
  std::optional<std::string> environment_type;
  std::optional<Timestamp> starts_at;
  std::optional<Timestamp> ends_at;
  std::optional<std::string> timezone;
  std::optional<std::string> recurrence;
  std::optional<std::string> reason;  // as sent, also for the justification check
  std::optional<bool> active;
};

inline constexpr std::string_view kFreezeRecurrenceWords[] = {"NONE", "DAILY", "WEEKLY"};

inline constexpr std::string_view kFreezeManagementRefused =
    "Only system admins or Team Admins can manage freeze windows";
inline constexpr std::string_view kFreezeWindowNotFound = "freeze window not found";

// An administrator or a holder of the Team Admin role (is_team_admin). The role is global:
// whether the caller may act in the window's team is the access policy's question.
bool may_manage_freeze_windows(const AuthenticatedUser& user);

// The activity metadata of a window: team, name, times in UTC with "+00:00", the environment id
// as a list of zero or one, the environment type and the reason.
nlohmann::json freeze_window_metadata(const db::FreezeWindowRow& window);

// The window to store, checked in this order: the team id of the path ("invalid team_id"), an
// environment id or type that is not blank ("environmentId or environmentType is required"),
// the end after the start ("endsAt must be after startsAt"), the environment id's syntax
// ("invalid environment_id"). Names, types and reasons are trimmed; the time zone is kept as
// sent.
Result<db::NewFreezeWindow> validate_create_freeze_window(const CreateFreezeWindowRequest& request,
                                                          std::string_view team_id,
                                                          const Uuid& created_by);

struct FreezeWindowUpdate {
  Uuid id;
  db::FreezeWindowChange change;
};

// The window id of the path ("invalid freeze_window_id"), then the environment id's syntax.
Result<FreezeWindowUpdate> validate_update_freeze_window(const UpdateFreezeWindowRequest& request,
                                                         std::string_view id);

// Stores the window and its `freeze_window_created` record on `tx`. An environment id that is
// not one of the team's environments is NotFound with that id, nothing written.
Result<db::FreezeWindowRow> create_freeze_window_tx(db::Executor& tx,
                                                    const db::NewFreezeWindow& window,
                                                    const ActingUser& actor);

// Locks the window, checks the effective times and the environment against the window's team,
// applies the change and writes `freeze_window_updated` with the row before it. None when no
// window has the id.
Result<std::optional<db::FreezeWindowRow>> update_freeze_window_tx(db::Executor& tx,
                                                                   const FreezeWindowUpdate& update,
                                                                   const ActingUser& actor);

// Deletes the window and writes `freeze_window_deleted`; none when no window has the id.
Result<std::optional<db::FreezeWindowRow>> delete_freeze_window_tx(db::Executor& tx,
                                                                   const Uuid& id,
                                                                   const ActingUser& actor);

// Every freeze window of the team, as its listing shows them.
Result<std::vector<db::FreezeWindowRow>> list_freeze_windows(db::Executor& executor,
                                                             const Uuid& team_id);

// Hands a window's reason to the justification check; nothing without a judgment service.
void record_freeze_window_justification(const judgment::JudgmentService* judgments,
                                        const db::FreezeWindowRow& window, std::string reason);

}  // namespace quorvel::logic
