// Edge nodes (table `edge_nodes`): one row per process that holds an update stream open with an
// SDK client's credentials, and per node that a relay reports behind it. The update stream is
// the only writer; the fleet view reads.
//
// Keys and texts arrive already normalised by the stream, so nothing is validated here. Every
// operation is one autocommit statement on a pooled connection. Failures come back as the
// DatabaseError the client reported, unmapped and unlogged: the stream's tasks log them with
// their own context, and a statement the server rejected keeps its SQLSTATE so that a caller
// can tell a bad row from a lost connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// What a node says about itself in a heartbeat, or a relay about a child. An absent `role` or
// `via_node_key` keeps the stored one; the other four always overwrite (absent clears).
struct NodeStatus {
  std::optional<std::string> role;
  std::optional<std::string> via_node_key;
  bool serves_http = true;
  std::optional<Timestamp> last_synced_at;
  std::optional<std::string> config_source;
  std::optional<std::string> edge_version;
  bool operator==(const NodeStatus&) const = default;
};

// One child of a relay, as its report row is written.
struct ChildNodeRow {
  std::string node_key;
  Uuid client_id;
  std::optional<std::string> node_id;
  std::optional<std::string> last_addr;
  std::string via_node_key;  // the reporting relay's key
  bool serves_http = true;
  std::optional<Timestamp> last_synced_at;
  std::optional<std::string> config_source;
  std::optional<std::string> edge_version;
  bool operator==(const ChildNodeRow&) const = default;
};

struct EdgeNodeRow {
  std::string node_key;
  Uuid client_id;
  std::optional<std::string> node_id;
  Timestamp first_seen_at;
  Timestamp last_seen_at;
  std::optional<std::string> last_addr;
  std::string role;
  std::optional<std::string> via_node_key;
  bool serves_http = true;
  std::optional<Timestamp> last_synced_at;
  std::optional<std::string> config_source;
  std::optional<std::string> edge_version;
  bool operator==(const EdgeNodeRow&) const = default;
};

class EdgeNodeRepository {
 public:
  explicit EdgeNodeRepository(std::shared_ptr<Pool> pool);

  // Inserts the row, or refreshes `client_id` and `last_seen_at`; a node id or address that is
  // absent keeps the stored one. Role, relay link and status stay as they are.
  Result<void> touch_node(std::string_view node_key, const Uuid& client_id,
                          const std::optional<std::string>& node_id,
                          const std::optional<std::string>& last_addr) const;

  // The node now syncs directly, in the given role ("edge" or "relay"; the table refuses any
  // other). A key without a row changes nothing.
  Result<void> set_role_direct(std::string_view node_key, std::string_view role) const;

  // Writes a heartbeat's status; `last_seen_at` is left to touch_node. A key without a row
  // changes nothing.
  Result<void> set_role_via(std::string_view node_key, const NodeStatus& status) const;

  // Upserts every row in one statement, in the order given, each with role "edge" and linked to
  // its relay. All or nothing: a row the database refuses fails the whole list. A key may occur
  // only once per call. An empty list runs no statement.
  Result<void> record_heartbeat(std::span<const ChildNodeRow> children) const;

  // Rows seen at or after `since`: the directly connected first, then those behind a relay,
  // each group most recently seen first; at most `limit` rows.
  Result<std::vector<EdgeNodeRow>> list_fleet(Timestamp since, std::int64_t limit) const;

  // Another repository over the same pool.
  std::unique_ptr<EdgeNodeRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// True for a failure the server reported for the statement because of the values it carried
// (a refused value, a violated constraint, a row affected twice, a value beyond a limit), as
// opposed to a lost connection, an exhausted pool or a server going away.
bool statement_rejected(const ServiceError& error);

// The text for a log line: the client's own message for a database failure, the display text
// otherwise.
std::string edge_store_error_text(const ServiceError& error);

}  // namespace quorvel::db
