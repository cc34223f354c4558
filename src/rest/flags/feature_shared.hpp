// Steps every flag handler shares: answering a whole flag with its stages, stage
// relationships and variants, and announcing a committed change to the update streams.
// None opens a transaction; the answer is read after the handler's commit.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"
#include "logic/flags/feature_response.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/targeting/environment_lookup.hpp"
#include "rest/error.hpp"
#include "rest/query.hpp"

namespace quorvel::app {
struct AppState;
}  // namespace quorvel::app

namespace quorvel::logic {
class FeatureLogic;
class EnvironmentLogic;
}  // namespace quorvel::logic

namespace quorvel::rest {

// The image of one flag that the feature service answers and the handlers pass around: ids as
// lower-case text, the lifecycle word read leniently, staleness derived; no stages,
// relationships or variants until load_feature_for_handler adds them.
using FeatureRecord = logic::FeatureResponse;

// The stored row as a record (every lifecycle text other than draft, deprecated and archived,
// in any letter case, reads as ACTIVE); it cannot fail.
FeatureRecord feature_record_from_row(const db::Feature& row);

// Which parts of a whole flag the answer carries; absent parts are written as null.
struct FeatureAnswerParts {
  bool variants = true;
  bool relationships = true;
  bool stages = true;
};

struct StageLayout {
  std::vector<logic::FeatureStageResponse> stages;  // by order index
  std::vector<logic::FeatureRelationshipResponse> relationships;
};

// The stage answers of stored stages (sorted by order index, stable) and their parent links
// (in the stages' given order; a parent that is no stage of the list adds nothing). An
// environment missing from `environments` is 404 "Environment not found".
std::expected<StageLayout, ApiError> lay_out_stages(const std::vector<db::FeatureStageRow>& stages,
                                                    const logic::EnvironmentsById& environments);

// The stages and relationships of one flag, as stored now.
std::expected<StageLayout, ApiError> load_environment_for_handler(
    const logic::FeatureLogic& features, const Uuid& feature_id);

// The record completed with the asked-for parts.
std::expected<logic::FeatureResponse, ApiError> load_feature_for_handler(
    FeatureRecord record, const logic::FeatureLogic& features, FeatureAnswerParts parts = {});

// 403 "Change blocked by active freeze window '<name>'", or the service error's answer.
ApiError freeze_refusal(logic::FreezeFailure failure);

// The freeze check of a configuration change of the flag that touches its stages in
// `environments`, one environment after the other: the first refusal is answered; the
// overrides the caller passed (already recorded) come back.
std::expected<std::vector<logic::FreezeOverride>, ApiError> check_configuration_freezes(
    const app::AppState& app, const Uuid& team_id, const Uuid& feature_id,
    const std::string& feature_key, std::span<const Uuid> environments,
    const logic::AuthenticatedUser& caller, const std::optional<std::string>& override_reason);

// Announces the committed flag as it now stands (an UPSERT); a flag that can no longer be read
// is not announced. Never fails.
void feature_handler_step(const logic::FeatureLogic& features, const Uuid& feature_id);

// After the commit: hands the reason of a change of the flag to the justification check, as
// the justification of the activity the change wrote. Nothing without a judgment service or
// for a record whose team id is no UUID; never fails.
void record_flag_change_justification(const logic::judgment::JudgmentService* judgments,
                                      const Uuid& activity_id, std::string_view reason,
                                      const FeatureRecord& flag, logic::judgment::ReasonKind kind);

// After the commit: the same for the reason of a passed freeze window, as the justification of
// its `freeze_override` activity.
void record_change_justification(const logic::judgment::JudgmentService* judgments,
                                 const logic::FreezeOverride& passed);

}  // namespace quorvel::rest
