/*
 * Manages the secrets that sign and verify access tokens, working from the table's rows on each
 * call. ensure_active_secret begins and commits a transaction of its own, while
 * rotate_secret_in_tx and deactivate_all_in_tx work on the caller's and leave the commit to it.
 * All three make a new secret through store_fresh_secret, with the key from sealing_key. Signing
 * reads the active row, whereas verification goes through get_verification_row and verifies_at, so
 * that tokens of a replaced secret stay valid for the grace.
 */
#include "logic/identity/jwt_secret.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "core/log.hpp"
#include "core/time.hpp"
#include "database/error_mapping.hpp"
#include "database/transaction.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kLogTarget = "cindral_backend::logic::jwt_secret";

// One message for a missing and for an unreadable secret; only the log tells the two apart.
constexpr std::string_view kNoActiveSecret = "No active JWT secret available";

// A fresh value stored as the new active secret on the caller's transaction.
Result<db::JwtSecret> store_fresh_secret(db::Executor& tx, const crypto::EncryptionKey* key,
                                         std::optional<Uuid> created_by) {
  auto value = db::generate_secret_bytes();
  if (!value) return std::unexpected(value.error());
  auto stored = db::store_secret_in_tx(tx, *value, key, created_by);
  // Wiped before the result is looked at, so this copy is cleared after a failed store as well;
  // callers take the clear value from the returned row.
  OPENSSL_cleanse(value->data(), value->size());
  return stored;
}

}  // namespace

JwtSecretLogic::JwtSecretLogic(db::JwtSecretRepository secrets,
                               std::chrono::minutes verification_grace)
    : secrets_(std::move(secrets)), verification_grace_(verification_grace) {}

