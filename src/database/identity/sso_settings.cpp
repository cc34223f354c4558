/*
 * Reads, stores and locks the single sign-on switch and answers whether local administrators
 * exist. The free functions run on the executor they are given, so the row and advisory locks
 * taken here last as long as the caller's transaction. One shared condition on `users` defines a
 * local administrator for the three queries that ask about them. The repository offers just the
 * plain read, on its pool.
 */
#include "database/identity/sso_settings.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// `id` is a boolean that serves as the condition itself, and the upsert writes TRUE there, so this
// finds the one settings row.
constexpr std::string_view kReadEnforceSso = R"(
  SELECT enforce_sso FROM sso_settings WHERE id)";

constexpr std::string_view kLockEnforceSsoShared = R"(
  SELECT enforce_sso FROM sso_settings WHERE id FOR SHARE)";
constexpr std::string_view kLockEnforceSsoExclusive = R"(
  SELECT enforce_sso FROM sso_settings WHERE id FOR UPDATE)";

// Inserting TRUE as the id makes a second store collide with the first, which turns it into an
// update of the same row.
constexpr std::string_view kStoreEnforceSso = R"(
  INSERT INTO sso_settings (id, enforce_sso) VALUES (TRUE, $1)
  ON CONFLICT (id) DO UPDATE SET enforce_sso = EXCLUDED.enforce_sso
  RETURNING enforce_sso)";

// The condition of a local administrator, on the users row `u`.
#define QUORVEL_LOCAL_ADMIN                                 \
  "u.is_admin AND u.enabled "                               \
  "AND u.admin_source IS DISTINCT FROM 'sso' "              \
  "AND u.password_hash IS NOT NULL "                        \
  "AND u.auth_source <> 'system' "                          \
  "AND NOT EXISTS (SELECT 1 FROM system_clients sc WHERE sc.id = u.id)"

// FOR SHARE rechecks a row that a concurrent transaction changed once that one ends, so an
// administrator demoted or disabled meanwhile drops out.
constexpr std::string_view kLockLocalAdmins =
    "SELECT u.id FROM users u WHERE " QUORVEL_LOCAL_ADMIN " ORDER BY u.id FOR SHARE OF u";
// Unlike the locking query above, the two EXISTS queries take no row locks. Their answer can go
// stale unless the caller keeps competing changes out, for instance with the advisory lock.
constexpr std::string_view kIsLocalAdmin =
    "SELECT EXISTS(SELECT 1 FROM users u WHERE u.id = $1 AND " QUORVEL_LOCAL_ADMIN ") AS exists";
constexpr std::string_view kOtherLocalAdminExists =
    "SELECT EXISTS(SELECT 1 FROM users u WHERE u.id <> $1 AND " QUORVEL_LOCAL_ADMIN ") AS exists";

#undef QUORVEL_LOCAL_ADMIN

constexpr std::int64_t kLocalAdminRemovalLockKey = 0x5175'6f72'7665'6c4c;  // "QuorvelL"
constexpr std::string_view kLockLocalAdminRemovals = R"(SELECT pg_advisory_xact_lock($1))";

// An empty optional means there is no settings row, which is kept apart from a stored false.
Result<std::optional<bool>> optional_switch(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<bool>();
  return decoded([&] { return std::optional<bool>((*rows)[0][0].as<bool>()); });
}

// SELECT EXISTS returns one row whatever it finds, so an unknown user makes is_local_admin answer
// false and not report a missing row.
Result<bool> exists_row(Result<pqxx::result> rows) {
  auto row = one_row(std::move(rows));
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return (*row)[0].as<bool>(); });
}

}  // namespace

Result<bool> read_enforce_sso(Executor& executor) {
  auto rows = mapped(executor.exec(kReadEnforceSso));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return false;
  try {
    return (*rows)[0][0].as<bool>();
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

Result<bool> store_enforce_sso(Executor& tx, bool value) {
  auto row = one_row(tx.exec(kStoreEnforceSso, value));
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return (*row)[0].as<bool>(); });
}

Result<bool> local_admin_exists(Executor& tx) {
  // The query has no LIMIT, so all matching rows are fetched and locked although only emptiness is
  // asked.
  auto rows = mapped(tx.exec(kLockLocalAdmins));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

Result<std::optional<bool>> lock_enforce_sso_shared(Executor& tx) {
  return optional_switch(tx.exec(kLockEnforceSsoShared));
}

Result<std::optional<bool>> lock_enforce_sso_exclusive(Executor& tx) {
  return optional_switch(tx.exec(kLockEnforceSsoExclusive));
}

Result<void> lock_local_admin_removals(Executor& tx) {
  // There is nothing to read from the result, so just failure is checked. No unlock call is
  // needed: PostgreSQL drops this lock at commit or rollback.
  auto locked = mapped(tx.exec(kLockLocalAdminRemovals, kLocalAdminRemovalLockKey));
  if (!locked) return std::unexpected(locked.error());
  return {};
}

Result<bool> is_local_admin(Executor& tx, const Uuid& user_id) {
  return exists_row(tx.exec(kIsLocalAdmin, user_id));
}

Result<bool> other_local_admin_exists(Executor& tx, const Uuid& user_id) {
  return exists_row(tx.exec(kOtherLocalAdminExists, user_id));
}

SsoSettingsRepository::SsoSettingsRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<bool> SsoSettingsRepository::get_enforce_sso() const { return read_enforce_sso(*pool_); }

}  // namespace quorvel::db
