// Refresh tokens (table `refresh_tokens`): opaque tokens stored only by digest. The tokens issued
// from one login form a family; rotation retires a token and issues its successor in the same
// family with the same session start, so reuse of a retired token can end the whole family and
// no session outlives its start plus the maximum session age.
//
// Revocations only touch rows whose `revoked_at` is NULL: a token keeps the time of its first
// revocation, and concurrent revocations are harmless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

struct RefreshToken {
  Uuid id;
  Uuid user_id;
  Uuid family_id;
  std::string token_hash;
  Timestamp expires_at;
  Timestamp created_at;
  std::optional<Timestamp> revoked_at;
  std::optional<Uuid> replaced_by;  // the successor, for a token retired by rotation
  Timestamp session_started_at;
  bool operator==(const RefreshToken&) const = default;
};

struct NewRefreshToken {
  Uuid user_id;
  Uuid family_id;
  std::string token_hash;
  Timestamp expires_at;
  Timestamp session_started_at;
};

// Inserts one token under a fresh random id, on the caller's connection or transaction.
Result<RefreshToken> insert_refresh_token(Executor& executor, const NewRefreshToken& token);

// Revokes every live token of the family; answers how many changed.
Result<std::int64_t> revoke_family(Executor& executor, const Uuid& family_id);

// Revokes every live token of the user; answers how many changed. Run it in the caller's
// transaction, before revoking the user's access tokens: it waits for a refresh in flight, so
// that neither the refreshed pair nor its access token escapes.
Result<std::int64_t> revoke_user_refresh_tokens(Executor& executor, const Uuid& user_id);

// The token with this digest, live or not, locked FOR UPDATE until the caller's transaction
// ends, so that two exchanges of one token run one after the other; nothing when unknown.
Result<std::optional<RefreshToken>> lock_refresh_token(Executor& executor,
                                                       std::string_view token_hash);

// Whether the family still holds a token that is unrevoked and unexpired.
Result<bool> family_has_live_token(Executor& executor, const Uuid& family_id);

// Retires a live token in favour of its successor (sets `revoked_at` and `replaced_by`);
// answers how many rows changed: 0 when the token was no longer live.
Result<std::int64_t> retire_refresh_token(Executor& executor, const Uuid& token_id,
                                          const Uuid& successor_id);

class RefreshTokenRepository {
 public:
  explicit RefreshTokenRepository(std::shared_ptr<Pool> pool);

  Result<RefreshToken> insert(const NewRefreshToken& token) const;

  // Revokes the live tokens of the family of the token with this digest, if that token belongs
  // to `user_id`; a digest that is unknown or another user's revokes nothing (0).
  Result<std::int64_t> revoke_family_of_token(const Uuid& user_id,
                                              std::string_view token_hash) const;

  // Deletes tokens more than a day past their expiry, revoked or not; until then a retired
  // token is still found, so presenting it again is recognised as reuse.
  Result<std::int64_t> purge_expired() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
