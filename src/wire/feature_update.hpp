// The messages of the flag change broadcast (`FeatureUpdate`). Each change is built into its
// message once, by the publisher (logic/delivery/feature_updates.hpp sends them); the update
// streams and the cluster peers pass the message on as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::wire {

// Values of FeatureUpdate.action.
inline constexpr std::int32_t kUpdateUpsert = 0;
inline constexpr std::int32_t kUpdateDelete = 1;
inline constexpr std::int32_t kUpdateSnapshot = 2;
inline constexpr std::int32_t kUpdateHeartbeat = 3;
inline constexpr std::int32_t kUpdateLagged = 4;
inline constexpr std::int32_t kUpdateSnapshotComplete = 5;
inline constexpr std::int32_t kUpdateRelayStatus = 6;

// An UPSERT of the flag's configuration, with a new random message id.
cindral::FeatureUpdate upsert_update(cindral::FeatureFull feature);

// A DELETE announcing that `key` no longer names a flag of the team: the key in `feature_key`
// and again in a `feature` that holds only the key and the team's id.
cindral::FeatureUpdate removal_update(const Uuid& team_id, std::string_view key);

// A RELAY_STATUS message stamped with `at` in Unix milliseconds; it carries no flag.
cindral::FeatureUpdate build_relay_status_update(cindral::RelayStatus status, Timestamp at = now());

}  // namespace quorvel::wire
