#include "logic/identity/sso/scim_group_tx.hpp"

#include <utility>
#include <vector>

#include "database/identity/scim/scim_grant_locks.hpp"
#include "database/identity/scim/scim_group.hpp"
#include "logic/identity/sso/sso_role_sync.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kScimMode = "scim";

}  // namespace

std::string scim_actor_label(const db::SsoProvider& provider) { return "scim:" + provider.slug; }

Result<void> resync_scim_user_grants(db::Executor& tx, const db::ActivityLogRepository& activities,
                                     const db::SsoProvider& provider,
                                     const std::set<Uuid>& user_ids,
                                     const std::optional<std::string>& trigger,
                                     std::string_view actor_label) {
  if (provider.role_sync_mode != kScimMode) return {};
  // Each user's groups are read under a lock on the account that a second change of the same
  // user waits for, so that the second reads them only once the first has committed: without
  // it, two changes of groups that share a user each see the other's group as it was and keep
  // (or drop) a grant that neither group gives any more.
  if (auto locked = db::lock_users_for_grant_sync(
          tx, std::vector<Uuid>(user_ids.begin(), user_ids.end()));
      !locked) {
    return locked;
  }
  const auto source = SsoSyncSource::scim(std::string(actor_label), trigger);
  for (const auto& user_id : user_ids) {
    auto groups = db::list_scim_groups_of_user(tx, provider.id, user_id);
    if (!groups) return fail(std::move(groups.error()));
    // A mapping may name a group by its display name or by its external id.
    std::set<std::string> values;
    for (const auto& group : *groups) {
      values.insert(group.display_name);
      if (group.external_id) values.insert(*group.external_id);
    }
    if (auto synced = sync_sso_groups(tx, activities, provider, values, user_id, true, true, source);
        !synced) {
      return synced;
    }
  }
  return {};
}

Result<void> resync_provider_scim_grants(db::Executor& tx,
                                         const db::ActivityLogRepository& activities,
                                         const db::SsoProvider& provider, std::string_view trigger) {
  if (provider.role_sync_mode != kScimMode) return {};
  auto ids = db::lock_provider_scim_user_ids(tx, provider.id);
  if (!ids) return fail(std::move(ids.error()));
  const std::set<Uuid> users(ids->begin(), ids->end());
  return resync_scim_user_grants(tx, activities, provider, users, std::string(trigger),
                                 scim_actor_label(provider));
}

}  // namespace quorvel::logic
