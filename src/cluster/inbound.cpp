#include "cluster/inbound.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "cluster/discovery.hpp"
#include "cluster/live_nodes.hpp"
#include "cluster/message.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/text.hpp"

namespace quorvel::cluster {
namespace {

// Frames are handled on the I/O threads: the log lines must never wait for a sink.
const std::shared_ptr<spdlog::logger>& inbound_logger() {
  static const auto logger = log::get_async(kClusterLogTarget);
  return logger;
}

// The claimed sender of a refused frame comes from whoever reached the port: quoted, with its
// control characters escaped, and cut, so that it can neither forge log lines nor flood them.
constexpr std::size_t kLoggedNodeIdBytes = 128;

std::string describe_claimed_sender(std::string_view node_id) {
  if (node_id.size() <= kLoggedNodeIdBytes) return text::debug_quote(node_id);
  // Cut at the start of a character, so the quoted part stays valid text.
  std::size_t end = kLoggedNodeIdBytes;
  while (end > 0 && (static_cast<unsigned char>(node_id[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{} (cut, {} bytes in all)", text::debug_quote(node_id.substr(0, end)),
                     node_id.size());
}

void refuse_sender(const ClusterContext& context, const std::string& label,
                   std::string_view node_id) {
  inbound_logger()->warn(
      "Cluster node {} dropped a message from {}: sender {} is not a live node of the cluster",
      context.node_id, label, describe_claimed_sender(node_id));
}

void relay(const ClusterContext& context, const FrameBytes& frame) {
  // The bytes as read: the sender named inside stays the node that built the message.
  context.outbound_frames.send(frame);
}

void handle_feature_update(ClusterContext& context, const cindral::FeatureUpdate& update,
                           const FrameBytes& frame) {
  if (update.message_id().empty()) return;
  if (!context.seen_feature_updates.check_and_insert(update.message_id())) return;
  const std::string& key = update.has_feature() ? update.feature().key() : update.feature_key();
  inbound_logger()->info(
      "Cluster node {} received feature update {} for key '{}', broadcasting to {} local "
      "subscribers",
      context.node_id, update.message_id(), key, context.local_updates.receiver_count());
  // Its builder told the processes on the database already.
  if (context.foreign_updates) context.foreign_updates->mark(update.message_id());
  context.local_updates.send(update);
  relay(context, frame);
}

void handle_evaluation_event(ClusterContext& context, const cindral::ClusterEvaluationEvent& wire,
                             const FrameBytes& frame) {
  if (wire.event_id().empty()) return;
  // Recorded before it is read, so that a malformed copy also turns later copies away.
  if (!context.seen_evaluation_events.check_and_insert(wire.event_id())) return;
  auto event = from_cluster_evaluation_event(wire);
  if (!event) {
    inbound_logger()->warn("Cluster node {} dropped malformed evaluation event {}", context.node_id,
                           wire.event_id());
    return;
  }
  inbound_logger()->debug("Cluster node {} received evaluation event {}", context.node_id,
                          wire.event_id());
  // Its builder told the processes on the database already.
  if (context.foreign_updates) context.foreign_updates->mark(wire.event_id());
  // As the evaluation records announce theirs: a send without receivers is no failure.
  context.local_evaluations.send(*std::move(event));
  relay(context, frame);
}

// Everything after the sender check.
void handle_payload(ClusterContext& context, const cindral::ClusterMessage& message,
                    const FrameBytes& frame) {
  switch (message.payload_case()) {
    case cindral::ClusterMessage::kFeatureUpdate:
      handle_feature_update(context, message.feature_update(), frame);
      break;
    case cindral::ClusterMessage::kEvaluationEvent:
      handle_evaluation_event(context, message.evaluation_event(), frame);
      break;
    default:
      break;
  }
}

// Runs `handle` and logs what it throws: the link waits for `resume`, which must come whatever
// happened while the frame was handled.
template <class F>
void guarded(const ClusterContext& context, const std::string& label, F&& handle) {
  try {
    handle();
  } catch (const std::exception& error) {
    inbound_logger()->error("Cluster node {} failed to handle a message from {}: {}",
                            context.node_id, label, error.what());
  } catch (...) {
    inbound_logger()->error("Cluster node {} failed to handle a message from {}: unknown error",
                            context.node_id, label);
  }
}

// The sender check of a sender not vouched for yet, and the rest. Blocks on the database.
void check_sender_then_handle(ClusterContext& context, const std::string& label,
                              const cindral::ClusterMessage& message, const FrameBytes& frame) {
  auto live = context.live_nodes->look_up(message.node_id());
  if (!live) {
    // Without an answer the sender is not vouched for: the frame is dropped, not published or
    // relayed, and the sender's next frame asks again.
    // The database is out of reach for every frame alike: written once with the count.
    log::log_limited(*inbound_logger(), spdlog::level::warn, "sender check",
                     "Cluster node {} dropped a message from {}: could not check sender {}: {}",
                     context.node_id, label, describe_claimed_sender(message.node_id()),
                     live.error().message());
  } else if (!*live) {
    refuse_sender(context, label, message.node_id());
  } else {
    handle_payload(context, message, frame);
  }
}

}  // namespace

void handle_inbound_frame(const std::shared_ptr<ClusterContext>& context, const std::string& label,
                          FrameBytes frame, std::function<void()> resume) {
  // An empty frame is a quiet link's sign of life: a message naming no sender and carrying
  // nothing, so there is nothing to check or to warn about.
  if (!frame || frame->empty()) {
    resume();
    return;
  }
  std::optional<cindral::ClusterMessage> unchecked;
  guarded(*context, label, [&] {
    auto message = decode_cluster_message(*frame);
    if (!message) {
      inbound_logger()->warn("Cluster node {} failed to decode message: {}", context->node_id,
                             message.error());
    } else if (message->node_id().empty()) {
      refuse_sender(*context, label, message->node_id());
    } else if (context->live_nodes->known_live(message->node_id())) {
      handle_payload(*context, *message, frame);
    } else {
      unchecked = *std::move(message);
    }
  });
  if (!unchecked) {
    resume();
    return;
  }
  // The link hands over its next frame only after `resume`, so a peer naming unknown ids costs
  // one query at a time per link, however fast it sends them.
  context->blocking->post([context, label, frame = std::move(frame),
                           message = *std::move(unchecked), resume = std::move(resume)] {
    guarded(*context, label, [&] { check_sender_then_handle(*context, label, message, frame); });
    resume();
  });
}

}  // namespace quorvel::cluster
