// Who holds an update stream open, and who sits behind a relay: the rows of `edge_nodes` that the
// stream writes when a node subscribes, when it sends a heartbeat and when a relay reports its
// children, and the relay registration status a relay is told on its stream.
//
// Every write runs in a task of its own, never inside the gRPC call: a slow or failing database
// never holds a stream up. A failed write is logged and not repeated. Chatty or oversized relays
// are bounded here: at most two reports per stream in any 20 s, at most 10000 children per
// report, a child row at most once per 50 s whichever relay reports it, statements of at most
// 1000 rows, and a stream's heartbeat status at most once per 60 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/ip_network.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/edge_node.hpp"
#include "database/delivery/edge_relay.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::logic {
class SdkClientCache;
}

namespace quorvel::rpc {

inline constexpr std::string_view kGrpcLogTarget = "cindral_backend::grpc";
inline constexpr std::string_view kEdgeNodesLogTarget = "cindral_backend::grpc::edge_nodes";

// Text limits, in characters.
inline constexpr std::size_t kNodeIdLimit = 200;
inline constexpr std::size_t kConfigSourceLimit = 32;
inline constexpr std::size_t kEdgeVersionLimit = 64;

// The identity of a streaming node or of a relay's child.
struct NodeIdentity {
  // "<client id>:<node id>"; without a node id "addr:<client id>:<peer IP>", or
  // "addr:<client id>:unknown" when the address is not known either.
  std::string node_key;
  Uuid client_id;
  std::optional<std::string> node_id;
  // The peer's IP address alone (IPv6 compressed), without the port.
  std::optional<std::string> last_addr;
  // "edge", or "relay" for the stream of a relay.
  std::string role = "edge";
  bool operator==(const NodeIdentity&) const = default;
};

using NodeStatus = db::NodeStatus;

// NUL characters removed, white space trimmed at both ends, cut to `limit` characters; an empty
// result is none.
std::optional<std::string> sanitize_node_text(std::string_view text, std::size_t limit);

// `role` is "edge"; a relay stream sets its own.
NodeIdentity build_node_identity(const Uuid& client_id, std::string_view node_id,
                                 const std::optional<config::IpAddress>& address);

// The IP address of a gRPC peer ("ipv4:10.0.0.5:4711", "ipv6:[::1]:4711", the brackets perhaps
// percent-encoded); none for any other transport.
std::optional<config::IpAddress> grpc_peer_address(std::string_view peer);

// The status of a heartbeat or of a relay's child: `last_synced_at` is `now` minus
// `config_age_ms` when the age is not negative and a config source is given (none before
// 1970); `serves_http` is false only for a registered pure relay. Role and relay link stay
// absent (the stored ones are kept).
NodeStatus build_node_status(std::int64_t config_age_ms, std::string_view config_source,
                             std::string_view edge_version, bool pure_relay, Timestamp now,
                             bool registered_pure_relay);

// What a relay stream last told its relay about the registration. Every change of it and
// every RELAY_STATUS message is made under `mutex`, so the messages follow the stored order.
enum class RelayRegistration { Unknown, NotRegistered, Registered };
struct RelayState {
  std::mutex mutex;
  RelayRegistration last_registration = RelayRegistration::Unknown;
};

// Writes one message on the stream's outbound channel, waiting for room; false when the stream
// is gone.
using OutboundSend = std::function<bool(cindral::FeatureUpdate)>;

// Reads the registry for `node_key` while holding `relay_state`; when a known status changed,
// stores it and sends RELAY_STATUS {registered, "" or "relay not registered"}. An unknown
// status is left for the update task to set. A registry error is returned and changes nothing.
Result<std::optional<db::EdgeRelay>> refresh_relay_registration(
    std::string_view node_key, RelayState& relay_state, const OutboundSend& outbound,
    const db::EdgeRelayRepository& relays);

// A client's answer as the child checks of node reports remember it.
struct ChildClientEntry {
  bool exists = false;
  Uuid team_id;
  std::chrono::steady_clock::time_point fetched;
};

// Shared by every stream of the server: client answers for 300 s, and when each child row was
// last built, for the 50 s rule.
struct ChildClientCache {
  std::mutex mutex;
  std::unordered_map<Uuid, ChildClientEntry> entries;
};
struct ChildWriteTimes {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> times;
};

// A stream's node-report recording: whether a recorder task runs, and the one report that waits
// for it (a newer one replaces it).
struct NodeReportSlot {
  std::mutex mutex;
  bool busy = false;
  std::optional<std::vector<cindral::ChildNode>> waiting;
};

// The writing side shared by all streams: repositories, the two shared maps, where tasks run
// and the clocks. Held by the service object.
class NodeRecorder : public std::enable_shared_from_this<NodeRecorder> {
 public:
  // Runs a task away from the caller (the blocking pool in the server).
  using Spawn = std::function<void(std::function<void()>)>;
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    Spawn spawn;
    SteadyNow steady_now = [] { return std::chrono::steady_clock::now(); };
    std::shared_ptr<const Clock> clock = system_clock();
    // How long a pure relay's heartbeat waits for the registry.
    std::chrono::milliseconds relay_check_limit{2000};
  };

