#include "cluster/cluster.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "app/background.hpp"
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
#include "core/uuid.hpp"
#include "database/delivery/cluster_node.hpp"
#include "scheduler/cluster_discovery.hpp"

namespace quorvel::cluster {
namespace {

constexpr std::chrono::milliseconds kLeastReconnectDelay{250};
constexpr std::chrono::seconds kResyncRepeatAfter{2};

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
                             std::shared_ptr<TeamChangeLog> changes)
    : tasks_(std::move(tasks)), context_(std::move(context)), changes_(std::move(changes)) {}

ClusterHandle::~ClusterHandle() {
  for (const auto& task : tasks_) task->abort();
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

  const std::string node_id = cluster_node_id(cluster);
  const DiscoverySettings settings = DiscoverySettings::from_config(cluster, node_id);
  auto context = std::make_shared<ClusterContext>(node_id, settings.advertised,
                                                  std::move(inputs.feature_updates),
                                                  std::move(inputs.evaluation_events));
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
  // What the log still knows begins at its creation, and so does every window it answers.
  auto changes = std::make_shared<TeamChangeLog>(*inputs.change_feed);
  const auto started = std::chrono::steady_clock::now();
  const auto resync_from = [changes, resyncs = inputs.stream_resyncs,
                            started](std::chrono::steady_clock::time_point window_start) {
    for (auto& order : changes->orders_since(std::max(window_start, started))) {
      resyncs.send(std::move(order));
    }
  };
  context->resync = [resync_from, executor = context->executor](
                        std::chrono::steady_clock::time_point window_start) {
    resync_from(window_start);
    // A change the peer committed just before the link came back may reach this node's change
    // feed a moment after the link: asked again a little later, the same window holds it. A
    // stream that subscribed again since is not ended twice, as it subscribed after the change.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, kResyncRepeatAfter);
    timer->async_wait([timer, resync_from, window_start](const boost::system::error_code& error) {
      if (!error) resync_from(window_start);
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
  // The cluster's own loops: they run whether or not the schedulers are switched off.
  for (auto& task : scheduler::cluster_discovery_tasks(discovery, settings)) {
    app::spawn_periodic_task(runtime, std::move(task));
  }
  tasks.push_back(std::make_shared<DiscoveryTask>(std::move(connectors), std::move(discovery)));
  return std::make_unique<ClusterHandle>(std::move(tasks), std::move(context), std::move(changes));
}

}  // namespace quorvel::cluster
