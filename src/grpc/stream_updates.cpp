#include "grpc/stream_updates.hpp"

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "grpc/client_credentials.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/node_report.hpp"
#include "grpc/service.hpp"
#include "grpc/stream_fan_out.hpp"
#include "grpc/stream_registry.hpp"
#include "grpc/stream_snapshot.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "proto/cindral.pb.h"
#include "wire/feature_update.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kStreamTarget = "cindral_backend::grpc";
constexpr std::size_t kOutboundCapacity = 64;

using StreamReactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

grpc::Status stream_status(RpcCode code, std::string message) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
}
grpc::Status stream_status(const RpcStatus& status) {
  return stream_status(status.code, status.message);
}

// Through the bounded decoder every request of the service uses.
std::expected<cindral::StreamRequest, grpc::Status> decode_stream_request(
    const grpc::ByteBuffer& buffer) {
  cindral::StreamRequest request;
  if (grpc::Status status = decode_message(buffer, request); !status.ok()) {
    return std::unexpected(std::move(status));
  }
  return request;
}

cindral::FeatureUpdate own_update(std::int32_t action) {
  cindral::FeatureUpdate update;
  update.set_message_id(Uuid::v4().to_string());
  update.set_action(action);
  return update;
}

cindral::FeatureUpdate stamped_update(std::int32_t action) {
  cindral::FeatureUpdate update = own_update(action);
  update.set_server_time_unix_ms(unix_ms(now()));
  return update;
}

// One item of the outbound queue: a message, or the status that ends the call.
using OutboundItem = std::variant<grpc::ByteBuffer, grpc::Status>;

class UpdateStream;

class UpdateStreamReactor final : public StreamReactor {
 public:
  // Without a stream the call is only finished.
  explicit UpdateStreamReactor(std::shared_ptr<UpdateStream> stream) : stream_(std::move(stream)) {}
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  std::shared_ptr<UpdateStream> stream_;
};

// Everything of one call. Every field below `mutex_` is read and changed under it; reactor
// operations are started under it too (the library never runs a reaction inside them), which
// keeps `reactor_` valid: it is cleared, under the lock, only when the call is done.
class UpdateStream : public std::enable_shared_from_this<UpdateStream> {
 public:
  UpdateStream(std::shared_ptr<const FeatureEvaluationService> service, BlockingPool& blocking,
               std::string peer)
      : service_(std::move(service)),
        blocking_(blocking),
        peer_(std::move(peer)),
        deadline_(blocking.get_executor()),
        recheck_timer_(blocking.get_executor()),
        keepalive_timer_(blocking.get_executor()) {}

