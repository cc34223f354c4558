/*
 * Writes a user's password hash and checks for a live SCIM link, each as one statement on the
 * caller's executor, with failures passed through the shared mapping. Neither function calls the
 * other, so the caller decides their order.
 */
#include "database/identity/user_password.hpp"

#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kUpdatePassword = R"(
  UPDATE users SET password_hash = $2, is_temporary_password = $3, updated_at = NOW()
  WHERE id = $1)";

constexpr std::string_view kLiveScimLink = R"(
  SELECT user_id FROM scim_users WHERE user_id = $1 AND deleted_at IS NULL LIMIT 1)";

}  // namespace

Result<void> update_user_password_in(Executor& executor, const Uuid& user_id,
                                     std::string_view password_hash, bool is_temporary) {
  auto updated = mapped(executor.exec(kUpdatePassword, user_id, password_hash, is_temporary));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<bool> has_live_scim_link_in(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kLiveScimLink, user_id));
  if (!rows) return std::unexpected(rows.error());
  // Only the presence of a row matters, which is why the query stops at one.
  return !rows->empty();
}

}  // namespace quorvel::db
