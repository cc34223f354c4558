/*
 * Runs the SELECTs on `sso_providers` and turns each outcome into records or a service error. The
 * query texts are assembled once at start-up from kSsoProviderColumns, so the selected columns
 * stay in the order decode_sso_provider reads them. Single-row results pass through
 * one_sso_provider and lists through every_provider, and both hand failures to
 * map_sso_provider_slug_conflict. The fetch and lock functions use the executor they are given,
 * while the repository's own queries run on its pool.
 */
#include "database/identity/sso/sso_provider.hpp"

#include <exception>
#include <string>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

const std::string kSelectProviderById =
    "SELECT " + std::string(kSsoProviderColumns) + " FROM sso_providers WHERE id = $1";
// Appending the clause to the plain select keeps both reads on the same columns. A second
// transaction asking for this lock waits until the first one ends.
const std::string kLockProviderById = kSelectProviderById + " FOR NO KEY UPDATE";
const std::string kSelectProviders =
    "SELECT " + std::string(kSsoProviderColumns) + " FROM sso_providers ORDER BY slug";
const std::string kSelectEnabledProviders = "SELECT " + std::string(kSsoProviderColumns) +
                                            " FROM sso_providers WHERE enabled ORDER BY "
                                            "display_name, slug";
const std::string kSelectProviderBySlug =
    "SELECT " + std::string(kSsoProviderColumns) + " FROM sso_providers WHERE slug = $1";

// All or nothing: one row that fails to decode fails the whole list. No rows is an empty vector,
// and errors are mapped without an id because no single provider was asked for.
Result<std::vector<SsoProvider>> every_provider(Result<pqxx::result> rows) {
  if (!rows) return fail(map_sso_provider_slug_conflict(std::nullopt, rows.error()));
  std::vector<SsoProvider> providers;
  providers.reserve(rows->size());
  try {
    for (const auto& row : *rows) providers.push_back(decode_sso_provider(row));
  } catch (const std::exception& decoding) {
    return fail(map_sso_provider_slug_conflict(std::nullopt, database_error(decoding)));
  }
  return providers;
}

}  // namespace

Result<SsoProvider> one_sso_provider(Result<pqxx::result> rows, const Uuid& id) {
  if (!rows) return fail(map_sso_provider_slug_conflict(id, rows.error()));
  if (rows->empty()) return fail(map_sso_provider_slug_conflict(id, NoProviderRow{}));
  try {
    return decode_sso_provider((*rows)[0]);
  } catch (const std::exception& decoding) {
    return fail(map_sso_provider_slug_conflict(id, database_error(decoding)));
  }
}

// The positions must follow kSsoProviderColumns: `client_secret_enc` is sixth there and so is
// row[5]. A column added in the middle shifts every index after it.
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
  // The name is searched for inside the constraint text, so a longer text that contains it matches
  // too. Other unique violations fall through and stay a DatabaseError.
  if (cause.sqlstate == "23505" && cause.constraint.find("sso_providers_slug_key") != std::string::npos) {
    log_failure(cause, ErrorKind::RecordAlreadyExists);
    return ServiceError::already_exists("slug");
  }
  log_failure(cause);
  return *error;
}

Result<SsoProvider> fetch_sso_provider_by_id(Executor& executor, const Uuid& id) {
  return one_sso_provider(executor.exec(kSelectProviderById, id), id);
}

Result<SsoProvider> lock_sso_provider_by_id(Executor& tx, const Uuid& id) {
  return one_sso_provider(tx.exec(kLockProviderById, id), id);
}

SsoProviderRepository::SsoProviderRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<SsoProvider>> SsoProviderRepository::list_providers() const {
  return every_provider(pool_->exec(kSelectProviders));
}

Result<std::vector<SsoProvider>> SsoProviderRepository::list_enabled_providers() const {
  return every_provider(pool_->exec(kSelectEnabledProviders));
}

Result<SsoProvider> SsoProviderRepository::get_provider(const Uuid& id) const {
  return fetch_sso_provider_by_id(*pool_, id);
}

Result<std::optional<SsoProvider>> SsoProviderRepository::find_provider_by_slug(
    std::string_view slug) const {
  // Goes through the list path so that no match is an empty vector rather than a NotFound.
  auto found = every_provider(pool_->exec(kSelectProviderBySlug, slug));
  // Already mapped and logged by every_provider; mapping it again would log it twice.
  if (!found) return fail(found.error());
  if (found->empty()) return std::optional<SsoProvider>{};
  return std::optional<SsoProvider>{std::move(found->front())};
}

}  // namespace quorvel::db
