#include "grpc/stream_fan_out.hpp"

#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::rpc {
namespace {

// Field 7 (`server_time_unix_ms`) of FeatureUpdate as a varint: tag (7 << 3) | 0.
constexpr std::uint8_t kServerTimeTag = 0x38;

constexpr std::string_view kFanOutTarget = "cindral_backend::grpc";

grpc::Slice slice_of(const std::string& bytes) { return grpc::Slice(bytes); }

// The one line a change gets, written when the last stream is done with it. The per-stream line
// it replaces said the same for each stream; the count says how many there were.
void log_deliveries(const PreparedUpdate& update) {
  const std::size_t deliveries = update.deliveries.load(std::memory_order_relaxed);
  if (deliveries == 0) return;
  // Any thread may drop the last reference, a reactor's among them: never wait for a sink.
  static const auto logger = log::get_async(kFanOutTarget);
  logger->info("gRPC: Sending feature update message_id={} key='{}' to {} edge client stream(s)",
               update.message_id, update.filter_key, deliveries);
}

}  // namespace

std::size_t default_fan_out_writers() {
  constexpr std::size_t kWritersPerProcessor = 4;
  constexpr std::size_t kMostWriters = BlockingPool::kDefaultThreads / 2;
  return std::min(usable_processors() * kWritersPerProcessor, kMostWriters);
}

void count_delivery(const PreparedUpdate& update) {
  update.deliveries.fetch_add(1, std::memory_order_relaxed);
}

bool ends_stream_as_lagged(const PreparedUpdate& update, std::string_view team_id,
                           std::chrono::steady_clock::time_point subscribed_at) {
  if (!update.lagged) return false;
  if (!update.subscribed_before) return true;
  if (update.team_id && *update.team_id != team_id) return false;
  return subscribed_at < *update.subscribed_before;
}

