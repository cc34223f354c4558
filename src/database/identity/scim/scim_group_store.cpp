/*
 * Inserts and updates SCIM groups, changes their memberships and locks live members, with one
 * statement per function on the caller's executor. The membership writes use RETURNING to report
 * the users whose membership really changed, so a caller can limit follow-up work to them.
 */
#include "database/identity/scim/scim_group_store.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/identity/scim/scim_group.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// The times are not among the inserted values, so they come from the column defaults, and
// RETURNING brings them back without a second read.
constexpr std::string_view kInsertScimGroup = R"(
  INSERT INTO scim_groups (id, provider_id, display_name, external_id)
  VALUES ($1, $2, $3, $4)
  RETURNING id, provider_id, display_name, external_id, created_at, updated_at)";

// The old values are not compared, so writing the same name again still moves updated_at. now() is
// the transaction's start time, so two updates in one transaction store the same time.
constexpr std::string_view kUpdateScimGroup = R"(
  UPDATE scim_groups
  SET display_name = $2, external_id = $3, updated_at = now()
  WHERE id = $1)";

// UNNEST makes one row of each array element. Rows skipped by ON CONFLICT are not returned: adding
// B and C to a group that already holds A and B returns C alone.
constexpr std::string_view kAddScimGroupMembers = R"(
  INSERT INTO scim_group_members (group_id, user_id)
  SELECT $1, u FROM UNNEST($2::uuid[]) AS u
  ON CONFLICT DO NOTHING
  RETURNING user_id)";

// RETURNING promises no order, so a caller that needs the removed ids ascending has to sort them.
constexpr std::string_view kRemoveScimGroupMembers = R"(
  DELETE FROM scim_group_members
  WHERE group_id = $1 AND user_id = ANY($2::uuid[])
  RETURNING user_id)";

// A user that is unknown, deleted or another provider's is simply absent from the result;
// comparing it with the input shows which ids were not accepted.
constexpr std::string_view kLockLiveScimMembers = R"(
  SELECT user_id FROM scim_users
  WHERE provider_id = $1 AND deleted_at IS NULL AND user_id = ANY($2::uuid[])
  ORDER BY user_id
  FOR SHARE)";

Uuid group_store_user_id(const pqxx::row& row) { return read_uuid(row["user_id"]); }

}  // namespace

Result<ScimGroupRow> insert_scim_group(Executor& tx, const Uuid& provider_id,
                                       std::string_view display_name,
                                       const std::optional<std::string>& external_id) {
  auto row = one_row(tx.exec(kInsertScimGroup, Uuid::v4(), provider_id, display_name, external_id));
  if (!row) return std::unexpected(std::move(row.error()));
  return decoded([&] { return decode_scim_group_row(*row); });
}

Result<std::uint64_t> update_scim_group(Executor& tx, const Uuid& group_id,
                                        std::string_view display_name,
                                        const std::optional<std::string>& external_id) {
  return affected_rows(tx.exec(kUpdateScimGroup, group_id, display_name, external_id));
}

Result<std::vector<Uuid>> add_scim_group_members(Executor& tx, const Uuid& group_id,
                                                 const std::vector<Uuid>& user_ids) {
  return row_results::all<Uuid>(tx.exec(kAddScimGroupMembers, group_id, user_ids),
                                group_store_user_id);
}

Result<std::vector<Uuid>> remove_scim_group_members(Executor& tx, const Uuid& group_id,
                                                    const std::vector<Uuid>& user_ids) {
  return row_results::all<Uuid>(tx.exec(kRemoveScimGroupMembers, group_id, user_ids),
                                group_store_user_id);
}

Result<std::vector<Uuid>> lock_live_scim_members(Executor& tx, const Uuid& provider_id,
                                                 const std::vector<Uuid>& user_ids) {
  return row_results::all<Uuid>(tx.exec(kLockLiveScimMembers, provider_id, user_ids),
                                group_store_user_id);
}

}  // namespace quorvel::db
