/*
 * Reads and writes what SAML logins need stored: a provider's settings and certificates, the
 * assertion ids already recorded, and logins waiting for the browser. The free functions run on
 * the caller's executor and can join its transaction, while the repository runs the same loaders
 * and its own statements on the pool. Rows are decoded by column position, and a decoding
 * exception comes back as a database error. Errors are returned without being logged here.
 */
#include "database/identity/saml/saml_store.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// decode_saml_settings reads these columns by position, and the settings upsert in
// saml_admin_store.cpp returns the same order; change them together.
constexpr std::string_view kSelectSettings =
    "SELECT provider_id, idp_sso_url, idp_metadata_url, subject_source, email_attribute, "
    "first_name_attribute, last_name_attribute, assume_email_verified, clock_skew_seconds "
    "FROM sso_saml_settings WHERE provider_id = $1";
// The id breaks ties between equal creation times, which keeps the order stable between reads.
constexpr std::string_view kSelectCertificates =
    "SELECT id, provider_id, certificate_pem, fingerprint_sha256, not_after, source, created_at "
    "FROM sso_saml_certificates WHERE provider_id = $1 ORDER BY created_at, id";
// Checks the expiry and removes the row in one statement, so of two requests with the same hash at
// most one gets the login. An expired row is not matched and stays for the purge.
constexpr std::string_view kTakePendingLogin =
    "DELETE FROM sso_saml_pending_logins WHERE continue_hash = $1 AND expires_at > now() "
    "RETURNING continue_hash, provider_id, state_cookie_digest, outcome, redirect_path, "
    "cli_redirect_uri, cli_code_challenge, expires_at";
// A repeated id affects 0 rows instead of failing, so the caller's transaction stays usable. The
// pair is the key: two providers may use the same assertion id.
constexpr std::string_view kInsertAssertionId =
    "INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) VALUES ($1, $2, "
    "$3) ON CONFLICT (provider_id, assertion_id) DO NOTHING";
constexpr std::string_view kInsertPendingLogin =
    "INSERT INTO sso_saml_pending_logins (continue_hash, provider_id, state_cookie_digest, "
    "outcome, redirect_path, cli_redirect_uri, cli_code_challenge, expires_at) VALUES ($1, $2, "
    "$3, $4::jsonb, $5, $6, $7, $8)";
constexpr std::string_view kPurgeAssertionIds =
    "DELETE FROM sso_saml_assertion_ids WHERE expires_at <= now()";
// The exact complement of the test in kTakePendingLogin: a login whose expiry equals now() can be
// purged but no longer taken.
constexpr std::string_view kPurgePendingLogins =
    "DELETE FROM sso_saml_pending_logins WHERE expires_at <= now()";

}  // namespace

// Lies outside the unnamed namespace because the admin store decodes its RETURNING rows with it
// too. The bool and integer conversions throw on NULL, so call it inside a try block.
SamlSettingsRow decode_saml_settings(const pqxx::row& row) {
  return SamlSettingsRow{
      .provider_id = read_uuid(row[0]),
      .idp_sso_url = read_text(row[1]),
      .idp_metadata_url = read_optional_text(row[2]),
      .subject_source = read_text(row[3]),
      .email_attribute = read_optional_text(row[4]),
      .first_name_attribute = read_optional_text(row[5]),
      .last_name_attribute = read_optional_text(row[6]),
      .assume_email_verified = row[7].as<bool>(),
      .clock_skew_seconds = row[8].as<std::int32_t>(),
  };
}

SamlCertificateRow decode_saml_certificate(const pqxx::row& row) {
  return SamlCertificateRow{
      .id = read_uuid(row[0]),
      .provider_id = read_uuid(row[1]),
      .certificate_pem = read_text(row[2]),
      .fingerprint_sha256 = read_text(row[3]),
      .not_after = read_timestamp(row[4]),
      .source = read_text(row[5]),
      .created_at = read_timestamp(row[6]),
  };
}

