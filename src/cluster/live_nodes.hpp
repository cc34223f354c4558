// The sender check of the cluster links: a received message is handled only when the node it
// names has a live row in `cluster_nodes`. Asking the database for every frame would put a query
// behind each message, so an id found live is trusted for a while (no longer than a peer refresh
// period, after which a node that went quiet would count as gone anyway). An id found dead or
// unknown is never remembered: a node that registers a moment after its first frame was refused
// is heard at its next frame.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "database/delivery/cluster_node.hpp"

namespace quorvel::cluster {

class LiveNodes {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using SteadyNow = std::function<Instant()>;

  LiveNodes(
      db::ClusterNodeRepository nodes, std::chrono::seconds stale_threshold,
      std::chrono::seconds keep_for,
      SteadyNow steady_now = [] { return std::chrono::steady_clock::now(); });
  LiveNodes(const LiveNodes&) = delete;
  LiveNodes& operator=(const LiveNodes&) = delete;

  // True when `node_id` was found live less than `keep_for` ago; false means "ask look_up".
  // Never waits on the database, so it may run on an I/O thread.
  bool known_live(std::string_view node_id);

  // Asks the database whether `node_id` is live now, and remembers a live answer for
  // `keep_for`. Blocks on a pooled connection: call it on the blocking pool only.
  Result<bool> look_up(std::string_view node_id);

 private:
  db::ClusterNodeRepository nodes_;
  const std::chrono::seconds stale_threshold_;
  const std::chrono::seconds keep_for_;
  const SteadyNow steady_now_;

  std::mutex mutex_;
  // Node id -> when it was last found live. Only ids the database vouched for get in, so its
  // size follows the cluster's membership, not what peers send.
  std::unordered_map<std::string, Instant> live_since_;
};

}  // namespace quorvel::cluster
