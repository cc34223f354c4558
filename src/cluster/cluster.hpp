// The one entry point of cluster replication. With cluster mode off nothing of the cluster runs;
// with it on, start_cluster fixes this node's identity, builds the links' shared context and
// starts the listener and the two forwarders, and builds database discovery, which starts one
// connector per live peer; start-up then runs discovery's loops (scheduler/cluster_discovery.hpp).
// The start-up routine keeps the handle for as long as the server runs; releasing it ends every
// task of the cluster and deletes this node's row.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/context.hpp"
#include "cluster/discovery.hpp"
#include "config/sections.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/update_relay.hpp"

namespace quorvel {
class Runtime;
}
namespace quorvel::db {
class ChangeFeed;
class Pool;
}  // namespace quorvel::db

namespace quorvel::cluster {

class ResyncOrders;

// Aborts the cluster's tasks, in start order, when released.
class ClusterHandle {
 public:
  ClusterHandle(std::vector<std::shared_ptr<ClusterTask>> tasks,
                std::shared_ptr<ClusterContext> context, std::shared_ptr<ResyncOrders> resyncs,
                std::shared_ptr<PeerDiscovery> discovery, DiscoverySettings discovery_settings);
  ~ClusterHandle();
  ClusterHandle(const ClusterHandle&) = delete;
  ClusterHandle& operator=(const ClusterHandle&) = delete;

  const ClusterContext& context() const { return *context_; }

  // Database discovery and its timings, for its two loops. Their passes do nothing once the
  // handle is released.
  const std::shared_ptr<PeerDiscovery>& discovery() const { return discovery_; }
  const DiscoverySettings& discovery_settings() const { return discovery_settings_; }

  // True at this node's first sighting of a flag change's message id, which is recorded: the
  // change reaches this node by another way than the links (the database), so the links
  // neither pass it on nor deliver it again.
  bool first_sighting_of_update(std::string_view message_id);
  // The same for an evaluation event's id.
  bool first_sighting_of_event(std::string_view event_id);

 private:
  // Listener, feature forwarder, evaluation forwarder, discovery.
  std::vector<std::shared_ptr<ClusterTask>> tasks_;
  std::shared_ptr<ClusterContext> context_;
  // Silenced on release: a repeat still pending then sends nothing.
  std::shared_ptr<ResyncOrders> resyncs_;
  std::shared_ptr<PeerDiscovery> discovery_;
  DiscoverySettings discovery_settings_;
};

struct ClusterInputs {
  std::shared_ptr<db::Pool> pool;
  logic::FeatureUpdates::Sender feature_updates;
  logic::EvaluationEvents::Sender evaluation_events;
  // What the catch-up after a gap reads (the teams whose flags changed lately) and where it
  // sends its orders (the update streams). Shared: a link winding down after the handle's
  // release, or a repeat still pending, may ask the feed after start-up has let go of it.
  std::shared_ptr<db::ChangeFeed> change_feed;
  logic::StreamResyncs::Sender stream_resyncs;
  // Where the links note the flag changes and evaluation events they publish, so that they are not announced to the
  // processes on the database again. May be null.
  std::shared_ptr<logic::ForeignUpdateIds> foreign_updates;
};

// The node id: the configured one as written (an empty one is refused by discovery), else a
// fresh random UUID.
std::string cluster_node_id(const config::ClusterConfig& cluster);

// The pause of a connector between attempts: the configured one, at least 250 ms.
std::chrono::milliseconds reconnect_delay(const config::ClusterConfig& cluster);

// Null when cluster mode is off. Fails when the links' certificates cannot be loaded, or when
// the node's certificate does not name its node id (an absent one, random at each start, is
// named by none): a node that cannot prove its membership must not run as one.
std::expected<std::unique_ptr<ClusterHandle>, std::string> start_cluster(
    const config::ClusterConfig& cluster, Runtime& runtime, ClusterInputs inputs);

}  // namespace quorvel::cluster
