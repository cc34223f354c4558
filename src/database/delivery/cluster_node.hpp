// The node registry of cluster replication (table `cluster_nodes`): one row per running server
// process in cluster mode, with the address its peers connect to and the time of its last
// heartbeat. Every server process of one database reads and writes the same rows.
//
// Every operation is one autocommit statement on a pooled connection, outside any transaction;
// no lock is taken. Times are the database's NOW() only, so the clocks of the processes never
// matter. Failures come back as the DatabaseError the client reported, unlogged: the discovery
// loop logs them with its own context and tries again at its next period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel::db {

class Pool;

class ClusterNodeRepository {
 public:
  explicit ClusterNodeRepository(std::shared_ptr<Pool> pool);

  // Inserts the node's row, or gives an existing row of the same id the new address and a
  // fresh heartbeat; `created_at` of an existing row stays.
  Result<void> register_cluster_node(std::string_view node_id,
                                     std::string_view advertise_addr) const;

  // Renews the node's heartbeat; answers the number of rows changed (0 when the row is gone).
  Result<std::uint64_t> heartbeat(std::string_view node_id) const;

  // The addresses of the other nodes whose heartbeat is younger than `stale_threshold`, oldest
  // registration first; two rows may name the same address.
  Result<std::vector<std::string>> live_peers(std::string_view node_id,
                                              std::chrono::seconds stale_threshold) const;

  // Whether `node_id` names a node whose heartbeat is younger than `stale_threshold`: the same
  // liveness as live_peers, for the check that a received message comes from a member.
  Result<bool> is_live_node(std::string_view node_id, std::chrono::seconds stale_threshold) const;

  // Deletes the rows of every node, this one included, whose heartbeat is older than
  // `stale_threshold`; answers how many went.
  Result<std::uint64_t> delete_stale_nodes(std::chrono::seconds stale_threshold) const;

  // Deletes the node's own row; a row that is already gone is no failure.
  Result<void> deregister_cluster_node(std::string_view node_id) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