  void start(StreamReactor* reactor) {
    std::lock_guard lock(mutex_);
    reactor_ = reactor;
    reactor_->StartRead(&read_buffer_);
    deadline_.expires_after(service_->stream_timings.first_message_limit);
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->on_first_message_deadline();
    });
  }

  void on_read_done(bool ok);
  void on_write_done(bool ok);
  void on_cancel();
  void on_done();

 private:
  void client_left();
  enum class Phase { AwaitingSubscription, Checking, Snapshot, Streaming, Ended };

  // --- the outbound queue -------------------------------------------------------------------

  // Starts the next write, or the final status, when nothing is being written. Under the lock.
  void pump() {
    for (;;) {
      write_next();
      if (finished_ || !reactor_ || task_busy_ || !task_waiting_.empty()) return;
      // Room is left: the update task goes on; done when it queued nothing new.
      if (!step_task()) return;
    }
  }

  void write_next() {
    while (!writing_ && !finished_ && reactor_) {
      // The side producers (heartbeat replies, relay status) first: they wait on one item.
      if (outbound_.size() < kOutboundCapacity && !side_waiting_.empty()) {
        outbound_.push_back(std::move(side_waiting_.front()));
        side_waiting_.pop_front();
        if (read_waits_for_room_ && side_waiting_.empty()) {
          read_waits_for_room_ = false;
          start_next_read();
        }
      }
      while (outbound_.size() < kOutboundCapacity && !task_waiting_.empty()) {
        outbound_.push_back(std::move(task_waiting_.front()));
        task_waiting_.pop_front();
      }
      if (outbound_.empty()) break;
      OutboundItem item = std::move(outbound_.front());
      outbound_.pop_front();
      if (auto* status = std::get_if<grpc::Status>(&item)) {
        finish(std::move(*status));
        break;
      }
      in_flight_ = std::move(std::get<grpc::ByteBuffer>(item));
      writing_ = true;
      reactor_->StartWrite(&in_flight_);
    }
  }

  bool has_room() const { return outbound_.size() + task_waiting_.size() < kOutboundCapacity; }

  void finish(grpc::Status status) {
    if (finished_ || !reactor_) return;
    finished_ = true;
    outbound_.clear();
    task_waiting_.clear();
    side_waiting_.clear();
    reactor_->Finish(std::move(status));
  }

  // A side producer's message; it waits for room like any other.
  void send_side(const cindral::FeatureUpdate& update) {
    if (finished_ || client_gone_) return;
    side_waiting_.push_back(serialized_message(update));
    pump();
  }

  void send_task(OutboundItem item) {
    if (finished_ || client_gone_) return;
    task_waiting_.push_back(std::move(item));
  }

  // --- the first message ---------------------------------------------------------------------

  void on_first_message_deadline() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::AwaitingSubscription) return;
    phase_ = Phase::Ended;
    finish(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no subscribe message within 10 s"));
  }

  void on_first_message(bool ok);
  void accept_subscription(const db::SdkClient& client, cindral::SubscribeRequest request,
                           logic::ClientRevocations::Receiver revocations);

  // --- the inbound reader --------------------------------------------------------------------

  void start_next_read() {
    if (reading_ended_ || finished_ || !reactor_) return;
    reactor_->StartRead(&read_buffer_);
  }

  void on_inbound_message();
  void answer_heartbeat();

  // --- the update task -----------------------------------------------------------------------

  bool step_task();
  void load_snapshot();
  void build_snapshot_batch();
  void snapshot_failed(const RpcStatus& status);
  void finish_snapshot();
  void send_initial_relay_status();
  void start_streaming();
  bool forward_updates();
  void drain_revocations();
  // `tick_taken`: a tick of the re-check interval is consumed, so the next one is armed.
  void recheck(bool after_revocation, bool tick_taken);
  void arm_recheck_timer();
  void arm_keepalive_timer();
  void end_task();
  // Relay status: the registration told at the start and whenever a tick finds it changed.
  OutboundSend relay_outbound();

  std::shared_ptr<const FeatureEvaluationService> service_;
  BlockingPool& blocking_;
  const std::string peer_;

  std::mutex mutex_;
  StreamReactor* reactor_ = nullptr;
  Phase phase_ = Phase::AwaitingSubscription;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer in_flight_;
  // Lists, not deques: an idle stream's queues are empty, and an empty deque still holds a
  // block of its own; ten thousand idle streams would hold three each.
  std::list<OutboundItem> outbound_;
  std::list<OutboundItem> task_waiting_;
  std::list<OutboundItem> side_waiting_;
  bool writing_ = false;
  bool finished_ = false;
  bool client_gone_ = false;
  bool reading_ended_ = false;
  bool read_waits_for_room_ = false;
  bool task_busy_ = false;  // a blocking-pool job of the update task runs
  bool unsubscribed_ = false;

  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer recheck_timer_;
  boost::asio::steady_timer keepalive_timer_;

  // Set when the subscription is accepted.
  Uuid client_id_;
  Uuid team_id_;
  std::string team_id_text_;
  std::string client_secret_;
  Uuid subscription_id_;
  bool is_relay_ = false;
  NodeIdentity identity_;
  FeatureKeyFilter filter_;
  FeatureKeySet initial_on_demand_keys_;
  std::shared_ptr<RelayState> relay_state_ = std::make_shared<RelayState>();
  std::shared_ptr<StreamNodeRecording> recording_;
  std::optional<UpdateReceiver> updates_;
  std::optional<logic::ClientRevocations::Receiver> revocations_;
  bool keepalive_running_ = false;

  // Snapshot progress.
  std::vector<std::string> missing_keys_;
  std::vector<db::Feature> snapshot_flags_;
  std::size_t snapshot_next_ = 0;
  bool snapshot_complete_queued_ = false;

  // Work the update task owes: a re-check from a tick or from a revocation.
  bool recheck_due_ = false;
  bool revocation_due_ = false;
};

