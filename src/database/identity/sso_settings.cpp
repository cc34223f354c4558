#include "database/identity/sso_settings.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kReadEnforceSso = R"(
  SELECT enforce_sso FROM sso_settings WHERE id)";

constexpr std::string_view kStoreEnforceSso = R"(
  INSERT INTO sso_settings (id, enforce_sso) VALUES (TRUE, $1)
  ON CONFLICT (id) DO UPDATE SET enforce_sso = EXCLUDED.enforce_sso
  RETURNING enforce_sso)";

// FOR SHARE rechecks a row that a concurrent transaction changed once that one ends, so an
// administrator demoted or disabled meanwhile drops out.
constexpr std::string_view kLockLocalAdmins = R"(
  SELECT u.id FROM users u
  WHERE u.is_admin AND u.enabled
    AND u.admin_source IS DISTINCT FROM 'sso'
    AND u.password_hash IS NOT NULL
    AND u.auth_source <> 'system'
    AND NOT EXISTS (SELECT 1 FROM system_clients sc WHERE sc.id = u.id)
  ORDER BY u.id
  FOR SHARE OF u)";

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
  auto rows = mapped(tx.exec(kLockLocalAdmins));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

SsoSettingsRepository::SsoSettingsRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<bool> SsoSettingsRepository::get_enforce_sso() const { return read_enforce_sso(*pool_); }

}  // namespace quorvel::db
