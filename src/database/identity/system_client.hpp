// System clients (table `system_clients`) and their bearer tokens (table `system_client_tokens`).
//
// A token is kept only by the SHA-256 digest of its text. A client and its tokens are read by the
// authentication guard on every system-client request; changes that must see the client and its
// tokens consistently lock the client row first (`fetch_system_client_row`) inside the caller's
// transaction, so revocations, token issues and client updates of one client run one after the
// other.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/row>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;
class ActivityLogRepository;

// The columns every statement returning client or token rows selects, in this order.
inline constexpr std::string_view kSystemClientColumns =
    "id, team_id, name, description, enabled, expires_at, created_at, updated_at, last_used_at";
inline constexpr std::string_view kSystemClientTokenColumns =
    "id, system_client_id, token_hash, name, scopes, expires_at, created_at, revoked_at, "
    "is_revoked, last_used_at";

struct SystemClientRow {
  Uuid id;  // also the id of the client's shadow user
  Uuid team_id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  Timestamp expires_at;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_used_at;
  bool operator==(const SystemClientRow&) const = default;
};

struct SystemClientTokenRow {
  Uuid id;
  Uuid system_client_id;
  std::string token_hash;  // sha256_hex of the token text
  std::string name;
  std::vector<std::string> scopes;  // in stored order
  Timestamp expires_at;
  Timestamp created_at;
  std::optional<Timestamp> revoked_at;
  bool is_revoked = false;
  std::optional<Timestamp> last_used_at;
  bool operator==(const SystemClientTokenRow&) const = default;
};

using SystemClientRecord = SystemClientRow;
using SystemClientTokenRecord = SystemClientTokenRow;

// A client as its creator describes it; the owning team's id travels beside it.
struct NewSystemClient {
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  Timestamp expires_at;
};

// A partial change of a client: an absent field is left as it is.
struct SystemClientChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<Timestamp> expires_at;
};

// One page of a team's clients, newest first, and how many match the filters in all.
struct SystemClientPage {
  std::vector<SystemClientRow> items;
  std::int64_t total = 0;
};

// The shadow user of every client has the client's id, this user name prefix before it, an
// e-mail address at a domain that can never receive mail, no password hash (a marker that no
// password matches) and the auth source reserved for shadow users, which password sign-in
// refuses outright.
inline constexpr std::string_view kShadowUsernamePrefix = "system_client_";
inline constexpr std::string_view kShadowMailDomain = "system-clients.invalid";
inline constexpr std::string_view kShadowPasswordMarker = "MGMDSS_TNMVJM_CW_DRZCY";
inline constexpr std::string_view kShadowAuthSource = "system";

// Read a row by column name; a missing column or a value of another type is a DatabaseError.
Result<SystemClientRow> decode_system_client_row(const pqxx::row& row);
Result<SystemClientTokenRow> decode_system_client_token_row(const pqxx::row& row);

// On whose behalf a system client is changed: a user, or the client's own shadow user.
struct SystemClientActor {
  Uuid user_id;
  std::string username;
  bool operator==(const SystemClientActor&) const = default;
};

// The client row, locked FOR UPDATE until the caller's transaction ends. NotFound carrying the
// client id when there is none.
Result<SystemClientRow> fetch_system_client_row(Executor& executor, const Uuid& client_id);

// Revokes the token unless it is revoked already and returns its row; nothing when the token
// does not exist or was revoked before (it then keeps its first `revoked_at`).
Result<std::optional<SystemClientTokenRow>> revoke_token_row(Executor& executor,
                                                             const Uuid& token_id);

// Writes one activity about `client` on `executor` (entity type "system_client"). A metadata
// object also receives "system_client_id", "system_client_name" and "team_id"; any other
// metadata value is stored unchanged.
Result<void> record_system_client_activity(Executor& executor,
                                           const ActivityLogRepository& activities,
                                           std::string_view activity_type,
                                           const SystemClientRow& client,
                                           const std::optional<SystemClientActor>& actor,
                                           std::string description, nlohmann::json metadata);

// Revokes one token under a lock on its client and records `system_client_token_revoked`, all
// on `executor` (normally the caller's transaction, which decides about commit). True when it
// revoked and recorded; false, with nothing written, when the token or its client does not
// exist or the token was revoked already. `via_logout` words the record as the client's own
// logout.
Result<bool> revoke_system_client_token_by_id(const std::optional<SystemClientActor>& actor,
                                              Executor& executor,
                                              const ActivityLogRepository& activities,
                                              const Uuid& token_id, bool via_logout);

