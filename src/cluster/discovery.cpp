#include "cluster/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace quorvel::cluster {
namespace {

// The error texts of the registry work, as its log lines carry them.
std::string database_error_text(const ServiceError& error) {
  const std::string& reason =
      error.kind() == ErrorKind::DatabaseError ? error.database_failure().message : error.message();
  return fmt::format("Database error: {}", reason);
}

std::string node_not_found_text(std::string_view node_id) {
  return fmt::format("Node {} not found", node_id);
}

// A configured count of seconds as a timer period: the steady clock counts in nanoseconds, and
// its schedule adds a period to a time point, so a quarter of its range is the most it takes.
std::chrono::seconds timer_seconds(std::uint64_t seconds) {
  constexpr auto kMost =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()) /
      4;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kMost.count())));
}

// A threshold the database subtracts from NOW(): a span reaching past the earliest time it can
// hold fails every peer read and cleanup, and a wrap into a negative count calls every live node
// stale. Each row was written at a NOW() of this era, so a thousand years already calls them all
// live.
std::chrono::seconds threshold_seconds(std::uint64_t seconds) {
  constexpr std::chrono::seconds kMost = std::chrono::hours(1000 * 365 * 24);
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kMost.count())));
}

}  // namespace

DiscoverySettings DiscoverySettings::from_config(const config::ClusterConfig& cluster,
                                                 std::string node_id) {
  const std::string advertise(config::advertised_address(cluster));
  auto parsed = config::parse_socket_address(advertise);
  return DiscoverySettings{
      .node_id = std::move(node_id),
      .advertise_addr = advertise,
      .advertised = parsed ? std::optional(*parsed) : std::nullopt,
      .heartbeat_interval = timer_seconds(cluster.discovery.heartbeat_interval_secs),
      .stale_threshold = threshold_seconds(cluster.discovery.stale_threshold_secs),
      .cleanup_interval = timer_seconds(cluster.discovery.cleanup_interval_secs),
  };
}

bool is_own_address(const std::optional<config::SocketAddress>& own, std::string_view peer) {
  if (!own) return false;
  auto other = config::parse_socket_address(peer);
  if (!other || other->port != own->port) return false;
  return own->address.is_unspecified() || own->address == other->address;
}

PeerDiscovery::PeerDiscovery(db::ClusterNodeRepository nodes, PeerConnectors& connectors,
                             DiscoverySettings settings)
    : nodes_(std::move(nodes)), connectors_(connectors), settings_(std::move(settings)) {}

void PeerDiscovery::run_heartbeat_period() {
  const std::lock_guard lock(mutex_);
  if (stopped_ || refused_) return;
  if (!registered_) {
    if (!register_node()) return;
  } else {
    renew_heartbeat();
  }
  refresh_peers();
}

bool PeerDiscovery::register_node() {
  auto logger = log::get(kDiscoveryLogTarget);
  logger->info("Registering cluster node {} at {}", settings_.node_id, settings_.advertise_addr);
  if (settings_.node_id.empty()) {
    refused_ = true;
    logger->error("Failed to start database discovery service: Invalid node ID: {}",
                  "node_id cannot be empty");
    return false;
  }
  auto registered = nodes_.register_cluster_node(settings_.node_id, settings_.advertise_addr);
  if (!registered) {
    // Not registered means invisible to every peer: the next period tries again.
    logger->error("Failed to start database discovery service: {}",
                  database_error_text(registered.error()));
    return false;
  }
  registered_ = true;
  logger->info("Database discovery service started for node {}", settings_.node_id);
  return true;
}

void PeerDiscovery::renew_heartbeat() {
  auto logger = log::get(kDiscoveryLogTarget);
  logger->debug("Sending heartbeat for node {}", settings_.node_id);
  auto renewed = nodes_.heartbeat(settings_.node_id);
  if (!renewed) {
    logger->error("Failed to send heartbeat for node {}: {}", settings_.node_id,
                  database_error_text(renewed.error()));
    return;
  }
  if (*renewed != 0) return;
  // The row is gone (a cleanup that saw the heartbeat late, or an operator): without it the
  // peers refuse this node's messages, so it registers again at once.
  logger->error("Failed to send heartbeat for node {}: {}", settings_.node_id,
                node_not_found_text(settings_.node_id));
  registered_ = false;
  register_node();
}

void PeerDiscovery::refresh_peers() {
  auto live = nodes_.live_peers(settings_.node_id, settings_.stale_threshold);
  if (!live) {
    log::get(kDiscoveryLogTarget)
        ->error("Failed to discover peers for node {}: {}", settings_.node_id,
                database_error_text(live.error()));
    return;
  }
  const std::set<std::string> current(live->begin(), live->end());
  auto logger = log::get(kDiscoveryLogTarget);
  for (const std::string& address : current) {
    if (known_.contains(address)) continue;
    logger->info("Discovered new peer: {}", address);
    known_.insert(address);
    peer_added(address);
  }
  std::vector<std::string> gone;
  std::ranges::set_difference(known_, current, std::back_inserter(gone));
  for (const std::string& address : gone) {
    logger->info("Peer removed: {}", address);
    known_.erase(address);
    peer_removed(address);
  }
}

void PeerDiscovery::peer_added(const std::string& address) {
  auto logger = log::get(kClusterLogTarget);
  if (is_own_address(settings_.advertised, address)) {
    logger->info("Skipping self peer {}", address);
    return;
  }
  logger->info("Connecting to discovered peer: {}", address);
  connectors_.start(address);
  connected_.insert(address);
}

void PeerDiscovery::peer_removed(const std::string& address) {
  if (connected_.erase(address) == 0) return;
  log::get(kClusterLogTarget)->info("Removing connector for peer: {}", address);
  connectors_.abort(address);
}

void PeerDiscovery::run_cleanup_period() {
  const std::lock_guard lock(mutex_);
  if (stopped_ || refused_) return;
  auto logger = log::get(kDiscoveryLogTarget);
  logger->debug("Running cleanup for stale nodes");
  auto deleted = nodes_.delete_stale_nodes(settings_.stale_threshold);
  if (!deleted) {
    logger->error("Failed to cleanup stale nodes: {}", database_error_text(deleted.error()));
    return;
  }
  if (*deleted > 0) logger->info("Cleaned up {} stale node(s)", *deleted);
}

void PeerDiscovery::stop() {
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  log::get(kClusterLogTarget)->info("Database discovery peer event handler shutting down");
  for (const std::string& address : connected_) connectors_.abort(address);
  connected_.clear();
  known_.clear();
  if (refused_) return;
  auto logger = log::get(kDiscoveryLogTarget);
  if (auto gone = nodes_.deregister_cluster_node(settings_.node_id); gone) {
    logger->info("Deregistered node {} on shutdown", settings_.node_id);
  } else {
    logger->error("Failed to deregister node {} on shutdown: {}", settings_.node_id,
                  database_error_text(gone.error()));
  }
  registered_ = false;
}

bool PeerDiscovery::registered() const {
  const std::lock_guard lock(mutex_);
  return registered_;
}

std::set<std::string> PeerDiscovery::known_peers() const {
  const std::lock_guard lock(mutex_);
  return known_;
}

std::set<std::string> PeerDiscovery::connected_peers() const {
  const std::lock_guard lock(mutex_);
  return connected_;
}

}  // namespace quorvel::cluster
