/*
 * Stores the state of a started SSO login, hands it out once and clears away what expired.
 * Consumption deletes the row and returns its contents in the same statement, so a state cannot be
 * read and left behind. Insert and consumption share one column list, one positional decoder and
 * one wrapper that makes a missing row an empty optional. A bounded count tells how many states
 * are stored without scanning them all.
 */
#include "database/identity/sso/sso_login_state.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// decode_state reads these by position, 0 to 10, so the order here and the indexes there change
// together.
constexpr std::string_view kStateColumns =
    "id, state_hash, provider_id, nonce, pkce_verifier, redirect_path, expires_at, created_at, "
    "cli_redirect_uri, cli_code_challenge, saml_request_id";

// `expires_at` is computed in SQL and takes no parameter, so the numbering shifts after it: the
// seventh column has no placeholder and $7 fills the eighth, `cli_redirect_uri`. The arguments in
// insert_state follow the placeholders, not the columns.
const std::string kInsertState =
    "INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, pkce_verifier, "
    "redirect_path, expires_at, cli_redirect_uri, cli_code_challenge, saml_request_id) VALUES "
    "($1, $2, $3, $4, $5, $6, now() + interval '600 seconds', $7, $8, $9) RETURNING " +
    std::string(kStateColumns);
// Of two requests with the same state only the one that deletes the row gets it back. An expired
// state does not match and stays until the purge.
const std::string kConsumeState =
    "DELETE FROM sso_login_states WHERE state_hash = $1 AND expires_at > now() RETURNING " +
    std::string(kStateColumns);
// The exact complement of the test in the consumption: a state expiring at this very instant is
// already refused there and removed here.
constexpr std::string_view kPurgeExpiredStates =
    "DELETE FROM sso_login_states WHERE expires_at <= now()";
// The inner LIMIT stops the scan after $1 rows, which bounds the cost on a large table. With a
// limit of 1000, 40 stored states give 40 and 5000 give 1000, so an answer equal to the limit
// means at least that many. Expired states not yet purged are counted too.
constexpr std::string_view kCountStatesUpTo =
    "SELECT count(*) FROM (SELECT 1 FROM sso_login_states LIMIT $1) AS stored";

SsoLoginState decode_state(const pqxx::row& row) {
  return SsoLoginState{
      .id = read_uuid(row[0]),
      .state_hash = read_text(row[1]),
      .provider_id = read_uuid(row[2]),
      .nonce = read_text(row[3]),
      .pkce_verifier = read_text(row[4]),
      .redirect_path = read_optional_text(row[5]),
      .expires_at = read_timestamp(row[6]),
      .created_at = read_timestamp(row[7]),
      .cli_redirect_uri = read_optional_text(row[8]),
      .cli_code_challenge = read_optional_text(row[9]),
      .saml_request_id = read_optional_text(row[10]),
  };
}

Result<std::optional<SsoLoginState>> optional_state(Result<pqxx::result> rows) {
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<SsoLoginState>{};
  // A column that cannot be decoded becomes a database failure here. For a consumed state the
  // DELETE has already run by then.
  try {
    return std::optional<SsoLoginState>{decode_state((*rows)[0])};
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
}

}  // namespace

SsoLoginStateRepository::SsoLoginStateRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<SsoLoginState> SsoLoginStateRepository::insert_state(NewSsoLoginState state) const {
  auto inserted = optional_state(
      pool_->exec(kInsertState, Uuid::v4(), state.state_hash, state.provider_id, state.nonce,
                  state.pkce_verifier, state.redirect_path, state.cli_redirect_uri,
                  state.cli_code_challenge, state.saml_request_id));
  if (!inserted) return fail(inserted.error());
  // An insert that succeeds without a row is reported as a failure, because the return below
  // dereferences the optional.
  if (!*inserted)
    return fail(ServiceError::database(DatabaseFailure{.message = "the login state insert returned no row"}));
  return std::move(**inserted);
}

Result<std::optional<SsoLoginState>> SsoLoginStateRepository::consume_state(
    std::string_view state_hash) const {
  return optional_state(pool_->exec(kConsumeState, state_hash));
}

Result<std::uint64_t> SsoLoginStateRepository::purge_expired_states() const {
  auto purged = pool_->exec(kPurgeExpiredStates);
  if (!purged) return fail(purged.error());
  return static_cast<std::uint64_t>(purged->affected_rows());
}

Result<std::uint64_t> SsoLoginStateRepository::count_states_up_to(std::uint64_t limit) const {
  // LIMIT takes a signed 64-bit number. Without the cap a larger limit would turn negative in the
  // cast, and PostgreSQL refuses a negative LIMIT; the largest unsigned value becomes
  // 9223372036854775807 instead.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto counted = pool_->exec(kCountStatesUpTo, bound);
  if (!counted) return fail(counted.error());
  try {
    // The outer count returns one row even for an empty table, so the first row can be read
    // without a check.
    return (*counted)[0][0].as<std::uint64_t>();
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
}

}  // namespace quorvel::db
