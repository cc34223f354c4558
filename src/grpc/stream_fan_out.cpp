#include "grpc/stream_fan_out.hpp"

#include <grpcpp/support/byte_buffer.h>

#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include "grpc/feature_update.hpp"

namespace quorvel::rpc {
namespace {

// Field 7 (`server_time_unix_ms`) of FeatureUpdate as a varint: tag (7 << 3) | 0.
constexpr std::uint8_t kServerTimeTag = 0x38;

grpc::Slice slice_of(const std::string& bytes) { return grpc::Slice(bytes); }

}  // namespace

std::int64_t unix_ms(Timestamp at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::shared_ptr<const PreparedUpdate> prepare_update(const cindral::FeatureUpdate& update) {
  auto prepared = std::make_shared<PreparedUpdate>();
  prepared->action = update.action();
  prepared->message_id = update.message_id();
  if (update.has_feature()) prepared->team_id = update.feature().team_id();
  const bool keyed_by_text = update.action() == kUpdateDelete || !update.has_feature();
  prepared->filter_key = keyed_by_text ? update.feature_key() : update.feature().key();
  prepared->stamped = update.action() == kUpdateUpsert || update.action() == kUpdateDelete;
  if (update.action() == kUpdateDelete && update.has_feature()) {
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

struct UpdateFanOut::State {
  State(const logic::FeatureUpdates::Sender& source, BlockingPool& pool)
      : receiver(source.subscribe()),
        prepared(std::in_place, logic::kFeatureUpdatesCapacity),
        blocking(pool) {}

  // One relay at a time: the receiver has one owner, and order is kept.
  void relay() {
    std::lock_guard lock(mutex);
    if (!prepared) return;
    for (;;) {
      auto got = receiver.try_recv();
      if (auto* update = std::get_if<cindral::FeatureUpdate>(&got)) {
        prepared->send(prepare_update(*update));
      } else if (std::holds_alternative<broadcast::Lagged>(got)) {
        auto lagged = std::make_shared<PreparedUpdate>();
        lagged->lagged = true;
        prepared->send(std::move(lagged));
      } else {
        return;  // Empty (the notify is armed again) or Closed
      }
    }
  }

  std::mutex mutex;
  logic::FeatureUpdates::Receiver receiver;
  std::optional<PreparedUpdates> prepared;  // none once closed
  BlockingPool& blocking;
};

UpdateFanOut::UpdateFanOut(const logic::FeatureUpdates::Sender& source, BlockingPool& blocking)
    : state_(std::make_shared<State>(source, blocking)) {
  std::weak_ptr<State> weak = state_;
  state_->receiver.set_notify([weak] {
    auto state = weak.lock();
    if (!state) return;
    state->blocking.post([weak] {
      if (auto alive = weak.lock()) alive->relay();
    });
  });
}

UpdateFanOut::~UpdateFanOut() = default;

PreparedUpdates::Receiver UpdateFanOut::subscribe() const {
  std::lock_guard lock(state_->mutex);
  if (state_->prepared) return state_->prepared->subscribe();
  // A channel gone at once: its receiver reads Closed.
  return PreparedUpdates(1).subscribe();
}

void UpdateFanOut::close() {
  std::lock_guard lock(state_->mutex);
  state_->prepared.reset();
}

}  // namespace quorvel::rpc
