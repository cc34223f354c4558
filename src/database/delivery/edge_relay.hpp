// Registered relays (table `edge_relays`): the node keys an administrator approved. A relay
// that is not registered is still served; the registry decides only what the update stream
// tells it and whether its node reports are recorded. Rows are never updated: a registration
// is inserted, and removed by an administrator or with its SDK client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/edge_relay_records.hpp"

namespace quorvel::db {

class Pool;
class Tx;

class EdgeRelayRepository {
 public:
  explicit EdgeRelayRepository(std::shared_ptr<Pool> pool);

  // None when no relay has the key. Failures are the client's DatabaseError, unlogged (the
  // stream's tasks log them).
  Result<std::optional<EdgeRelay>> find_relay(std::string_view node_key) const;

  // Every registration, newest first, equal times by node key.
  Result<std::vector<EdgeRelay>> list_relays() const;

  // Another repository over the same pool.
  std::unique_ptr<EdgeRelayRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// The current user names of the registering users, by id; ids without a user are absent. No
// statement runs for an empty list.
Result<std::map<Uuid, std::string>> load_registering_user_names(Pool& pool,
                                                                const std::vector<Uuid>& user_ids);

// --- Statements on the caller's transaction -----------------------------------------------------

// RelayExists when the key is registered already.
Result<void> insert_relay(Tx& tx, const EdgeRelay& relay);

// The removed row, or none when no relay had the key.
Result<std::optional<EdgeRelay>> delete_relay(Tx& tx, std::string_view node_key);

}  // namespace quorvel::db
