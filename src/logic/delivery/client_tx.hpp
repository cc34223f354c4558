// Creation, change, deletion and key rotation of an SDK client on a transaction that the caller
// (the SDK client endpoints) began, each with its activity record as the last write on the same
// transaction. The routines never begin, commit or roll back: the caller commits only after
// success and drops the transaction after a failure, so a failed change leaves neither the
// change nor its record. Whatever must be announced (a deleted client's revocation) is the
// caller's to send once the commit has succeeded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/client.hpp"
#include "logic/identity/user.hpp"  // ActingUser

namespace quorvel::logic {

// The name rule, in characters: 3 to 100 once trimmed of white space.
inline constexpr std::size_t kMinClientNameChars = 3;
inline constexpr std::size_t kMaxClientNameChars = 100;
inline constexpr std::size_t kMaxClientDescriptionChars = 500;

// A name is stored as sent, so besides its trimmed length it must fit the column: beyond its
// 100th character only blanks, which the database drops. Otherwise InvalidInput "Client name
// must be between 3 and 100 characters".
Result<void> check_client_name(std::string_view name);
// At most 500 characters as sent: InvalidInput "Client description must be 500 characters or
// fewer".
Result<void> check_client_description(const std::optional<std::string>& description);

// The checks of a creation that need no database, in the endpoint's order: name, description,
// origins against the type.
Result<void> check_client_creation(const CreateClientRequest& request);
// The checks of a change that need no database: the name and description it gives, then the
// origin rules of check_changed_client_origins.
Result<void> check_client_change(const UpdateClientRequest& request);

// Refuses a name the team already has (RecordAlreadyExists "Client with same name in team",
// compared exactly) and an environment that is not the team's (NotFound carrying the
// environment id), makes a key, inserts the client with its origins and records
// "client_created". The answer carries the clear key. No free key after the generator's
// attempts is a server fault (DatabaseError, logged), not the caller's.
Result<ClientResponse> create_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                        const Uuid& team_id, const Uuid& environment_id,
                                        const CreateClientRequest& request,
                                        const std::optional<ActingUser>& actor);

// Locks the client (NotFound), merges the given members into it, writes it, replaces its
// origins when the request gives a list, and records "client_updated".
Result<ClientResponse> update_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                        const Uuid& id, const UpdateClientRequest& request,
                                        const std::optional<ActingUser>& actor);

// What a deletion records about the client: read before the transaction.
struct DeletedClient {
  Uuid id;
  std::string name;
  std::string team_id;
};

// Reads the client again (NotFound), deletes its relay registrations, edge node rows and the
// client with its origins, and records "client_deleted".
Result<void> delete_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                              const DeletedClient& client, const std::optional<ActingUser>& actor);

// Makes a new key, stores its digest in place of the old one (NotFound) and records
// "client_key_rotated". The answer carries the new clear key, its only copy.
Result<ClientResponse> rotate_client_key_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const Uuid& id, const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
