/*
 * Reads, locks and deletes SCIM group rows with fixed SQL and turns the results into records. The
 * free functions run on the executor the caller hands in, so the locks they take last as long as
 * that caller's transaction, while the repository runs its two reads on the pool. Group rows with
 * and without a member count go through the same decoder, which finds columns by name, so a SELECT
 * that feeds it has to keep the six names.
 */
#include "database/identity/scim/scim_group.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// The provider condition sits on the group, so memberships the user holds in another provider's
// groups stay out.
constexpr std::string_view kScimGroupsOfUser = R"(
  SELECT g.id, g.provider_id, g.display_name, g.external_id, g.created_at, g.updated_at
  FROM scim_groups g JOIN scim_group_members m ON m.group_id = g.id
  WHERE g.provider_id = $1 AND m.user_id = $2
  ORDER BY g.created_at, g.id)";

// FOR SHARE lets several transactions hold these rows together while an UPDATE or DELETE of them
// waits. It covers the rows found, not SCIM users inserted afterwards.
constexpr std::string_view kLockProviderScimUserIds = R"(
  SELECT user_id FROM scim_users
  WHERE provider_id = $1 AND deleted_at IS NULL
  ORDER BY user_id
  FOR SHARE)";

// Ends in an open LIMIT because the value is bound right after it. The id breaks ties between
// equal display names, so the limit cuts the list at a definite place.
constexpr std::string_view kScimGroupSummariesOrder = " ORDER BY g.display_name, g.id LIMIT ";

constexpr std::string_view kScimGroupMemberIds = R"(
  SELECT user_id FROM scim_group_members WHERE group_id = $1 ORDER BY user_id)";

// A repeated id in the array still gives one row, so a result shorter than the input can mean a
// duplicate as well as a group that is missing or belongs to another provider.
constexpr std::string_view kLockScimGroups = R"(
  SELECT id, provider_id, display_name, external_id, created_at, updated_at FROM scim_groups
  WHERE provider_id = $1 AND id = ANY($2::uuid[]) ORDER BY id FOR UPDATE)";

constexpr std::string_view kLockScimUserRows = R"(
  SELECT user_id FROM scim_users WHERE user_id = ANY($1::uuid[]) ORDER BY user_id FOR SHARE)";

// The statement names scim_groups alone, so the member rows go through the table definitions and
// not through a second DELETE here.
constexpr std::string_view kDeleteScimGroup = R"(
  DELETE FROM scim_groups WHERE provider_id = $1 AND id = $2)";

constexpr std::string_view kGetScimGroup = R"(
  SELECT id, provider_id, display_name, external_id, created_at, updated_at FROM scim_groups
  WHERE provider_id = $1 AND id = $2)";

constexpr std::string_view kCountScimGroups = R"(
  SELECT COUNT(*) FROM scim_groups WHERE provider_id = $1)";

Uuid decode_user_id_column(const pqxx::row& row) { return read_uuid(row["user_id"]); }

}  // namespace

ScimGroupRow decode_scim_group_row(const pqxx::row& row) {
  return ScimGroupRow{
      .id = read_uuid(row["id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .display_name = read_text(row["display_name"]),
      .external_id = read_optional_text(row["external_id"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

Result<std::vector<ScimGroupRow>> list_scim_groups_of_user(Executor& executor,
                                                           const Uuid& provider_id,
                                                           const Uuid& user_id) {
  return row_results::all<ScimGroupRow>(executor.exec(kScimGroupsOfUser, provider_id, user_id),
                                        decode_scim_group_row);
}

Result<std::vector<Uuid>> lock_provider_scim_user_ids(Executor& executor,
                                                      const Uuid& provider_id) {
  return row_results::all<Uuid>(executor.exec(kLockProviderScimUserIds, provider_id),
                                decode_user_id_column);
}

Result<std::vector<ScimGroupSummaryRow>> fetch_scim_group_rows(Executor& executor,
                                                               const QueryBuilder& statement) {
  return row_results::all<ScimGroupSummaryRow>(
      executor.exec_bound(statement.sql, statement.params), [](const pqxx::row& row) {
        // The extra member_count column does not disturb the group decoder, which reads by name.
        // COUNT(*) gives 0 and not NULL for a group without members, so the value needs no
        // optional.
        return ScimGroupSummaryRow{.group = decode_scim_group_row(row),
                                   .member_count = row["member_count"].as<std::int64_t>()};
      });
}

Result<std::vector<ScimGroupSummaryRow>> list_scim_group_summaries(Executor& executor,
                                                                   const Uuid& provider_id,
                                                                   std::int64_t limit) {
  QueryBuilder statement;
  statement.push(kScimGroupListSelect).push_bind(provider_id).push(kScimGroupSummariesOrder)
      .push_bind(limit);
  return fetch_scim_group_rows(executor, statement);
}

Result<std::vector<Uuid>> list_scim_group_member_ids(Executor& executor, const Uuid& group_id) {
  return row_results::all<Uuid>(executor.exec(kScimGroupMemberIds, group_id), decode_user_id_column);
}

Result<std::vector<ScimGroupRow>> lock_scim_groups(Executor& tx, const Uuid& provider_id,
                                                   const std::vector<Uuid>& group_ids) {
  return row_results::all<ScimGroupRow>(tx.exec(kLockScimGroups, provider_id, group_ids),
                                        decode_scim_group_row);
}

Result<std::vector<Uuid>> lock_scim_user_rows(Executor& tx, const std::vector<Uuid>& user_ids) {
  return row_results::all<Uuid>(tx.exec(kLockScimUserRows, user_ids), decode_user_id_column);
}

Result<bool> delete_scim_group(Executor& tx, const Uuid& provider_id, const Uuid& group_id) {
  // Another provider's group matches no row, so the caller gets false for it just as for an
  // unknown id.
  auto deleted = affected_rows(tx.exec(kDeleteScimGroup, provider_id, group_id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return *deleted > 0;
}

ScimGroupRepository::ScimGroupRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<ScimGroupRow>> ScimGroupRepository::get_scim_group(
    const Uuid& provider_id, const Uuid& group_id) const {
  return row_results::first<ScimGroupRow>(pool_->exec(kGetScimGroup, provider_id, group_id),
                                          decode_scim_group_row);
}

Result<std::int64_t> ScimGroupRepository::count_scim_groups(const Uuid& provider_id) const {
  // COUNT(*) without GROUP BY yields exactly one row, even for an unknown provider, whose count is
  // 0.
  auto row = one_row(pool_->exec(kCountScimGroups, provider_id));
  if (!row) return std::unexpected(std::move(row.error()));
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

}  // namespace quorvel::db
