#include "cluster/cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "cluster/admission.hpp"
#include "cluster/connector.hpp"
#include "cluster/discovery.hpp"
#include "cluster/forwarders.hpp"
#include "cluster/inbound.hpp"
#include "cluster/listener.hpp"
#include "cluster/live_nodes.hpp"
#include "cluster/resync.hpp"
#include "cluster/tls.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/delivery/cluster_node.hpp"

namespace quorvel::cluster {
namespace {

constexpr std::chrono::milliseconds kLeastReconnectDelay{250};
constexpr std::chrono::seconds kResyncRepeatAfter{2};
constexpr std::chrono::seconds kLinkSettleMargin{1};

// Peers link to this node only under a name its certificate gives it: a node id the
// certificate does not name would leave the node refused by every peer, so it does not start.
std::optional<std::string> node_identity_problem(const config::ClusterConfig& cluster,
                                                 const std::vector<std::string>& names) {
  const std::string file = text::debug_quote(cluster.tls_cert_file.value_or(""));
  const std::string named =
      names.empty() ? std::string("no name (neither a subject common name nor a DNS name)")
                    : describe_names(names);
  if (!cluster.node_id) {
    return fmt::format(
        "cluster mode needs cluster.node_id: peers link to a node only under a name its "
        "certificate gives it, and the certificate in cluster.tls_cert_file {} names {}",
        file, named);
  }
  if (std::ranges::find(names, *cluster.node_id) != names.end()) return std::nullopt;
  return fmt::format(
      "cluster.node_id {} is not a name of the certificate in cluster.tls_cert_file {}, which "
      "names {}: peers link to a node only under its certificate's subject common name or one of "
      "its DNS names, compared exactly; set cluster.node_id to one of them or issue a certificate "
      "that names it",
      text::debug_quote(*cluster.node_id), file, named);
}

// Discovery's connectors: one link connector per peer address.
class LinkConnectors final : public PeerConnectors {
 public:
  LinkConnectors(std::shared_ptr<ClusterContext> context, std::chrono::milliseconds delay)
      : context_(std::move(context)), delay_(delay) {}

  void start(const std::string& address) override {
    auto connector = run_peer_connector(address, delay_, context_);
    std::shared_ptr<ClusterTask> replaced;
    {
      const std::lock_guard lock(mutex_);
      replaced = std::exchange(running_[address], std::move(connector));
    }
    // One connector per address: a second start must not leave the first running unseen.
    if (replaced) replaced->abort();
  }

  void abort(const std::string& address) override {
    std::shared_ptr<ClusterTask> connector;
    {
      const std::lock_guard lock(mutex_);
      auto found = running_.find(address);
      if (found == running_.end()) return;
      connector = std::move(found->second);
      running_.erase(found);
    }
    connector->abort();
  }

 private:
  const std::shared_ptr<ClusterContext> context_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClusterTask>> running_;
};

// Discovery's loops run until the process ends; stopping the discovery turns their later passes
// into nothing, aborts every connector and deletes this node's row.
class DiscoveryTask final : public ClusterTask {
 public:
  DiscoveryTask(std::shared_ptr<LinkConnectors> connectors,
                std::shared_ptr<PeerDiscovery> discovery)
      : connectors_(std::move(connectors)), discovery_(std::move(discovery)) {}

  void abort() override { discovery_->stop(); }

 private:
  // Held for the discovery, which knows them by reference.
  std::shared_ptr<LinkConnectors> connectors_;
  std::shared_ptr<PeerDiscovery> discovery_;
};

}  // namespace

// The catch-up's orders: what the change log tells of a window, sent to the update streams.
class ResyncOrders {
 public:
  ResyncOrders(std::shared_ptr<db::ChangeFeed> feed, logic::StreamResyncs::Sender out)
      : feed_(std::move(feed)), changes_(*feed_), out_(std::move(out)) {}

  // `cutoff`: the streams that subscribed later are spared whatever an order says.
  void send(std::chrono::steady_clock::time_point window_start,
            std::chrono::steady_clock::time_point cutoff) {
    if (released_.load(std::memory_order_acquire)) return;
    for (auto& order : changes_.orders_since(std::max(window_start, started_))) {
      order.subscribed_before = std::min(order.subscribed_before, cutoff);
      out_.send(std::move(order));
    }
  }

  // The cluster has stopped: a link winding down or a pending repeat ends no stream.
  void release() { released_.store(true, std::memory_order_release); }

 private:
  // Declared before the log, which reads it, so it outlives the log.
  const std::shared_ptr<db::ChangeFeed> feed_;
  // What the log knows begins at its creation, and so does every window it answers.
  TeamChangeLog changes_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const logic::StreamResyncs::Sender out_;
  std::atomic<bool> released_{false};
};

std::string cluster_node_id(const config::ClusterConfig& cluster) {
  return cluster.node_id ? *cluster.node_id : Uuid::v4().to_string();
}

std::chrono::milliseconds reconnect_delay(const config::ClusterConfig& cluster) {
  // Past what a duration of milliseconds holds the delay stays at its largest.
  const auto configured =
      std::min<std::uint64_t>(cluster.reconnect_delay_ms,
                              static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(configured)),
                  kLeastReconnectDelay);
}

