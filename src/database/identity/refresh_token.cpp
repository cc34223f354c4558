/*
 * Turns each step in a refresh token's life into SQL and hands back decoded rows, change counts or
 * mapped errors. The free functions run on the executor they are given, so a caller can put
 * several into one transaction; the row locks taken here last only as long as that transaction.
 * The repository methods run on the pool, and only the revocation of a token's family opens a
 * transaction itself, because it needs two statements. Exceptions thrown while reading a row are
 * caught and returned as errors like a failed statement.
 */
#include "database/identity/refresh_token.hpp"

#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kInsertRefreshToken = R"(
  INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, session_started_at)
  VALUES ($1, $2, $3, $4, $5, $6)
  RETURNING id, user_id, family_id, token_hash, expires_at, created_at, revoked_at, replaced_by,
            session_started_at)";

// In PostgreSQL now() is the start of the transaction, so tokens revoked together carry the same
// revoked_at.
constexpr std::string_view kRevokeFamily = R"(
  UPDATE refresh_tokens SET revoked_at = now()
  WHERE family_id = $1 AND revoked_at IS NULL)";

// The subquery does not ask for a live token, so the digest of a retired one still leads to its
// family. When it finds no row it yields NULL, and family_id = NULL matches nothing.
constexpr std::string_view kRevokeFamilyOfToken = R"(
  UPDATE refresh_tokens SET revoked_at = now()
  WHERE revoked_at IS NULL
    AND family_id = (SELECT family_id FROM refresh_tokens WHERE token_hash = $1 AND user_id = $2))";

// Revocations first lock the live rows they are about to revoke. A refresh in flight holds the
// row of the token it retires; waiting for it here means the revoking statement that follows
// (a new snapshot) also sees the successor that refresh inserted, which a lone UPDATE would
// miss, leaving the session alive. A refresh that comes later waits for this transaction and
// then finds its token revoked.
constexpr std::string_view kLockLiveFamilyOfToken = R"(
  SELECT id FROM refresh_tokens
  WHERE revoked_at IS NULL
    AND family_id = (SELECT family_id FROM refresh_tokens WHERE token_hash = $1 AND user_id = $2)
  FOR UPDATE)";

constexpr std::string_view kLockLiveUserTokens = R"(
  SELECT id FROM refresh_tokens WHERE user_id = $1 AND revoked_at IS NULL FOR UPDATE)";

constexpr std::string_view kRevokeUserRefreshTokens = R"(
  UPDATE refresh_tokens SET revoked_at = now()
  WHERE user_id = $1 AND revoked_at IS NULL)";

constexpr std::string_view kLockByHash = R"(
  SELECT id, user_id, family_id, token_hash, expires_at, created_at, revoked_at, replaced_by,
         session_started_at
  FROM refresh_tokens WHERE token_hash = $1
  FOR UPDATE)";

// EXISTS answers one row in every case. A token whose expires_at equals now() already counts as
// dead.
constexpr std::string_view kFamilyHasLiveToken = R"(
  SELECT EXISTS (
    SELECT 1 FROM refresh_tokens
    WHERE family_id = $1 AND revoked_at IS NULL AND expires_at > now()))";

// The revoked_at condition protects the first successor: retiring the same token twice changes 1
// row, then 0, and replaced_by keeps its first value.
constexpr std::string_view kRetire = R"(
  UPDATE refresh_tokens SET revoked_at = now(), replaced_by = $2
  WHERE id = $1 AND revoked_at IS NULL)";

constexpr std::string_view kPurgeExpiredRefreshTokens = R"(
  DELETE FROM refresh_tokens WHERE expires_at < now() - INTERVAL '1 day')";

// Decodes by position, so the column lists of kInsertRefreshToken and kLockByHash must keep this
// order. Column 7 is also null for a token revoked without a successor.
RefreshToken read_refresh_token(const pqxx::row& row) {
  return RefreshToken{read_uuid(row[0]),
                      read_uuid(row[1]),
                      read_uuid(row[2]),
                      read_text(row[3]),
                      read_timestamp(row[4]),
                      read_timestamp(row[5]),
                      read_optional_timestamp(row[6]),
                      read_optional_uuid(row[7]),
                      read_timestamp(row[8])};
}

}  // namespace

Result<RefreshToken> insert_refresh_token(Executor& executor, const NewRefreshToken& token) {
  auto row = one_row(executor.exec(kInsertRefreshToken, Uuid::v4(), token.user_id, token.family_id,
                                   token.token_hash, token.expires_at, token.session_started_at));
  if (!row) return std::unexpected(row.error());
  // A decoding error comes after the INSERT has run, so a caller in a transaction must drop it to
  // undo the row.
  try {
    return read_refresh_token(*row);
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

Result<std::int64_t> revoke_family(Executor& executor, const Uuid& family_id) {
  return affected_rows<std::int64_t>(executor.exec(kRevokeFamily, family_id));
}

Result<std::int64_t> revoke_user_refresh_tokens(Executor& executor, const Uuid& user_id) {
  // The selected ids are not used; the statement is run for its locks. Outside a transaction they
  // would be released before the UPDATE starts.
  if (auto locked = executor.exec(kLockLiveUserTokens, user_id); !locked) {
    return std::unexpected(map_database_error(locked.error()));
  }
  return affected_rows<std::int64_t>(executor.exec(kRevokeUserRefreshTokens, user_id));
}

Result<std::optional<RefreshToken>> lock_refresh_token(Executor& executor,
                                                       std::string_view token_hash) {
  auto rows = executor.exec(kLockByHash, token_hash);
  if (!rows) return std::unexpected(map_database_error(rows.error()));
  // An unknown digest is a success with an empty optional, which keeps it apart from a database
  // failure.
  if (rows->empty()) return std::optional<RefreshToken>();
  try {
    return std::optional<RefreshToken>(read_refresh_token((*rows)[0]));
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

Result<bool> family_has_live_token(Executor& executor, const Uuid& family_id) {
  auto row = one_row(executor.exec(kFamilyHasLiveToken, family_id));
  if (!row) return std::unexpected(row.error());
  try {
    return (*row)[0].as<bool>();
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

Result<std::int64_t> retire_refresh_token(Executor& executor, const Uuid& token_id,
                                          const Uuid& successor_id) {
  return affected_rows<std::int64_t>(executor.exec(kRetire, token_id, successor_id));
}

RefreshTokenRepository::RefreshTokenRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<RefreshToken> RefreshTokenRepository::insert(const NewRefreshToken& token) const {
  return insert_refresh_token(*pool_, token);
}

Result<std::int64_t> RefreshTokenRepository::revoke_family_of_token(
    const Uuid& user_id, std::string_view token_hash) const {
  // One transaction holds the locks from the SELECT until the UPDATE is committed.
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(map_database_error(tx.error()));
  if (auto locked = tx->exec(kLockLiveFamilyOfToken, token_hash, user_id); !locked) {
    return std::unexpected(map_database_error(locked.error()));
  }
  auto revoked = affected_rows<std::int64_t>(tx->exec(kRevokeFamilyOfToken, token_hash, user_id));
  if (!revoked) return revoked;
  // The count is answered only once the commit has succeeded; a failed commit returns its error
  // instead.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(map_database_error(committed.error()));
  }
  return revoked;
}

Result<std::int64_t> RefreshTokenRepository::purge_expired() const {
  return affected_rows<std::int64_t>(pool_->exec(kPurgeExpiredRefreshTokens));
}

}  // namespace quorvel::db
