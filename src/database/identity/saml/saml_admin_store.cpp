/*
 * Runs the SQL for an administrator's change of an SSO provider on the executor passed in, so the
 * statements can share one transaction. Small helpers turn the results into a row, an optional row
 * or a count, and log database errors on the way. The two loads borrow SQL and decoding from the
 * SAML store and add that logging, while the provider update reports through the slug conflict
 * mapping instead. Take the settings lock before reading or counting certificates, so that what
 * was read still holds at the write.
 */
#include "database/identity/saml/saml_admin_store.hpp"

#include <exception>
#include <string>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_provider.hpp"

namespace quorvel::db {
namespace {

// Selects a constant because only the row's existence matters; FOR UPDATE makes a second
// transaction wait here. A provider without a settings row gives nothing to lock.
constexpr std::string_view kLockSettings =
    "SELECT 1 FROM sso_saml_settings WHERE provider_id = $1 FOR UPDATE";
// decode_saml_certificate reads these by position, 0 for id up to 6 for created_at, so change the
// order in both places.
constexpr std::string_view kCertificateColumns =
    "id, provider_id, certificate_pem, fingerprint_sha256, not_after, source, created_at";
const std::string kInsertCertificate =
    "INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, fingerprint_sha256, "
    "not_after, source) VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
    std::string(kCertificateColumns);
// A conflicting insert returns no row instead of failing, which would abort the transaction. The
// conflict is on provider and fingerprint together, so two providers may hold the same
// certificate.
const std::string kInsertMetadataCertificate =
    "INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, fingerprint_sha256, "
    "not_after, source) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (provider_id, "
    "fingerprint_sha256) DO NOTHING RETURNING " +
    std::string(kCertificateColumns);
constexpr std::string_view kDeleteCertificate =
    "DELETE FROM sso_saml_certificates WHERE provider_id = $1 AND id = $2";
constexpr std::string_view kDeleteMetadataCertificates =
    "DELETE FROM sso_saml_certificates WHERE provider_id = $1 AND source = 'metadata'";
constexpr std::string_view kCountCertificates =
    "SELECT COUNT(*) FROM sso_saml_certificates WHERE provider_id = $1";
// EXCLUDED is the row offered for insertion, so a NULL in it overwrites a stored value. The
// RETURNING list follows the positions that decode_saml_settings reads.
constexpr std::string_view kUpsertSettings =
    "INSERT INTO sso_saml_settings (provider_id, idp_sso_url, idp_metadata_url, subject_source, "
    "email_attribute, first_name_attribute, last_name_attribute, assume_email_verified, "
    "clock_skew_seconds) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (provider_id) "
    "DO UPDATE SET idp_sso_url = EXCLUDED.idp_sso_url, idp_metadata_url = "
    "EXCLUDED.idp_metadata_url, subject_source = EXCLUDED.subject_source, email_attribute = "
    "EXCLUDED.email_attribute, first_name_attribute = EXCLUDED.first_name_attribute, "
    "last_name_attribute = EXCLUDED.last_name_attribute, assume_email_verified = "
    "EXCLUDED.assume_email_verified, clock_skew_seconds = EXCLUDED.clock_skew_seconds "
    "RETURNING provider_id, idp_sso_url, idp_metadata_url, subject_source, email_attribute, "
    "first_name_attribute, last_name_attribute, assume_email_verified, clock_skew_seconds";
constexpr std::string_view kDeleteIdentities = "DELETE FROM user_identities WHERE provider_id = $1";
// COALESCE keeps the column when its parameter is NULL; an empty array is not NULL and does
// replace the list. The secret uses $6 as a switch: true with a NULL $7 clears it, false ignores
// $7 whatever it holds.
const std::string kUpdateProvider =
    "UPDATE sso_providers SET slug = COALESCE($2, slug), display_name = COALESCE($3, "
    "display_name), issuer_url = COALESCE($4, issuer_url), client_id = COALESCE($5, client_id), "
    "client_secret_enc = CASE WHEN $6::boolean THEN $7::text ELSE client_secret_enc END, "
    "scopes = COALESCE($8::text[], scopes), groups_claim = COALESCE($9, groups_claim), "
    "allowed_email_domains = COALESCE($10::text[], allowed_email_domains), jit_provisioning = "
    "COALESCE($11::boolean, jit_provisioning), allow_email_linking = COALESCE($12::boolean, "
    "allow_email_linking), role_sync_mode = COALESCE($13, role_sync_mode), enabled = "
    "COALESCE($14::boolean, enabled), scim_link_claim = COALESCE($15, scim_link_claim), "
    "scim_link_attribute = COALESCE($16, scim_link_attribute), updated_at = now() WHERE id = $1 "
    "RETURNING " +
    std::string(kSsoProviderColumns);

// Every failure of these statements is the database error it is, a unique violation included
// (callers look for duplicates before they insert), logged once here.
ServiceError statement_failure(const ServiceError& failure) {
  // Pass an error through here only once: callers of the helpers below hand on what they get
  // untouched, or it would be logged twice. Other kinds of error go back unlogged.
  if (failure.kind() == ErrorKind::DatabaseError) log_failure(failure.database_failure());
  return failure;
}

// The first row decoded, or none when the statement returned none.
template <class Row>
Result<std::optional<Row>> first_row(Result<pqxx::result> rows, Row (*decode)(const pqxx::row&)) {
  if (!rows) return fail(statement_failure(rows.error()));
  if (rows->empty()) return std::optional<Row>{};
  // A decoder may throw on a value it cannot convert; catching that here keeps it inside the
  // Result.
  try {
    return std::optional<Row>{decode((*rows)[0])};
  } catch (const std::exception& decoding) {
    return fail(statement_failure(database_error(decoding)));
  }
}

// The one row a statement must return.
template <class Row>
Result<Row> only_row(Result<pqxx::result> rows, Row (*decode)(const pqxx::row&)) {
  auto row = first_row(std::move(rows), decode);
  if (!row) return fail(std::move(row.error()));
  // The Result was checked above; this looks at the optional inside it. Empty is an error here,
  // because the statements used with this helper return a row whenever they succeed.
  if (!*row) {
    return fail(statement_failure(
        ServiceError::database(DatabaseFailure{.message = "the statement returned no row"})));
  }
  return std::move(**row);
}

Result<std::uint64_t> changed_rows(Result<pqxx::result> rows) {
  if (!rows) return fail(statement_failure(rows.error()));
  return static_cast<std::uint64_t>(rows->affected_rows());
}

// COUNT(*) gives one row even when nothing matches, so only_row suits it.
std::int64_t decode_count(const pqxx::row& row) { return row[0].as<std::int64_t>(); }

// For the SAML store's loaders, which return their errors unlogged.
template <class T>
Result<T> logged(Result<T> outcome) {
  if (!outcome) return fail(statement_failure(outcome.error()));
  return outcome;
}

}  // namespace

Result<bool> select_saml_settings_for_update(Executor& tx, const Uuid& provider_id) {
  auto rows = tx.exec(kLockSettings, provider_id);
  if (!rows) return fail(statement_failure(rows.error()));
  return !rows->empty();
}

Result<std::optional<SamlSettingsRow>> load_saml_settings_in_tx(Executor& tx,
                                                                const Uuid& provider_id) {
  return logged(load_saml_settings(tx, provider_id));
}

Result<std::vector<SamlCertificateRow>> load_saml_certificates_in_tx(Executor& tx,
                                                                     const Uuid& provider_id) {
  return logged(load_saml_certificates(tx, provider_id));
}

Result<SamlCertificateRow> insert_saml_certificate(Executor& tx, const Uuid& provider_id,
                                                   std::string_view certificate_pem,
                                                   std::string_view fingerprint_sha256,
                                                   Timestamp not_after, std::string_view source) {
  return only_row(tx.exec(kInsertCertificate, Uuid::v4(), provider_id, certificate_pem,
                          fingerprint_sha256, not_after, source),
                  &decode_saml_certificate);
}

Result<bool> delete_saml_certificate(Executor& tx, const Uuid& provider_id,
                                     const Uuid& certificate_id) {
  auto deleted = changed_rows(tx.exec(kDeleteCertificate, provider_id, certificate_id));
  if (!deleted) return fail(std::move(deleted.error()));
  // Zero rows is a plain false, not an error, so the caller decides what a missing certificate
  // means.
  return *deleted != 0;
}

Result<std::int64_t> count_saml_certificates(Executor& tx, const Uuid& provider_id) {
  return only_row(tx.exec(kCountCertificates, provider_id), &decode_count);
}

Result<std::vector<SamlCertificateRow>> replace_metadata_certificates(
    Executor& tx, const Uuid& provider_id, const std::vector<NewSamlCertificate>& certificates) {
  // The old metadata rows go first, or a certificate still listed would conflict with its own old
  // row and be skipped. With manual A and metadata B and C stored, the list A, C, C, D deletes B
  // and C, skips A and the second C, and answers the new C and D.
  if (auto dropped = tx.exec(kDeleteMetadataCertificates, provider_id); !dropped) {
    return fail(statement_failure(dropped.error()));
  }
  std::vector<SamlCertificateRow> inserted;
  inserted.reserve(certificates.size());
  for (const auto& certificate : certificates) {
    // The provider comes from the argument, not from the entry's own provider_id. The source does
    // come from the entry, and only rows stored as 'metadata' are dropped by the next replacement.
    auto row = first_row(tx.exec(kInsertMetadataCertificate, Uuid::v4(), provider_id,
                                 certificate.certificate_pem, certificate.fingerprint_sha256,
                                 certificate.not_after, certificate.source),
                         &decode_saml_certificate);
    if (!row) return fail(std::move(row.error()));
    if (*row) inserted.push_back(std::move(**row));
  }
  return inserted;
}

Result<SamlSettingsRow> upsert_saml_settings(Executor& tx, const SamlSettingsRow& settings) {
  return only_row(tx.exec(kUpsertSettings, settings.provider_id, settings.idp_sso_url,
                          settings.idp_metadata_url, settings.subject_source,
                          settings.email_attribute, settings.first_name_attribute,
                          settings.last_name_attribute, settings.assume_email_verified,
                          settings.clock_skew_seconds),
                  &decode_saml_settings);
}

Result<std::uint64_t> delete_identities_of_provider(Executor& tx, const Uuid& provider_id) {
  return changed_rows(tx.exec(kDeleteIdentities, provider_id));
}

Result<SsoProvider> update_sso_provider_row(Executor& tx, const SsoProviderChanges& changes) {
  // The arguments fill $1 to $16 by position, so a new field needs its place in both the SQL and
  // this call.
  auto rows = tx.exec(kUpdateProvider, changes.id, changes.slug, changes.display_name,
                      changes.issuer_url, changes.client_id, changes.set_client_secret,
                      changes.client_secret_enc, changes.scopes, changes.groups_claim,
                      changes.allowed_email_domains, changes.jit_provisioning,
                      changes.allow_email_linking, changes.role_sync_mode, changes.enabled,
                      changes.scim_link_claim, changes.scim_link_attribute);
  // Goes through the mapping rather than statement_failure, so that a taken slug becomes
  // RecordAlreadyExists instead of a bare database error.
  if (!rows) return fail(map_sso_provider_slug_conflict(changes.id, rows.error()));
  // An UPDATE that matches no id succeeds with no rows; NoProviderRow lets the mapping turn that
  // into NotFound.
  if (rows->empty()) return fail(map_sso_provider_slug_conflict(changes.id, NoProviderRow{}));
  try {
    return decode_sso_provider((*rows)[0]);
  } catch (const std::exception& decoding) {
    return fail(map_sso_provider_slug_conflict(changes.id, database_error(decoding)));
  }
}

}  // namespace quorvel::db
