// The announcement that a key no longer names a flag of a team (the flag was deleted, or its
// key changed), so that update streams and cluster peers drop what they hold under that key.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/channels.hpp"
#include "core/uuid.hpp"

namespace quorvel::logic {

inline constexpr std::int32_t kFeatureRemovalAction = 1;

// A removal (action 1) of `key` in the team, with a new random message id.
app::FeatureUpdate removal_update(const Uuid& team_id, std::string_view key);

// Sends removal_update on the channel; with nobody listening the message is dropped.
void send_feature_removal(const app::FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key);

}  // namespace quorvel::logic
