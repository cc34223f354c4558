/*
 * Reads one user's SCIM link on the caller's executor, either locked and including deleted links
 * or unlocked and live only, with a missing row answered as an empty optional and failures put
 * through the shared mapping.
 */
#include "database/identity/scim_user_state.hpp"

#include <exception>
#include <pqxx/result>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/failure.hpp"

namespace quorvel::db {
namespace {

// `deleted_at` is selected as `live` instead of filtered on, so a deleted link is locked and
// reported too.
constexpr std::string_view kLockScimUserState =
    R"(SELECT active, deleted_at IS NULL AS live FROM scim_users WHERE user_id = $1 FOR UPDATE)";
constexpr std::string_view kScimUserActive =
    R"(SELECT active FROM scim_users WHERE user_id = $1 AND deleted_at IS NULL)";

}  // namespace

Result<std::optional<ScimUserState>> lock_scim_user_state(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kLockScimUserState, user_id));
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<ScimUserState>();
  return decoded([&] {
    const auto& row = (*rows)[0];
    return std::optional<ScimUserState>(
        ScimUserState{.active = row["active"].as<bool>(), .live = row["live"].as<bool>()});
  });
}

Result<std::optional<bool>> scim_user_active(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kScimUserActive, user_id));
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<bool>();
  // Empty and false differ: a live link switched off by the provider gives an optional that holds
  // false, so test for presence before reading the flag.
  return decoded([&] { return std::optional<bool>((*rows)[0]["active"].as<bool>()); });
}

}  // namespace quorvel::db
