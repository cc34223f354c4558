/*
 * Reads one page of a provider's users and joins their groups to them in memory. list_scim_users
 * does the work with at most two store calls, and read_scim_user is the same call narrowed to one
 * id, so a single user and a list entry are built alike. Store errors are mapped to SCIM errors
 * where they occur, so read_scim_user passes them on unchanged.
 */
#include "logic/identity/scim/scim_user_reads.hpp"

#include <unordered_map>
#include <utility>

#include "database/identity/scim/scim_user_store.hpp"

namespace quorvel::logic {

ScimResult<ScimUserListing> list_scim_users(db::Executor& connection, const Uuid& provider_id,
                                            const std::vector<db::UserFilterCondition>& conditions,
                                            std::int64_t offset, std::int64_t limit,
                                            bool with_groups) {
  auto page = db::list_scim_user_page(connection, provider_id, conditions, offset, limit);
  if (!page) return std::unexpected(map_scim_service_error(std::move(page.error())));
  ScimUserListing listing{.total = page->total, .users = {}};
  listing.users.reserve(page->rows.size());
  std::vector<Uuid> ids;
  ids.reserve(page->rows.size());
  for (auto& row : page->rows) {
    // The id is taken before the next line moves the row away.
    ids.push_back(row.user_id);
    listing.users.push_back({std::move(row), {}});
  }
  if (!with_groups || ids.empty()) return listing;
  auto groups = db::load_scim_user_groups(connection, provider_id, ids);
  if (!groups) return std::unexpected(map_scim_service_error(std::move(groups.error())));
  // Appending keeps each user's groups in the order the store gave them: rows (A, g1), (B, g2),
  // (A, g3) become g1, g3 for A and g2 for B.
  std::unordered_map<Uuid, std::vector<ScimGroupRef>> by_user;
  for (auto& group : *groups) {
    by_user[group.user_id].push_back({group.group_id, std::move(group.display_name)});
  }
  for (auto& user : listing.users) {
    // A user without groups has no entry here and keeps the empty list.
    if (auto found = by_user.find(user.record.user_id); found != by_user.end()) {
      user.groups = std::move(found->second);
    }
  }
  return listing;
}

ScimResult<std::optional<ScimUserWithGroups>> read_scim_user(db::Executor& connection,
                                                             const Uuid& provider_id,
                                                             const Uuid& user_id,
                                                             bool with_groups) {
  auto listing = list_scim_users(
      connection, provider_id,
      {db::UserFilterCondition{db::UserFilterAttribute::Id, user_id.to_string()}}, 0, 1,
      with_groups);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->users.empty()) return std::optional<ScimUserWithGroups>();
  return std::optional<ScimUserWithGroups>(std::move(listing->users.front()));
}

}  // namespace quorvel::logic
