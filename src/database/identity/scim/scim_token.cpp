/*
 * Runs the SQL behind SCIM bearer tokens: lookup by digest, throttled last-use stamps, inserts,
 * counts, listing and revocation. The free functions work on the executor they are handed, so a
 * caller can put several of them in one transaction, while the repository class runs its reads on
 * a shared pool and reuses the same lookup. Full rows share one column list and one decoder.
 * Expiry is judged against the `now` a caller passes, not the database clock, and failures travel
 * back as the error of the Result.
 */
#include "database/identity/scim/scim_token.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// A macro rather than a constant because adjacent string literals join at compile time. The
// decoder reads these columns by name, so a column dropped here makes every full-row read fail to
// decode.
#define QUORVEL_SCIM_TOKEN_COLUMNS                                                        \
  "id, provider_id, name, token_hash, token_prefix, created_by, created_at, expires_at, " \
  "last_used_at, revoked_at"

constexpr std::string_view kFindScimTokenByHash =
    "SELECT " QUORVEL_SCIM_TOKEN_COLUMNS
    " FROM scim_tokens WHERE token_hash = $1 AND revoked_at IS NULL AND (expires_at IS NULL OR "
    "expires_at > $2)";
constexpr std::string_view kInsertScimToken =
    "INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix, created_by, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " QUORVEL_SCIM_TOKEN_COLUMNS;
// The id settles the order of tokens created at the same instant, so repeated listings agree.
constexpr std::string_view kListScimTokens = "SELECT " QUORVEL_SCIM_TOKEN_COLUMNS
                                         " FROM scim_tokens WHERE provider_id = $1 ORDER BY "
                                         "created_at DESC, id";

#undef QUORVEL_SCIM_TOKEN_COLUMNS

// With 10:00:00 stored, a call at 10:00:45 compares against 09:59:45 and writes nothing, one at
// exactly 10:01:00 still writes nothing, and one at 10:01:01 writes.
constexpr std::string_view kTouchScimTokenUsed = R"(
  UPDATE scim_tokens SET last_used_at = $2::timestamptz
  WHERE id = $1 AND (last_used_at IS NULL OR last_used_at < $2::timestamptz - interval '60 seconds'))";

// Repeats the activity test of kFindScimTokenByHash; the two must change together, or the count
// would disagree with what the lookup accepts.
constexpr std::string_view kCountActiveScimTokens = R"(
  SELECT COUNT(*) FROM scim_tokens
  WHERE provider_id = $1 AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > $2))";

// The null test keeps the time of the first revocation when a token is revoked again.
constexpr std::string_view kRevokeScimToken = R"(
  UPDATE scim_tokens SET revoked_at = $3
  WHERE id = $1 AND provider_id = $2 AND revoked_at IS NULL)";

ScimTokenRow decode_scim_token(const pqxx::row& row) {
  return ScimTokenRow{
      .id = read_uuid(row["id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .name = read_text(row["name"]),
      .token_hash = read_text(row["token_hash"]),
      .token_prefix = read_text(row["token_prefix"]),
      .created_by = read_optional_uuid(row["created_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .expires_at = read_optional_timestamp(row["expires_at"]),
      .last_used_at = read_optional_timestamp(row["last_used_at"]),
      .revoked_at = read_optional_timestamp(row["revoked_at"]),
  };
}

}  // namespace

Result<std::optional<ScimTokenRow>> find_scim_token_by_hash(Executor& executor,
                                                            std::string_view token_hash,
                                                            Timestamp now) {
  return row_results::first<ScimTokenRow>(executor.exec(kFindScimTokenByHash, token_hash, now),
                                          decode_scim_token);
}

// The number of changed rows is not looked at, so a skipped stamp and an unknown token id both
// count as success.
Result<void> touch_scim_token_used(Executor& executor, const Uuid& token_id, Timestamp now) {
  auto rows = mapped(executor.exec(kTouchScimTokenUsed, token_id, now));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// The arguments follow $1 to $7 in order. RETURNING hands back the values the database filled in,
// such as `created_at`, without a second read.
Result<ScimTokenRow> insert_scim_token(Executor& tx, const NewScimToken& token) {
  auto row = one_row(tx.exec(kInsertScimToken, Uuid::v4(), token.provider_id, token.name,
                             token.token_hash, token.token_prefix, token.created_by,
                             token.expires_at));
  if (!row) return std::unexpected(std::move(row.error()));
  return decoded([&] { return decode_scim_token(*row); });
}

Result<std::int64_t> count_active_scim_tokens(Executor& executor, const Uuid& provider_id,
                                              Timestamp now) {
  // COUNT yields a row even when nothing matches, so a provider without active tokens gives 0
  // rather than an error.
  auto row = one_row(executor.exec(kCountActiveScimTokens, provider_id, now));
  if (!row) return std::unexpected(std::move(row.error()));
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

Result<bool> revoke_scim_token_row(Executor& tx, const Uuid& token_id, const Uuid& provider_id,
                                   Timestamp now) {
  auto changed = affected_rows(tx.exec(kRevokeScimToken, token_id, provider_id, now));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

// Shares ownership, so the pool lives at least as long as the repository. It must not be null,
// since both reads dereference it.
ScimTokenRepository::ScimTokenRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<ScimTokenRow>> ScimTokenRepository::list_scim_tokens(
    const Uuid& provider_id) const {
  return row_results::all<ScimTokenRow>(pool_->exec(kListScimTokens, provider_id), decode_scim_token);
}

Result<std::optional<ScimTokenRow>> ScimTokenRepository::find_active_token_by_hash(
    std::string_view token_hash, Timestamp now) const {
  return find_scim_token_by_hash(*pool_, token_hash, now);
}

}  // namespace quorvel::db