void UpdateStreamReactor::OnReadDone(bool ok) {
  if (stream_) stream_->on_read_done(ok);
}
void UpdateStreamReactor::OnWriteDone(bool ok) {
  if (stream_) stream_->on_write_done(ok);
}
void UpdateStreamReactor::OnCancel() {
  if (stream_) stream_->on_cancel();
}
void UpdateStreamReactor::OnDone() {
  if (stream_) stream_->on_done();
  delete this;
}

void UpdateStream::on_read_done(bool ok) {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::AwaitingSubscription) {
    lock.unlock();
    on_first_message(ok);
    return;
  }
  if (!ok) {
    // The client closed its side (or the call ended): only the reader stops.
    reading_ended_ = true;
    return;
  }
  lock.unlock();
  on_inbound_message();
}

void UpdateStream::on_first_message(bool ok) {
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::AwaitingSubscription) return;  // the deadline came first
  deadline_.cancel();
  auto refuse = [&](RpcCode code, std::string message) {
    phase_ = Phase::Ended;
    finish(stream_status(code, std::move(message)));
  };
  if (!ok) return refuse(RpcCode::InvalidArgument, "missing subscribe message");
  auto request = decode_stream_request(read_buffer_);
  read_buffer_.Clear();
  if (!request) {
    phase_ = Phase::Ended;
    return finish(std::move(request.error()));
  }
  if (!request->has_subscribe()) {
    return refuse(RpcCode::InvalidArgument, "first message must be subscribe");
  }
  cindral::SubscribeRequest subscribe = std::move(*request->mutable_subscribe());
  if (subscribe.client_id().empty() || subscribe.client_secret().empty()) {
    return refuse(RpcCode::InvalidArgument, "client_id and client_secret are required");
  }
  if (!Uuid::parse(subscribe.client_id())) {
    return refuse(RpcCode::InvalidArgument, "client_id must be a UUID");
  }
  phase_ = Phase::Checking;
  // Subscribed before the lookup, so a revocation published meanwhile still reaches the stream.
  auto revocations = service_->revocations.subscribe();
  lock.unlock();
  blocking_.post([self = shared_from_this(), subscribe = std::move(subscribe),
                  revocations = std::move(revocations)]() mutable {
    auto client = check_client_credentials_after_presence(
        *self->service_->clients, subscribe.client_id(), subscribe.client_secret());
    if (!client) {
      std::lock_guard lock(self->mutex_);
      self->phase_ = Phase::Ended;
      self->finish(stream_status(client.error()));
      return;
    }
    self->accept_subscription(*client, std::move(subscribe), std::move(revocations));
  });
}

void UpdateStream::accept_subscription(const db::SdkClient& client,
                                       cindral::SubscribeRequest request,
                                       logic::ClientRevocations::Receiver revocations) {
  const FeatureEvaluationService& service = *service_;
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::Checking || client_gone_) return;
  client_id_ = client.id;
  team_id_ = client.team_id;
  team_id_text_ = client.team_id.to_string();
  client_secret_ = std::move(*request.mutable_client_secret());
  is_relay_ = request.role() == cindral::SUBSCRIBER_ROLE_RELAY;
  identity_ = build_node_identity(client_id_, request.node_id(), grpc_peer_address(peer_));
  if (is_relay_) identity_.role = "relay";
  subscription_id_ = Uuid::v4();
  if (request.feature_keys_size() > 0) {
    filter_.emplace(request.feature_keys().begin(), request.feature_keys().end());
  }
  if (service.node_recorder) {
    recording_ = std::make_shared<StreamNodeRecording>(service.node_recorder, identity_, is_relay_,
                                                       relay_state_, relay_outbound());
    recording_->record_subscription();
  }
  service.stream_subscriptions->add(client_id_, subscription_id_, filter_);
  // Before the snapshot is read: no change committed from now on can be missed.
  updates_.emplace(service.update_fan_out->subscribe());
  initial_on_demand_keys_ = service.on_demand_keys->keys_of(client_id_);
  revocations_.emplace(std::move(revocations));
  phase_ = Phase::Snapshot;
  std::weak_ptr<UpdateStream> weak = weak_from_this();
  auto wake = [weak, &blocking = blocking_] {
    blocking.post([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->pump();
      }
    });
  };
  // Changes wake the stream on the fan-out's writer, which filters and starts the write right
  // there: a change's writes spread over the writers instead of queueing on the pool.
  updates_->set_notify([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->pump();
    }
  });
  revocations_->set_notify(wake);
  start_next_read();
  task_busy_ = true;
  lock.unlock();
  load_snapshot();
}

