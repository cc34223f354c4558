// The bearer tokens with which an identity provider's SCIM client calls this server (table
// `scim_tokens`). Only a token's digest and its short prefix are stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"

namespace quorvel::db {

class Pool;

// The token with this digest when it is active at `now` (an expiry equal to `now` has passed).
Result<std::optional<ScimTokenRow>> find_scim_token_by_hash(Executor& executor,
                                                            std::string_view token_hash,
                                                            Timestamp now);

// Stores `now` as the token's last use unless the stored one is less than 60 seconds older, so
// that steady traffic writes the row about once a minute and never moves it backwards.
Result<void> touch_scim_token_used(Executor& executor, const Uuid& token_id, Timestamp now);

struct NewScimToken {
  Uuid provider_id;
  std::string name;
  std::string token_hash;
  std::string token_prefix;
  std::optional<Uuid> created_by;
  std::optional<Timestamp> expires_at;
};

// Inserts under a new random id; `created_at` is the database's clock.
Result<ScimTokenRow> insert_scim_token(Executor& tx, const NewScimToken& token);

// The provider's tokens active at `now`.
Result<std::int64_t> count_active_scim_tokens(Executor& executor, const Uuid& provider_id,
                                              Timestamp now);

// Sets `revoked_at` of the provider's token when it is not revoked yet; false when nothing
// changed (no such token, another provider's, or revoked already).
Result<bool> revoke_scim_token_row(Executor& tx, const Uuid& token_id, const Uuid& provider_id,
                                   Timestamp now);

class ScimTokenRepository {
 public:
  explicit ScimTokenRepository(std::shared_ptr<Pool> pool);

  // Every token of the provider, revoked and expired ones included: newest first, then by id.
  Result<std::vector<ScimTokenRow>> list_scim_tokens(const Uuid& provider_id) const;
  Result<std::optional<ScimTokenRow>> find_active_token_by_hash(std::string_view token_hash,
                                                                Timestamp now) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
