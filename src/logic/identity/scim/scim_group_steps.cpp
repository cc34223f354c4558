/*
 * Holds the building blocks of a SCIM group change, and the whole deletion composed from them.
 * Each step works on the transaction it is given and returns its failure as a SCIM error, so a
 * caller stops at the first one and passes it on. Member sets are ordered and free of duplicates,
 * which both the lock order and the count check depend on. Grants have to be synced after the
 * memberships are written, because the sync goes by the groups a user belongs to at that moment.
 */
#include "logic/identity/scim/scim_group_steps.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "database/identity/scim/scim_group.hpp"
#include "database/identity/scim/scim_group_store.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/sso/scim_group_tx.hpp"

namespace quorvel::logic {
namespace {

// Copies in set order, so the lock statements receive the ids ascending.
std::vector<Uuid> group_steps_ids(const ScimMemberIdSet& set) {
  return std::vector<Uuid>(set.begin(), set.end());
}

}  // namespace

ScimError scim_members_refusal() {
  return ScimError::bad_request(scim_type::kInvalidValue, "members must be users of this provider");
}

ScimResult<ScimMemberIdSet> collect_scim_member_ids(std::span<const std::string> values) {
  ScimMemberIdSet ids;
  for (const auto& value : values) {
    auto id = Uuid::parse(value);
    if (!id) return std::unexpected(scim_members_refusal());
    ids.insert(*id);
  }
  return ids;
}

ScimResult<void> check_scim_members_live(db::Executor& tx, const Uuid& provider_id,
                                         const ScimMemberIdSet& members) {
  if (members.empty()) return {};
  auto live = scim_mapped(db::lock_live_scim_members(tx, provider_id, group_steps_ids(members)));
  if (!live) return std::unexpected(std::move(live.error()));
  // Comparing sizes is enough because the set holds each id once: for three ids asked and two live
  // rows locked, one is unknown, deleted or of another provider. Which one it was is not told.
  if (live->size() != members.size()) return std::unexpected(scim_members_refusal());
  return {};
}

// Returned as a set so that it can go straight into the sorted set operations of a group change
// and into the lock steps.
ScimResult<ScimMemberIdSet> load_group_member_set(db::Executor& tx, const Uuid& group_id) {
  auto members = scim_mapped(db::list_scim_group_member_ids(tx, group_id));
  if (!members) return std::unexpected(std::move(members.error()));
  return ScimMemberIdSet(members->begin(), members->end());
}

// Unlike check_scim_members_live, this does not compare how many rows were found, so a user
// without a matching row is no refusal here.
ScimResult<void> lock_member_users(db::Executor& tx, const ScimMemberIdSet& users) {
  if (users.empty()) return {};
  auto locked = scim_mapped(db::lock_scim_user_rows(tx, group_steps_ids(users)));
  if (!locked) return std::unexpected(std::move(locked.error()));
  return {};
}

ScimResult<db::SsoProvider> fetch_sso_provider_in_tx(db::Executor& tx, const ScimCaller& caller) {
  return scim_mapped(db::fetch_sso_provider_by_id(tx, caller.provider_id));
}

ScimResult<void> sync_scim_group_grants(const ScimWrite& write, const db::SsoProvider& provider,
                                        const ScimMemberIdSet& users) {
  return scim_mapped(resync_scim_user_grants(write.tx, write.activities, provider, users,
                                             std::nullopt,
                                             "scim:" + write.caller.provider_slug));
}

ScimResult<void> record_scim_group_activity(const ScimWrite& write,
                                            const ScimGroupActivity& activity) {
  const std::string group_id = activity.group_id.to_string();
  json::Json extra = {{"group_id", group_id}};
  // Copied after "group_id" so that the caller's keys win. A deletion that removed three members
  // records "group_id" and "removed_members": 3.
  for (const auto& [key, value] : activity.extra.items()) extra[key] = value;
  auto written = write.activities.log_activity_in(
      write.tx, scim_activity(write.caller, activity.activity_type, "scim_group", group_id,
                              "SCIM provider '" + write.caller.provider_slug + "' " +
                                  std::string(activity.action) + " group " + group_id,
                              extra));
  // The activity log fails with a service error rather than a database one, hence a different
  // mapping from the other steps.
  if (!written) return std::unexpected(map_scim_service_error(std::move(written.error())));
  return {};
}

ScimResult<void> delete_scim_group_tx(const ScimWrite& write, const Uuid& group_id) {
  auto locked = scim_mapped(db::lock_scim_groups(write.tx, write.caller.provider_id, {group_id}));
  if (!locked) return std::unexpected(std::move(locked.error()));
  // No locked row means that the caller's provider has no such group, and nothing has been written
  // yet.
  if (locked->empty()) return std::unexpected(ScimError::not_found());
  // This first read only tells which users to lock; the set used for the sync and the count is
  // read again below.
  auto first_read = load_group_member_set(write.tx, group_id);
  if (!first_read) return std::unexpected(std::move(first_read.error()));
  if (auto users = lock_member_users(write.tx, *first_read); !users) return users;
  // A membership change committed before the locks is seen now.
  auto former = load_group_member_set(write.tx, group_id);
  if (!former) return std::unexpected(std::move(former.error()));
  // Read before the deletion, so that a provider already gone ends the change before anything is
  // removed.
  auto provider = fetch_sso_provider_in_tx(write.tx, write.caller);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (auto deleted = scim_mapped(db::delete_scim_group(write.tx, write.caller.provider_id, group_id));
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  // The former members had to be collected before the deletion, as the stored memberships no
  // longer name them. Syncing now lets their grants be worked out without this group.
  if (auto synced = sync_scim_group_grants(write, *provider, *former); !synced) return synced;
  return record_scim_group_activity(
      write, {.activity_type = "scim_group_deleted",
              .action = "deleted",
              .group_id = group_id,
              .extra = {{"removed_members", static_cast<std::int64_t>(former->size())}}});
}

}  // namespace quorvel::logic
