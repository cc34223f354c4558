// The fleet view: every edge node seen within the last 30 days, judged against one instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "database/delivery/edge_node.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::chrono::seconds kFleetWindow{2'592'000};  // 30 days
inline constexpr std::chrono::seconds kFleetConnectedWindow{300};
inline constexpr std::int64_t kFleetNodeLimit = 5000;

struct EdgeFleetNode {
  db::EdgeNodeRow row;
  std::optional<std::int64_t> config_age_secs;  // none without a sync time
  bool connected = false;
};

// Whole seconds from `last_synced_at` to `now`, cut toward zero, and 0 when not positive.
std::optional<std::int64_t> fleet_config_age(const std::optional<Timestamp>& last_synced_at,
                                             Timestamp now);
// Seen at or after now − 300 s.
bool fleet_connected(Timestamp last_seen_at, Timestamp now);

// The nodes seen at or after now − 30 days, at most 5000, the directly connected first, each
// group most recently seen first.
Result<std::vector<EdgeFleetNode>> load_fleet(const std::shared_ptr<db::Pool>& pool, Timestamp now);

}  // namespace quorvel::logic
