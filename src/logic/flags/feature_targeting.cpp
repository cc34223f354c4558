// The stage targeting operations of the feature service: the contexts and criteria of a stage,
// read and replaced through the feature store, and the flag that owns a stage.
#include <utility>

#include "core/log.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kTargetingLogTarget = "cindral_backend::logic::feature";

Result<Uuid> parse_targeting_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid UUID format"));
  return *id;
}

// A committed replacement changes what the stage's flag evaluates to, so its subscribers hear of
// it. The change stands whether or not the flag can still be read for the message.
void announce_targeted_flag(const FeatureLogic& service, const db::FeatureRepository& features,
                            const Uuid& stage_id) {
  auto feature_id = features.get_stage_feature_id(stage_id);
  if (!feature_id) {
    log::get(kTargetingLogTarget)
        ->warn("Failed to load the flag of stage {} for broadcast: {}", stage_id.to_string(),
               feature_id.error().message());
    return;
  }
  if (*feature_id) service.broadcast_changed_feature(**feature_id);  // else the stage went away
}

}  // namespace

Result<std::vector<ContextResponse>> FeatureLogic::get_stage_contexts(
    std::string_view stage_id) const {
  auto stage = parse_targeting_id(stage_id);
  if (!stage) return fail(std::move(stage).error());
  auto contexts = features_->get_stage_contexts(*stage);
  if (!contexts) return fail(std::move(contexts).error());
  return to_context_responses(std::move(*contexts));
}

Result<std::vector<ContextResponse>> FeatureLogic::set_stage_contexts(
    std::string_view stage_id, const std::vector<std::string>& context_ids) const {
  auto stage = parse_targeting_id(stage_id);
  if (!stage) return fail(std::move(stage).error());
  std::vector<Uuid> ids;
  ids.reserve(context_ids.size());
  for (const auto& text : context_ids) {
    auto id = parse_targeting_id(text);
    if (!id) return fail(std::move(id).error());
    ids.push_back(*id);
  }
  auto contexts = features_->set_stage_contexts(*stage, std::move(ids));
  if (!contexts) return fail(std::move(contexts).error());
  announce_targeted_flag(*this, *features_, *stage);
  return to_context_responses(std::move(*contexts));
}

Result<std::vector<StageCriterionResponse>> FeatureLogic::get_stage_criteria(
    std::string_view stage_id) const {
  auto stage = parse_targeting_id(stage_id);
  if (!stage) return fail(std::move(stage).error());
  auto criteria = features_->get_criteria_of_stage(*stage);
  if (!criteria) return fail(std::move(criteria).error());
  return to_stage_criterion_responses(*criteria);
}

Result<std::vector<StageCriterionResponse>> FeatureLogic::set_stage_criteria(
    std::string_view stage_id, const std::vector<CreateStageCriterionRequest>& criteria) const {
  auto stage = parse_targeting_id(stage_id);
  if (!stage) return fail(std::move(stage).error());
  auto stored = features_->set_stage_criteria(*stage, to_new_stage_criteria(criteria));
  if (!stored) return fail(std::move(stored).error());
  announce_targeted_flag(*this, *features_, *stage);
  return to_stage_criterion_responses(*stored);
}

void FeatureLogic::broadcast_changed_feature(const Uuid& feature_id) const {
  if (updates_.receiver_count() == 0) return;  // nobody would hear it
  auto feature = features_->get_feature(feature_id);
  if (!feature) {
    log::get(kTargetingLogTarget)
        ->warn("Failed to load flag {} for broadcast: {}", feature_id.to_string(),
               feature.error().message());
    return;
  }
  send_feature_update(*features_, updates_, *feature);
}

Result<std::optional<Uuid>> FeatureLogic::get_stage_feature_id(std::string_view stage_id) const {
  auto stage = parse_targeting_id(stage_id);
  if (!stage) return fail(std::move(stage).error());
  return features_->get_stage_feature_id(*stage);
}

}  // namespace quorvel::logic
