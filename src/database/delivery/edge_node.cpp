/*
 * Stores what is known of connected nodes and of the children that relays report, and reads it
 * back as a fleet list. A direct node's row is made by touch_node; the two role methods only
 * update, so they have no effect until the row exists. Children come in bulk through
 * record_heartbeat, which creates and refreshes rows in a single statement. Both upserts follow
 * one rule for node id and address: an absent value does not erase a stored one. Statement errors
 * are passed on unchanged, so statement_rejected can judge them by SQLSTATE.
 */
#include "database/delivery/edge_node.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// COALESCE turns a bound NULL into the stored value, so a known address survives a touch that
// brings none. The client id has no such fallback and follows the latest touch.
constexpr std::string_view kTouchNodeSql = R"(
  INSERT INTO edge_nodes (node_key, client_id, node_id, last_addr)
  VALUES ($1, $2, $3, $4)
  ON CONFLICT (node_key) DO UPDATE SET
    client_id = EXCLUDED.client_id,
    node_id = COALESCE(EXCLUDED.node_id, edge_nodes.node_id),
    last_addr = COALESCE(EXCLUDED.last_addr, edge_nodes.last_addr),
    last_seen_at = now())";

// Clearing via_node_key matters for a node that used to sit behind a relay: kSetRoleViaSql reads
// NULL as "keep", so it cannot remove the link.
constexpr std::string_view kSetRoleDirectSql = R"(
  UPDATE edge_nodes SET role = $2, via_node_key = NULL WHERE node_key = $1)";

constexpr std::string_view kSetRoleViaSql = R"(
  UPDATE edge_nodes SET
    role = COALESCE($2, role),
    via_node_key = COALESCE($3, via_node_key),
    serves_http = $4,
    last_synced_at = $5,
    config_source = $6,
    edge_version = $7
  WHERE node_key = $1)";

// The children travel as parallel arrays; the ordinal keeps the rows in the caller's order,
// which is the order in which their row locks are taken.
constexpr std::string_view kRecordChildrenSql = R"(
  INSERT INTO edge_nodes (node_key, client_id, node_id, last_addr, role, via_node_key,
                          serves_http, last_synced_at, config_source, edge_version)
  SELECT c.node_key, c.client_id, c.node_id, c.last_addr, 'edge', c.via_node_key,
         c.serves_http, c.last_synced_at, c.config_source, c.edge_version
  FROM UNNEST($1::text[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::bool[],
              $7::timestamptz[], $8::text[], $9::text[])
    WITH ORDINALITY AS c(node_key, client_id, node_id, last_addr, via_node_key, serves_http,
                         last_synced_at, config_source, edge_version, ordinal)
  ORDER BY c.ordinal
  ON CONFLICT (node_key) DO UPDATE SET
    client_id = EXCLUDED.client_id,
    node_id = COALESCE(EXCLUDED.node_id, edge_nodes.node_id),
    last_addr = COALESCE(EXCLUDED.last_addr, edge_nodes.last_addr),
    last_seen_at = now(),
    role = 'edge',
    via_node_key = EXCLUDED.via_node_key,
    serves_http = EXCLUDED.serves_http,
    last_synced_at = EXCLUDED.last_synced_at,
    config_source = EXCLUDED.config_source,
    edge_version = EXCLUDED.edge_version)";

// False sorts before true, so rows without a relay link lead and the limit cuts the children
// first: with 3 direct nodes, 5 children and a limit of 4, the result is the 3 direct nodes and
// the most recently seen child.
constexpr std::string_view kListFleetSql = R"(
  SELECT node_key, client_id, node_id, first_seen_at, last_seen_at, last_addr, role,
         via_node_key, serves_http, last_synced_at, config_source, edge_version
  FROM edge_nodes
  WHERE last_seen_at >= $1
  ORDER BY (via_node_key IS NOT NULL), last_seen_at DESC
  LIMIT $2)";

// Reduces a write to success or failure. The number of affected rows is dropped here, so an update
// that matched no key looks the same as one that changed a row.
Result<void> edge_node_written(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return {};
}

}  // namespace

EdgeNodeRepository::EdgeNodeRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<void> EdgeNodeRepository::touch_node(std::string_view node_key, const Uuid& client_id,
                                            const std::optional<std::string>& node_id,
                                            const std::optional<std::string>& last_addr) const {
  return edge_node_written(pool_->exec(kTouchNodeSql, node_key, client_id, node_id, last_addr));
}

Result<void> EdgeNodeRepository::set_role_direct(std::string_view node_key,
                                                 std::string_view role) const {
  return edge_node_written(pool_->exec(kSetRoleDirectSql, node_key, role));
}

