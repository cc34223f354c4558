#include "cluster/live_nodes.hpp"

#include <iterator>
#include <utility>

namespace quorvel::cluster {

LiveNodes::LiveNodes(db::ClusterNodeRepository nodes, std::chrono::seconds stale_threshold,
                     std::chrono::seconds keep_for, SteadyNow steady_now)
    : nodes_(std::move(nodes)),
      stale_threshold_(stale_threshold),
      keep_for_(keep_for),
      steady_now_(std::move(steady_now)) {}

bool LiveNodes::known_live(std::string_view node_id) {
  const Instant now = steady_now_();
  const std::lock_guard lock(mutex_);
  auto found = live_since_.find(std::string(node_id));
  if (found == live_since_.end()) return false;
  if (now - found->second < keep_for_) return true;
  live_since_.erase(found);
  return false;
}

Result<bool> LiveNodes::look_up(std::string_view node_id) {
  // The instant is taken before the query, so the trust never outlasts the answer by more than
  // `keep_for`.
  const Instant asked_at = steady_now_();
  auto live = nodes_.is_live_node(node_id, stale_threshold_);
  if (!live) return live;
  const std::lock_guard lock(mutex_);
  if (!*live) {
    // A node found gone loses any trust an earlier answer gave it.
    live_since_.erase(std::string(node_id));
    return false;
  }
  // Nodes that restart come back under new ids; the old ones leave when they expire.
  for (auto it = live_since_.begin(); it != live_since_.end();) {
    it = asked_at - it->second >= keep_for_ ? live_since_.erase(it) : std::next(it);
  }
  live_since_.insert_or_assign(std::string(node_id), asked_at);
  return true;
}

}  // namespace quorvel::cluster
