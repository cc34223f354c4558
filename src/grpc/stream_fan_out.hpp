// The change broadcast as the update streams read it: each committed change is prepared once
// (serialised, its team and filter key picked out) and the one prepared form is shared by every
// open stream, so a change reaching ten thousand streams is encoded once, not ten thousand times.
//
// The fan-out holds one receiver of the server's FeatureUpdate channel and republishes on a
// channel of its own with the same capacity, so a stream that falls behind learns it exactly as
// it would on the source channel. Should the fan-out itself fall behind, every stream is told
// that it lagged.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/blocking_pool.hpp"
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
  bool lagged = false;
};

using PreparedUpdates = Broadcast<std::shared_ptr<const PreparedUpdate>>;

std::shared_ptr<const PreparedUpdate> prepare_update(const cindral::FeatureUpdate& update);

// The prepared message with `server_time_unix_ms` = `at` when it is stamped: the serialised
// field is appended, which a decoder takes as the field's value (the last occurrence wins).
grpc::ByteBuffer delivered_message(const PreparedUpdate& update, Timestamp at);

// A message the stream makes itself, serialised.
grpc::ByteBuffer serialized_message(const cindral::FeatureUpdate& update);

class UpdateFanOut {
 public:
  // Relays on the blocking pool's threads, never on the publisher's.
  UpdateFanOut(const logic::FeatureUpdates::Sender& source, BlockingPool& blocking);
  ~UpdateFanOut();
  UpdateFanOut(const UpdateFanOut&) = delete;
  UpdateFanOut& operator=(const UpdateFanOut&) = delete;

  // Everything relayed after this call; a receiver that finds the fan-out closed.
  PreparedUpdates::Receiver subscribe() const;

  // Relays nothing more: every receiver sees the channel closed, so the streams end normally
  // instead of holding a stopping server until its grace period runs out.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Unix milliseconds.
std::int64_t unix_ms(Timestamp at);

}  // namespace quorvel::rpc
