/*
 * Compares what a user's groups ask for with what SSO already manages for that user, and writes
 * the difference on the caller's transaction. sync_sso_groups drives it: desired_grants picks the
 * matching mappings, existing drops targets that are gone, and minus yields the additions and
 * removals. The administrator flag is settled after roles and teams, and the outcome then goes
 * into the activity log through build_sso_sync_metadata and record_sso_sync_activity. The activity
 * log also serves as memory, since warned_recently reads it to keep the last-administrator warning
 * from being recorded at every sync.
 */
#include "logic/identity/sso/sso_role_sync.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "database/error_mapping.hpp"
#include "database/identity/role.hpp"
#include "database/identity/sso/sso_group_mapping.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/user_tx.hpp"

namespace quorvel::logic {
namespace {

// EXISTS returns one row whatever it finds, which is why warned_recently reads the first cell
// without testing for an empty result. The comparison is strict, so a warning exactly 24 hours old
// no longer counts.
constexpr std::string_view kRecentWarning = R"(
  SELECT EXISTS(SELECT 1 FROM activity_log WHERE activity_type = $1 AND entity_id = $2 AND created_at > now() - interval '24 hours'))";

// Starts from an explicit array because a default json value is null; an empty id list thus
// appears as [] in the record.
nlohmann::json id_texts(const std::vector<Uuid>& ids) {
  auto out = nlohmann::json::array();
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

// What the user's groups ask for.
struct DesiredGrants {
  // Sets, so that a role wanted through two groups counts once, and so that the ids come in the
  // sorted order minus depends on.
  std::set<Uuid> roles;
  std::set<Uuid> teams;
  bool admin = false;
};

// Builds the union of the matching mappings; no mapping can take away what another one grants.
// With "eng" to role A, "ops" to role B and "eng" to admin, a user in "eng" alone gets role A and
// the administrator flag. A role or team mapping without a target id is skipped.
DesiredGrants desired_grants(const std::vector<db::SsoGroupMapping>& mappings,
                             const std::set<std::string>& group_values) {
  DesiredGrants desired;
  for (const auto& mapping : mappings) {
    if (!group_values.contains(mapping.group_value)) continue;
    if (mapping.target_type == "admin") {
      desired.admin = true;
    } else if (mapping.target_type == "role" && mapping.target_id) {
      desired.roles.insert(*mapping.target_id);
    } else if (mapping.target_type == "team" && mapping.target_id) {
      desired.teams.insert(*mapping.target_id);
    }
  }
  return desired;
}

// The wanted ids that still name a row, as an ordered set.
Result<std::set<Uuid>> existing(
    db::Executor& tx, const std::set<Uuid>& wanted,
    Result<std::vector<Uuid>> (*find)(db::Executor&, std::vector<Uuid>)) {
  if (wanted.empty()) return std::set<Uuid>();
  auto found = find(tx, std::vector<Uuid>(wanted.begin(), wanted.end()));
  if (!found) return fail(std::move(found.error()));
  return std::set<Uuid>(found->begin(), found->end());
}

// The members of `a` that `b` lacks, ascending.
std::vector<Uuid> minus(const std::set<Uuid>& a, const std::set<Uuid>& b) {
  std::vector<Uuid> out;
  // set_difference requires both ranges sorted by the same ordering, which std::set provides. {1,
  // 2, 3} minus {2, 4} gives {1, 3}.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The lookup relies on record_sso_sync_activity storing the user id's text as the entity id. If
// the two stop agreeing, no earlier warning is found and one is recorded at every sync.
Result<bool> warned_recently(db::Executor& tx, const Uuid& user_id) {
  auto rows = db::mapped(tx.exec(kRecentWarning, kSsoRoleSyncWarningActivity, user_id.to_string()));
  if (!rows) return fail(std::move(rows.error()));
  return db::decoded([&] { return (*rows)[0][0].as<bool>(); });
}

}  // namespace

// The four id lists and admin_change are present even when empty or null, so readers of the record
// can rely on these keys. The trigger appears only under SCIM and only when one is given. The
// extra member is written last and would replace a member of the same name.
nlohmann::json build_sso_sync_metadata(const db::SsoProvider& provider,
                                       const std::vector<Uuid>& added_roles,
                                       const std::vector<Uuid>& removed_roles,
                                       const std::vector<Uuid>& added_teams,
                                       const std::vector<Uuid>& removed_teams,
                                       SsoAdminChange admin_change, const SsoSyncSource& source,
                                       std::optional<std::pair<std::string, nlohmann::json>> extra) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["provider_id"] = provider.id.to_string();
  metadata["provider_slug"] = provider.slug;
  metadata["added_roles"] = id_texts(added_roles);
  metadata["removed_roles"] = id_texts(removed_roles);
  metadata["added_teams"] = id_texts(added_teams);
  metadata["removed_teams"] = id_texts(removed_teams);
  switch (admin_change) {
    case SsoAdminChange::None:
      metadata["admin_change"] = nullptr;
      break;
    case SsoAdminChange::Granted:
      metadata["admin_change"] = "granted";
      break;
    case SsoAdminChange::Revoked:
      metadata["admin_change"] = "revoked";
      break;
  }
  const bool scim = source.kind == SsoSyncSource::Kind::Scim;
  metadata["source"] = scim ? "scim" : "login";
  if (scim && source.trigger) metadata["trigger"] = *source.trigger;
  if (extra) metadata[extra->first] = std::move(extra->second);
  return metadata;
}

Result<void> record_sso_sync_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                      std::string_view activity_type, std::string description,
                                      nlohmann::json metadata, const SsoSyncSource& source,
                                      const Uuid& user_id) {
  const bool scim = source.kind == SsoSyncSource::Kind::Scim;
  // At sign-in the actor is given by id alone and the name is left out; under SCIM it is the
  // reverse.
  auto written = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = std::string(activity_type),
              .entity_type = "user",
              .entity_id = user_id.to_string(),
              .actor_id = scim ? std::nullopt : std::optional<Uuid>(user_id),
              .actor_name = scim ? std::optional<std::string>(source.actor_name) : std::nullopt,
              .description = std::move(description),
              .metadata = std::move(metadata),
          });
  if (!written) return fail(std::move(written.error()));
  return {};
}

