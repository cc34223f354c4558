// StreamUpdates: the bidirectional call through which SDKs, edge nodes and relays receive flag
// changes. The first message must be a subscription with valid credentials; the stream then
// gets a snapshot of its team's flags (or of the keys it asked for), a relay its registration
// status, and every later change of its team that passes its key filter, until the client
// leaves, its credentials stop holding, or it falls too far behind.
//
// A stream's work is reactor callbacks, blocking-pool jobs and timers: no thread of its own.
// Everything the stream writes passes through its outbound queue of 64 items; a client that
// reads slowly holds at most those, and never slows other streams or publishers. A stream that
// falls more than the change channel's capacity behind is told LAGGED and ended with
// ResourceExhausted, so a client never keeps serving flags it silently missed changes of; so is
// a stream that a resync order names (its team's flags changed while this process could not
// hear of it, and the stream subscribed before).
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <memory>

#include "core/blocking_pool.hpp"

namespace grpc {
class CallbackServerContext;
}

namespace quorvel::rpc {

struct FeatureEvaluationService;

// The reactor of one call; it deletes itself when the call is done.
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* start_stream_updates(
    grpc::CallbackServerContext* context, std::shared_ptr<const FeatureEvaluationService> service,
    BlockingPool& blocking);

}  // namespace quorvel::rpc
