/*
 * Issues, redeems and purges one-time login codes, with every time comparison made by the
 * database. Insert and consumption return the same columns, which one decoder reads by position
 * and one wrapper turns into an optional row. No row is an error for the insert but the ordinary
 * answer for a code that cannot be redeemed. The challenge is set by a separate update after the
 * insert, so both become visible together only when they share a transaction.
 */
#include "database/identity/sso/sso_login_code.hpp"

#include <exception>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// The order is a contract with decode_code, which reads positions 0 to 7; a column added or moved
// here must change there too.
constexpr std::string_view kCodeColumns =
    "id, code_hash, user_id, provider_id, expires_at, used_at, created_at, code_challenge";

// In PostgreSQL now() is the start of the transaction, so in a longer one the 60 seconds run from
// its beginning, not from this insert.
const std::string kInsertCode =
    "INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at) VALUES "
    "($1, $2, $3, $4, now() + interval '60 seconds') RETURNING " +
    std::string(kCodeColumns);
// Test and mark are one statement: a second exchange waits for the row, then finds `used_at` set
// and gets nothing. A separate SELECT before the UPDATE would let both through.
const std::string kConsumeCode =
    "UPDATE sso_login_codes SET used_at = now() WHERE code_hash = $1 AND used_at IS NULL AND "
    "expires_at > now() RETURNING " +
    std::string(kCodeColumns);
// A code that expired at 12:00 on Monday is kept until just after 12:00 on Tuesday.
constexpr std::string_view kPurgeExpiredCodes =
    "DELETE FROM sso_login_codes WHERE expires_at < now() - INTERVAL '1 day'";
constexpr std::string_view kSetCodeChallenge =
    "UPDATE sso_login_codes SET code_challenge = $2 WHERE code_hash = $1";

SsoLoginCode decode_code(const pqxx::row& row) {
  return SsoLoginCode{
      .id = read_uuid(row[0]),
      .code_hash = read_text(row[1]),
      .user_id = read_uuid(row[2]),
      .provider_id = read_uuid(row[3]),
      .expires_at = read_timestamp(row[4]),
      .used_at = read_optional_timestamp(row[5]),
      .created_at = read_timestamp(row[6]),
      .code_challenge = read_optional_text(row[7]),
  };
}

Result<std::optional<SsoLoginCode>> optional_code(Result<pqxx::result> rows) {
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<SsoLoginCode>{};
  try {
    return std::optional<SsoLoginCode>{decode_code((*rows)[0])};
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
}

}  // namespace

Result<SsoLoginCode> insert_login_code(Executor& executor, const NewSsoLoginCode& code) {
  auto inserted = optional_code(
      executor.exec(kInsertCode, Uuid::v4(), code.code_hash, code.user_id, code.provider_id));
  if (!inserted) return fail(inserted.error());
  // The outer result was checked above; this checks the optional inside it, so that the double
  // dereference below has a row to move from.
  if (!*inserted)
    return fail(ServiceError::database(
        DatabaseFailure{.message = "the login code insert returned no row"}));
  return std::move(**inserted);
}

Result<void> set_login_code_challenge(Executor& executor, std::string_view code_hash,
                                      std::string_view challenge) {
  auto updated = executor.exec(kSetCodeChallenge, code_hash, challenge);
  if (!updated) return fail(updated.error());
  return {};
}

SsoLoginCodeRepository::SsoLoginCodeRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<SsoLoginCode> SsoLoginCodeRepository::insert_code(const NewSsoLoginCode& code) const {
  return insert_login_code(*pool_, code);
}

Result<std::optional<SsoLoginCode>> SsoLoginCodeRepository::consume_code(
    std::string_view code_hash) const {
  return optional_code(pool_->exec(kConsumeCode, code_hash));
}

Result<std::uint64_t> SsoLoginCodeRepository::purge_expired_codes() const {
  auto purged = pool_->exec(kPurgeExpiredCodes);
  if (!purged) return fail(purged.error());
  return static_cast<std::uint64_t>(purged->affected_rows());
}

}  // namespace quorvel::db
