/*
 * Builds the messages that announce a flag change or a relay's status. Each builder starts from
 * the same base, which sets the action and a fresh message id, and then adds its own payload.
 */
#include "wire/feature_update.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace quorvel::wire {
namespace {

// The id is drawn anew on each call, so two updates about the same flag still differ in it.
cindral::FeatureUpdate new_feature_update(std::int32_t action) {
  cindral::FeatureUpdate update;
  update.set_message_id(Uuid::v4().to_string());
  update.set_action(action);
  return update;
}

}  // namespace

cindral::FeatureUpdate upsert_update(cindral::FeatureFull feature) {
  cindral::FeatureUpdate update = new_feature_update(kUpdateUpsert);
  *update.mutable_feature() = std::move(feature);
  return update;
}

cindral::FeatureUpdate removal_update(const Uuid& team_id, std::string_view key) {
  cindral::FeatureUpdate update = new_feature_update(kUpdateDelete);
  update.set_feature_key(std::string(key));
  cindral::FeatureFull& feature = *update.mutable_feature();
  feature.set_key(std::string(key));
  feature.set_team_id(team_id.to_string());
  return update;
}

cindral::FeatureUpdate build_relay_status_update(cindral::RelayStatus status, Timestamp at) {
  cindral::FeatureUpdate update = new_feature_update(kUpdateRelayStatus);
  *update.mutable_relay_status() = std::move(status);
  // Rounds down to the whole millisecond: 1500.9 ms after the epoch becomes 1500.
  update.set_server_time_unix_ms(
      std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count());
  return update;
}

}  // namespace quorvel::wire
