// The reads and announcements of the flag handlers that answer a whole flag after running a
// transaction of their own, and the listing of flags the flag-kind judgment may classify.
#include <optional>
#include <string_view>
#include <vector>

#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

Result<std::vector<db::FeatureStageRow>> FeatureLogic::list_feature_stages(
    const Uuid& feature_id) const {
  return features_->list_feature_stages(feature_id);
}

Result<std::vector<db::FeatureVariantRow>> FeatureLogic::list_feature_variants(
    const Uuid& feature_id) const {
  return features_->list_feature_variants(feature_id);
}

Result<std::vector<db::Feature>> FeatureLogic::list_unclassified_features(
    const Uuid& team_id, const std::optional<db::UnclassifiedCursor>& after,
    std::int64_t limit) const {
  return features_->list_unclassified_features(team_id, after, limit);
}

void FeatureLogic::publish_feature(const Uuid& feature_id) const {
  send_feature_update(*features_, updates_, feature_id);
}

void FeatureLogic::publish_feature_removal(const Uuid& team_id, std::string_view key) const {
  send_feature_removal(updates_, team_id, key);
}

}  // namespace quorvel::logic