namespace {

PendingSamlLoginRow decode_pending_login(const pqxx::row& row) {
  // Read as optional so that a NULL gets a message of its own; at_most_one catches the throw and
  // returns a database error.
  auto outcome = read_optional_json(row[3]);
  if (!outcome) throw std::runtime_error("a pending SAML login without an outcome");
  return PendingSamlLoginRow{
      .continue_hash = read_text(row[0]),
      .provider_id = read_uuid(row[1]),
      .state_cookie_digest = read_text(row[2]),
      .outcome = std::move(*outcome),
      .redirect_path = read_optional_text(row[4]),
      .cli_redirect_uri = read_optional_text(row[5]),
      .cli_code_challenge = read_optional_text(row[6]),
      .expires_at = read_timestamp(row[7]),
  };
}

// At most one row, decoded; a decoding failure is a database error like the statement's own.
template <class Row>
Result<std::optional<Row>> at_most_one(Result<pqxx::result> rows, Row (*decode)(const pqxx::row&)) {
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Row>{};
  try {
    return std::optional<Row>{decode((*rows)[0])};
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
}

Result<std::uint64_t> deleted_rows(Result<pqxx::result> rows) {
  if (!rows) return fail(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace

Result<std::optional<SamlSettingsRow>> load_saml_settings(Executor& executor,
                                                          const Uuid& provider_id) {
  return at_most_one(executor.exec(kSelectSettings, provider_id), &decode_saml_settings);
}

Result<std::vector<SamlCertificateRow>> load_saml_certificates(Executor& executor,
                                                               const Uuid& provider_id) {
  auto rows = executor.exec(kSelectCertificates, provider_id);
  if (!rows) return fail(rows.error());
  std::vector<SamlCertificateRow> certificates;
  certificates.reserve(rows->size());
  try {
    // One row that cannot be decoded fails the whole call, so a partial list is not mistaken for
    // the full set.
    for (const auto& row : *rows) certificates.push_back(decode_saml_certificate(row));
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
  return certificates;
}

Result<bool> insert_saml_assertion_id(Executor& tx, const Uuid& provider_id,
                                      std::string_view assertion_id, Timestamp expires_at) {
  auto rows = tx.exec(kInsertAssertionId, provider_id, assertion_id, expires_at);
  if (!rows) return fail(rows.error());
  // 1 means the id was new, 0 that this provider already had it. The insert itself decides, so two
  // transactions recording the same id cannot both commit with true.
  return rows->affected_rows() == 1;
}

Result<void> insert_saml_pending_login(Executor& tx, const PendingSamlLoginRow& row) {
  // The outcome is sent as JSON text, which the statement casts to jsonb.
  auto rows = tx.exec(kInsertPendingLogin, row.continue_hash, row.provider_id,
                      row.state_cookie_digest, row.outcome.dump(), row.redirect_path,
                      row.cli_redirect_uri, row.cli_code_challenge, row.expires_at);
  if (!rows) return fail(rows.error());
  return {};
}

SsoSamlRepository::SsoSamlRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<SamlSettingsRow>> SsoSamlRepository::get_saml_settings(
    const Uuid& provider_id) const {
  // The pool stands in as the executor, so this read joins no transaction of the caller.
  return load_saml_settings(*pool_, provider_id);
}

Result<std::vector<SamlCertificateRow>> SsoSamlRepository::list_saml_certificates(
    const Uuid& provider_id) const {
  return load_saml_certificates(*pool_, provider_id);
}

Result<std::optional<PendingSamlLoginRow>> SsoSamlRepository::take_pending_login(
    std::string_view continue_hash) const {
  // An unknown, an already taken and an expired hash look alike here: the answer is an empty
  // optional, not an error.
  return at_most_one(pool_->exec(kTakePendingLogin, continue_hash), &decode_pending_login);
}

Result<std::uint64_t> SsoSamlRepository::purge_expired_assertion_ids() const {
  return deleted_rows(pool_->exec(kPurgeAssertionIds));
}

Result<std::uint64_t> SsoSamlRepository::purge_expired_pending_logins() const {
  return deleted_rows(pool_->exec(kPurgePendingLogins));
}

}  // namespace quorvel::db
