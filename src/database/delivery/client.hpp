// SDK clients (tables `clients` and `client_web_origins`): the per-environment credentials with
// which SDKs, edge nodes and relays of a team talk to the server, and their API keys.
//
// An API key is 48 characters of A-Z, a-z and 0-9 from a cryptographically secure generator.
// Only its SHA-256 digest (64 lower-case hexadecimal characters) is stored; the clear key exists
// in memory only, handed back once by the operation that made it. Presented secrets are
// digested the same way and compared with the stored digest in constant time
// (logic/delivery/client_secret.hpp).
//
// A creation or a change writes the client row and its origins in one transaction, so a failed
// origin leaves neither a half-made client nor a half-replaced origin list. The unique
// constraints on (name, team_id) and on api_key_hash decide every race that slips past the
// checks before a write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pqxx/result>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/delivery/client_records.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

// 48 characters, each of the 62 equally likely.
std::string random_alphanumeric_48();

// A key whose digest no row of `clients` holds when the check runs on `executor` (inside a
// transaction it sees that transaction's own writes). After ten used digests in a row:
// InvalidInput "Failed to generate unique API key".
Result<GeneratedApiKey> generate_unique_api_key(Executor& executor);

// The origins of one client, in ascending order.
Result<std::vector<std::string>> load_client_web_origins(Executor& executor, const Uuid& client_id);

// Fills `web_origins` of every Web client of the list with one query (none when the list holds
// no Web client); Backend clients keep theirs absent.
Result<void> attach_client_web_origins(Executor& executor, std::vector<SdkClient>& clients);

// Rows by column name (id, team_id, environment_id, name, description, enabled, client_type,
// api_key_hash); `web_origins` is not filled.
Result<std::vector<SdkClient>> decode_client_rows(const pqxx::result& rows);

// How many of the team's clients pass the filters.
Result<std::int64_t> count_filtered_clients(Executor& executor, const Uuid& team_id,
                                            const ClientFilter& filter);

class ClientRepository {
 public:
  explicit ClientRepository(std::shared_ptr<Pool> pool);

  // NotFound carrying the id when no client has it.
  Result<SdkClient> get_client(const Uuid& id) const;

  // The client whose stored digest is exactly `api_key_hash`, with its origins when it is a Web
  // client; none when no client has it.
  Result<std::optional<SdkClient>> find_client_by_key_hash(std::string_view api_key_hash) const;

  // Whether an enabled Web client lists exactly this origin.
  Result<bool> web_origin_listed(std::string_view origin) const;

  // Every client of the team that passes the filters, by name.
  Result<std::vector<SdkClient>> list_team_clients(const Uuid& team_id,
                                                   const ClientFilter& filter) const;
  // Page `page` of `page_size` clients; pages below 1 mean page 1, and a page size of 0 or less
  // answers only the total.
  Result<SdkClientPage> list_team_clients_page(const Uuid& team_id, const ClientFilter& filter,
                                               std::int32_t page, std::int32_t page_size) const;
  // At most max(limit, 1) clients after max(offset, 0).
  Result<SdkClientPage> list_team_clients_offset(const Uuid& team_id, const ClientFilter& filter,
                                                 std::int64_t offset, std::int64_t limit) const;

  // A name the team already uses (compared exactly) is RecordAlreadyExists "Client with same
  // name in team", tested before a key is made. A team or environment that does not exist, or
  // an environment of another team, is a DatabaseError. A repeated origin is RecordAlreadyExists
  // "record" and nothing is stored.
  Result<CreatedSdkClient> create_client(const Uuid& team_id, const NewSdkClient& client) const;

  // The row is locked from its read to its write. NotFound carrying the id when no client has
  // it; a name another client of the team holds is RecordAlreadyExists "record".
  Result<SdkClient> update_client(const Uuid& id, const SdkClientChanges& changes) const;

  // Its origins go with it; its stored evaluation events stay. NotFound carrying the id when no
  // client has it.
  Result<void> delete_client(const Uuid& id) const;

  // Clients of the team (or of all teams) that are enabled or not (or either).
  Result<std::int64_t> count_clients(std::optional<Uuid> team_id,
                                     std::optional<bool> enabled) const;

  // Another repository over the same pool.
  std::unique_ptr<ClientRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// --- Statements on the caller's transaction, for the REST endpoints that write -----------------
// Each runs on `tx` and neither commits nor rolls back; failures come through the shared error
// mapping (a missing client is NotFound carrying its id).

class Tx;

// Whether a client of the team has exactly this name.
Result<bool> client_name_taken(Tx& tx, const Uuid& team_id, std::string_view name);

// Holds the environment against deletion until the commit. NotFound carrying the environment's
// id when the team has no environment of that id (none at all, or another team's).
Result<void> lock_team_environment_for_client(Tx& tx, const Uuid& team_id,
                                              const Uuid& environment_id);

// Inserts the client row (a new random id) with the given digest and, for a Web client, its
// origins in the given order; answers the row with its origins read back (sorted).
Result<SdkClient> insert_client_in_tx(Tx& tx, const Uuid& team_id, const NewSdkClient& client,
                                      std::string_view api_key_hash);

// The client row, locked until the commit, with its origins when it is a Web client.
Result<SdkClient> lock_client_in_tx(Tx& tx, const Uuid& id);

// Writes the four changeable columns (their merged values) and, when `web_origins` is given,
// replaces the stored origins with them whatever the type; answers the row as written with
// its origins when it is a Web client.
Result<SdkClient> write_client_in_tx(Tx& tx, const SdkClient& merged,
                                     const std::optional<std::vector<std::string>>& web_origins);

// Removes the client's relay registrations, then its edge node rows (locked in byte order of
// their keys, so that two deletions never wait on each other crosswise), then the client with
// its origins.
Result<void> delete_client_in_tx(Tx& tx, const Uuid& id);

// Replaces the stored digest; answers the row with its origins when it is a Web client.
Result<SdkClient> replace_client_key_in_tx(Tx& tx, const Uuid& id, std::string_view api_key_hash);

}  // namespace quorvel::db
