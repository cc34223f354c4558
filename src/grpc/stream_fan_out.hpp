// The change broadcast as the update streams read it: each committed change is prepared once
// (serialised, its team and filter key picked out) and the one prepared form is shared by every
// open stream, so a change reaching ten thousand streams is encoded once, not ten thousand times.
//
// The fan-out holds one receiver of the server's FeatureUpdate channel. The streams are dealt
// out over shards, a few per processor the server may run on; each change is handed to every
// shard at once, and a shard's writer (a pool thread, one at a time per shard so a stream sees
// the changes in order) wakes each of its streams in turn on its own thread, where the stream
// filters and starts the write. So the writes of one change run on every core instead of
// queueing behind one another.
//
// A stream keeps at most the source channel's capacity of changes it has not read, so a stream
// that falls behind learns it exactly as it would on the source channel. Should the fan-out
// itself fall behind (the source channel, or a shard's writer by more than that capacity of
// changes), every stream it owes a lost change is told that it lagged.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"
#include "core/time.hpp"
#include "logic/delivery/channels.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

struct PreparedUpdate {
  std::int32_t action = 0;
  std::string message_id;
  // The team of the flag the update carries; absent when it carries none.
  std::optional<std::string> team_id;
  // The key the stream filters compare: `feature_key` of a DELETE or of an update without a
  // flag, the flag's key otherwise.
  std::string filter_key;
  // The message as the client receives it, a DELETE without its flag. UPSERT and DELETE get
  // the delivering stream's time appended (`stamped`); other actions travel as sent.
  grpc::Slice bytes;
  bool stamped = false;
  // Not a change: the fan-out missed changes, so every stream must treat itself as lagged.
  // With a time it is an order to resync instead: only the streams that subscribed before it
  // (and, with a team, only that team's) end as lagging streams do.
  bool lagged = false;
  std::optional<std::chrono::steady_clock::time_point> subscribed_before;
  // Streams that took the change for delivery; once every stream is done with it, one line
  // tells how many got it.
  mutable std::atomic<std::size_t> deliveries{0};
};

// Counts a stream that delivers the change.
void count_delivery(const PreparedUpdate& update);

// Whether `update` ends, as lagging streams end, the stream of `team_id` that joined the fan-out
// at `subscribed_at`: a plain lagged marker ends every stream; a resync order only those it names
// (its team's, or all without a team) that subscribed before its time, as a later one read its
// flags after the changes the order is about. A change ends none.
bool ends_stream_as_lagged(const PreparedUpdate& update, std::string_view team_id,
                           std::chrono::steady_clock::time_point subscribed_at);

std::shared_ptr<const PreparedUpdate> prepare_update(const cindral::FeatureUpdate& update);

// The prepared message with `server_time_unix_ms` = `at` when it is stamped: the serialised
// field is appended, which a decoder takes as the field's value (the last occurrence wins).
grpc::ByteBuffer delivered_message(const PreparedUpdate& update, Timestamp at);

// A message the stream makes itself, serialised.
grpc::ByteBuffer serialized_message(const cindral::FeatureUpdate& update);

// One stream's end of the fan-out: the changes relayed since it subscribed that it has not read
// yet. Leaves the fan-out when destroyed. Move-only; meant for one owner.
class UpdateReceiver {
 public:
  using Received = std::variant<std::shared_ptr<const PreparedUpdate>, broadcast::Lagged,
                                broadcast::Empty, broadcast::Closed>;

  UpdateReceiver(UpdateReceiver&&) noexcept;
  UpdateReceiver& operator=(UpdateReceiver&&) noexcept;
  ~UpdateReceiver();

  // Lagged (with the count of changes it missed) when more than the channel's capacity came
  // unread; Closed once the fan-out closed and everything before was read.
  Received try_recv();

  // When the receiver joined the fan-out, on the steady clock.
  std::chrono::steady_clock::time_point subscribed_at() const;

  // `notify` is called on a writer of the fan-out, outside its locks, once after a read found
  // nothing, at the next change or at the close; never twice at once. Setting it calls
  // nothing, even when changes wait already: the owner reads after setting it.
  void set_notify(std::function<void()> notify);

  struct Inbox;  // the fan-out's side of a receiver

 private:
  friend class UpdateFanOut;
  struct Membership;
  explicit UpdateReceiver(std::shared_ptr<Membership> membership);
  std::shared_ptr<Membership> membership_;
};

class UpdateFanOut {
 public:
  // Relays on the blocking pool's threads, never on the publisher's; `writers` shards (0:
  // default_fan_out_writers()). With `resyncs`, each order sent on it is handed to every stream
  // among the changes, as a lagged marker with the order's team and time.
  UpdateFanOut(const logic::FeatureUpdates::Sender& source, BlockingPool& blocking,
               std::size_t writers = 0,
               const std::optional<logic::StreamResyncs::Sender>& resyncs = std::nullopt);
  ~UpdateFanOut();
  UpdateFanOut(const UpdateFanOut&) = delete;
  UpdateFanOut& operator=(const UpdateFanOut&) = delete;

  // Everything relayed after this call; a receiver that finds the fan-out closed.
  UpdateReceiver subscribe() const;

  // Relays nothing more: every receiver sees the channel closed, so the streams end normally
  // instead of holding a stopping server until its grace period runs out.
  void close();

  struct Shard;  // a share of the streams and its writer

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The writers a server's fan-out gets: a few per usable processor, as a change's writes share
// the processors with grpc++'s own threads, which finish the writes already made; the more
// writers, the larger the writes' share, and the sooner the last stream has the change. At
// most half the blocking pool's threads, which the rest of the server needs meanwhile.
std::size_t default_fan_out_writers();

// Unix milliseconds.
std::int64_t unix_ms(Timestamp at);

}  // namespace quorvel::rpc
