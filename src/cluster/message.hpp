// The messages of the cluster links and their conversions: encoding once per send, decoding a
// received frame, and the wire form of the local evaluation event.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "cluster/frame.hpp"
#include "logic/delivery/channels.hpp"
#include "proto/cluster.pb.h"

namespace quorvel::cluster {

// The message's encoding, sized exactly and without a length prefix. Fails for a message too
// large for one frame (kMaxFrameLength), which is never sent.
std::expected<FrameBytes, std::string> encode_cluster_message(
    const cindral::ClusterMessage& message);

// Reads the bytes of one frame. A repeated payload field merges into a payload of the same kind
// and replaces one of the other kind; unknown fields are skipped. The error text begins
// "failed to decode Protobuf message: ".
std::expected<cindral::ClusterMessage, std::string> decode_cluster_message(
    std::span<const std::uint8_t> bytes);

// The wire form of a local evaluation event; the time travels in whole milliseconds, rounded
// towards the past.
cindral::ClusterEvaluationEvent to_cluster_evaluation_event(
    const logic::FeatureEvaluationEvent& event);

// A received evaluation event as a local one. Fails (the event is malformed) when an id is not a
// UUID or the time lies outside the range of Timestamp.
std::expected<logic::FeatureEvaluationEvent, std::string> from_cluster_evaluation_event(
    const cindral::ClusterEvaluationEvent& event);

}  // namespace quorvel::cluster
