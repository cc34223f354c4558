/*
 * Both update paths check for receivers, build the whole flag through build_feature_full and hand
 * the result to the channel by move; a failed read ends the call with nothing sent. A removal
 * needs no store read, since its message is made from the team id and key alone.
 */
#include "logic/delivery/feature_updates.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kFeatureUpdateLogTarget = "cindral_backend::logic::feature";

}  // namespace

void send_feature_update(const db::FeatureRepository& features,
                         const FeatureUpdates::Sender& updates, db::Feature feature) {
  // Nobody listening: the message would be dropped, so the flag is not even read.
  if (updates.receiver_count() == 0) return;
  // Copied out before the flag is moved into the build, because the warning below still names the
  // key and id.
  std::string key = feature.key;
  const Uuid id = feature.id;
  auto full = build_feature_full(features, std::move(feature));
  if (!full) {
    log::get(kFeatureUpdateLogTarget)
        ->warn("Failed to map feature for broadcast: {} ({}): {}", key, id.to_string(),
               full.error().message());
    return;
  }
  updates.send(wire::upsert_update(std::move(*full)));
}

void send_feature_update(const db::FeatureRepository& features,
                         const FeatureUpdates::Sender& updates, const Uuid& feature_id) {
  if (updates.receiver_count() == 0) return;
  auto feature = features.get_feature(feature_id);
  if (!feature) return;
  auto full = build_feature_full(features, std::move(*feature));
  if (!full) return;
  updates.send(wire::upsert_update(std::move(*full)));
}

void send_feature_removal(const FeatureUpdates::Sender& updates, const Uuid& team_id,
                          std::string_view key) {
  // No receiver check here: there is no read to save.
  updates.send(wire::removal_update(team_id, key));
}

}  // namespace quorvel::logic
