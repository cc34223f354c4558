/*
 * Turns one client's stream of flag assignments into batched writes. Messages gather in a buffer
 * shared by all the steps; take only fills it and says when a store step is due, run_due does that
 * step, and finish writes the remainder and makes the answer. There is no locking here, so the
 * caller must not overlap these calls. With 1001 messages, take answers true at messages 1, 500
 * and 1000, and finish stores the last one.
 */
#include "grpc/push_user_assignments.hpp"

#include <utility>

namespace quorvel::rpc {

RpcStatus assignment_stream_error(std::string_view text) {
  return RpcStatus{RpcCode::Internal, "stream error: " + std::string(text)};
}

RpcStatus assignment_batch_status(const logic::UserFlagError& error) {
  switch (error.kind()) {
    case logic::UserFlagErrorKind::InvalidArgument:
      return RpcStatus{RpcCode::InvalidArgument, error.message()};
    case logic::UserFlagErrorKind::PermissionDenied:
      return RpcStatus{RpcCode::PermissionDenied, error.message()};
    case logic::UserFlagErrorKind::Service:
      return RpcStatus{RpcCode::Internal, "db error: " + error.service_error().message()};
    // Both kinds leave the switch for the fixed Internal text below, so the error's own message
    // does not reach the client.
    case logic::UserFlagErrorKind::ClientNotFound:
    case logic::UserFlagErrorKind::Unauthenticated:
      break;
  }
  return RpcStatus{RpcCode::Internal, "unexpected error"};
}

UserAssignmentPush::UserAssignmentPush(const logic::UserFlagLogic& assignments,
                                       Clock::duration reauthentication,
                                       std::function<Clock::time_point()> clock)
    : assignments_(assignments), reauthentication_(reauthentication), clock_(std::move(clock)) {
  buffer_.reserve(kAssignmentBatchSize);
}

bool UserAssignmentPush::take(const cindral::UserFlagAssignment& message) {
  const bool first = !started_;
  if (first) {
    started_ = true;
    // Kept for the whole stream, because store_batch may have to authenticate with them again.
    client_id_ = message.client_id();
    client_secret_ = message.client_secret();
  }
  // Later messages' credentials are dropped unread.
  buffer_.push_back(logic::UserFlagAssignmentInput{
      .user_id = message.user_id(),
      .feature_id = message.feature_id(),
      .environment_id = message.environment_id(),
      .assigned = message.assigned(),
      .variant = message.variant().empty() ? std::nullopt
                                           : std::optional<std::string>(message.variant()),
  });
  return first || buffer_.size() >= kAssignmentBatchSize;
}

std::optional<RpcStatus> UserAssignmentPush::run_due() {
  if (!authenticated_) {
    if (auto refused = authenticate()) return refused;
  }
  // After the first message the buffer holds one entry, so that step only authenticates.
  if (buffer_.size() >= kAssignmentBatchSize) return store_batch();
  return std::nullopt;
}

RpcResult<cindral::PushUserAssignmentsReply> UserAssignmentPush::finish() {
  if (!started_) return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "empty stream"});
  // Covers a caller that ends the stream without having run the step due after the first message.
  if (!authenticated_) {
    if (auto refused = authenticate()) return std::unexpected(std::move(*refused));
  }
  if (!buffer_.empty()) {
    if (auto refused = store_batch()) return std::unexpected(std::move(*refused));
  }
  cindral::PushUserAssignmentsReply reply;
  reply.set_ack_id(Uuid::v4().to_string());
  return reply;
}

std::optional<RpcStatus> UserAssignmentPush::authenticate() {
  auto team = user_flag_auth_status(assignments_.authenticate_client(client_id_, client_secret_));
  if (!team) return std::move(team.error());
  team_id_ = *team;
  authenticated_ = true;
  // Every success restarts the reauthentication period, counted from the end of the check.
  authenticated_at_ = clock_();
  return std::nullopt;
}

std::optional<RpcStatus> UserAssignmentPush::store_batch() {
  // The client may have been disabled or its key rotated since the stream began: a long stream
  // is authenticated again before it writes more.
  const auto since = clock_() - authenticated_at_;
  // Tested only when a batch is about to be written, so an idle stream is not checked again. A
  // refusal returns before the swap, leaving this batch unwritten.
  if (since >= reauthentication_) {
    if (auto refused = authenticate()) return refused;
  }
  std::vector<logic::UserFlagAssignmentInput> batch;
  batch.reserve(kAssignmentBatchSize);
  // Empties the buffer and hands it the reserved storage, so the next batch fills without
  // reallocating.
  batch.swap(buffer_);
  auto stored = assignments_.push_assignments(team_id_, std::move(batch));
  if (!stored) return assignment_batch_status(stored.error());
  return std::nullopt;
}

}  // namespace quorvel::rpc
