// The relay registry's rules: which node ids can be registered, the registration and removal
// transactions with their activity records, and the names of the registering users.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/delivery/edge_relay.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
class Tx;
}  // namespace quorvel::db

namespace quorvel::logic {

inline constexpr std::size_t kMaxRelayNodeIdChars = 200;

// The node id trimmed of White_Space, or InvalidInput when it is empty, holds "/" or a control
// character (C0 or C1), or exceeds 200 characters, checked in that order.
Result<std::string> validate_relay_node_id(std::string_view node_id);

// The row a registration writes: the client's lower-case id, ":" and the node id.
db::EdgeRelay new_relay_row(const Uuid& client_id, std::string node_id, const Uuid& team_id,
                            const std::optional<Uuid>& registered_by);

// The team of the client a relay authenticates with; NotFound when no client has the id.
Result<Uuid> relay_client_team(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id);

// Inserts the row (RelayExists when the key is registered) and its `edge_relay_registered`
// record.
Result<void> register_relay_tx(db::Tx& tx, const db::EdgeRelay& relay,
                               const std::optional<ActingUser>& actor);

// Deletes the row with its `edge_relay_removed` record; RelayNotFound when no relay has the key.
Result<db::EdgeRelay> remove_relay_tx(db::Tx& tx, std::string_view node_key,
                                      const std::optional<ActingUser>& actor);

Result<std::vector<db::EdgeRelay>> list_relays(const std::shared_ptr<db::Pool>& pool);

// The current user names of the users who registered these relays, by id.
Result<std::map<Uuid, std::string>> lookup_user_names(db::Pool& pool,
                                                      std::span<const db::EdgeRelay> relays);

}  // namespace quorvel::logic
