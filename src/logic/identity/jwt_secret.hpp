// The signing-secret service: which secret signs new access tokens, which secret verifies a
// presented one, the start-up set-up of the table, rotation and emergency deactivation.
//
// This service keeps no secret in memory: every signing and every verification through it reads
// the table. The request guard verifies through the credential cache instead
// (logic/delivery/credential_cache.hpp), which keeps the rows it read only as long as it can tell they
// are current.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/jwt.hpp"
#include "crypto/secret_box.hpp"
#include "database/executor.hpp"
#include "database/identity/jwt_secret.hpp"

namespace quorvel::logic {

// Where the transactional changes of the secrets (rotation, deactivation, start-up set-up) log.
inline constexpr std::string_view kJwtSecretTxLogTarget = "cindral_backend::logic::jwt_secret_tx";

// The secret that signs new tokens (its value and its id, the tokens' `kid`).
using SigningSecret = crypto::SigningSecret;

struct Rotation {
  db::JwtSecret secret;                    // the new active secret, with its clear value
  std::optional<Uuid> previous_secret_id;  // the secret it replaced, if one was active
};

struct Deactivation {
  std::uint64_t revoked_secrets = 0;
  std::uint64_t revoked_access_tokens = 0;
  std::uint64_t revoked_refresh_tokens = 0;
  // The secret that signs from now on. Absent only when the server has no encryption key, so
  // that no secret could be stored.
  std::optional<db::JwtSecret> fresh_secret;
};

class JwtSecretLogic {
 public:
  // `verification_grace`: how long a secret replaced by rotation keeps verifying the tokens it
  // signed; the access-token lifetime.
  JwtSecretLogic(db::JwtSecretRepository secrets, std::chrono::minutes verification_grace);

  // Start-up set-up, serialised across server processes: seals rows stored in clear (when a
  // key is configured), then answers the active secret's value, creating a secret when none
  // is active. An active secret that cannot be opened is replaced, and every access and
  // refresh token is revoked with it. Fails when a secret would have to be created without
  // an encryption key; nothing of a failed set-up persists.
  Result<std::string> ensure_active_secret() const;

  // The active secret for signing. No active secret, or one that cannot be opened, is
  // InvalidInput "No active JWT secret available" (logged).
  Result<SigningSecret> get_active_secret() const;
  Result<std::string> get_active_secret_value() const;

  // The value that verifies a token signed under `kid` (without one: the active secret), or
  // none when that secret is unknown, unreadable, revoked, or out of its grace.
  Result<std::optional<std::string>> get_verification_secret(std::optional<Uuid> kid) const;
  // The same in two steps, for a caller that keeps the row: the row of `kid` (without one: the
  // active row), then whether its value verifies at `at`.
  Result<std::optional<db::JwtSecret>> get_verification_row(std::optional<Uuid> kid) const;
  bool verifies_at(const db::JwtSecret& secret, Timestamp at) const;

  // True when `value` is the active secret's value.
  Result<bool> is_active_secret(std::string_view value) const;

  // Every secret, newest first.
  Result<std::vector<db::JwtSecret>> list_secrets() const;

  // On the caller's transaction, which should also hold its activity record.

  // Replaces the active secret by a fresh one created by `created_by`. The active row is
  // locked first, so concurrent rotations run one after the other. Without an encryption key
  // it fails with EncryptionKeyMissing.
  Result<Rotation> rotate_secret_in_tx(db::Executor& tx, std::optional<Uuid> created_by) const;

  // Emergency: revokes every secret, access token and refresh token, then makes a fresh secret
  // active so that people can sign in again at once (the old sessions stay dead: their
  // secrets are revoked).
  // `created_by` is recorded as the fresh secret's creator.
  Result<Deactivation> deactivate_all_in_tx(db::Executor& tx, std::optional<Uuid> created_by) const;

  const crypto::EncryptionKey* sealing_key() const { return secrets_.sealing_key(); }
  std::chrono::minutes verification_grace() const { return verification_grace_; }
  JwtSecretLogic rebind() const { return JwtSecretLogic(secrets_.rebind(), verification_grace_); }

 private:
  db::JwtSecretRepository secrets_;
  std::chrono::minutes verification_grace_;
};

}  // namespace quorvel::logic
