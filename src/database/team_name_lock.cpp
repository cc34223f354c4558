/*
 * Takes an advisory lock on the kind and team until the transaction ends, then holds the team row,
 * so a missing team is reported only after any wait for the lock.
 */
#include "database/team_name_lock.hpp"

#include <string>

#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kLockTeamNamesSql = R"(
  SELECT pg_advisory_xact_lock(hashtextextended($1::text || ':' || $2::text, 0)))";

// KEY SHARE blocks deleting the team but lets its non-key columns change.
constexpr std::string_view kHoldTeamSql = R"(
  SELECT id FROM teams WHERE id = $1 FOR KEY SHARE)";

}  // namespace

Result<void> lock_team_names(Tx& tx, std::string_view kind, const Uuid& team_id) {
  if (auto locked = mapped(tx.exec(kLockTeamNamesSql, std::string(kind), team_id)); !locked) {
    return std::unexpected(locked.error());
  }
  if (auto team = one_row(tx.exec(kHoldTeamSql, team_id), team_id); !team) {
    return std::unexpected(team.error());
  }
  return {};
}

}  // namespace quorvel::db