Result<void> EdgeNodeRepository::set_role_via(std::string_view node_key,
                                              const NodeStatus& status) const {
  return edge_node_written(pool_->exec(kSetRoleViaSql, node_key, status.role, status.via_node_key,
                                       status.serves_http, status.last_synced_at,
                                       status.config_source, status.edge_version));
}

Result<void> EdgeNodeRepository::record_heartbeat(std::span<const ChildNodeRow> children) const {
  if (children.empty()) return {};
  // One vector per column, each filled once per child, so that one index means the same child in
  // all of them. UNNEST pads a shorter array with NULL instead of failing, so a skipped push would
  // shift values onto the wrong child.
  std::vector<std::string> node_keys;
  std::vector<Uuid> client_ids;
  std::vector<std::optional<std::string>> node_ids;
  std::vector<std::optional<std::string>> last_addrs;
  std::vector<std::string> via_node_keys;
  std::vector<bool> serves_http;
  std::vector<std::optional<std::string>> last_synced_at;
  std::vector<std::optional<std::string>> config_sources;
  std::vector<std::optional<std::string>> edge_versions;
  for (auto* list : {&node_ids, &last_addrs, &last_synced_at, &config_sources, &edge_versions}) {
    list->reserve(children.size());
  }
  node_keys.reserve(children.size());
  client_ids.reserve(children.size());
  via_node_keys.reserve(children.size());
  serves_http.reserve(children.size());
  for (const ChildNodeRow& child : children) {
    node_keys.push_back(child.node_key);
    client_ids.push_back(child.client_id);
    node_ids.push_back(child.node_id);
    last_addrs.push_back(child.last_addr);
    via_node_keys.push_back(child.via_node_key);
    serves_http.push_back(child.serves_http);
    // An absent time is pushed as NULL rather than skipped, which keeps the positions aligned; the
    // statement casts the elements to timestamptz.
    last_synced_at.push_back(child.last_synced_at ? to_param(*child.last_synced_at) : std::nullopt);
    config_sources.push_back(child.config_source);
    edge_versions.push_back(child.edge_version);
  }
  // The arguments follow $1 to $9. Several vectors have the same type, so two swapped ones would
  // still compile and fill the wrong columns. A key given twice fails the statement, because ON
  // CONFLICT DO UPDATE may not affect one row a second time.
  return edge_node_written(pool_->exec(kRecordChildrenSql, node_keys, client_ids, node_ids,
                                       last_addrs, via_node_keys, serves_http, last_synced_at,
                                       config_sources, edge_versions));
}

Result<std::vector<EdgeNodeRow>> EdgeNodeRepository::list_fleet(Timestamp since,
                                                                std::int64_t limit) const {
  auto rows = pool_->exec(kListFleetSql, since, limit);
  if (!rows) return std::unexpected(std::move(rows).error());
  try {
    std::vector<EdgeNodeRow> nodes;
    nodes.reserve(rows->size());
    for (const auto& row : *rows) {
      // Columns are read by position, so these numbers must change together with the select list
      // of kListFleetSql.
      nodes.push_back(EdgeNodeRow{
          .node_key = read_text(row[0]),
          .client_id = read_uuid(row[1]),
          .node_id = read_optional_text(row[2]),
          .first_seen_at = read_timestamp(row[3]),
          .last_seen_at = read_timestamp(row[4]),
          .last_addr = read_optional_text(row[5]),
          .role = read_text(row[6]),
          .via_node_key = read_optional_text(row[7]),
          .serves_http = row[8].as<bool>(),
          .last_synced_at = read_optional_timestamp(row[9]),
          .config_source = read_optional_text(row[10]),
          .edge_version = read_optional_text(row[11]),
      });
    }
    return nodes;
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

std::unique_ptr<EdgeNodeRepository> EdgeNodeRepository::rebind() const {
  return std::make_unique<EdgeNodeRepository>(pool_);
}

// Decides by the SQLSTATE class, the first two characters: 23505 gives 23 and is true, while
// 08006, a connection failure, gives 08 and is false.
bool statement_rejected(const ServiceError& error) {
  if (error.kind() != ErrorKind::DatabaseError) return false;
  const std::string_view state = error.database_failure().sqlstate;
  // A failure without a full five-character code is not blamed on the values.
  if (state.size() != 5) return false;
  // 21 cardinality (a key twice in one statement), 22 data exception, 23 integrity
  // constraint, 54 program limit exceeded (a value too large for an index).
  const std::string_view error_class = state.substr(0, 2);
  return error_class == "21" || error_class == "22" || error_class == "23" || error_class == "54";
}

std::string edge_store_error_text(const ServiceError& error) {
  if (error.kind() == ErrorKind::DatabaseError) return error.database_failure().message;
  return error.message();
}

}  // namespace quorvel::db
