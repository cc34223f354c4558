// Signing secrets of access tokens (table `jwt_secrets`).
//
// At most one row is active: it signs new tokens, and a token names the secret that signed it
// by the row's id. Values are stored sealed ("aes:" form, associated data naming the row), so a
// value is never written in clear; clear rows left by older versions are still read until the
// first start with a key seals them.
//
// Every row read passes through the opening rule: a value that cannot be opened (no key, another
// key, altered, or not a usable 44-character Base64 secret) is not a failure of the read; the
// row comes back with its value absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/executor.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

struct JwtSecret {
  Uuid id;
  std::optional<std::string> secret;  // the opened value; absent when it cannot be opened
  bool is_active = false;
  Timestamp created_at;
  std::optional<Uuid> created_by;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> deactivated_at;
  std::optional<Timestamp> revoked_at;
  bool operator==(const JwtSecret&) const = default;
};

// What the newest active, unrevoked row holds, read inside a transaction.
struct ActiveSecretLookup {
  enum class State {
    Found,       // `id` and `value` are set
    Unreadable,  // an active row exists but its value cannot be opened; `id` is set
    None,        // no active row
  };
  State state = State::None;
  std::optional<Uuid> id;
  std::optional<std::string> value;
};

// A new secret value: 32 bytes from the operating system's random source as standard padded
// Base64 (44 characters). Signers use the bytes of this text as their HMAC key.
Result<std::string> generate_secret_bytes();

// Statements on a transaction the caller holds.

// The newest active, unrevoked row, share-locked, with its value opened with `key`.
Result<ActiveSecretLookup> get_active_secret_in_tx(Executor& tx, const crypto::EncryptionKey* key);

// Locks the newest active row against concurrent change (a rotation waits for another one)
// and answers its id, if there is one.
Result<std::optional<Uuid>> lock_active_secret_in_tx(Executor& tx);

// Deactivates the active row (deactivated_at = now) and inserts `value` sealed under `key` as
// the new active row. Without a key it fails with EncryptionKeyMissing and writes nothing that
// survives the caller's rollback. Answers the new row with the clear value.
Result<JwtSecret> store_secret_in_tx(Executor& tx, std::string_view value,
                                     const crypto::EncryptionKey* key,
                                     std::optional<Uuid> created_by);

// Start-up set-up of the table. Serialises the set-ups of every server process sharing the
// database: the lock is held until the transaction ends, on the transaction's own connection.
Result<void> lock_secret_setup_in_tx(Executor& tx);
// Seals every row still stored in clear (written by older versions) under `key`, rows locked
// first; answers how many were sealed.
Result<std::uint64_t> seal_clear_secrets_in_tx(Executor& tx, const crypto::EncryptionKey& key);
// How many rows are stored in clear.
Result<std::uint64_t> count_clear_secrets_in_tx(Executor& tx);

// Emergency revocation, one statement each; each answers how many rows it changed. Revoking a
// secret clears `is_active` and keeps a deactivation time already recorded.
Result<std::uint64_t> revoke_all_secrets_in_tx(Executor& tx);
Result<std::uint64_t> revoke_all_access_tokens_in_tx(Executor& tx);
Result<std::uint64_t> revoke_all_refresh_tokens_in_tx(Executor& tx);

class JwtSecretRepository {
 public:
  // Without a key of its own the repository seals with the server encryption key, when that
  // is set and valid.
  explicit JwtSecretRepository(std::shared_ptr<Pool> pool,
                               std::optional<crypto::EncryptionKey> own_key = std::nullopt);

  // The newest active row.
  Result<std::optional<JwtSecret>> get_active() const;
  Result<std::optional<JwtSecret>> get_by_id(const Uuid& id) const;
  // Stores `value` as the new active secret in a transaction of its own.
  Result<JwtSecret> store_secret(std::string_view value, std::optional<Uuid> created_by) const;
  // A fresh random value, stored as above.
  Result<JwtSecret> generate_secret(std::optional<Uuid> created_by) const;
  // Every row, newest first.
  Result<std::vector<JwtSecret>> list_all() const;

  // The own key, else the server encryption key, else null. The pointer stays valid while
  // this repository or a rebound copy of it lives.
  const crypto::EncryptionKey* sealing_key() const;
  const std::shared_ptr<Pool>& executor() const { return pool_; }
  JwtSecretRepository rebind() const { return *this; }

 private:
  std::shared_ptr<Pool> pool_;
  crypto::SealingKey key_;  // its own key is shared by rebound copies
};

}  // namespace quorvel::db
