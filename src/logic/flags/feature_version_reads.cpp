// The feature service's reads of the version history and of a flag by its key.
#include <utility>

#include "logic/flags/feature.hpp"

namespace quorvel::logic {

Result<db::FeatureVersionPage> FeatureLogic::list_feature_versions(const Uuid& feature_id,
                                                                   std::int64_t offset,
                                                                   std::int64_t limit) const {
  return features_->list_feature_versions(feature_id, offset, limit);
}

Result<db::FeatureVersionRow> FeatureLogic::get_feature_version(const Uuid& feature_id,
                                                                const Uuid& version_id) const {
  return features_->get_feature_version(feature_id, version_id);
}

// Answers the version numbers of one page, which FeatureVersionPageWriter then walks in batches,
// fetching the rows through read_stored_feature_versions.
Result<db::FeatureVersionWindow> FeatureLogic::list_feature_version_window(
    const Uuid& feature_id, std::int64_t offset, std::int64_t limit) const {
  return features_->list_feature_version_window(feature_id, offset, limit);
}

// The bounds are version numbers, not offsets, with the newest first. The page writer passes the
// first and last number of each batch.
Result<std::vector<db::StoredFeatureVersion>> FeatureLogic::read_stored_feature_versions(
    const Uuid& feature_id, std::int32_t newest, std::int32_t oldest) const {
  return features_->read_stored_feature_versions(feature_id, newest, oldest);
}

Result<std::optional<FeatureResponse>> FeatureLogic::get_feature_by_key(
    const Uuid& team_id, std::string_view key) const {
  auto feature = features_->get_feature_by_key(team_id, key);
  if (!feature) return fail(std::move(feature).error());
  // A key that no flag of the team has is a success holding an empty optional; only a failed read
  // is an error. Callers must therefore test both layers before using the response.
  if (!*feature) return std::optional<FeatureResponse>();
  return std::optional<FeatureResponse>(feature_row_to_response(**feature));
}

}  // namespace quorvel::logic
