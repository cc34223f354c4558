// SCIM groups of an identity provider and their members (tables `scim_groups`,
// `scim_group_members`), as the grant resynchronisation of SCIM users reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pqxx/row>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/query_builder.hpp"
#include "database/identity/scim/scim_records.hpp"

namespace quorvel::db {

// The six columns of a ScimGroupRow, read by name; throws what the client throws for a missing
// or malformed column.
ScimGroupRow decode_scim_group_row(const pqxx::row& row);

// The groups of the provider that the user belongs to, oldest first, ties by id.
Result<std::vector<ScimGroupRow>> list_scim_groups_of_user(Executor& executor,
                                                           const Uuid& provider_id,
                                                           const Uuid& user_id);

// The ids of the provider's live (not deleted) SCIM users, ascending, their rows share-locked
// until the caller's transaction ends, so that no SCIM change of those users runs meanwhile.
Result<std::vector<Uuid>> lock_provider_scim_user_ids(Executor& executor,
                                                      const Uuid& provider_id);

// The provider's groups with their member counts, by display name and then id, at most `limit`.
Result<std::vector<ScimGroupSummaryRow>> list_scim_group_summaries(Executor& executor,
                                                                   const Uuid& provider_id,
                                                                   std::int64_t limit);

// The head of a statement that reads group rows with their member counts; the provider id is
// bound next, then conditions, order and limits follow.
inline constexpr std::string_view kScimGroupListSelect =
    "SELECT g.id, g.provider_id, g.display_name, g.external_id, g.created_at, g.updated_at, "
    "(SELECT COUNT(*) FROM scim_group_members mc WHERE mc.group_id = g.id) AS member_count "
    "FROM scim_groups g WHERE g.provider_id = ";

// The group rows with member counts of a built statement (the six group columns and
// `member_count`), in the statement's order.
Result<std::vector<ScimGroupSummaryRow>> fetch_scim_group_rows(Executor& executor,
                                                               const QueryBuilder& statement);

// The members of the group, ascending.
Result<std::vector<Uuid>> list_scim_group_member_ids(Executor& executor, const Uuid& group_id);

// Those of the given groups that belong to the provider, locked FOR UPDATE in ascending id order
// (the one order of every group change) until the caller's transaction ends.
Result<std::vector<ScimGroupRow>> lock_scim_groups(Executor& tx, const Uuid& provider_id,
                                                   const std::vector<Uuid>& group_ids);

// Those of the given users that have a `scim_users` row, live or deleted, of any provider,
// share-locked in ascending order.
Result<std::vector<Uuid>> lock_scim_user_rows(Executor& tx, const std::vector<Uuid>& user_ids);

// Deletes the provider's group and, with it, its member rows; false when there was none.
Result<bool> delete_scim_group(Executor& tx, const Uuid& provider_id, const Uuid& group_id);

class Pool;

class ScimGroupRepository {
 public:
  explicit ScimGroupRepository(std::shared_ptr<Pool> pool);

  Result<std::optional<ScimGroupRow>> get_scim_group(const Uuid& provider_id,
                                                     const Uuid& group_id) const;
  Result<std::int64_t> count_scim_groups(const Uuid& provider_id) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
