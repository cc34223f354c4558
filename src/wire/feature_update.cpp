#include "grpc/feature_update.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "grpc/feature_full.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kFeatureUpdateLogTarget = "cindral_backend::logic::feature";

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
  update.set_server_time_unix_ms(
      std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count());
  return update;
}

void send_feature_update(const db::FeatureRepository& features,
                         const logic::FeatureUpdates::Sender& updates, db::Feature feature) {
  // Nobody listening: the message would be dropped, so the flag is not even read.
  if (updates.receiver_count() == 0) return;
  std::string key = feature.key;
  const Uuid id = feature.id;
  auto full = build_feature_full(features, std::move(feature));
  if (!full) {
    log::get(kFeatureUpdateLogTarget)
        ->warn("Failed to map feature for broadcast: {} ({}): {}", key, id.to_string(),
               full.error().message());
    return;
  }
  updates.send(upsert_update(std::move(*full)));
}

void send_feature_update(const db::FeatureRepository& features,
                         const logic::FeatureUpdates::Sender& updates, const Uuid& feature_id) {
  if (updates.receiver_count() == 0) return;
  auto feature = features.get_feature(feature_id);
  if (!feature) return;
  auto full = build_feature_full(features, std::move(*feature));
  if (!full) return;
  updates.send(upsert_update(std::move(*full)));
}

void send_feature_removal(const logic::FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key) {
  updates.send(removal_update(team_id, key));
}

}  // namespace quorvel::rpc