// --- inbound reader -------------------------------------------------------------------------

void UpdateStream::on_inbound_message() {
  std::unique_lock lock(mutex_);
  auto request = decode_stream_request(read_buffer_);
  read_buffer_.Clear();
  if (!request) {
    // An unreadable message ends the reader; the stream goes on.
    reading_ended_ = true;
    return;
  }
  if (request->has_heartbeat()) {
    // The status rule may wait for the relay registry (pure relays): not on a reactor thread.
    lock.unlock();
    blocking_.post([self = shared_from_this(), heartbeat = request->heartbeat()] {
      if (self->recording_) self->recording_->handle_heartbeat(heartbeat);
      self->answer_heartbeat();
    });
    return;
  }
  if (request->has_node_report()) {
    auto recording = recording_;
    lock.unlock();
    if (recording) recording->handle_node_report(std::move(*request->mutable_node_report()));
    lock.lock();
  }
  // Acks, repeated subscriptions and empty messages: nothing to do.
  start_next_read();
}

void UpdateStream::answer_heartbeat() {
  cindral::FeatureUpdate reply = stamped_update(wire::kUpdateHeartbeat);
  std::lock_guard lock(mutex_);
  // The next message is read once the reply has room.
  read_waits_for_room_ = true;
  send_side(reply);
  if (finished_ || client_gone_) return;
  if (read_waits_for_room_ && side_waiting_.empty()) {
    read_waits_for_room_ = false;
    start_next_read();
  }
}

OutboundSend UpdateStream::relay_outbound() {
  return [weak = weak_from_this()](cindral::FeatureUpdate update) {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->mutex_);
    if (self->finished_ || self->client_gone_) return false;
    self->send_side(update);
    return true;
  };
}

// --- update task ----------------------------------------------------------------------------

void UpdateStream::load_snapshot() {
  blocking_.post([self = shared_from_this()] {
    FeatureKeySet on_demand;
    FeatureKeyFilter filter;
    {
      std::lock_guard lock(self->mutex_);
      on_demand = self->initial_on_demand_keys_;
      filter = self->filter_;
    }
    auto plan = load_snapshot_plan(*self->service_->features, self->team_id_, self->client_id_,
                                   filter, on_demand);
    std::lock_guard lock(self->mutex_);
    self->task_busy_ = false;
    if (self->phase_ != Phase::Snapshot) return;
    if (!plan) {
      self->snapshot_failed(plan.error());
      return self->pump();
    }
    for (const std::string& key : plan->missing_keys) {
      cindral::FeatureUpdate removal = own_update(wire::kUpdateDelete);
      removal.set_feature_key(key);
      self->send_task(serialized_message(removal));
    }
    self->snapshot_flags_ = std::move(plan->flags);
    self->pump();
  });
}

