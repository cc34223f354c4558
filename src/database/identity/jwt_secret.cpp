/*
 * Keeps token signing secrets in their table, sealing values on the way in and opening them on the
 * way out. A rotation seals the new value, switches the active row off and inserts the new row, in
 * that order and within one transaction. The free functions that take a transaction leave commit
 * and rollback to their caller, while the repository draws on the pool and supplies its own
 * sealing key. Readers of the active row take shared locks and rotations exclusive ones, so the
 * two wait for each other. Temporary buffers are wiped with OPENSSL_cleanse, because a compiler
 * may drop a plain memset on memory that is not read again.
 */
#include "database/identity/jwt_secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <exception>
#include <pqxx/result>
#include <pqxx/row>
#include <utility>

#include "crypto/base64.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Every statement that answers rows selects the eight columns in table order; rows are decoded
// by position.

// The lock makes a login that reads the active row wait for a rotation that is replacing it.
constexpr std::string_view kActive = R"(
  SELECT id, secret, is_active, created_at, created_by, expires_at, deactivated_at, revoked_at
  FROM jwt_secrets
  WHERE is_active = true
  ORDER BY created_at DESC
  LIMIT 1
  FOR SHARE)";

// Unlike kActive, this skips a row that is still flagged active but carries a revocation time, so
// such a secret is not handed out through get_active_secret_in_tx.
constexpr std::string_view kActiveUnrevoked = R"(
  SELECT id, secret, is_active, created_at, created_by, expires_at, deactivated_at, revoked_at
  FROM jwt_secrets
  WHERE is_active = true AND revoked_at IS NULL
  ORDER BY created_at DESC
  LIMIT 1
  FOR SHARE)";

constexpr std::string_view kById = R"(
  SELECT id, secret, is_active, created_at, created_by, expires_at, deactivated_at, revoked_at
  FROM jwt_secrets WHERE id = $1)";

constexpr std::string_view kListAll = R"(
  SELECT id, secret, is_active, created_at, created_by, expires_at, deactivated_at, revoked_at
  FROM jwt_secrets ORDER BY created_at DESC)";

// FOR UPDATE conflicts with the FOR SHARE of the two statements above: a rotation waits for
// transactions still holding the active row, and readers that come later wait for the rotation.
// Shared locks do not block each other, so logins run side by side.
constexpr std::string_view kLockActive = R"(
  SELECT id FROM jwt_secrets WHERE is_active = true ORDER BY created_at DESC LIMIT 1 FOR UPDATE)";

// Must run before the insertion: the schema admits one active row only.
constexpr std::string_view kDeactivateActive = R"(
  UPDATE jwt_secrets SET is_active = false, deactivated_at = now() WHERE is_active = true)";

constexpr std::string_view kInsertSecret = R"(
  INSERT INTO jwt_secrets (id, secret, is_active, created_by)
  VALUES ($1, $2, true, $3)
  RETURNING id, secret, is_active, created_at, created_by, expires_at, deactivated_at, revoked_at)";

// COALESCE keeps an earlier deactivation time: a secret rotated out on Monday and revoked on
// Friday keeps Monday as deactivated_at, while the one active until Friday gets Friday in both
// columns. Rows already revoked are skipped, so a second run answers 0.
constexpr std::string_view kRevokeAllSecrets = R"(
  UPDATE jwt_secrets
  SET is_active = false, deactivated_at = COALESCE(deactivated_at, now()), revoked_at = now()
  WHERE revoked_at IS NULL)";

constexpr std::string_view kRevokeAllAccessTokens = R"(
  UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP WHERE is_revoked = FALSE)";

constexpr std::string_view kRevokeAllRefreshTokens = R"(
  UPDATE refresh_tokens SET revoked_at = now() WHERE revoked_at IS NULL)";

// Every server process sets the table up under this key.
constexpr std::int64_t kSetupLockKey = 1234567890;

// A transaction-level advisory lock has no unlock call; PostgreSQL releases it at commit or
// rollback. It holds back only those who ask for the same key, not ordinary statements on the
// table.
constexpr std::string_view kSetupLock = R"(
  SELECT pg_advisory_xact_lock($1::bigint))";

// The 'aes:' prefix is the only thing that tells a sealed value from a clear one. Sealed rows are
// not selected, so repeating the sealing finds nothing to do.
constexpr std::string_view kClearSecrets = R"(
  SELECT id, secret FROM jwt_secrets WHERE NOT starts_with(secret, 'aes:') FOR UPDATE)";

constexpr std::string_view kCountClearSecrets = R"(
  SELECT COUNT(*) FROM jwt_secrets WHERE NOT starts_with(secret, 'aes:'))";

constexpr std::string_view kUpdateStored = R"(
  UPDATE jwt_secrets SET secret = $2 WHERE id = $1)";

