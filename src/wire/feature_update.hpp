// The messages of the flag change broadcast (`FeatureUpdate`) and the one way every publisher
// sends them. A change is announced after its transaction commits; publishing never fails
// toward the publisher, and a message sent while nobody listens is dropped without a word
// (a stream that subscribes later starts from a snapshot of its own).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/delivery/channels.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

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

// Announces the committed flag as it now stands. The configuration is read only when someone
// listens; a failed read is logged as a warning and nothing is sent.
void send_feature_update(const db::FeatureRepository& features,
                         const logic::FeatureUpdates::Sender& updates, db::Feature feature);
// The same for a flag named by id; a flag that cannot be read (gone meanwhile) is not
// announced, silently.
void send_feature_update(const db::FeatureRepository& features,
                         const logic::FeatureUpdates::Sender& updates, const Uuid& feature_id);

// Sends removal_update.
void send_feature_removal(const logic::FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key);

}  // namespace quorvel::rpc
