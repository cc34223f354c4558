/*
 * Keeps the table through which the server processes of a cluster find each other. A process
 * enters with an upsert, renews its row by heartbeat and reads its peers through an age test on
 * the database clock; leaving deletes the row, and rows that nobody renews are swept by age. The
 * methods share no state but the pool, so their order matters only through the table: a heartbeat
 * before registration, or after a sweep, changes no row.
 */
#include "database/delivery/cluster_node.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kRegisterSql = R"(
  INSERT INTO cluster_nodes (node_id, listen_addr, last_heartbeat, created_at)
  VALUES ($1, $2, NOW(), NOW())
  ON CONFLICT (node_id) DO UPDATE SET
    listen_addr = EXCLUDED.listen_addr,
    last_heartbeat = NOW())";

// A plain update, so a node whose row was swept does not come back through its heartbeat; only
// kRegisterSql can put the row back.
constexpr std::string_view kHeartbeatSql = R"(
  UPDATE cluster_nodes SET last_heartbeat = NOW() WHERE node_id = $1)";

// The threshold arrives as a number of seconds and scales a one-second interval: with 15, a
// heartbeat 14 seconds old counts and one exactly 15 seconds old does not.
constexpr std::string_view kLivePeersSql = R"(
  SELECT listen_addr FROM cluster_nodes
  WHERE node_id != $1 AND last_heartbeat > NOW() - INTERVAL '1 second' * $2
  ORDER BY created_at ASC)";

constexpr std::string_view kIsLiveSql = R"(
  SELECT EXISTS (
    SELECT 1 FROM cluster_nodes
    WHERE node_id = $1 AND last_heartbeat > NOW() - INTERVAL '1 second' * $2))";

// Strict like the test in kLivePeersSql: under the same threshold, a row exactly at the limit is
// neither live nor deleted.
constexpr std::string_view kDeleteStaleSql = R"(
  DELETE FROM cluster_nodes WHERE last_heartbeat < NOW() - INTERVAL '1 second' * $1)";

constexpr std::string_view kDeregisterSql = R"(
  DELETE FROM cluster_nodes WHERE node_id = $1)";

}  // namespace

ClusterNodeRepository::ClusterNodeRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<void> ClusterNodeRepository::register_cluster_node(std::string_view node_id,
                                                          std::string_view advertise_addr) const {
  auto rows = pool_->exec(kRegisterSql, node_id, advertise_addr);
  if (!rows) return std::unexpected(std::move(rows).error());
  return {};
}

Result<std::uint64_t> ClusterNodeRepository::heartbeat(std::string_view node_id) const {
  auto rows = pool_->exec(kHeartbeatSql, node_id);
  if (!rows) return std::unexpected(std::move(rows).error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

Result<std::vector<std::string>> ClusterNodeRepository::live_peers(
    std::string_view node_id, std::chrono::seconds stale_threshold) const {
  auto rows = pool_->exec(kLivePeersSql, node_id, stale_threshold.count());
  if (!rows) return std::unexpected(std::move(rows).error());
  try {
    std::vector<std::string> addresses;
    addresses.reserve(rows->size());
    for (const auto& row : *rows) addresses.push_back(read_text(row[0]));
    return addresses;
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

Result<bool> ClusterNodeRepository::is_live_node(std::string_view node_id,
                                                 std::chrono::seconds stale_threshold) const {
  auto rows = pool_->exec(kIsLiveSql, node_id, stale_threshold.count());
  if (!rows) return std::unexpected(std::move(rows).error());
  try {
    // SELECT EXISTS yields exactly one row even for an unknown node, so the first cell is read
    // without an emptiness check.
    return (*rows)[0][0].as<bool>();
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

Result<std::uint64_t> ClusterNodeRepository::delete_stale_nodes(
    std::chrono::seconds stale_threshold) const {
  auto rows = pool_->exec(kDeleteStaleSql, stale_threshold.count());
  if (!rows) return std::unexpected(std::move(rows).error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

Result<void> ClusterNodeRepository::deregister_cluster_node(std::string_view node_id) const {
  auto rows = pool_->exec(kDeregisterSql, node_id);
  if (!rows) return std::unexpected(std::move(rows).error());
  return {};
}

}  // namespace quorvel::db