std::int64_t unix_ms(Timestamp at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::shared_ptr<const PreparedUpdate> prepare_update(const cindral::FeatureUpdate& update) {
  std::shared_ptr<PreparedUpdate> prepared(new PreparedUpdate, [](PreparedUpdate* done) {
    try {
      log_deliveries(*done);
    } catch (...) {  // a log line is not worth a crash in a destructor
    }
    delete done;
  });
  prepared->action = update.action();
  prepared->message_id = update.message_id();
  if (update.has_feature()) prepared->team_id = update.feature().team_id();
  const bool keyed_by_text = update.action() == wire::kUpdateDelete || !update.has_feature();
  prepared->filter_key = keyed_by_text ? update.feature_key() : update.feature().key();
  prepared->stamped =
      update.action() == wire::kUpdateUpsert || update.action() == wire::kUpdateDelete;
  if (update.action() == wire::kUpdateDelete && update.has_feature()) {
    cindral::FeatureUpdate bare = update;
    bare.clear_feature();
    prepared->bytes = slice_of(bare.SerializeAsString());
  } else {
    prepared->bytes = slice_of(update.SerializeAsString());
  }
  return prepared;
}

grpc::ByteBuffer delivered_message(const PreparedUpdate& update, Timestamp at) {
  if (!update.stamped) return grpc::ByteBuffer(&update.bytes, 1);
  std::array<std::uint8_t, 11> suffix{};
  std::size_t size = 0;
  suffix[size++] = kServerTimeTag;
  auto value = static_cast<std::uint64_t>(unix_ms(at));
  while (value >= 0x80) {
    suffix[size++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  suffix[size++] = static_cast<std::uint8_t>(value);
  const std::array<grpc::Slice, 2> slices = {update.bytes, grpc::Slice(suffix.data(), size)};
  return grpc::ByteBuffer(slices.data(), slices.size());
}

grpc::ByteBuffer serialized_message(const cindral::FeatureUpdate& update) {
  grpc::Slice slice(update.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// --- the receivers ---------------------------------------------------------------------------

namespace {

// A change as a shard holds it until its writer hands it to the shard's streams. The sequence
// is the order the fan-out relayed in: a stream takes only what was relayed after it subscribed.
struct Handed {
  std::uint64_t sequence = 0;
  std::shared_ptr<const PreparedUpdate> update;
};

std::shared_ptr<const PreparedUpdate> lagged_marker() {
  auto lagged = std::make_shared<PreparedUpdate>();
  lagged->lagged = true;
  return lagged;
}

std::shared_ptr<const PreparedUpdate> resync_marker(const logic::StreamResync& order) {
  auto marker = std::make_shared<PreparedUpdate>();
  marker->lagged = true;
  marker->team_id = order.team_id;
  marker->subscribed_before = order.subscribed_before;
  return marker;
}

}  // namespace

struct UpdateReceiver::Inbox {
  using Notify = std::shared_ptr<const std::function<void()>>;

  // Queues what of the batch is the receiver's, and the close; the notify to call (outside the
  // lock) when the owner waits for something.
  Notify deliver(const std::vector<Handed>& batch, bool close) {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    bool added = false;
    for (const Handed& handed : batch) {
      if (handed.sequence < first_sequence) continue;
      push(handed.update);
      added = true;
    }
    if (close) closed = added = true;
    return added ? take_notify() : nullptr;
  }

  void push(const std::shared_ptr<const PreparedUpdate>& update) {
    if (items.size() - head == logic::kFeatureUpdatesCapacity) {
      // The oldest unread change is lost, as on the source channel.
      items[head++].reset();
      ++missed;
    }
    items.push_back(update);
    if (head >= logic::kFeatureUpdatesCapacity) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }

  Notify take_notify() {
    if (!armed) return nullptr;
    armed = false;
    return notify;
  }

  std::mutex mutex;
  // Unread changes from `head` on; a plain vector, as an idle stream's queue is empty and a
  // deque would hold a block for it all the same.
  std::vector<std::shared_ptr<const PreparedUpdate>> items;
  std::size_t head = 0;
  std::uint64_t missed = 0;
  std::uint64_t first_sequence = 0;  // set before the inbox joins its shard
  bool closed = false;
  bool armed = true;  // the last read found nothing
  Notify notify;
};

// A share of the streams. Changes wait here, at most the source channel's capacity of them, for
// the shard's one writer: a pool task that runs only while something waits, so at most one per
// shard and its streams see the changes in the order they were relayed. A writer that falls
// further behind costs the changes beyond the cap, and its streams are told that they lagged,
// instead of the queue growing without bound.
struct UpdateFanOut::Shard {
  explicit Shard(BlockingPool& pool) : blocking(&pool) {}

  BlockingPool* blocking;
  std::mutex mutex;
  std::vector<std::shared_ptr<UpdateReceiver::Inbox>> inboxes;
  std::vector<Handed> waiting;
  std::optional<std::uint64_t> overrun;  // the sequence of the last change dropped at the cap
  bool closing = false;
  bool writing = false;  // a writer task is queued or runs
};

// A receiver's place in its shard; the inbox stays in the shard while this lives.
struct UpdateReceiver::Membership {
  ~Membership() {
    if (!shard) return;
    std::lock_guard lock(shard->mutex);
    auto& inboxes = shard->inboxes;
    if (auto found = std::find(inboxes.begin(), inboxes.end(), inbox); found != inboxes.end()) {
      *found = std::move(inboxes.back());
      inboxes.pop_back();
    }
  }

  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<UpdateFanOut::Shard> shard;  // none for a receiver of a closed fan-out
  std::chrono::steady_clock::time_point subscribed_at = std::chrono::steady_clock::now();
};

UpdateReceiver::UpdateReceiver(std::shared_ptr<Membership> membership)
    : membership_(std::move(membership)) {}
UpdateReceiver::UpdateReceiver(UpdateReceiver&&) noexcept = default;
UpdateReceiver& UpdateReceiver::operator=(UpdateReceiver&&) noexcept = default;
UpdateReceiver::~UpdateReceiver() = default;

UpdateReceiver::Received UpdateReceiver::try_recv() {
  Inbox& inbox = *membership_->inbox;
  std::lock_guard lock(inbox.mutex);
  if (inbox.missed > 0) {
    const broadcast::Lagged lagged{inbox.missed};
    inbox.missed = 0;
    return lagged;
  }
  if (inbox.head < inbox.items.size()) {
    Received item(std::in_place_index<0>, std::move(inbox.items[inbox.head++]));
    if (inbox.head == inbox.items.size()) {
      inbox.items.clear();
      inbox.head = 0;
    }
    return item;
  }
  inbox.armed = true;
  if (inbox.closed) return broadcast::Closed{};
  return broadcast::Empty{};
}

std::chrono::steady_clock::time_point UpdateReceiver::subscribed_at() const {
  return membership_->subscribed_at;
}

void UpdateReceiver::set_notify(std::function<void()> notify) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(notify));
  Inbox& inbox = *membership_->inbox;
  std::lock_guard lock(inbox.mutex);
  inbox.notify = std::move(shared);
  inbox.armed = inbox.head == inbox.items.size() && inbox.missed == 0 && !inbox.closed;
}

// --- the fan-out -----------------------------------------------------------------------------

namespace {

// The shard's writer: hands what waits to every stream of the shard until nothing waits. The
// shard's lock is held only to take the batch and copy the members, so changes queue and
// streams open and end while the writes go on.
void write_shard(const std::shared_ptr<UpdateFanOut::Shard>& shard) {
  std::vector<Handed> batch;
  std::vector<std::shared_ptr<UpdateReceiver::Inbox>> inboxes;
  for (;;) {
    batch.clear();
    bool closing = false;
    {
      std::lock_guard lock(shard->mutex);
      if (shard->waiting.empty() && !shard->overrun && !shard->closing) {
        shard->writing = false;
        return;
      }
      batch.swap(shard->waiting);
      if (shard->overrun) {
        // After the changes that fitted: the dropped ones came after them.
        batch.push_back({*shard->overrun, lagged_marker()});
        shard->overrun.reset();
      }
      closing = std::exchange(shard->closing, false);
      inboxes = shard->inboxes;
    }
    for (const auto& inbox : inboxes) {
      if (auto notify = inbox->deliver(batch, closing)) {
        try {
          (*notify)();
        } catch (...) {
          quorvel::detail::log_escaped_task_exception(std::current_exception());
        }
      }
    }
    inboxes.clear();
  }
}

// Under the shard's lock: starts the writer unless it runs already.
void wake_writer(const std::shared_ptr<UpdateFanOut::Shard>& shard) {
  if (shard->writing) return;
  shard->writing = true;
  shard->blocking->post([shard] {
    try {
      write_shard(shard);
    } catch (...) {
      // The writer must not stay marked as running, or the shard would never be written again.
      {
        std::lock_guard lock(shard->mutex);
        shard->writing = false;
      }
      throw;
    }
  });
}

}  // namespace

struct UpdateFanOut::State : std::enable_shared_from_this<State> {
  State(const logic::FeatureUpdates::Sender& source, BlockingPool& pool, std::size_t writers,
        const std::optional<logic::StreamResyncs::Sender>& resync_source)
      : receiver(source.subscribe()), blocking(pool) {
    if (resync_source) resyncs.emplace(resync_source->subscribe());
    for (std::size_t i = 0; i < std::max<std::size_t>(writers, 1); ++i) {
      shards.push_back(std::make_shared<Shard>(pool));
    }
  }

  // One relay at a time: the receivers have one owner, and order is kept.
  void relay() {
    std::lock_guard lock(mutex);
    if (closed) return;
    relay_resyncs();
    for (;;) {
      auto got = receiver.try_recv();
      if (auto* update = std::get_if<cindral::FeatureUpdate>(&got)) {
        hand_out(prepare_update(*update));
      } else if (std::holds_alternative<broadcast::Lagged>(got)) {
        hand_out(lagged_marker());
      } else {
        return;  // Empty (the notify is armed again) or Closed
      }
    }
  }

  // Under the lock.
  void relay_resyncs() {
    while (resyncs) {
      auto got = resyncs->try_recv();
      if (auto* order = std::get_if<logic::StreamResync>(&got)) {
        hand_out(resync_marker(*order));
      } else if (std::holds_alternative<broadcast::Lagged>(got)) {
        // Orders were lost, each for streams subscribed before it was sent: ending every
        // stream subscribed before now covers them all.
        hand_out(resync_marker(logic::StreamResync{
            .team_id = std::nullopt, .subscribed_before = std::chrono::steady_clock::now()}));
      } else if (std::holds_alternative<broadcast::Closed>(got)) {
        resyncs.reset();
      } else {
        return;
      }
    }
  }

  // To every shard at once. Under the lock, so the shards get the changes in order.
  void hand_out(const std::shared_ptr<const PreparedUpdate>& update) {
    const std::uint64_t sequence = next_sequence++;
    for (const auto& shard : shards) {
      std::lock_guard lock(shard->mutex);
      if (shard->waiting.size() >= logic::kFeatureUpdatesCapacity) {
        shard->overrun = sequence;
      } else {
        shard->waiting.push_back({sequence, update});
      }
      wake_writer(shard);
    }
  }

  std::mutex mutex;
  logic::FeatureUpdates::Receiver receiver;
  std::optional<logic::StreamResyncs::Receiver> resyncs;
  BlockingPool& blocking;
  std::vector<std::shared_ptr<Shard>> shards;
  std::size_t next_shard = 0;
  std::uint64_t next_sequence = 0;
  bool closed = false;
};

UpdateFanOut::UpdateFanOut(const logic::FeatureUpdates::Sender& source, BlockingPool& blocking,
                           std::size_t writers,
                           const std::optional<logic::StreamResyncs::Sender>& resyncs)
    : state_(std::make_shared<State>(source, blocking,
                                     writers == 0 ? default_fan_out_writers() : writers, resyncs)) {
  std::weak_ptr<State> weak = state_;
  auto notify = [weak] {
    auto state = weak.lock();
    if (!state) return;
    state->blocking.post([weak] {
      if (auto alive = weak.lock()) alive->relay();
    });
  };
  state_->receiver.set_notify(notify);
  if (state_->resyncs) state_->resyncs->set_notify(notify);
}

UpdateFanOut::~UpdateFanOut() = default;

UpdateReceiver UpdateFanOut::subscribe() const {
  auto membership = std::make_shared<UpdateReceiver::Membership>();
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    membership->inbox->closed = true;
    return UpdateReceiver(std::move(membership));
  }
  // Changes already handed to the shard but not yet written are not the receiver's.
  membership->inbox->first_sequence = state_->next_sequence;
  // Dealt out in turn: the shards stay even as streams come and go at random.
  membership->shard = state_->shards[state_->next_shard++ % state_->shards.size()];
  std::lock_guard shard_lock(membership->shard->mutex);
  membership->shard->inboxes.push_back(membership->inbox);
  return UpdateReceiver(std::move(membership));
}

void UpdateFanOut::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  // After every change handed out before: a stream reads what came, then the close.
  for (const auto& shard : state_->shards) {
    std::lock_guard shard_lock(shard->mutex);
    shard->closing = true;
    wake_writer(shard);
  }
}

}  // namespace quorvel::rpc