void UpdateStream::build_snapshot_batch() {
  const std::size_t begin = snapshot_next_;
  const std::size_t end = std::min(snapshot_flags_.size(), begin + kSnapshotBatchSize);
  std::vector<db::Feature> batch(std::make_move_iterator(snapshot_flags_.begin() + begin),
                                 std::make_move_iterator(snapshot_flags_.begin() + end));
  snapshot_next_ = end;
  task_busy_ = true;
  blocking_.post([self = shared_from_this(), batch = std::move(batch)]() mutable {
    auto built = logic::build_snapshot_features(*self->service_->features, std::move(batch));
    std::lock_guard lock(self->mutex_);
    self->task_busy_ = false;
    if (self->phase_ != Phase::Snapshot) return;
    if (!built) {
      self->snapshot_failed(snapshot_db_error(built.error()));
      return self->pump();
    }
    for (cindral::FeatureFull& feature : *built) {
      cindral::FeatureUpdate update = own_update(wire::kUpdateSnapshot);
      *update.mutable_feature() = std::move(feature);
      self->send_task(serialized_message(update));
    }
    self->pump();
  });
}

void UpdateStream::snapshot_failed(const RpcStatus& status) {
  log::log_limited(*log::get(kStreamTarget), spdlog::level::err, "snapshot",
                   "gRPC: Failed to send snapshot for client {}: {}", client_id_.to_string(),
                   status.message);
  send_task(stream_status(status));
  end_task();
}

void UpdateStream::finish_snapshot() {
  send_task(serialized_message(stamped_update(wire::kUpdateSnapshotComplete)));
  log::get(kStreamTarget)->info("gRPC: Snapshot sent successfully");
  snapshot_flags_.clear();
  snapshot_flags_.shrink_to_fit();
  snapshot_complete_queued_ = true;
}

// Blocking (the registry read); runs on the pool without the stream's lock, which the relay
// state's lock always comes before.
void UpdateStream::send_initial_relay_status() {
  const std::string& node_key = identity_.node_key;
  const bool without_node_id = node_key.size() >= 5 && node_key.starts_with("addr:");
  {
    std::lock_guard relay_lock(relay_state_->mutex);
    cindral::RelayStatus status;
    if (without_node_id) {
      status.set_reason("relay needs a node_id");
    } else if (auto found = service_->edge_relays->find_relay(node_key); !found) {
      log::log_limited(*log::get(kEdgeNodesLogTarget), spdlog::level::warn, "relay registry",
                       "Failed to read the relay registry for {}: {}", node_key,
                       found.error().message());
      status.set_reason("registry unavailable");
    } else if (!*found) {
      status.set_reason("relay not registered");
    } else {
      status.set_registered(true);
    }
    relay_state_->last_registration =
        status.registered() ? RelayRegistration::Registered : RelayRegistration::NotRegistered;
    // The task's earlier messages have all gone to the queue; the relay's status messages keep
    // their order with those of the refreshes on the side queue.
    std::lock_guard lock(mutex_);
    send_side(wire::build_relay_status_update(std::move(status)));
  }
  std::lock_guard lock(mutex_);
  task_busy_ = false;
  if (phase_ != Phase::Snapshot) return;
  if (!without_node_id) {
    keepalive_running_ = true;
    arm_keepalive_timer();
  }
  start_streaming();
  pump();
}

void UpdateStream::start_streaming() {
  phase_ = Phase::Streaming;
  arm_recheck_timer();
}

void UpdateStream::arm_recheck_timer() {
  recheck_timer_.expires_after(service_->stream_timings.recheck_period);
  recheck_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->phase_ != Phase::Streaming) return;
    self->recheck_due_ = true;
    self->pump();
  });
}

void UpdateStream::arm_keepalive_timer() {
  keepalive_timer_.expires_after(service_->stream_timings.relay_keepalive_period);
  keepalive_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->keepalive_running_ || self->client_gone_ || self->finished_) return;
    }
    // A tick: tell the relay when its registration changed; the registry read blocks.
    self->blocking_.post([self] {
      auto refreshed =
          refresh_relay_registration(self->identity_.node_key, *self->relay_state_,
                                     self->relay_outbound(), *self->service_->edge_relays);
      if (!refreshed) {
        log::log_limited(*log::get(kStreamTarget), spdlog::level::warn, "relay status",
                         "gRPC: Keeping the status of relay {}: registry unavailable: {}",
                         self->identity_.node_key, refreshed.error().message());
      }
      std::lock_guard lock(self->mutex_);
      if (self->keepalive_running_) self->arm_keepalive_timer();
    });
  });
}

