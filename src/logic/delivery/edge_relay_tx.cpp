/*
 * Registers and removes edge relays, with each change and its activity record written through one
 * transaction that the caller supplies and has to commit. A registration takes a node id through
 * validation and the client's team into a row, which is then inserted and recorded. A removal
 * deletes first and builds its record from the row that the delete hands back. Listing relays and
 * looking up user names are plain reads on the pool.
 */
#include "logic/delivery/edge_relay_tx.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::logic {
namespace {

// Written for both changes: the row's identity, so the record stays readable after removal.
Result<void> log_relay_activity(db::Tx& tx, std::string_view activity_type, std::string description,
                                const std::optional<ActingUser>& actor,
                                const db::EdgeRelay& relay) {
  db::NewActivity activity{
      .activity_type = std::string(activity_type),
      .entity_type = "edge_relay",
      .entity_id = relay.node_key,
      .actor_id = actor ? std::optional<Uuid>(actor->id) : std::nullopt,
      .actor_name = actor ? std::optional<std::string>(actor->username) : std::nullopt,
      .description = std::move(description),
      .metadata = nlohmann::json{{"node_key", relay.node_key},
                                 {"client_id", relay.client_id.to_string()},
                                 {"node_id", relay.node_id},
                                 {"team_id", relay.team_id.to_string()}}};
  auto written = db::insert_activity_row(tx, std::move(activity));
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

}  // namespace

Result<std::string> validate_relay_node_id(std::string_view node_id) {
  // The checks run on the trimmed view, so surrounding white space neither counts toward the limit
  // nor reaches the returned copy.
  const std::string_view trimmed = text::trim(node_id);
  if (trimmed.empty()) {
    return fail(ServiceError::invalid_input("nodeId is required: a relay needs a stable node ID"));
  }
  if (trimmed.find('/') != std::string_view::npos || text::contains_control_except(trimmed)) {
    return fail(ServiceError::invalid_input("nodeId must not contain '/' or control characters"));
  }
  if (text::char_count(trimmed) > kMaxRelayNodeIdChars) {
    return fail(ServiceError::invalid_input("nodeId must be at most " +
                                            std::to_string(kMaxRelayNodeIdChars) + " characters"));
  }
  return std::string(trimmed);
}

db::EdgeRelay new_relay_row(const Uuid& client_id, std::string node_id, const Uuid& team_id,
                            const std::optional<Uuid>& registered_by) {
  // Built before node_id is moved into the row below. An accepted node id may itself contain ":",
  // but the client id's text has none, so the first colon in a key is always the separator.
  std::string node_key = client_id.to_string() + ":" + node_id;
  return db::EdgeRelay{.node_key = std::move(node_key),
                       .client_id = client_id,
                       .node_id = std::move(node_id),
                       .team_id = team_id,
                       .registered_at = now(),
                       .registered_by = registered_by};
}

Result<Uuid> relay_client_team(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id) {
  auto client = db::ClientRepository(pool).get_client(client_id);
  if (!client) return std::unexpected(std::move(client).error());
  return client->team_id;
}

Result<void> register_relay_tx(db::Tx& tx, const db::EdgeRelay& relay,
                               const std::optional<ActingUser>& actor) {
  // A failed insert returns before any record is written. If the record fails instead, the row is
  // already inserted in this transaction, so the caller must roll back on error.
  if (auto inserted = db::insert_relay(tx, relay); !inserted) return inserted;
  return log_relay_activity(tx, "edge_relay_registered",
                            "Registered the edge relay " + relay.node_key, actor, relay);
}

Result<db::EdgeRelay> remove_relay_tx(db::Tx& tx, std::string_view node_key,
                                      const std::optional<ActingUser>& actor) {
  auto removed = db::delete_relay(tx, node_key);
  if (!removed) return std::unexpected(std::move(removed).error());
  // Two levels are checked: the outer result for a failed statement, the inner value for a key
  // that matched no row.
  if (!*removed) return fail(ServiceError(ErrorKind::RelayNotFound));
  auto written =
      log_relay_activity(tx, "edge_relay_removed",
                         "Removed the edge relay " + std::string(node_key), actor, **removed);
  if (!written) return std::unexpected(std::move(written).error());
  return std::move(**removed);
}

Result<std::vector<db::EdgeRelay>> list_relays(const std::shared_ptr<db::Pool>& pool) {
  return db::EdgeRelayRepository(pool).list_relays();
}

Result<std::map<Uuid, std::string>> lookup_user_names(db::Pool& pool,
                                                      std::span<const db::EdgeRelay> relays) {
  std::vector<Uuid> ids;
  for (const auto& relay : relays) {
    if (relay.registered_by) ids.push_back(*relay.registered_by);
  }
  // std::unique drops only adjacent duplicates, hence the sort: ids B, A, B become A, B, B and
  // then A, B. Relays without a registering user add nothing, so the list can be empty.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return db::load_registering_user_names(pool, ids);
}

}  // namespace quorvel::logic