  NodeRecorder(std::shared_ptr<const db::EdgeNodeRepository> edge_nodes,
               std::shared_ptr<const db::EdgeRelayRepository> edge_relays,
               std::shared_ptr<const logic::SdkClientCache> clients, Options options);

  const db::EdgeNodeRepository& edge_nodes() const { return *edge_nodes_; }
  const db::EdgeRelayRepository& edge_relays() const { return *edge_relays_; }

  // Spawned: touch_node, then set_role_direct with the identity's role.
  void record_stream_node(NodeIdentity identity);
  // Spawned: touch_node, then set_role_via with the status.
  void record_node_status(NodeIdentity identity, NodeStatus status);
  // Spawned with a relay's first accepted report; records the reports of the slot until none
  // waits, then clears its busy mark.
  void record_relay_children(std::string relay_node_key, std::vector<cindral::ChildNode> report,
                             std::shared_ptr<NodeReportSlot> slot,
                             std::shared_ptr<RelayState> relay_state, OutboundSend outbound);

  ChildClientCache child_client_cache;
  ChildWriteTimes child_write_times;

 private:
  friend class StreamNodeRecording;

  void record_one_report(const std::string& relay_node_key, std::vector<cindral::ChildNode> report,
                         RelayState& relay_state, const OutboundSend& outbound);

  std::shared_ptr<const db::EdgeNodeRepository> edge_nodes_;
  std::shared_ptr<const db::EdgeRelayRepository> edge_relays_;
  std::shared_ptr<const logic::SdkClientCache> clients_;
  Options options_;
};

// One stream's side of the recording, driven by its inbound reader one message at a time.
class StreamNodeRecording {
 public:
  StreamNodeRecording(std::shared_ptr<NodeRecorder> recorder, NodeIdentity identity, bool is_relay,
                      std::shared_ptr<RelayState> relay_state, OutboundSend outbound);

  const NodeIdentity& identity() const { return identity_; }

  // The record of the subscribing node (spawned).
  void record_subscription();

  // At most once per 60 s: the heartbeat's status, written by a spawned task. For a pure relay
  // this waits for the registry (at most the relay check limit, 2 s): call it where blocking is
  // allowed, before replying to the heartbeat.
  void handle_heartbeat(const cindral::Heartbeat& heartbeat);

  // The node-report rules; never waits for the database.
  void handle_node_report(cindral::NodeReport report);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::shared_ptr<NodeRecorder> recorder_;
  NodeIdentity identity_;
  bool is_relay_;
  std::shared_ptr<RelayState> relay_state_;
  OutboundSend outbound_;
  std::shared_ptr<NodeReportSlot> slot_ = std::make_shared<NodeReportSlot>();

  std::mutex mutex_;  // the times below
  std::optional<SteadyTime> last_status_write_;
  std::optional<SteadyTime> older_accepted_;
  std::optional<SteadyTime> newer_accepted_;
  std::optional<SteadyTime> last_cut_warning_;
  std::optional<SteadyTime> last_drop_warning_;
};

}  // namespace quorvel::rpc
