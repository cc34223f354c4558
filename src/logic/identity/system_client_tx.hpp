// The writes of system clients on a transaction the caller began: creation, change, the issue
// of further tokens, regeneration and revocation, each with its activity record on the same
// transaction. The routines never begin, commit or roll back: the caller commits only after
// success and drops the transaction after a failure, so a failed write leaves neither the
// change nor its record.
//
// Every routine that changes a client or issues for it locks the client row first
// (`fetch_system_client_row`), so that concurrent writes of one client run one after the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/jwt.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/system_client.hpp"
#include "database/transaction.hpp"
#include "logic/identity/system_client.hpp"

namespace quorvel::logic {

// A client together with a token just issued for it.
struct SystemClientWithToken {
  db::SystemClientRecord client;
  IssuedSystemClientToken issued;
};

// What a caller asks of one more token. Absent scopes, or an empty list, are the default
// scopes; an absent expiry is the client's own.
struct SystemClientTokenRequest {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> scopes;
  std::optional<Timestamp> expires_at;
};

// Refuses an expiry that is not in the future (InvalidInput "System client expiry must be in
// the future"), writes the client of `team_id` with its shadow user, issues its first token
// (which lives as long as the client) and records "system_client_created".
Result<SystemClientWithToken> create_system_client_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const db::NewSystemClient& fields, const std::optional<std::vector<std::string>>& scopes,
    const std::optional<std::string>& token_name, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor);

// Refuses a new expiry that is not in the future (as above), locks the client (NotFound),
// applies the present fields and records "system_client_updated" with the fields whose stored
// value changed. Answers the row as changed.
Result<db::SystemClientRecord> update_system_client_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const db::SystemClientChanges& changes, const std::optional<db::SystemClientActor>& actor);

// Locks the client (NotFound), checks the request (prepare_system_client_token; a refusal
// writes nothing), issues one more token and records "system_client_token_created".
Result<SystemClientWithToken> create_system_client_token_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const SystemClientTokenRequest& request, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor);

// As create_system_client_token_tx, but every live token of the client is revoked before the
// new one is issued, and "system_client_token_regenerated" records how many were. The
// revocations and the new token commit together: nobody sees the client without a live token
// in between.
Result<SystemClientWithToken> regenerate_system_client_token_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const SystemClientTokenRequest& request, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor);

// Revokes the token and records "system_client_token_revoked". An id that names no token is
// NotFound; a token revoked already is no failure: false, with nothing written.
Result<bool> revoke_system_client_token_tx(db::Tx& tx, const db::ActivityLogRepository& activities,
                                           const Uuid& token_id,
                                           const std::optional<db::SystemClientActor>& actor);

// A system client's sign-out with its own token: revokes the unrevoked token of this digest and
// records the revocation as the client's logout. False when no unrevoked token has the digest
// (nothing is written).
Result<bool> revoke_own_system_client_token_tx(db::Tx& tx,
                                               const db::ActivityLogRepository& activities,
                                               std::string_view token_hash,
                                               const db::SystemClientActor& actor);

}  // namespace quorvel::logic
