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

SsoSettingsRepository::SsoSettingsRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<bool> SsoSettingsRepository::get_enforce_sso() const { return read_enforce_sso(*pool_); }

}  // namespace quorvel::db
