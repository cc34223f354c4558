/*
 * Applies changes to one user's teams and account on a transaction the caller owns; a failure can
 * come after earlier writes, which the caller must then roll back. An account update runs from
 * locks and refusals in lock_user_update_state, through the pure decide_enable_change, to the row
 * write and token revocation in revoke_user_sessions, and ends with one activity. Lock order
 * carries the design: the SCIM row first when it is needed, then the SSO switch and the
 * administrators, then the user's own row. Team changes follow their own shorter path, and the
 * notification helpers only build values and touch no database.
 */
#include "logic/identity/user_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/identity/scim_user_state.hpp"
#include "database/identity/sso_settings.hpp"
#include "logic/identity/membership_change.hpp"

namespace quorvel::logic {
namespace {}  // namespace

// --- team memberships ------------------------------------------------------------------------

Result<void> assign_user_teams_in_transaction(db::Executor& tx,
                                              const db::ActivityLogRepository& activities,
                                              const Uuid& user_id,
                                              const std::vector<Uuid>& team_ids,
                                              const std::optional<ActingUser>& acting) {
  // A missing user is not refused here: an empty list goes on without an error, and only a
  // non-empty list turns the absence into NotFound.
  auto user_exists = db::lock_user_row(tx, user_id);
  if (!user_exists) return fail(std::move(user_exists.error()));
  // Everything below works on this list, so a request of A, B, A is checked, stored and recorded
  // as A, B.
  const std::vector<Uuid> requested = distinct_in_order(team_ids);
  if (!requested.empty()) {
    // Checked before anything is written, so that a wrong id is answered as the id it is and
    // not as a failed foreign key.
    if (!*user_exists) return fail(ServiceError::not_found(user_id));
    auto existing = db::lock_existing_team_ids(tx, requested);
    if (!existing) return fail(std::move(existing.error()));
    if (auto missing = first_missing(requested, *existing)) return fail(std::move(*missing));
  }

  // Has to be read before the replacement; afterwards the stored set would equal the request and
  // no gain or loss could be found.
  auto previous_ids = db::manual_team_ids_of_user(tx, user_id);
  if (!previous_ids) return fail(std::move(previous_ids.error()));
  if (auto replaced = db::replace_manual_teams_in_transaction(tx, user_id, requested); !replaced) {
    return fail(std::move(replaced.error()));
  }

  // With A and B stored and B and C requested, C is gained, A is lost and B produces no activity.
  // The stored side holds manual memberships only, so a listed team the user had through SSO
  // counts as gained.
  const auto change = membership_change(*previous_ids, requested);

  const std::string user_text = user_id.to_string();
  // Writes on `tx`, so an activity is kept or dropped together with the membership change it
  // describes. The first failed write ends the loops below and fails the whole assignment.
  auto record = [&](const Uuid& team_id, bool added) -> Result<void> {
    const std::string team_text = team_id.to_string();
    auto written = activities.log_activity_in(
        tx, db::NewActivity{
                .activity_type = added ? "user_added_to_team" : "user_removed_from_team",
                .entity_type = "team",
                .entity_id = team_text,
                .actor_id = acting_user_id(acting),
                .actor_name = acting_username(acting),
                .description = fmt::format("User '{}' {} team", user_text,
                                           added ? "added to" : "removed from"),
                .metadata = nlohmann::json{{"user_id", user_text}, {"team_id", team_text}},
            });
    if (!written) return fail(std::move(written.error()));
    return {};
  };
  for (const Uuid& id : change.gained) {
    if (auto written = record(id, true); !written) return written;
  }
  for (const Uuid& id : change.lost) {
    if (auto written = record(id, false); !written) return written;
  }
  return {};
}

std::string notification_display_name(const Uuid& user_id, const std::optional<User>& user) {
  if (user) {
    // The outer trim removes the joining space when one part is blank: "" and "Lee" format to "
    // Lee" and give "Lee", while two blank parts give an empty text and fall through to the user
    // name. The result is copied into a string in the same expression because the formatted
    // temporary does not outlive it.
    const std::string full = std::string(text::trim(
        fmt::format("{} {}", text::trim(user->first_name), text::trim(user->last_name))));
    if (!full.empty()) return full;
    const std::string_view username = text::trim(user->username);
    if (!username.empty()) return std::string(username);
  }
  return user_id.to_string();
}

std::vector<NotificationRequest> team_added_notifications(const Uuid& user_id,
                                                          const std::optional<User>& user,
                                                          const std::vector<TeamResponse>& teams,
                                                          const std::vector<Uuid>& team_ids,
                                                          const std::optional<ActingUser>& acting) {
  const std::string display_name = notification_display_name(user_id, user);
  // Keyed by the id's text because TeamResponse carries it that way, so the lookup below matches
  // only when that text equals Uuid::to_string. If an id is repeated, emplace keeps the first
  // name.
  std::map<std::string, std::string, std::less<>> team_names;
  for (const auto& team : teams) team_names.emplace(team.id, team.name);

  std::optional<std::string> added_by;
  if (acting) {
    const std::string_view trimmed = text::trim(acting->username);
    if (!trimmed.empty()) added_by = std::string(trimmed);
  }

  std::vector<NotificationRequest> notifications;
  notifications.reserve(team_ids.size());
  for (const Uuid& team_id : team_ids) {
    const std::string team_text = team_id.to_string();
    const auto known = team_names.find(team_text);
    const std::string team_name = known != team_names.end() ? known->second : team_text;
    std::string message =
        added_by ? fmt::format("User {} was added to team '{}' by {}.", display_name, team_name,
                               *added_by)
                 : fmt::format("User {} was added to team '{}'.", display_name, team_name);
    notifications.push_back(NotificationRequest{
        .notification_type = "user_added_to_team",
        .subject = "User added to team: " + team_name,
        .message = std::move(message),
        .metadata = nlohmann::json{{"team_id", team_text},
                                   {"team_name", team_name},
                                   {"user_id", user_id.to_string()},
                                   {"user_display_name", display_name},
                                   {"added_by", added_by ? nlohmann::json(*added_by)
                                                         : nlohmann::json(nullptr)}},
        .team_id = team_id,
        .actor_id = acting_user_id(acting),
    });
  }
  return notifications;
}

// --- profile, administrator flag and enabled state -------------------------------------------

EnableDecision decide_enable_change(std::optional<bool> requested, bool currently_enabled,
                                    bool disabled_by_admin, ProviderState provider) {
  // An empty decision leaves both columns alone, which is how a profile-only update passes
  // through.
  if (!requested) return {};
  if (!*requested) {
    // Only a disable that takes the user from enabled to disabled is the administrator's own;
    // a user who is already disabled keeps whatever disabled it.
    if (currently_enabled) return {.enabled = false, .disabled_by_admin = true};
    // `enabled` is still set to false although the user is disabled already, so
    // revoke_user_sessions runs its guard and revokes tokens again. `disabled_by_admin` stays
    // absent, so a provider's disable is not relabelled as an administrator's.
    return {.enabled = false};
  }
  // The administrator's own disable is lifted whatever the provider says; only `enabled` depends
  // on the provider. For a user disabled by both, the result is disabled_by_admin = false, held =
  // true and no value for `enabled`, so the row stays disabled.
  EnableDecision decision;
  if (disabled_by_admin) decision.disabled_by_admin = false;
  // ProviderState::None passes too: without a live SCIM row nobody but the administrator has a
  // say.
  if (provider != ProviderState::Inactive) {
    decision.enabled = true;
  } else {
    decision.held = !currently_enabled;
  }
  return decision;
}

bool differs_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::to_lower_ascii(a) != text::to_lower_ascii(b);
}

