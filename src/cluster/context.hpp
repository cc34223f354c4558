// What every task of the cluster links shares: this node's identity, the channel of frames bound
// for every peer, the local channels that received messages are published on, the duplicate
// filters, the sender check and the link timings. One per process, built by start_cluster and
// held by reference counting by every task, so it lives as long as the longest-living one.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/frame.hpp"
#include "cluster/seen_id_cache.hpp"
#include "config/ip_network.hpp"
#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/update_relay.hpp"

namespace quorvel::cluster {

class LiveNodes;

// Frames bound for every peer: each connection holds a receiver and writes what it receives. A
// null item is no frame but the order to end every link (this node failed to pass something on
// to its peers, which then reconnect and catch up); it is never written.
using OutboundFrames = Broadcast<FrameBytes>;
inline constexpr std::size_t kOutboundFramesCapacity = 1024;

// The periods of a link's timed work; tests shorten them.
struct LinkTimings {
  // A TLS handshake unfinished after this ends the socket.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  // A link that wrote nothing for this long writes an empty frame, so the peer can tell a quiet
  // link from a dead one.
  std::chrono::steady_clock::duration keep_alive_after = std::chrono::seconds(5);
  // A link that read nothing for this long is dead and ends.
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(15);
  // How far before the last frame read from a peer the catch-up after a reconnection reaches.
  std::chrono::steady_clock::duration resync_margin = std::chrono::seconds(30);
};

// How much peers may make a node hold; tests lower the bounds.
struct LinkLimits {
  // Accepted sockets from one address (an IPv6 /64 counts as one) still in their handshake.
  std::size_t handshakes_per_address = 16;
  // Accepted sockets in all, in their handshake or linked.
  std::size_t inbound_links = 512;
  // Bytes of the frames the links have begun to read and not yet handled, all links together.
  std::size_t held_frame_bytes = 128 * 1024 * 1024;
};

// A long-running task of the cluster (listener, forwarder, connector, discovery). abort() ends
// it; it returns at once, may be called more than once, and once it returned the task starts
// nothing new. The task's remaining handlers hold their own references and wind down alone.
class ClusterTask {
 public:
  virtual ~ClusterTask() = default;
  virtual void abort() = 0;
};

struct ClusterContext {
  ClusterContext(std::string node_id, std::optional<config::SocketAddress> listen_address,
                 logic::FeatureUpdates::Sender local_updates,
                 logic::EvaluationEvents::Sender local_evaluations)
      : node_id(std::move(node_id)),
        listen_address(std::move(listen_address)),
        local_updates(std::move(local_updates)),
        local_evaluations(std::move(local_evaluations)) {}
  ClusterContext(const ClusterContext&) = delete;
  ClusterContext& operator=(const ClusterContext&) = delete;

  // Put into every message this node builds.
  const std::string node_id;
  // The advertised address in numeric form, for discovery's self check; absent for a host name.
  const std::optional<config::SocketAddress> listen_address;

  OutboundFrames outbound_frames{kOutboundFramesCapacity};
  // Never read: with it a send on `outbound_frames` always finds a receiver.
  OutboundFrames::Receiver idle_receiver = outbound_frames.subscribe();

  // The forwarders subscribe to these; the links publish what they receive on them.
  const logic::FeatureUpdates::Sender local_updates;
  const logic::EvaluationEvents::Sender local_evaluations;

  SeenIdCache seen_feature_updates;
  SeenIdCache seen_evaluation_events;
  // Set by start_cluster before any task starts: what the links publish is noted here (may be
  // null).
  std::shared_ptr<logic::ForeignUpdateIds> foreign_updates;

  // What the links hold of the frames they read, all links together (limits.held_frame_bytes).
  FrameBudget frame_budget;

  // Set by the first established connection of each connector and the listener's first
  // accepted one. Nothing waits on it.
  std::atomic<bool> connection_ready{false};

  // The rest is set by start_cluster (or a test) before any task starts, and not changed after.

  // The I/O threads the links run on, and the pool their database work waits on.
  boost::asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
  // Both ends of every link present a certificate of the cluster's authority, which must name
  // a live node (admit_peer).
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The sender check: which node ids belong to live nodes of the cluster.
  std::shared_ptr<LiveNodes> live_nodes;
  LinkTimings timings;
  LinkLimits limits;
  // Whether a peer whose TLS handshake is done may link: `names` are the names its certificate
  // gives it (subject common names, then DNS names). Calls `done` once, from any thread, with
  // nothing when it may, else the reason it may not.
  std::function<void(std::vector<std::string> names,
                     std::function<void(std::optional<std::string> refusal)> done)>
      admit_peer;
  // Handles one non-empty frame read by the link named `label` (decoding, the sender check,
  // publishing, relaying). Calls `resume` exactly once, when the link may hand over its next
  // frame: at once, or from another thread after a lookup. The link reads on meanwhile but hands
  // over nothing, so frames are handled one at a time and in order.
  std::function<void(const std::string& label, FrameBytes frame, std::function<void()> resume)>
      handle_frame;
  // Called by a connector each time its connection is established (after the handshake), with
  // the start of the time whose messages from that peer may have been missed. Ends the update
  // streams that may hold flags changed in that time, so their clients read them afresh.
  std::function<void(std::chrono::steady_clock::time_point window_start)> resync;
};

}  // namespace quorvel::cluster