// Moves the update task one step on without waiting; true when it queued something to send.
// Under the lock.
bool UpdateStream::step_task() {
  if (task_busy_ || !task_waiting_.empty()) return false;
  switch (phase_) {
    case Phase::AwaitingSubscription:
    case Phase::Checking:
    case Phase::Ended:
      return false;
    case Phase::Snapshot:
      if (snapshot_next_ < snapshot_flags_.size()) {
        build_snapshot_batch();
        return false;
      }
      if (!snapshot_complete_queued_) {
        finish_snapshot();
        return true;
      }
      if (is_relay_) {
        task_busy_ = true;
        blocking_.post([self = shared_from_this()] { self->send_initial_relay_status(); });
        return false;
      }
      start_streaming();
      break;
    case Phase::Streaming:
      break;
  }
  if (client_gone_) {
    end_task();
    return false;
  }
  drain_revocations();
  if (revocation_due_ || recheck_due_) {
    const bool after_revocation = revocation_due_;
    const bool tick_taken = recheck_due_;
    revocation_due_ = recheck_due_ = false;
    recheck(after_revocation, tick_taken);
    return false;
  }
  return forward_updates();
}

void UpdateStream::drain_revocations() {
  if (!revocations_) return;
  for (;;) {
    auto got = revocations_->try_recv();
    if (auto* revocation = std::get_if<logic::ClientRevocation>(&got)) {
      if (revocation->client_id == client_id_) revocation_due_ = true;
    } else if (std::holds_alternative<broadcast::Lagged>(got)) {
      revocation_due_ = true;
    } else if (std::holds_alternative<broadcast::Closed>(got)) {
      revocations_.reset();  // nothing more will come; the stream goes on without
      return;
    } else {
      return;
    }
  }
}

// Reads changes while the outbound queue has room; true when something was queued.
bool UpdateStream::forward_updates() {
  if (!updates_) return false;
  bool queued = false;
  static const auto logger = log::get(kStreamTarget);
  while (has_room()) {
    auto got = updates_->try_recv();
    if (std::holds_alternative<broadcast::Empty>(got)) return queued;
    if (std::holds_alternative<broadcast::Closed>(got)) {
      // The server is stopping: the stream ends normally, and the client reconnects elsewhere.
      send_task(grpc::Status::OK);
      end_task();
      return true;
    }
    const bool lagged = std::holds_alternative<broadcast::Lagged>(got) ||
                        ends_stream_as_lagged(*std::get<std::shared_ptr<const PreparedUpdate>>(got),
                                              team_id_text_, updates_->subscribed_at());
    if (lagged) {
      cindral::FeatureUpdate notice = own_update(wire::kUpdateLagged);
      notice.set_error("lagged");
      send_task(serialized_message(notice));
      send_task(
          stream_status(RpcCode::ResourceExhausted, "update stream fell behind; retry later"));
      end_task();
      return true;
    }
    const PreparedUpdate& update = *std::get<std::shared_ptr<const PreparedUpdate>>(got);
    if (update.lagged) continue;  // a resync order for other streams
    if (!update.team_id || *update.team_id != team_id_text_) {
      logger->debug("gRPC: Filtering out update message_id={} (other team)", update.message_id);
      continue;
    }
    const std::string& key = update.filter_key;
    bool deliver = service_->on_demand_keys->contains(client_id_, key);
    if (!deliver) {
      deliver = service_->stream_subscriptions->admits(client_id_, subscription_id_, key) ==
                SubscriptionVerdict::Admitted;
    }
    if (!deliver) {
      logger->debug("gRPC: Filtering out update message_id={} key='{}' (not in subscription keys)",
                    update.message_id, key);
      continue;
    }
    // No line per stream: the change's one line, once every stream is done with it, counts
    // the streams that got it.
    count_delivery(update);
    send_task(delivered_message(update, now()));
    queued = true;
  }
  return queued;
}

