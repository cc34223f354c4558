/*
 * Builds one SELECT for a list of flag ids and three UPDATEs that each change the columns of a
 * single flag row. The setters pass their raw outcome to one shared helper, which keeps only
 * success or the mapped error. Nothing here commits, so a caller that reads with a lock and then
 * calls the setters flag by flag still decides when, and whether, the changes become visible.
 */
#include "database/flags/feature_bulk.hpp"

#include <string>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kTeamFeaturesByIdsTail =
    " WHERE f.team_id = $1 AND f.id = ANY($2::uuid[]) ORDER BY f.id";

constexpr std::string_view kSetOwnerSql =
    "UPDATE features SET owner = $1 WHERE id = $2 AND team_id = $3";

constexpr std::string_view kSetTagsSql =
    "UPDATE features SET tags = $1::text[] WHERE id = $2 AND team_id = $3";

// Both timestamps are written on every call, so an absent one sets its column to NULL instead of
// keeping the old value.
constexpr std::string_view kSetLifecycleSql = R"(
  UPDATE features SET lifecycle_stage = $1, deprecated_at = $2, archived_at = $3
   WHERE id = $4 AND team_id = $5)";

// The row count is dropped, so an UPDATE that matched no flag of the team is a success too.
Result<void> bulk_update_applied(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return {};
}

}  // namespace

Result<std::vector<Feature>> load_team_features_by_ids(Tx& tx, const Uuid& team_id,
                                                       std::span<const Uuid> ids, bool lock) {
  if (ids.empty()) return std::vector<Feature>();
  std::string sql = std::string(FEATURE_SELECT) + std::string(kTeamFeaturesByIdsTail);
  // The locking clause has to follow ORDER BY. This lock strength still lets other transactions
  // insert rows that refer to the flag by foreign key.
  if (lock) sql += " FOR NO KEY UPDATE";
  return read_features(tx.exec(sql, team_id, std::vector<Uuid>(ids.begin(), ids.end())));
}

Result<void> set_team_feature_owner(Tx& tx, const Uuid& id, const Uuid& team_id,
                                    const std::optional<std::string>& owner) {
  return bulk_update_applied(tx.exec(kSetOwnerSql, owner, id, team_id));
}

Result<void> set_team_feature_tags(Tx& tx, const Uuid& id, const Uuid& team_id,
                                   const std::vector<std::string>& tags) {
  return bulk_update_applied(tx.exec(kSetTagsSql, tags, id, team_id));
}

Result<void> set_team_feature_lifecycle(Tx& tx, const Uuid& id, const Uuid& team_id,
                                        std::string_view lifecycle,
                                        const std::optional<Timestamp>& deprecated_at,
                                        const std::optional<Timestamp>& archived_at) {
  return bulk_update_applied(
      tx.exec(kSetLifecycleSql, lifecycle, deprecated_at, archived_at, id, team_id));
}

}  // namespace quorvel::db
