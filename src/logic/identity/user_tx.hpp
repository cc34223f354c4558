// Changes of one user that an administrator makes through the users endpoints, each run on the
// caller's open transaction (the handler begins and commits it): replacing the user's manual
// team memberships, and updating the profile, administrator flag and enabled state.
//
// Enabled state: `users.enabled` is what authentication reads. An administrator's disable is
// recorded in `disabled_by_admin` and the identity provider's in the live `scim_users` row's
// `active`, so that a user linked to SCIM is enabled exactly when the provider has it active and
// no administrator disabled it. An enable that the provider still blocks only clears the
// administrator's disable ("held").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// --- team memberships ------------------------------------------------------------------------

// Makes the user's manual memberships exactly the listed teams (repetitions count once; an SSO
// membership of a listed team becomes manual; SSO memberships of other teams stay) and writes
// one "user_added_to_team" activity per team gained, in list order, then one
// "user_removed_from_team" per team lost, ascending by id. The user's row is locked first so
// that concurrent replacements run one after the other. A non-empty list for a user that does
// not exist, or a listed team that does not exist, is NotFound with that id and writes nothing.
Result<void> assign_user_teams_in_transaction(db::Executor& tx,
                                              const db::ActivityLogRepository& activities,
                                              const Uuid& user_id,
                                              const std::vector<Uuid>& team_ids,
                                              const std::optional<ActingUser>& acting);

// "First Last" (each part trimmed), else the trimmed user name, else the id; the id too when
// the user could not be read.
std::string notification_display_name(const Uuid& user_id, const std::optional<User>& user);

// One "user_added_to_team" notification per listed team, in list order, repetitions included.
// Team names come from `teams` (the user's teams after the change), else the id stands in. The
// caller's name is trimmed; an empty one counts as none (no "by" part, `added_by` null).
std::vector<NotificationRequest> team_added_notifications(const Uuid& user_id,
                                                          const std::optional<User>& user,
                                                          const std::vector<TeamResponse>& teams,
                                                          const std::vector<Uuid>& team_ids,
                                                          const std::optional<ActingUser>& acting);

// --- profile, administrator flag and enabled state -------------------------------------------

// The identity provider's word on the user: none when no live SCIM row links the user.
enum class ProviderState { None, Active, Inactive };

struct EnableDecision {
  std::optional<bool> enabled;            // absent: unchanged
  std::optional<bool> disabled_by_admin;  // absent: unchanged
  bool held = false;                      // an enable the provider still blocks
  bool operator==(const EnableDecision&) const = default;
};

// What a requested `enabled` does to a user in the given state (see the header comment).
EnableDecision decide_enable_change(std::optional<bool> requested, bool currently_enabled,
                                    bool disabled_by_admin, ProviderState provider);

// True when the two texts differ in anything but the case of ASCII letters.
bool differs_ignoring_ascii_case(std::string_view a, std::string_view b);

// The refusal of the last enabled administrator: when the user is an enabled administrator that
// is not a system client's shadow user, locks every such administrator (ascending id) and fails
// with LastAdminRequired unless another one remains. Two concurrent calls for the last two
// administrators cannot both pass: the second waits for the first's commit and then no longer
// counts the first.
Result<void> ensure_other_enabled_admin(db::Executor& tx, const Uuid& user_id);

// While SSO is enforced, password sign-in must stay open to some administrator: refuses with
// EnforceSsoRequiresLocalAdmin the demotion or disable of the user when the user is the last
// enabled local administrator with a password (the condition the switch's own check uses).
// Under enforcement such removals run one after the other, and the switch cannot be turned on
// while one is in flight (see db::lock_enforce_sso_shared), so two concurrent calls for the
// last two cannot both pass. Call it before any users row is locked.
Result<void> ensure_local_admin_remains(db::Executor& tx, const Uuid& user_id);

// What every demotion or disable of the user must pass: the local administrator under
// enforcement, and the last enabled administrator (whose refusal answers when both refuse).
Result<void> guard_admin_removal(db::Executor& tx, const Uuid& user_id);

// The shared user-record update: `guard_admin_removal` when `is_admin` or `enabled` is
// false, the update of the present fields (system clients' shadow users refused), and, when
// `enabled` is false, the revocation of every access and refresh token of the user.
Result<db::User> revoke_user_sessions(db::Executor& tx, const db::UserUpdate& update);

// The request's fields, already trimmed; a blank mobile number is absent.
using UserChanges = UpdateUserRequest;

struct UserUpdateState {
  ProviderState provider = ProviderState::None;
  bool linked = false;                     // a live SCIM row manages the user
  std::optional<db::EnabledState> locked;  // absent when no user has the id
};

// Takes the locks of an update (the user's SCIM row when a SCIM-governed field is given, the
// administrators for a disable or demotion, the user's row), reads the state the decision
// needs, and refuses with ScimManaged what the identity provider governs: another first or last
// name, another e-mail address (letter case aside), or enabling a user the provider deactivated
// and no administrator disabled.
Result<UserUpdateState> lock_user_update_state(db::Executor& tx, const Uuid& user_id,
                                               const UserChanges& changes);

// The whole update on the transaction, with its "user_updated" activity; answers the updated
// row. A taken e-mail address is RecordAlreadyExists "email"; a missing user NotFound.
Result<db::User> update_user_in_transaction(db::Executor& tx,
                                            const db::ActivityLogRepository& activities,
                                            const Uuid& user_id, const UserChanges& changes,
                                            const std::optional<ActingUser>& acting);

}  // namespace quorvel::logic
