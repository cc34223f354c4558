#include "cluster/forwarders.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "cluster/discovery.hpp"
#include "cluster/message.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::cluster {
namespace {

// The forwarders run on the I/O threads: the log lines must never wait for a sink.
const std::shared_ptr<spdlog::logger>& forwarder_logger() {
  static const auto logger = log::get_async(kClusterLogTarget);
  return logger;
}

// Items handled per turn on the strand before it is handed to other work.
constexpr int kItemsPerTurn = 64;

// Drains one receiver of a local channel on a strand, an item at a time, until the channel
// closes or the forwarder is aborted.
template <class T>
class Forwarder : public std::enable_shared_from_this<Forwarder<T>> {
 public:
  using Receiver = typename Broadcast<T>::Receiver;
  using Forward = void (*)(ClusterContext&, const T&);
  using Lag = void (*)(ClusterContext&, std::uint64_t missed);

  Forwarder(std::shared_ptr<ClusterContext> context, Receiver receiver, Forward forward, Lag lag)
      : context_(std::move(context)),
        strand_(boost::asio::make_strand(context_->executor)),
        receiver_(std::move(receiver)),
        forward_(forward),
        lag_(lag) {}

  void start() {
    std::weak_ptr<Forwarder> weak = this->shared_from_this();
    auto strand = strand_;
    std::lock_guard lock(mutex_);
    // May call back at once when items are waiting; that only posts.
    receiver_->set_notify([weak, strand] {
      if (auto self = weak.lock()) boost::asio::post(strand, [self] { self->drain(); });
    });
  }

  void abort() {
    // Waits for an item being handled on the strand, so none is handled once this returns.
    std::lock_guard lock(mutex_);
    receiver_.reset();
  }

 private:
  void drain() {
    for (int handled = 0; handled < kItemsPerTurn; ++handled) {
      std::lock_guard lock(mutex_);
      if (!receiver_) return;
      auto got = receiver_->try_recv();
      if (auto* item = std::get_if<T>(&got)) {
        forward_(*context_, *item);
      } else if (auto* lagged = std::get_if<broadcast::Lagged>(&got)) {
        lag_(*context_, lagged->missed);
      } else {
        // Empty: the receiver's notify comes with the next item. Closed: the channel is done.
        if (std::holds_alternative<broadcast::Closed>(got)) receiver_.reset();
        return;
      }
    }
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->drain(); });
  }

  const std::shared_ptr<ClusterContext> context_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::mutex mutex_;
  std::optional<Receiver> receiver_;  // gone once aborted or closed
  const Forward forward_;
  const Lag lag_;
};

// What the caller holds. The strand work queued for a forwarder keeps it alive and, under a
// steady flow, would keep it draining; so letting go of the handle aborts it.
template <class T>
class ForwarderHandle final : public ClusterTask {
 public:
  explicit ForwarderHandle(std::shared_ptr<Forwarder<T>> forwarder)
      : forwarder_(std::move(forwarder)) {}
  ForwarderHandle(const ForwarderHandle&) = delete;
  ForwarderHandle& operator=(const ForwarderHandle&) = delete;
  ~ForwarderHandle() override { forwarder_->abort(); }

  void abort() override { forwarder_->abort(); }

 private:
  const std::shared_ptr<Forwarder<T>> forwarder_;
};

template <class T>
std::shared_ptr<ClusterTask> start_forwarder(std::shared_ptr<ClusterContext> context,
                                             typename Broadcast<T>::Receiver receiver,
                                             typename Forwarder<T>::Forward forward,
                                             typename Forwarder<T>::Lag lag) {
  auto forwarder =
      std::make_shared<Forwarder<T>>(std::move(context), std::move(receiver), forward, lag);
  forwarder->start();
  return std::make_shared<ForwarderHandle<T>>(std::move(forwarder));
}

void forward_feature_update(ClusterContext& context, const cindral::FeatureUpdate& update) {
  const auto& logger = forwarder_logger();
  const std::string& id = update.message_id();
  logger->debug("Cluster node {} received feature update message_id={}", context.node_id, id);
  if (id.empty()) {
    logger->debug("Cluster node {} skipping update with empty message_id", context.node_id);
    return;
  }
  if (!context.seen_feature_updates.check_and_insert(id)) {
    logger->debug("Cluster node {} skipping duplicate update message_id={}", context.node_id, id);
    return;
  }
  logger->info("Cluster node {} forwarding feature update message_id={} to {} peers",
               context.node_id, id, context.outbound_frames.receiver_count());
  cindral::ClusterMessage message;
  message.set_node_id(context.node_id);
  *message.mutable_feature_update() = update;
  auto frame = encode_cluster_message(message);
  if (!frame) {
    // Too large for any frame, so it cannot go out: the peers keep the flag as it was until a
    // later change of it reaches them.
    log::log_limited(*logger, spdlog::level::warn, "forward update",
                     "Cluster node {} could not forward feature update message_id={}: {}",
                     context.node_id, id, frame.error());
    return;
  }
  const std::size_t reached = context.outbound_frames.send(*std::move(frame));
  logger->info("Cluster node {} sent to {} receivers", context.node_id, reached);
}

void feature_forwarder_lagged(ClusterContext& context, std::uint64_t missed) {
  log::log_limited(*forwarder_logger(), spdlog::level::warn, "feature lag",
                   "Cluster feature forwarder lagged {} messages; consider increasing buffer.",
                   missed);
  // The changes it missed never reach the peers: a null item orders every link to end, so that
  // the peers reconnect and catch up.
  context.outbound_frames.send(nullptr);
}

void forward_evaluation_event(ClusterContext& context, const logic::FeatureEvaluationEvent& event) {
  if (!context.seen_evaluation_events.check_and_insert(event.event_id.to_string())) return;
  cindral::ClusterMessage message;
  message.set_node_id(context.node_id);
  *message.mutable_evaluation_event() = to_cluster_evaluation_event(event);
  auto frame = encode_cluster_message(message);
  if (!frame) {
    log::log_limited(*forwarder_logger(), spdlog::level::warn, "forward event",
                     "Cluster node {} could not forward evaluation event {}: {}", context.node_id,
                     event.event_id, frame.error());
    return;
  }
  context.outbound_frames.send(*std::move(frame));
}

void evaluation_forwarder_lagged(ClusterContext&, std::uint64_t missed) {
  // Evaluation events are best effort: the peers do without the ones missed.
  log::log_limited(*forwarder_logger(), spdlog::level::warn, "evaluation lag",
                   "Cluster evaluation forwarder lagged {} messages; consider increasing buffer.",
                   missed);
}

}  // namespace

std::shared_ptr<ClusterTask> forward_features_to_peers(std::shared_ptr<ClusterContext> context) {
  auto receiver = context->local_updates.subscribe();
  forwarder_logger()->info("Cluster node {} starting forward_feature_updates task",
                           context->node_id);
  return start_forwarder<cindral::FeatureUpdate>(std::move(context), std::move(receiver),
                                                 forward_feature_update, feature_forwarder_lagged);
}

std::shared_ptr<ClusterTask> forward_evaluations_to_peers(std::shared_ptr<ClusterContext> context) {
  auto receiver = context->local_evaluations.subscribe();
  return start_forwarder<logic::FeatureEvaluationEvent>(std::move(context), std::move(receiver),
                                                        forward_evaluation_event,
                                                        evaluation_forwarder_lagged);
}

}  // namespace quorvel::cluster
