// The one way every publisher announces a flag change on the FeatureUpdates channel. A change is
// announced after its transaction commits; publishing never fails toward the publisher, and a
// message sent while nobody listens is dropped without a word (a stream that subscribes later
// starts from a snapshot of its own).
#pragma once

#include <string_view>

#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::logic {

// Announces the committed flag as it now stands. The configuration is read only when someone
// listens; a failed read is logged as a warning and nothing is sent.
void send_feature_update(const db::FeatureRepository& features,
                         const FeatureUpdates::Sender& updates, db::Feature feature);
// The same for a flag named by id; a flag that cannot be read (gone meanwhile) is not
// announced, silently.
void send_feature_update(const db::FeatureRepository& features,
                         const FeatureUpdates::Sender& updates, const Uuid& feature_id);

// Sends wire::removal_update.
void send_feature_removal(const FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key);

}  // namespace quorvel::logic