void UpdateStream::recheck(bool after_revocation, bool tick_taken) {
  task_busy_ = true;
  blocking_.post([self = shared_from_this(), after_revocation, tick_taken] {
    std::optional<RpcStatus> refused;
    auto client = self->service_->clients->get_client(self->client_id_);
    if (!client) {
      if (client.error().kind() == ErrorKind::NotFound) {
        refused = RpcStatus{RpcCode::NotFound, "client not found"};
      } else {
        log::log_limited(*log::get(kStreamTarget), spdlog::level::warn, "credential re-check",
                         "gRPC: Could not re-check the credentials of client {}: {}",
                         self->client_id_.to_string(), client.error().message());
      }
    } else if (auto check = client_credentials_error_message(*client, self->client_secret_);
               !check) {
      refused = std::move(check.error());
    }
    if (refused) {
      if (after_revocation) {
        log::get(kStreamTarget)
            ->info("gRPC: Ending update stream of deleted client {}: {}",
                   self->client_id_.to_string(), refused->message);
      } else {
        log::get(kStreamTarget)
            ->info("gRPC: Ending update stream of client {}: {}", self->client_id_.to_string(),
                   refused->message);
      }
      if (self->is_relay_) {
        // The answer does not matter: a registration that changed is pushed by the refresh.
        (void)refresh_relay_registration(self->identity_.node_key, *self->relay_state_,
                                         self->relay_outbound(), *self->service_->edge_relays);
      }
    }
    std::lock_guard lock(self->mutex_);
    self->task_busy_ = false;
    if (self->phase_ != Phase::Streaming) return;
    if (refused) {
      self->send_task(stream_status(*refused));
      self->end_task();
    } else if (tick_taken) {
      self->arm_recheck_timer();
    }
    self->pump();
  });
}

// The update task ends: its timers stop and the stream leaves the registries. What it queued
// is still written. Under the lock.
void UpdateStream::end_task() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  recheck_timer_.cancel();
  keepalive_running_ = false;
  keepalive_timer_.cancel();
  updates_.reset();
  revocations_.reset();
  if (!unsubscribed_) {
    unsubscribed_ = true;
    unsubscribe_stream(*service_->on_demand_keys, *service_->stream_subscriptions, client_id_,
                       subscription_id_);
  }
}

// --- the call's end -------------------------------------------------------------------------

void UpdateStream::on_write_done(bool ok) {
  std::lock_guard lock(mutex_);
  writing_ = false;
  in_flight_.Clear();
  if (!ok) {
    // Nobody reads the stream any more.
    client_gone_ = true;
    if (phase_ == Phase::Streaming) {
      log::get(kStreamTarget)->warn("gRPC: Client stream closed, stopping update task");
    }
    end_task();
    finish(grpc::Status::CANCELLED);
    return;
  }
  pump();
}

// The client went away (or the call is over): the stream leaves the registries at once,
// whatever the update task is doing. Under the lock.
void UpdateStream::client_left() {
  client_gone_ = true;
  deadline_.cancel();
  const bool subscribed = phase_ != Phase::AwaitingSubscription && phase_ != Phase::Checking;
  if (subscribed) end_task();
  phase_ = Phase::Ended;
}

void UpdateStream::on_cancel() {
  std::lock_guard lock(mutex_);
  client_left();
  finish(grpc::Status::CANCELLED);
}

void UpdateStream::on_done() {
  std::lock_guard lock(mutex_);
  client_left();
  reactor_ = nullptr;
  outbound_.clear();
  task_waiting_.clear();
  side_waiting_.clear();
}

}  // namespace

StreamReactor* start_stream_updates(grpc::CallbackServerContext* context,
                                    std::shared_ptr<const FeatureEvaluationService> service,
                                    BlockingPool& blocking) {
  if (!service) {
    auto* reactor = new UpdateStreamReactor(nullptr);
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
    return reactor;
  }
  auto stream = std::make_shared<UpdateStream>(std::move(service), blocking, context->peer());
  auto* reactor = new UpdateStreamReactor(stream);
  stream->start(reactor);
  return reactor;
}

}  // namespace quorvel::rpc