Result<std::string> JwtSecretLogic::ensure_active_secret() const {
  const auto logger = log::get(kJwtSecretTxLogTarget);
  // Dropped without commit, the transaction rolls back and releases the set-up lock.
  auto tx = db::mapped(secrets_.executor()->begin());
  if (!tx) return std::unexpected(tx.error());
  // The lock comes before any read: of two servers starting together on an empty table, the second
  // waits, then finds the secret the first committed instead of making another.
  if (auto locked = db::lock_secret_setup_in_tx(*tx); !locked) {
    return std::unexpected(locked.error());
  }

  const crypto::EncryptionKey* key = sealing_key();
  if (key != nullptr) {
    // Sealing shares the transaction of the steps below, so a failure further down undoes it too.
    auto sealed = db::seal_clear_secrets_in_tx(*tx, *key);
    if (!sealed) return std::unexpected(sealed.error());
    if (*sealed > 0) {
      logger->info("Sealed {} JWT signing secret(s) with QUORVEL_ENCRYPTION_KEY", *sealed);
    }
  } else {
    auto clear = db::count_clear_secrets_in_tx(*tx);
    if (!clear) return std::unexpected(clear.error());
    if (*clear > 0) {
      logger->warn(
          "QUORVEL_ENCRYPTION_KEY is not set or not valid: {} JWT signing secret(s) are stored "
          "in clear text. Set the key to seal them at the next start.",
          *clear);
    }
  }

  auto active = db::get_active_secret_in_tx(*tx, key);
  if (!active) return std::unexpected(active.error());
  if (active->state == db::ActiveSecretLookup::State::Found) {
    logger->info("Found existing active JWT secret");
    // No secret was created on this path, but without the commit the rows sealed above would go
    // back to clear text.
    if (auto committed = db::mapped(tx->commit()); !committed) {
      return std::unexpected(committed.error());
    }
    return std::move(*active->value);
  }

  // A new secret is needed, and it may only be stored sealed.
  if (key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
  // Set only when an active row exists but could not be opened; it decides below whether tokens
  // are revoked. With no active row at all, the tokens are left alone.
  const std::optional<Uuid> unreadable_id =
      active->state == db::ActiveSecretLookup::State::Unreadable ? active->id : std::nullopt;
  if (!unreadable_id) logger->warn("No active JWT secret found, generating new one");

  // Replacing an unreadable active row also deactivates it.
  auto created = store_fresh_secret(*tx, key, std::nullopt);
  if (!created) return std::unexpected(created.error());
  logger->info("Generated new JWT secret for application startup");

  if (unreadable_id) {
    // The tokens it signed can no longer be checked; their sessions end here.
    auto access = db::revoke_all_access_tokens_in_tx(*tx);
    if (!access) return std::unexpected(access.error());
    auto refresh = db::revoke_all_refresh_tokens_in_tx(*tx);
    if (!refresh) return std::unexpected(refresh.error());
    logger->error(
        "The active JWT signing secret {} cannot be decrypted (QUORVEL_ENCRYPTION_KEY is missing "
        "or different, or the stored value was changed); generated a new one and revoked {} "
        "access token(s) and {} refresh token(s). Every user must sign in again.",
        *unreadable_id, *access, *refresh);
  }

  // The new secret and the revocations take effect together. If the commit fails, the caller gets
  // the error and not a value that may not have been stored.
  if (auto committed = db::mapped(tx->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(*created->secret);
}

Result<SigningSecret> JwtSecretLogic::get_active_secret() const {
  auto active = secrets_.get_active();
  if (!active) return std::unexpected(active.error());
  if (!active->has_value()) {
    log::get(kLogTarget)->error("No active JWT secret found and application should have one");
    return fail(ServiceError::invalid_input(std::string(kNoActiveSecret)));
  }
  db::JwtSecret& row = **active;
  // A row whose value could not be opened still counts as active, so it is reported here and not
  // replaced.
  if (!row.secret) {
    log::get(kLogTarget)
        ->error("The active JWT secret {} cannot be decrypted with QUORVEL_ENCRYPTION_KEY", row.id);
    return fail(ServiceError::invalid_input(std::string(kNoActiveSecret)));
  }
  return SigningSecret{std::move(*row.secret), row.id};
}

Result<std::string> JwtSecretLogic::get_active_secret_value() const {
  auto active = get_active_secret();
  if (!active) return std::unexpected(active.error());
  return std::move(active->value);
}

Result<std::optional<std::string>> JwtSecretLogic::get_verification_secret(
    std::optional<Uuid> kid) const {
  auto row = get_verification_row(kid);
  if (!row) return std::unexpected(row.error());
  // verifies_at also checks that the value is present, so the optional moved out below is not
  // empty.
  if (!row->has_value() || !verifies_at(**row, now())) return std::nullopt;
  return std::move((*row)->secret);
}

Result<std::optional<db::JwtSecret>> JwtSecretLogic::get_verification_row(
    std::optional<Uuid> kid) const {
  return kid ? secrets_.get_by_id(*kid) : secrets_.get_active();
}

bool JwtSecretLogic::verifies_at(const db::JwtSecret& secret, Timestamp at) const {
  // Revocation is checked before is_active, so a revoked secret does not verify even if its row is
  // still marked active.
  if (!secret.secret || secret.revoked_at) return false;
  if (secret.is_active) return true;
  if (!secret.deactivated_at) return false;
  // A grace that reaches past the end of representable time never runs out.
  const auto grace_end = checked_add(*secret.deactivated_at, verification_grace_);
  // The end is exclusive: with a grace of 60 minutes, a secret deactivated at 12:00 verifies at
  // 12:59 and no longer at 13:00.
  return !grace_end || at < *grace_end;
}

Result<bool> JwtSecretLogic::is_active_secret(std::string_view value) const {
  auto active = secrets_.get_active();
  if (!active) return std::unexpected(active.error());
  if (!active->has_value() || !(*active)->secret) return false;
  const std::string& secret = *(*active)->secret;
  // CRYPTO_memcmp reads value.size() bytes on both sides, so the sizes must match first. Its
  // running time does not depend on where the contents differ.
  return secret.size() == value.size() &&
         CRYPTO_memcmp(secret.data(), value.data(), value.size()) == 0;
}

Result<std::vector<db::JwtSecret>> JwtSecretLogic::list_secrets() const {
  return secrets_.list_all();
}

Result<Rotation> JwtSecretLogic::rotate_secret_in_tx(db::Executor& tx,
                                                     std::optional<Uuid> created_by) const {
  // Gives the id for previous_secret_id, which has to be read while the old row is still active,
  // before the store replaces it.
  auto previous = db::lock_active_secret_in_tx(tx);
  if (!previous) return std::unexpected(previous.error());
  auto created = store_fresh_secret(tx, sealing_key(), created_by);
  if (!created) return std::unexpected(created.error());
  return Rotation{std::move(*created), *previous};
}

Result<Deactivation> JwtSecretLogic::deactivate_all_in_tx(db::Executor& tx,
                                                          std::optional<Uuid> created_by) const {
  Deactivation done;
  // Must run before the fresh secret is stored, or that one would be revoked with the rest.
  auto secrets = db::revoke_all_secrets_in_tx(tx);
  if (!secrets) return std::unexpected(secrets.error());
  done.revoked_secrets = *secrets;
  auto access = db::revoke_all_access_tokens_in_tx(tx);
  if (!access) return std::unexpected(access.error());
  done.revoked_access_tokens = *access;
  auto refresh = db::revoke_all_refresh_tokens_in_tx(tx);
  if (!refresh) return std::unexpected(refresh.error());
  done.revoked_refresh_tokens = *refresh;

  // Without a fresh secret nobody could sign in again, administrators included, until a
  // server restarts. The revoked secrets stay revoked, so the old sessions do not come back.
  const crypto::EncryptionKey* key = sealing_key();
  if (key == nullptr) {
    // The revocation must not be blocked by the missing key; only the replacement is.
    log::get(kJwtSecretTxLogTarget)
        ->warn(
            "QUORVEL_ENCRYPTION_KEY is not set or not valid: no new JWT secret can be stored; "
            "nobody can sign in until the key is set and the server restarted");
    // Answered as a success so that the caller can commit the revocations; the empty fresh_secret
    // tells that no replacement exists.
    return done;
  }
  auto fresh = store_fresh_secret(tx, key, created_by);
  if (!fresh) return std::unexpected(fresh.error());
  log::get(kJwtSecretTxLogTarget)
      ->info("Generated new JWT secret {} after deactivating all secrets", fresh->id);
  done.fresh_secret = std::move(*fresh);
  return done;
}

}  // namespace quorvel::logic