ClusterHandle::ClusterHandle(std::vector<std::shared_ptr<ClusterTask>> tasks,
                             std::shared_ptr<ClusterContext> context,
                             std::shared_ptr<ResyncOrders> resyncs,
                             std::shared_ptr<PeerDiscovery> discovery,
                             DiscoverySettings discovery_settings)
    : tasks_(std::move(tasks)),
      context_(std::move(context)),
      resyncs_(std::move(resyncs)),
      discovery_(std::move(discovery)),
      discovery_settings_(std::move(discovery_settings)) {}

ClusterHandle::~ClusterHandle() {
  for (const auto& task : tasks_) task->abort();
  resyncs_->release();
}

bool ClusterHandle::first_sighting_of_update(std::string_view message_id) {
  return context_->seen_feature_updates.check_and_insert(message_id);
}

bool ClusterHandle::first_sighting_of_event(std::string_view event_id) {
  return context_->seen_evaluation_events.check_and_insert(event_id);
}

std::expected<std::unique_ptr<ClusterHandle>, std::string> start_cluster(
    const config::ClusterConfig& cluster, Runtime& runtime, ClusterInputs inputs) {
  auto logger = log::get(kClusterLogTarget);
  if (!cluster.enabled) {
    logger->info("Cluster replication disabled via configuration.");
    return nullptr;
  }
  // Start-up refuses cluster mode without the three files; loading them may still fail.
  auto tls = load_cluster_tls(cluster.tls_cert_file.value_or(""), cluster.tls_key_file.value_or(""),
                              cluster.tls_ca_file.value_or(""));
  if (!tls) return std::unexpected(tls.error());
  if (auto problem = node_identity_problem(cluster, own_certificate_names(**tls))) {
    return std::unexpected(*problem);
  }

  const std::string node_id = cluster_node_id(cluster);
  const DiscoverySettings settings = DiscoverySettings::from_config(cluster, node_id);
  auto context = std::make_shared<ClusterContext>(node_id, settings.advertised,
                                                  std::move(inputs.feature_updates),
                                                  std::move(inputs.evaluation_events));
  context->foreign_updates = std::move(inputs.foreign_updates);
  context->executor = runtime.get_executor();
  context->blocking = &runtime.blocking();
  context->tls = std::move(*tls);
  context->live_nodes =
      std::make_shared<LiveNodes>(db::ClusterNodeRepository(inputs.pool), settings.stale_threshold,
                                  settings.heartbeat_interval);
  context->handle_frame = [weak = std::weak_ptr<ClusterContext>(context)](
                              const std::string& label, FrameBytes frame,
                              std::function<void()> resume) {
    // The links hold the context; a frame handed over while it is being released finds none.
    if (auto held = weak.lock()) {
      handle_inbound_frame(held, label, std::move(frame), std::move(resume));
    } else {
      resume();
    }
  };
  context->admit_peer = [weak = std::weak_ptr<ClusterContext>(context)](
                            std::vector<std::string> names,
                            std::function<void(std::optional<std::string>)> done) {
    if (auto held = weak.lock()) {
      admit_live_peer(held, std::move(names), std::move(done));
    } else {
      done("the cluster is stopping");
    }
  };
  auto resyncs = std::make_shared<ResyncOrders>(std::move(inputs.change_feed),
                                                std::move(inputs.stream_resyncs));
  context->resync =
      [resyncs, executor = context->executor](std::chrono::steady_clock::time_point window_start) {
        // Only a stream that subscribed before the peer's end of the link began to take frames can
        // have missed one; that end begins a moment after this one, well within the margin. A
        // stream that subscribed later read the database after whatever the link did not carry.
        const auto linked = std::chrono::steady_clock::now() + kLinkSettleMargin;
        resyncs->send(window_start, linked);
        // A change the peer committed before the link came back may reach this node's change feed
        // a moment after the link: asked again a little later, the same window holds it.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, kResyncRepeatAfter);
        timer->async_wait(
            [timer, resyncs, window_start, linked](const boost::system::error_code& error) {
              if (!error) resyncs->send(window_start, linked);
            });
      };

  logger->info("Starting cluster replication node {} listening on {}", node_id,
               cluster.listen_addr);
  std::vector<std::shared_ptr<ClusterTask>> tasks;
  tasks.push_back(run_cluster_listener(cluster.listen_addr, context));
  tasks.push_back(forward_features_to_peers(context));
  tasks.push_back(forward_evaluations_to_peers(context));

  auto connectors = std::make_shared<LinkConnectors>(context, reconnect_delay(cluster));
  auto discovery = std::make_shared<PeerDiscovery>(db::ClusterNodeRepository(inputs.pool),
                                                   *connectors, settings);
  tasks.push_back(std::make_shared<DiscoveryTask>(std::move(connectors), discovery));
  return std::make_unique<ClusterHandle>(std::move(tasks), std::move(context), std::move(resyncs),
                                         std::move(discovery), settings);
}

}  // namespace quorvel::cluster