Result<void> ensure_other_enabled_admin(db::Executor& tx, const Uuid& user_id) {
  auto is_admin = db::is_enabled_admin_in(tx, user_id);
  if (!is_admin) return fail(std::move(is_admin.error()));
  // Anyone who is not an enabled administrator leaves here, so ordinary disables do not queue on
  // the administrators' rows.
  if (!*is_admin) return {};
  auto admins = db::lock_enabled_admin_ids(tx);
  if (!admins) return fail(std::move(admins.error()));
  // Looks for an id other than the user's instead of counting rows, so the answer is right whether
  // or not the user is still in the locked list.
  const bool another =
      std::any_of(admins->begin(), admins->end(), [&](const Uuid& id) { return id != user_id; });
  if (!another) return fail(ServiceError(ErrorKind::LastAdminRequired));
  return {};
}

Result<void> ensure_local_admin_remains(db::Executor& tx, const Uuid& user_id) {
  auto enforced = db::lock_enforce_sso_shared(tx);
  if (!enforced) return fail(std::move(enforced.error()));
  // `*enforced` is an optional with three states. An empty one does not equal false, so a missing
  // settings row goes on to the lock and the second read instead of passing as "not enforced".
  if (*enforced == false) return {};
  // Taken before the two reads of local administrators below, so that they see the outcome of a
  // removal that ran just before this one.
  if (auto locked = db::lock_local_admin_removals(tx); !locked) return locked;
  if (!*enforced) {
    // Without the row there was nothing to lock; under the lock the switch's check waits for
    // this transaction, so the value read now holds until it ends.
    auto now_enforced = db::read_enforce_sso(tx);
    if (!now_enforced) return fail(std::move(now_enforced.error()));
    if (!*now_enforced) return {};
  }
  auto local = db::is_local_admin(tx, user_id);
  if (!local) return fail(std::move(local.error()));
  // Removing someone who is not a local administrator cannot reduce their number, so the search
  // for another one is skipped.
  if (!*local) return {};
  auto other = db::other_local_admin_exists(tx, user_id);
  if (!other) return fail(std::move(other.error()));
  if (!*other) return fail(ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
  return {};
}

Result<void> guard_admin_removal(db::Executor& tx, const Uuid& user_id) {
  auto local = ensure_local_admin_remains(tx, user_id);
  // The local-administrator check goes first because it must run before any users row is locked,
  // yet its refusal is held back: the other check may still replace it with LastAdminRequired. Any
  // other error, such as a failed query, is returned at once.
  if (!local && local.error().kind() != ErrorKind::EnforceSsoRequiresLocalAdmin) return local;
  if (auto other = ensure_other_enabled_admin(tx, user_id); !other) return other;
  return local;
}

Result<db::User> revoke_user_sessions(db::Executor& tx, const db::UserUpdate& update) {
  // Comparing an optional with false is true only for a present false, so absent fields skip the
  // guard. update_user_in_transaction has passed the guard once already, before locking the user's
  // row; this call covers callers that come here directly.
  if (update.is_admin == false || update.enabled == false) {
    if (auto guarded = guard_admin_removal(tx, update.id); !guarded) {
      return fail(std::move(guarded.error()));
    }
  }
  auto row = db::update_user_record_in(tx, update);
  if (!row) return row;
  // A demotion alone leaves the tokens in place; only a disable revokes them. A refused or failed
  // row update has returned by now, before any token was touched.
  if (update.enabled == false) {
    // Refresh tokens first: their revocation waits for a refresh in flight, so the access
    // token that refresh issued is already visible to the revocation after it.
    if (auto revoked = db::revoke_user_refresh_tokens(tx, update.id); !revoked) {
      return fail(std::move(revoked.error()));
    }
    if (auto revoked = db::revoke_user_jwt_tokens(tx, update.id); !revoked) {
      return fail(std::move(revoked.error()));
    }
  }
  return row;
}

Result<UserUpdateState> lock_user_update_state(db::Executor& tx, const Uuid& user_id,
                                               const UserChanges& changes) {
  // Records how much is known about the SCIM row. NotFetched and NotLinked are looked up again
  // once the user's row is locked; Deleted was read from a locked row and is final, and it is
  // treated as unlinked.
  enum class Link { NotFetched, NotLinked, Deleted, Linked };
  Link link = Link::NotFetched;
  bool active = true;

  // Only the fields the provider governs need its row to hold still.
  if (changes.first_name || changes.last_name || changes.email || changes.enabled) {
    auto scim = db::lock_scim_user_state(tx, user_id);
    if (!scim) return fail(std::move(scim.error()));
    if (!*scim) {
      link = Link::NotLinked;
    } else if (!(*scim)->live) {
      link = Link::Deleted;
    } else {
      link = Link::Linked;
      active = (*scim)->active;
    }
  }

  // Has to stay ahead of lock_user_enabled_state, because the guard may not start while a users
  // row is held. It can test the request itself, since decide_enable_change turns a requested
  // false into false in every state.
  if (changes.enabled == false || changes.is_admin == false) {
    if (auto guarded = guard_admin_removal(tx, user_id); !guarded) {
      return fail(std::move(guarded.error()));
    }
  }

  UserUpdateState state;
  auto locked = db::lock_user_enabled_state(tx, user_id);
  if (!locked) return fail(std::move(locked.error()));
  // Stays empty when no user has the id; that is not an error here, and the later row update
  // answers for it.
  state.locked = *locked;

  // For NotFetched this is the first look at the link; for NotLinked it catches a SCIM row that
  // appeared after the first look, when there was no row to lock.
  if (link == Link::NotFetched || link == Link::NotLinked) {
    auto scim_active = db::scim_user_active(tx, user_id);
    if (!scim_active) return fail(std::move(scim_active.error()));
    // Tests whether a value is present, not whether it is true: a present false still means a
    // linked user, one the provider has deactivated.
    if (*scim_active) {
      link = Link::Linked;
      active = **scim_active;
    }
  }
  if (link != Link::Linked) return state;

  state.linked = true;
  state.provider = active ? ProviderState::Active : ProviderState::Inactive;
  auto stored = db::fetch_user_in(tx, user_id);
  if (!stored) return fail(std::move(stored.error()));
  // An absent field never counts as changed, and surrounding spaces are ignored on both sides, so
  // a form that sends back the stored names unchanged is accepted. Unlike the address, names are
  // compared with letter case.
  const auto changed = [](const std::optional<std::string>& given, std::string_view current) {
    return given && text::trim(*given) != text::trim(current);
  };
  // An administrator's disable makes this false, so that enabling such a user gets through and
  // lifts that disable. As a result, an update reaches the "held" outcome only for users who carry
  // the administrator's flag.
  const bool enabling_deactivated = changes.enabled == true && !stored->enabled && state.locked &&
                                    !state.locked->disabled_by_admin;
  if (changed(changes.first_name, stored->first_name) ||
      changed(changes.last_name, stored->last_name) ||
      (changes.email &&
       differs_ignoring_ascii_case(text::trim(*changes.email), text::trim(stored->email))) ||
      enabling_deactivated) {
    return fail(ServiceError(ErrorKind::ScimManaged));
  }
  return state;
}

Result<db::User> update_user_in_transaction(db::Executor& tx,
                                            const db::ActivityLogRepository& activities,
                                            const Uuid& user_id, const UserChanges& changes,
                                            const std::optional<ActingUser>& acting) {
  auto state = lock_user_update_state(tx, user_id, changes);
  if (!state) return fail(std::move(state.error()));

  // Without a locked row there is no user, so the decision stays empty and even a requested enable
  // or disable is not passed on to the row update.
  const EnableDecision decision =
      state->locked ? decide_enable_change(changes.enabled, state->locked->enabled,
                                           state->locked->disabled_by_admin, state->provider)
                    : EnableDecision{};

  if (changes.email) {
    // The user's own row is left out of the search, so sending the current address again is not
    // reported as taken.
    auto taken = db::email_exists_except_in(tx, *changes.email, user_id);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(ServiceError::already_exists("email"));
  }

  // `users_admin_disable_holds` forbids enabled together with disabled_by_admin: the flag is
  // cleared before the row may become enabled and set only after it has become disabled.
  if (decision.disabled_by_admin == false) {
    if (auto cleared = db::set_disabled_by_admin(tx, user_id, false); !cleared) {
      return fail(std::move(cleared.error()));
    }
  }
  // For a linked user the provider's names and address stay; the checks above let through
  // only values equal to them.
  const db::UserUpdate update{
      .id = user_id,
      .first_name = state->linked ? std::nullopt : changes.first_name,
      .last_name = state->linked ? std::nullopt : changes.last_name,
      .email = state->linked ? std::nullopt : changes.email,
      .mobile_number = changes.mobile_number,
      .is_admin = changes.is_admin,
      .enabled = decision.enabled,
  };
  auto row = revoke_user_sessions(tx, update);
  if (!row) return row;
  if (decision.disabled_by_admin == true) {
    if (auto set = db::set_disabled_by_admin(tx, user_id, true); !set) {
      return fail(std::move(set.error()));
    }
  }

  const std::string user_text = user_id.to_string();
  nlohmann::json metadata{{"user_id", user_text}, {"username", row->username}};
  // Compared with the value read under the lock, so a repeated disable does not log an `enabled`
  // change that did not happen.
  if (state->locked && row->enabled != state->locked->enabled) metadata["enabled"] = row->enabled;
  if (decision.disabled_by_admin) metadata["disabled_by_admin"] = *decision.disabled_by_admin;
  // Marks an enable that left the row disabled, so that a reader of the activity can tell why
  // `enabled` is missing from it.
  if (decision.held) metadata["enable_held_by_idp"] = true;
  auto written = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = "user_updated",
              .entity_type = "user",
              .entity_id = user_text,
              .actor_id = acting_user_id(acting),
              .actor_name = acting_username(acting),
              .description = fmt::format("Updated user '{}'", row->username),
              .metadata = std::move(metadata),
          });
  if (!written) return fail(std::move(written.error()));
  return row;
}

}  // namespace quorvel::logic
