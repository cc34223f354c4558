/*
 * Converts cluster messages to frame bytes and back, and evaluation events to their wire form and
 * back. The functions share no state, and both reading directions report malformed input as an
 * error text. Events are copied field by field, so a new field needs a line in both conversions.
 */
#include "cluster/message.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::cluster {

std::expected<FrameBytes, std::string> encode_cluster_message(
    const cindral::ClusterMessage& message) {
  const std::size_t length = message.ByteSizeLong();
  // Checked before the buffer is allocated, so an oversized message costs only the measuring.
  if (length > kMaxFrameLength) {
    return std::unexpected(fmt::format("message of {} bytes exceeds the frame limit of {} bytes",
                                       length, kMaxFrameLength));
  }
  std::vector<std::uint8_t> bytes(length);
  // The sizes were cached by ByteSizeLong just above.
  message.SerializeWithCachedSizesToArray(bytes.data());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

std::expected<cindral::ClusterMessage, std::string> decode_cluster_message(
    std::span<const std::uint8_t> bytes) {
  // The length is tested first below, so the cast to int sees only sizes within the frame limit.
  cindral::ClusterMessage message;
  // The protobuf library says only that decoding failed, not where; the frame limit keeps the
  // size within what it accepts.
  if (bytes.size() > kMaxFrameLength ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(
        std::string("failed to decode Protobuf message: not a valid ClusterMessage encoding"));
  }
  return message;
}

cindral::ClusterEvaluationEvent to_cluster_evaluation_event(
    const logic::FeatureEvaluationEvent& event) {
  cindral::ClusterEvaluationEvent wire;
  wire.set_event_id(event.event_id.to_string());
  wire.set_feature_key(event.feature_key);
  wire.set_environment_id(event.environment_id);
  wire.set_client_id(event.client_id.to_string());
  // floor, unlike a plain duration_cast, also rounds times before 1970 down: 1500 µs before the
  // epoch becomes -2 ms, not -1.
  wire.set_evaluated_at_unix_ms(
      std::chrono::floor<std::chrono::milliseconds>(event.evaluated_at).time_since_epoch().count());
  wire.set_evaluation_result(event.evaluation_result);
  wire.set_prior_assignment(event.prior_assignment);
  if (event.user_context) {
    wire.set_user_context(*event.user_context);
  }
  return wire;
}

std::expected<logic::FeatureEvaluationEvent, std::string> from_cluster_evaluation_event(
    const cindral::ClusterEvaluationEvent& wire) {
  auto event_id = Uuid::parse(wire.event_id());
  if (!event_id) {
    return std::unexpected(fmt::format("event_id is not a UUID: {}", event_id.error()));
  }
  auto client_id = Uuid::parse(wire.client_id());
  if (!client_id) {
    return std::unexpected(fmt::format("client_id is not a UUID: {}", client_id.error()));
  }
  constexpr std::int64_t kMicrosPerMilli = 1000;
  const std::int64_t millis = wire.evaluated_at_unix_ms();
  // Tested before the multiplication below, as signed overflow is undefined. The upper bound is
  // 9223372036854775 ms; one more, times 1000, would no longer fit in 64 bits. Division truncates
  // towards zero, so the lower bound is equally exact.
  if (millis > std::numeric_limits<std::int64_t>::max() / kMicrosPerMilli ||
      millis < std::numeric_limits<std::int64_t>::min() / kMicrosPerMilli) {
    return std::unexpected(fmt::format("evaluated_at_unix_ms {} is out of range", millis));
  }
  logic::FeatureEvaluationEvent event;
  event.event_id = *event_id;
  event.feature_key = wire.feature_key();
  event.environment_id = wire.environment_id();
  event.client_id = *client_id;
  event.evaluated_at = from_unix_micros(millis * kMicrosPerMilli);
  event.evaluation_result = wire.evaluation_result();
  event.prior_assignment = wire.prior_assignment();
  // An unset string field reads as empty, so empty means no context here; a context that was
  // present but empty also arrives as none.
  if (!wire.user_context().empty()) {
    event.user_context = wire.user_context();
  }
  return event;
}

}  // namespace quorvel::cluster
