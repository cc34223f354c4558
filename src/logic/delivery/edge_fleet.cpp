/*
 * Reads the recently seen edge nodes and works out, for each row, how old its configuration is and
 * whether it counts as connected. One `now` serves the query and both calculations, so the results
 * agree with each other.
 */
#include "logic/delivery/edge_fleet.hpp"

#include <utility>

#include "database/pool.hpp"

namespace quorvel::logic {

std::optional<std::int64_t> fleet_config_age(const std::optional<Timestamp>& last_synced_at,
                                             Timestamp now) {
  if (!last_synced_at) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_synced_at);
  // A sync time ahead of `now` gives 0, not a negative age; 2.9 seconds counts as 2.
  return age.count() > 0 ? age.count() : 0;
}

bool fleet_connected(Timestamp last_seen_at, Timestamp now) {
  // Inclusive: a node seen exactly one window ago is still connected.
  return last_seen_at >= now - kFleetConnectedWindow;
}

Result<std::vector<EdgeFleetNode>> load_fleet(const std::shared_ptr<db::Pool>& pool,
                                              Timestamp now) {
  auto rows = db::EdgeNodeRepository(pool).list_fleet(now - kFleetWindow, kFleetNodeLimit);
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<EdgeFleetNode> nodes;
  nodes.reserve(rows->size());
  for (auto& row : *rows) {
    EdgeFleetNode node{.config_age_secs = fleet_config_age(row.last_synced_at, now),
                       .connected = fleet_connected(row.last_seen_at, now)};
    // Moved only after both derived fields have read the row.
    node.row = std::move(row);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace quorvel::logic
