/*
 * Locks the given users' rows with one ordered SELECT whose result is dropped, since only the
 * locks matter; an empty list succeeds without sending a statement.
 */
#include "database/identity/scim/scim_grant_locks.hpp"

#include <string_view>
#include <utility>

namespace quorvel::db {
namespace {

constexpr std::string_view kLockUsersForGrantSync = R"(
  SELECT id FROM users WHERE id = ANY($1::uuid[]) ORDER BY id FOR NO KEY UPDATE)";

}  // namespace

Result<void> lock_users_for_grant_sync(Executor& tx, const std::vector<Uuid>& user_ids) {
  if (user_ids.empty()) return {};
  auto locked = tx.exec(kLockUsersForGrantSync, user_ids);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return {};
}

}  // namespace quorvel::db