// 32 bytes make 11 Base64 groups of 4, the last one padded, hence 44 characters. A size that
// encodes to another length, such as 48 bytes with 64 characters, would break the rule that a
// usable secret has 44.
constexpr std::size_t kSecretBytes = 32;

// The row with its stored value opened; the stored form itself never leaves this file.
JwtSecret read_secret(const pqxx::row& row, const crypto::EncryptionKey* key) {
  const Uuid id = read_uuid(row[0]);
  std::string stored = read_text(row[1]);
  std::optional<std::string> secret = crypto::open_jwt_secret(stored, id, key);
  // For a row stored in clear this buffer is the secret itself, so it is wiped once the opened
  // value has been taken from it.
  OPENSSL_cleanse(stored.data(), stored.size());
  return JwtSecret{
      .id = id,
      .secret = std::move(secret),
      .is_active = row[2].as<bool>(),
      .created_at = read_timestamp(row[3]),
      .created_by = read_optional_uuid(row[4]),
      .expires_at = read_optional_timestamp(row[5]),
      .deactivated_at = read_optional_timestamp(row[6]),
      .revoked_at = read_optional_timestamp(row[7]),
  };
}

// Two kinds of absence must stay apart: no row gives nullopt, while a row whose value does not
// open gives a JwtSecret with an empty `secret`.
Result<std::optional<JwtSecret>> read_optional_secret(Result<pqxx::result> outcome,
                                                      const crypto::EncryptionKey* key) {
  if (!outcome) return std::unexpected(outcome.error());
  return decoded([&]() -> std::optional<JwtSecret> {
    if (outcome->empty()) return std::nullopt;
    return read_secret((*outcome)[0], key);
  });
}

Result<std::uint64_t> affected(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return static_cast<std::uint64_t>(outcome->affected_rows());
}

}  // namespace

Result<std::string> generate_secret_bytes() {
  std::array<unsigned char, kSecretBytes> bytes{};
  // RAND_bytes answers 1 only on success. Going on after a failure could encode the zero-filled
  // array, a secret that anyone could predict.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(ServiceError::invalid_input("Failed to generate JWT secret"));
  }
  std::string value = crypto::base64_encode(std::span<const std::uint8_t>(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return value;
}

Result<ActiveSecretLookup> get_active_secret_in_tx(Executor& tx, const crypto::EncryptionKey* key) {
  // A second look once: under READ COMMITTED it sees a secret that another process committed
  // while the first statement ran.
  Result<std::optional<JwtSecret>> row = std::nullopt;
  // During a rotation the first SELECT waits on the old row, finds it inactive after the commit
  // and comes back empty, because its snapshot is older than the new row. The second statement has
  // a fresh snapshot. Only two empty looks in a row are taken as no active secret.
  for (int attempt = 0; attempt < 2; ++attempt) {
    row = read_optional_secret(mapped(tx.exec(kActiveUnrevoked)), key);
    if (!row) return std::unexpected(row.error());
    if (row->has_value()) break;
  }
  if (!row->has_value()) return ActiveSecretLookup{};
  JwtSecret& found = **row;
  if (!found.secret) {
    return ActiveSecretLookup{.state = ActiveSecretLookup::State::Unreadable, .id = found.id};
  }
  return ActiveSecretLookup{
      .state = ActiveSecretLookup::State::Found, .id = found.id, .value = std::move(found.secret)};
}

// With no active row there is nothing to lock, so this alone does not keep two first-time set-ups
// apart; for that, both have to take lock_secret_setup_in_tx first.
Result<std::optional<Uuid>> lock_active_secret_in_tx(Executor& tx) {
  auto rows = mapped(tx.exec(kLockActive));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&]() -> std::optional<Uuid> {
    if (rows->empty()) return std::nullopt;
    return read_uuid((*rows)[0][0]);
  });
}

Result<JwtSecret> store_secret_in_tx(Executor& tx, std::string_view value,
                                     const crypto::EncryptionKey* key,
                                     std::optional<Uuid> created_by) {
  // Sealed first, so that a refused value (no key) changes nothing, even on a transaction
  // that the caller goes on to commit.
  const Uuid id = Uuid::v4();
  // The id is drawn here and not by the database because the sealed form is bound to it. The
  // insertion below must use the same id, or the value would not open again.
  auto stored = crypto::seal_jwt_secret(value, id, key);
  if (!stored) return std::unexpected(stored.error());
  // Changing zero rows is no failure: that is the normal case for the very first secret.
  if (auto deactivated = mapped(tx.exec(kDeactivateActive)); !deactivated) {
    return std::unexpected(deactivated.error());
  }

  auto inserted = one_row(tx.exec(kInsertSecret, id, *stored, created_by));
  if (!inserted) return std::unexpected(inserted.error());
  return decoded([&] {
    JwtSecret secret = read_secret(*inserted, key);
    // The caller gets back what it stored, whatever form it was written in.
    secret.secret = std::string(value);
    return secret;
  });
}

