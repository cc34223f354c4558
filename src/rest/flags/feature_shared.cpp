/*
 * Holds the steps that the flag handlers have in common: completing a flag record for an answer,
 * applying freeze overrides, announcing a flag and handing reasons to the justification check.
 * `load_feature_for_handler` builds on `load_environment_for_handler`, which in turn reads rows
 * and passes them to `lay_out_stages`; callers that already hold the rows can use the last one
 * directly. The justification functions return nothing, so they cannot turn a change that went
 * through into an error.
 */
#include "rest/flags/feature_shared.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "logic/flags/feature.hpp"
#include "logic/targeting/environment_lookup.hpp"

namespace quorvel::rest {

FeatureRecord feature_record_from_row(const db::Feature& row) {
  return logic::feature_row_to_response(row);
}

// Joins the stage rows with their environments and derives the links between stages. It reads
// nothing itself, so one environment map can serve the stages of many flags.
std::expected<StageLayout, ApiError> lay_out_stages(const std::vector<db::FeatureStageRow>& stages,
                                                    const logic::EnvironmentsById& environments) {
  StageLayout layout;
  layout.stages.reserve(stages.size());
  for (const auto& stage : stages) {
    auto environment = environments.find(stage.environment_id);
    // One stage with an unknown environment refuses the whole layout; a shortened stage list would
    // look complete to the client.
    if (environment == environments.end()) {
      return std::unexpected(ApiError::not_found("Environment not found"));
    }
    layout.stages.push_back(logic::FeatureStageResponse{.id = stage.id.to_string(),
                                                        .environment = environment->second,
                                                        .order_index = stage.order_index,
                                                        .position = stage.position,
                                                        .status = stage.status});
  }
  // Rows with order 2, 0, 1 come out as 0, 1, 2. The sort is stable, so stages that share an order
  // index keep the order in which the rows came.
  std::ranges::stable_sort(layout.stages, {}, &logic::FeatureStageResponse::order_index);
  // Links name stages by order index, not by id: a child at index 1 whose parent is at index 0
  // gives source 0 and target 1. A stage without a parent gives no link, nor does one whose parent
  // is not among the rows. The loops use the rows because the stages built above no longer carry
  // the parent id.
  for (const auto& child : stages) {
    if (!child.parent_stage_id) continue;
    for (const auto& parent : stages) {
      if (parent.id != *child.parent_stage_id) continue;
      layout.relationships.push_back(
          {.source_id = parent.order_index, .target_id = child.order_index});
    }
  }
  return layout;
}

std::expected<StageLayout, ApiError> load_environment_for_handler(
    const logic::FeatureLogic& features, const Uuid& feature_id) {
  auto stages = features.list_feature_stages(feature_id);
  if (!stages) return std::unexpected(ApiError::from(std::move(stages).error()));
  auto environments = logic::load_environments_by_ids(std::span<const db::FeatureStageRow>(*stages),
                                                      features.environment_service());
  if (!environments) return std::unexpected(ApiError::from(std::move(environments).error()));
  return lay_out_stages(*stages, *environments);
}

std::expected<logic::FeatureResponse, ApiError> load_feature_for_handler(
    FeatureRecord record, const logic::FeatureLogic& features, FeatureAnswerParts parts) {
  // Whatever the record already carried is dropped first, so a part the caller did not ask for is
  // absent from the answer and not left over from an earlier load.
  record.stages.reset();
  record.relationships.reset();
  record.variants.reset();
  auto id = parse_id(record.id, "feature id");
  if (!id) return std::unexpected(std::move(id).error());
  // Stages and relationships come out of the same layout, so asking for either costs one load and
  // asking for both costs no more.
  if (parts.stages || parts.relationships) {
    auto layout = load_environment_for_handler(features, *id);
    if (!layout) return std::unexpected(std::move(layout).error());
    if (parts.stages) record.stages = std::move(layout->stages);
    if (parts.relationships) record.relationships = std::move(layout->relationships);
  }
  if (parts.variants) {
    auto variants = features.list_feature_variants(*id);
    if (!variants) return std::unexpected(ApiError::from(std::move(variants).error()));
    // The list is created before the loop, so a flag without variants answers an empty list, while
    // variants that were not requested stay absent.
    auto& answered = record.variants.emplace();
    answered.reserve(variants->size());
    for (auto& variant : *variants) {
      answered.push_back(
          logic::FeatureVariantResponse{.id = variant.id.to_string(),
                                        .feature_id = variant.feature_id.to_string(),
                                        .control = std::move(variant.control),
                                        .value = std::move(variant.value),
                                        .value_type = variant.value_type,
                                        .description = std::move(variant.description),
                                        .created_at = variant.created_at,
                                        .updated_at = variant.updated_at});
    }
  }
  return record;
}

ApiError freeze_refusal(logic::FreezeFailure failure) {
  // A freeze that blocks is a refusal with its own message; the other alternative is an ordinary
  // service error and keeps its usual mapping. A third alternative in `FreezeFailure` would make
  // the `std::get` below throw, so it needs a branch of its own here.
  if (auto* blocked = std::get_if<logic::FreezeBlocked>(&failure)) {
    return ApiError::forbidden(logic::freeze_blocked_message(*blocked));
  }
  return ApiError::from(std::move(std::get<ServiceError>(failure)));
}

std::expected<std::vector<logic::FreezeOverride>, ApiError> check_configuration_freezes(
    const app::AppState& app, const Uuid& team_id, const Uuid& feature_id,
    const std::string& feature_key, std::span<const Uuid> environments,
    const logic::AuthenticatedUser& caller, const std::optional<std::string>& override_reason) {
  // The overrides are recorded at once; their reasons are judged once the change commits.
  std::vector<logic::FreezeOverride> overrides;
  // The environments are taken in the given order and the first refusal ends the loop with an
  // error. With no environments the result is an empty list.
  for (const auto& environment : environments) {
    auto freeze = logic::apply_freeze_override(
        *app.pool, *app.activities,
        logic::FreezeTarget{team_id, environment, feature_id, feature_key}, caller,
        override_reason, now());
    if (!freeze) return std::unexpected(freeze_refusal(std::move(freeze).error()));
    // An empty inner value means that nothing had to be overridden in this environment, so the
    // result can be shorter than the input: three environments with one override give one entry.
    if (*freeze) overrides.push_back(std::move(**freeze));
  }
  return overrides;
}

void feature_handler_step(const logic::FeatureLogic& features, const Uuid& feature_id) {
  features.publish_feature(feature_id);
}

void record_flag_change_justification(const logic::judgment::JudgmentService* judgments,
                                      const Uuid& activity_id, std::string_view reason,
                                      const FeatureRecord& flag, logic::judgment::ReasonKind kind) {
  // Without a judgment service there is nothing to record, so callers may pass a null pointer
  // straight from the app state.
  if (judgments == nullptr) return;
  // The record holds its team as text. If that does not parse, the check is skipped silently, as
  // the function has no way to report it.
  auto team_id = Uuid::parse(flag.team_id);
  if (!team_id) return;
  judgments->record_justification_check(logic::judgment::JustificationCheck{
      .team_id = *team_id,
      .subject_type = logic::judgment::JudgmentSubjectType::Activity,
      .subject_id = activity_id,
      .flag_key = flag.key,
      .reason = std::string(reason),
      .reason_kind = kind,
  });
}

// Meant for the entries that `check_configuration_freezes` returns, one call for each, after the
// change has committed. The override already carries a parsed team id, its activity and its
// reason, so no flag record is needed and the reason kind is fixed.
void record_change_justification(const logic::judgment::JudgmentService* judgments,
                                 const logic::FreezeOverride& passed) {
  if (judgments == nullptr) return;
  judgments->record_justification_check(logic::judgment::JustificationCheck{
      .team_id = passed.team_id,
      .subject_type = logic::judgment::JudgmentSubjectType::Activity,
      .subject_id = passed.activity_id,
      .flag_key = passed.feature_key,
      .reason = passed.reason,
      .reason_kind = logic::judgment::ReasonKind::FreezeOverride,
  });
}

}  // namespace quorvel::rest