// The flags work independently of each other and apply to roles, teams and the administrator flag
// alike. Mappings and held roles and teams are all read before the first write, so the differences
// describe the state the sync started from.
Result<void> sync_sso_groups(db::Executor& tx, const db::ActivityLogRepository& activities,
                             const db::SsoProvider& provider,
                             const std::set<std::string>& group_values, const Uuid& user_id,
                             bool remove, bool add, const SsoSyncSource& source) {
  auto mappings = db::list_provider_mappings_in(tx, provider.id);
  if (!mappings) return fail(std::move(mappings.error()));
  const DesiredGrants desired = desired_grants(*mappings, group_values);

  // Targets are filtered before the comparison, so the id of a deleted role or team does not reach
  // the inserts below, where it would have no row to refer to.
  auto roles = existing(tx, desired.roles, &db::find_existing_role_ids);
  if (!roles) return fail(std::move(roles.error()));
  auto teams = existing(tx, desired.teams, &db::find_existing_team_ids);
  if (!teams) return fail(std::move(teams.error()));

  // These lists hold just the SSO-managed assignments. That is what keeps a manual role or team
  // out of the removals, which are taken from them.
  auto held_roles = db::sso_role_ids_of_user(tx, user_id);
  if (!held_roles) return fail(std::move(held_roles.error()));
  auto held_teams = db::list_sso_team_ids(tx, user_id);
  if (!held_teams) return fail(std::move(held_teams.error()));
  const std::set<Uuid> sso_roles(held_roles->begin(), held_roles->end());
  const std::set<Uuid> sso_teams(held_teams->begin(), held_teams->end());

  // With A and B wanted and B and C held through SSO, add grants A and remove takes back C. A sync
  // without removal grants A and leaves C in place.
  const std::vector<Uuid> roles_to_add = add ? minus(*roles, sso_roles) : std::vector<Uuid>();
  const std::vector<Uuid> teams_to_add = add ? minus(*teams, sso_teams) : std::vector<Uuid>();
  const std::vector<Uuid> roles_to_remove = remove ? minus(sso_roles, *roles) : std::vector<Uuid>();
  const std::vector<Uuid> teams_to_remove = remove ? minus(sso_teams, *teams) : std::vector<Uuid>();

  // A role or team held by hand is among those to add; its insert finds the manual row and
  // reports nothing added.
  std::vector<Uuid> added_roles;
  if (!roles_to_add.empty()) {
    auto added = db::add_sso_roles(tx, user_id, roles_to_add);
    if (!added) return fail(std::move(added.error()));
    // Keeps what the store reports as inserted, not what was asked for. Otherwise a role held by
    // hand would be logged as a change at every sync.
    added_roles = std::move(*added);
  }
  std::vector<Uuid> added_teams;
  if (!teams_to_add.empty()) {
    auto added = db::add_sso_teams(tx, user_id, teams_to_add);
    if (!added) return fail(std::move(added.error()));
    added_teams = std::move(*added);
  }
  // The ids come from the held rows read above, so the record later lists them as removed without
  // asking the store for a count.
  if (!roles_to_remove.empty()) {
    if (auto removed = db::remove_sso_roles(tx, user_id, roles_to_remove); !removed) {
      return fail(std::move(removed.error()));
    }
  }
  if (!teams_to_remove.empty()) {
    if (auto removed = db::remove_sso_teams(tx, user_id, teams_to_remove); !removed) {
      return fail(std::move(removed.error()));
    }
  }

  auto admin = db::get_admin_state(tx, user_id);
  if (!admin) return fail(std::move(admin.error()));
  SsoAdminChange admin_change = SsoAdminChange::None;
  bool warn = false;
  // An administrator whose flag has another source than "sso" falls through both branches: the
  // first needs the flag to be absent, the second needs its source to be "sso".
  if (desired.admin && add && !admin->is_admin) {
    auto granted = db::grant_sso_admin(tx, user_id);
    if (!granted) return fail(std::move(granted.error()));
    if (*granted) admin_change = SsoAdminChange::Granted;
  } else if (!desired.admin && remove && admin->is_admin && admin->admin_source == "sso") {
    // Being the last administrator is not treated as a failure here, so the role and team changes
    // already written still stand. Any other error of the guard ends the sync.
    auto guarded = ensure_other_enabled_admin(tx, user_id);
    if (guarded) {
      auto revoked = db::revoke_sso_admin(tx, user_id);
      if (!revoked) return fail(std::move(revoked.error()));
      if (*revoked) admin_change = SsoAdminChange::Revoked;
    } else if (guarded.error().kind() == ErrorKind::LastAdminRequired) {
      log::get(kSsoRoleSyncLogTarget)
          ->warn("SSO sync kept admin for user {}: no other enabled admin would remain", user_id);
      // Must be asked before the warning is written further down, or the query would find this
      // sync's own row.
      auto recent = warned_recently(tx, user_id);
      if (!recent) return fail(std::move(recent.error()));
      warn = !*recent;
    } else {
      return fail(std::move(guarded.error()));
    }
  }

  // A kept administrator flag is not a change, so a sync that does nothing else writes the warning
  // alone. One that also removes a role can write both activities, with the same id lists in each.
  const bool changed = !added_roles.empty() || !added_teams.empty() || !roles_to_remove.empty() ||
                       !teams_to_remove.empty() || admin_change != SsoAdminChange::None;
  if (changed) {
    auto metadata = build_sso_sync_metadata(provider, added_roles, roles_to_remove, added_teams,
                                            teams_to_remove, admin_change, source, std::nullopt);
    if (auto written = record_sso_sync_activity(tx, activities, kSsoRoleSyncActivity,
                                                "SSO group sync changed roles, teams or admin",
                                                std::move(metadata), source, user_id);
        !written) {
      return written;
    }
  }
  if (warn) {
    auto metadata = build_sso_sync_metadata(
        provider, added_roles, roles_to_remove, added_teams, teams_to_remove, admin_change, source,
        std::pair<std::string, nlohmann::json>("reason", "last_admin"));
    if (auto written = record_sso_sync_activity(tx, activities, kSsoRoleSyncWarningActivity,
                                                "SSO group sync kept admin: last enabled admin",
                                                std::move(metadata), source, user_id);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace quorvel::logic
