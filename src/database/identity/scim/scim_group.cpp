#include "database/identity/scim/scim_group.hpp"

#include <string_view>

#include "database/columns.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kScimGroupsOfUser = R"(
  SELECT g.id, g.provider_id, g.display_name, g.external_id, g.created_at, g.updated_at
  FROM scim_groups g JOIN scim_group_members m ON m.group_id = g.id
  WHERE g.provider_id = $1 AND m.user_id = $2
  ORDER BY g.created_at, g.id)";

constexpr std::string_view kLockProviderScimUserIds = R"(
  SELECT user_id FROM scim_users
  WHERE provider_id = $1 AND deleted_at IS NULL
  ORDER BY user_id
  FOR SHARE)";

ScimGroupRow decode_scim_group(const pqxx::row& row) {
  return ScimGroupRow{
      .id = read_uuid(row["id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .display_name = read_text(row["display_name"]),
      .external_id = read_optional_text(row["external_id"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

}  // namespace

Result<std::vector<ScimGroupRow>> list_scim_groups_of_user(Executor& executor,
                                                           const Uuid& provider_id,
                                                           const Uuid& user_id) {
  return row_results::all<ScimGroupRow>(executor.exec(kScimGroupsOfUser, provider_id, user_id),
                                        decode_scim_group);
}

Result<std::vector<Uuid>> lock_provider_scim_user_ids(Executor& executor,
                                                      const Uuid& provider_id) {
  return row_results::all<Uuid>(executor.exec(kLockProviderScimUserIds, provider_id),
                                [](const pqxx::row& row) { return read_uuid(row["user_id"]); });
}

}  // namespace quorvel::db
