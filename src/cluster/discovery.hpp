// Database peer discovery: this node's row in `cluster_nodes` and the decisions that follow
// from the rows of the others. One heartbeat period registers the node (again, when its row
// went missing or an earlier registration failed), renews its heartbeat, reads the live peers
// and starts or aborts one connector per peer address; the cleanup period deletes the rows of
// nodes gone quiet. Every failure is logged and the next period tries again: nothing here stops
// the server or reaches a caller.
//
// Log targets: "cindral_backend::cluster::discovery" for the registry work,
// "cindral_backend::cluster" for the connector decisions.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/ip_network.hpp"
#include "config/sections.hpp"
#include "database/delivery/cluster_node.hpp"

namespace quorvel::cluster {

inline constexpr std::string_view kClusterLogTarget = "cindral_backend::cluster";
inline constexpr std::string_view kDiscoveryLogTarget = "cindral_backend::cluster::discovery";

// Starts and aborts the links to peers, one per peer address. Called with the discovery's own
// lock held, so an implementation returns at once and never calls back into the discovery.
class PeerConnectors {
 public:
  virtual ~PeerConnectors() = default;
  // Starts the connector of `address`; it runs until aborted.
  virtual void start(const std::string& address) = 0;
  virtual void abort(const std::string& address) = 0;
};

struct DiscoverySettings {
  std::string node_id;
  // What the node registers: the advertised address text, and its numeric form for the self
  // check (absent for a host name).
  std::string advertise_addr;
  std::optional<config::SocketAddress> advertised;
  std::chrono::seconds heartbeat_interval{30};
  std::chrono::seconds stale_threshold{90};
  std::chrono::seconds cleanup_interval{60};

  // The settings of a cluster section under the given node id. Seconds past what a timer can
  // count are held at the largest period it can.
  static DiscoverySettings from_config(const config::ClusterConfig& cluster, std::string node_id);
};

// True when `peer` names this node itself: both numeric socket addresses with equal ports, and
// the own IP address either unspecified (0.0.0.0, ::) or equal to the peer's (an IPv4 address
// never equals an IPv6 one). Without a numeric own address nothing is ever this node.
bool is_own_address(const std::optional<config::SocketAddress>& own, std::string_view peer);

class PeerDiscovery {
 public:
  PeerDiscovery(db::ClusterNodeRepository nodes, PeerConnectors& connectors,
                DiscoverySettings settings);
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // One heartbeat period: registers the node when it is not registered, otherwise renews its
  // heartbeat and registers again when no row was renewed; then reads the live peers and starts
  // a connector for each new address that is not this node's own, aborting those of addresses
  // no longer live. A failed read keeps the known peers, so an outage starts and aborts nothing.
  // An empty node id is refused once and then nothing runs.
  void run_heartbeat_period();

  // One cleanup period: deletes the rows, of any node, whose heartbeat is older than the stale
  // threshold.
  void run_cleanup_period();

  // Aborts every connector and deletes the node's own row; later periods do nothing.
  void stop();

  bool registered() const;
  // The live peer addresses last read, own address included.
  std::set<std::string> known_peers() const;
  // The addresses with a running connector.
  std::set<std::string> connected_peers() const;

 private:
  bool register_node();
  void renew_heartbeat();
  void refresh_peers();
  void peer_added(const std::string& address);
  void peer_removed(const std::string& address);

  db::ClusterNodeRepository nodes_;
  PeerConnectors& connectors_;
  const DiscoverySettings settings_;

  mutable std::mutex mutex_;
  bool refused_ = false;
  bool registered_ = false;
  bool stopped_ = false;
  std::set<std::string> known_;
  std::set<std::string> connected_;
};

}  // namespace quorvel::cluster