Result<void> lock_secret_setup_in_tx(Executor& tx) {
  auto locked = mapped(tx.exec(kSetupLock, kSetupLockKey));
  if (!locked) return std::unexpected(locked.error());
  return {};
}

Result<std::uint64_t> seal_clear_secrets_in_tx(Executor& tx, const crypto::EncryptionKey& key) {
  auto rows = mapped(tx.exec(kClearSecrets));
  if (!rows) return std::unexpected(rows.error());
  struct ClearRow {
    Uuid id;
    std::string value;
  };
  auto clear = decoded([&] {
    std::vector<ClearRow> read;
    read.reserve(rows->size());
    for (const auto& row : *rows) read.push_back({read_uuid(row[0]), read_text(row[1])});
    return read;
  });
  if (!clear) return std::unexpected(clear.error());

  std::uint64_t sealed_count = 0;
  Result<std::uint64_t> outcome = sealed_count;
  for (auto& row : *clear) {
    auto sealed = crypto::seal_jwt_secret(row.value, row.id, &key);
    if (!sealed) {
      outcome = std::unexpected(sealed.error());
      // Leaving the loop instead of returning lets the wipe below run on failures too. If the
      // third of three rows fails, the outcome is the error and not 2, and the first two updates
      // stay in the transaction until the caller rolls it back.
      break;
    }
    if (auto updated = mapped(tx.exec(kUpdateStored, row.id, *sealed)); !updated) {
      outcome = std::unexpected(updated.error());
      break;
    }
    outcome = ++sealed_count;
  }
  for (auto& row : *clear) OPENSSL_cleanse(row.value.data(), row.value.size());
  return outcome;
}

Result<std::uint64_t> count_clear_secrets_in_tx(Executor& tx) {
  auto counted = one_row(tx.exec(kCountClearSecrets));
  if (!counted) return std::unexpected(counted.error());
  return decoded([&] { return (*counted)[0].as<std::uint64_t>(); });
}

// No active secret is left afterwards, so get_active_secret_in_tx answers None until a new one is
// stored.
Result<std::uint64_t> revoke_all_secrets_in_tx(Executor& tx) {
  return affected(mapped(tx.exec(kRevokeAllSecrets)));
}

Result<std::uint64_t> revoke_all_access_tokens_in_tx(Executor& tx) {
  return affected(mapped(tx.exec(kRevokeAllAccessTokens)));
}

Result<std::uint64_t> revoke_all_refresh_tokens_in_tx(Executor& tx) {
  return affected(mapped(tx.exec(kRevokeAllRefreshTokens)));
}

JwtSecretRepository::JwtSecretRepository(std::shared_ptr<Pool> pool,
                                         std::optional<crypto::EncryptionKey> own_key)
    : pool_(std::move(pool)), key_(std::move(own_key)) {}

// May be null. Reads go on without a key and leave the values they cannot open absent, whereas
// storing a secret fails.
const crypto::EncryptionKey* JwtSecretRepository::sealing_key() const { return key_.get(); }

Result<std::optional<JwtSecret>> JwtSecretRepository::get_active() const {
  return read_optional_secret(mapped(pool_->exec(kActive)), sealing_key());
}

Result<std::optional<JwtSecret>> JwtSecretRepository::get_by_id(const Uuid& id) const {
  return read_optional_secret(mapped(pool_->exec(kById, id)), sealing_key());
}

Result<std::vector<JwtSecret>> JwtSecretRepository::list_all() const {
  auto rows = mapped(pool_->exec(kListAll));
  if (!rows) return std::unexpected(rows.error());
  const crypto::EncryptionKey* key = sealing_key();
  return decoded([&] {
    std::vector<JwtSecret> secrets;
    secrets.reserve(rows->size());
    for (const auto& row : *rows) secrets.push_back(read_secret(row, key));
    return secrets;
  });
}

Result<JwtSecret> JwtSecretRepository::store_secret(std::string_view value,
                                                    std::optional<Uuid> created_by) const {
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  auto stored = store_secret_in_tx(*tx, value, sealing_key(), created_by);
  if (!stored) return stored;  // the transaction rolls back when it goes
  // A failed commit replaces the stored secret with the error, so the caller does not start
  // signing with a secret whose row may not exist.
  if (auto committed = mapped(tx->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return stored;
}

Result<JwtSecret> JwtSecretRepository::generate_secret(std::optional<Uuid> created_by) const {
  auto value = generate_secret_bytes();
  if (!value) return std::unexpected(value.error());
  auto stored = store_secret(*value, created_by);
  // store_secret works on a view of this text, so the wipe has to come after it, and it runs
  // whether or not storing succeeded. The returned JwtSecret holds its own copy of the value.
  OPENSSL_cleanse(value->data(), value->size());
  return stored;
}

}  // namespace quorvel::db
