#include "database/identity/sso/sso_provider.hpp"

#include <exception>
#include <string>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"

namespace quorvel::db {
namespace {

const std::string kSelectProviderById =
    "SELECT " + std::string(kSsoProviderColumns) + " FROM sso_providers WHERE id = $1";
const std::string kLockProviderById = kSelectProviderById + " FOR NO KEY UPDATE";

Result<SsoProvider> one_provider(Result<pqxx::result> rows, const Uuid& id) {
  if (!rows) return fail(map_sso_provider_slug_conflict(id, rows.error()));
  if (rows->empty()) return fail(map_sso_provider_slug_conflict(id, NoProviderRow{}));
  try {
    return decode_sso_provider((*rows)[0]);
  } catch (const std::exception& decoding) {
    return fail(map_sso_provider_slug_conflict(id, database_error(decoding)));
  }
}

}  // namespace

SsoProvider decode_sso_provider(const pqxx::row& row) {
  return SsoProvider{
      .id = read_uuid(row[0]),
      .slug = read_text(row[1]),
      .display_name = read_text(row[2]),
      .issuer_url = read_text(row[3]),
      .client_id = read_text(row[4]),
      .client_secret_enc = read_optional_text(row[5]),
      .scopes = read_text_array(row[6]),
      .groups_claim = read_text(row[7]),
      .allowed_email_domains = read_text_array(row[8]),
      .jit_provisioning = row[9].as<bool>(),
      .allow_email_linking = row[10].as<bool>(),
      .role_sync_mode = read_text(row[11]),
      .enabled = row[12].as<bool>(),
      .scim_link_claim = read_text(row[13]),
      .scim_link_attribute = read_text(row[14]),
      .protocol = read_text(row[15]),
      .created_at = read_timestamp(row[16]),
      .updated_at = read_timestamp(row[17]),
  };
}

ServiceError map_sso_provider_slug_conflict(const std::optional<Uuid>& id,
                                            const SsoProviderFailure& failure) {
  const auto* error = std::get_if<ServiceError>(&failure);
  if (error == nullptr) return no_row_error(id);
  if (error->kind() != ErrorKind::DatabaseError) return *error;
  const DatabaseFailure& cause = error->database_failure();
  if (cause.sqlstate == "23505" && cause.constraint.find("sso_providers_slug_key") != std::string::npos) {
    log_failure(cause, ErrorKind::RecordAlreadyExists);
    return ServiceError::already_exists("slug");
  }
  log_failure(cause);
  return *error;
}

Result<SsoProvider> fetch_sso_provider_by_id(Executor& executor, const Uuid& id) {
  return one_provider(executor.exec(kSelectProviderById, id), id);
}

Result<SsoProvider> lock_sso_provider_by_id(Executor& tx, const Uuid& id) {
  return one_provider(tx.exec(kLockProviderById, id), id);
}

}  // namespace quorvel::db