// The failures of the two client writes: the (team, name) constraint becomes
// RecordAlreadyExists "system client", a team that does not exist NotFound for `team_id` (when
// given), anything else a DatabaseError. Logged once, as every mapped failure.
ServiceError map_system_client_error(const ServiceError& failure,
                                     std::optional<Uuid> team_id = std::nullopt);

// Writes a client of `team_id` with its shadow user and the shadow user's roles Approver and
// Requester, all on `executor` (the caller's transaction; nothing is committed here). A name
// the team already uses is RecordAlreadyExists "system client"; a team that does not exist is
// NotFound for the team id.
Result<SystemClientRow> insert_system_client(Executor& executor, const Uuid& team_id,
                                             const NewSystemClient& client);

// Applies the present fields and always moves `updated_at`; answers the row as changed.
// NotFound for the client id when there is no such client; a name another client of the team
// holds is RecordAlreadyExists "system client".
Result<SystemClientRow> update_system_client_row(Executor& executor, const Uuid& client_id,
                                                 const SystemClientChanges& changes);

// Stores a token by the digest of its text; `scopes` are kept in the given order.
Result<SystemClientTokenRow> insert_system_client_token(Executor& executor, const Uuid& client_id,
                                                        std::string_view token_hash,
                                                        std::string_view name,
                                                        const std::vector<std::string>& scopes,
                                                        Timestamp expires_at);

// Revokes every unrevoked token of the client (expired ones included); tokens revoked earlier
// keep their first `revoked_at`. Answers how many were revoked.
Result<std::uint64_t> revoke_all_system_client_tokens(Executor& executor, const Uuid& client_id);

// The latest accepted use of a client or of a token, for writers that store uses in batches.
struct SystemClientUse {
  Uuid client_id;
  Timestamp at;
};
struct SystemClientTokenUse {
  std::string token_hash;
  Timestamp at;
};

// The system clients, over the pool; every operation takes one connection for one statement.
class SystemClientRepository {
 public:
  explicit SystemClientRepository(std::shared_ptr<Pool> pool);

  // The team's clients whose name contains `search` (literally: "%", "_" and "\" in it are
  // escaped before the ILIKE) and whose enabled flag equals `enabled`, each
  // filter only when given; newest first. The offset is raised to at least 0 and the limit to
  // at least 1. The page and the total are two statements.
  Result<SystemClientPage> list_by_team(const Uuid& team_id,
                                        const std::optional<std::string>& search,
                                        std::optional<bool> enabled, std::int64_t offset,
                                        std::int64_t limit) const;

  // NotFound carrying `client_id` when there is no such client.
  Result<SystemClientRow> get_by_id(const Uuid& client_id) const;

  // Notes that a token of the client was just accepted: sets `last_used_at` only, since a use is
  // not an edit and `updated_at` dates the client's last change. Answers the rows changed.
  Result<std::uint64_t> touch_last_used(const Uuid& client_id) const;

  // The same for many clients in one statement, each at the time of its own use. A stored time
  // is never moved back, so uses written late or by another process cannot undo a later one.
  // Answers the rows changed.
  Result<std::uint64_t> touch_last_used_many(std::span<const SystemClientUse> uses) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// The system-client tokens, over the pool; every operation takes one connection for one
// statement.
class SystemClientTokenRepository {
 public:
  explicit SystemClientTokenRepository(std::shared_ptr<Pool> pool);

  // The token by digest, revoked and expired rows included.
  Result<std::optional<SystemClientTokenRow>> get_by_hash(std::string_view token_hash) const;

  // Every token of the client, revoked and expired ones included, newest first.
  Result<std::vector<SystemClientTokenRow>> list_for_client(const Uuid& client_id) const;

  // Sets the token's `last_used_at`; answers the rows changed.
  Result<std::uint64_t> touch_last_used(std::string_view token_hash) const;

  // The same for many tokens in one statement, as SystemClientRepository::touch_last_used_many.
  Result<std::uint64_t> touch_last_used_many(std::span<const SystemClientTokenUse> uses) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// The client the token belongs to; nothing when no token has this id.
Result<std::optional<Uuid>> find_system_client_of_token(Executor& executor, const Uuid& token_id);

// The id of the unrevoked token with this digest, if any (the digest is unique): what a system
// client's own logout revokes.
Result<std::optional<Uuid>> find_unrevoked_system_client_token_id(Executor& executor,
                                                                  std::string_view token_hash);

}  // namespace quorvel::db
