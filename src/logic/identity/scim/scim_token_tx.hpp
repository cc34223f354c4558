// The SCIM tokens an administrator issues to an identity provider's SCIM client, and their
// revocation, each inside the caller's transaction with its activity record.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

inline constexpr std::string_view kScimTokenScheme = "qvscim_";

struct NewScimTokenRequest {
  std::string name;                     // as sent; trimmed here
  std::optional<Timestamp> expires_at;  // none: the token never expires
};

struct CreatedScimToken {
  db::ScimTokenRow row;
  std::string token;  // the clear text, shown this once and stored nowhere
};

// A token text: the scheme and 43 URL-safe Base64 characters of 32 random bytes.
std::string new_scim_token_text();

// Checks in this order: the name (1 to 100 characters once trimmed), the expiry (later than
// `now`), the provider (locked until the end of the transaction, so that concurrent creations
// for it count one after the other; NotFound), a local administrator who can still sign in with
// a password (ScimRequiresLocalAdmin), fewer than two active tokens (ScimTokenLimit). Then
// stores the token's digest and prefix and records "scim_token_created".
Result<CreatedScimToken> create_scim_token_tx(db::Executor& tx,
                                              const db::ActivityLogRepository& activities,
                                              const Uuid& provider_id,
                                              const NewScimTokenRequest& request,
                                              const ActingUser& actor, Timestamp now);

// Revokes the provider's token and records "scim_token_revoked"; NotFound with the token id for
// a token that does not exist, belongs to another provider or is revoked already.
Result<void> revoke_scim_token_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                  const Uuid& provider_id, const Uuid& token_id,
                                  const ActingUser& actor, Timestamp now);

}  // namespace quorvel::logic
