// The words in which the whole system speaks about a flag: each enumeration with its database
// form (what the columns hold) and its JSON form (what request and answer bodies carry). The
// JSON readers accept exactly the JSON forms, no other spelling or letter case; anything else
// fails with the JSON reader's "unknown variant" message naming the expected words.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvel::db {

enum class FeatureType { Simple, Contextual };
enum class LifecycleStage { Draft, Active, Deprecated, Archived };
enum class FlagKind { Release, Experiment, Ops, Permission, Config };
enum class FlagKindSource { Ai, User };
enum class VariantValueType { String, Number, Boolean, Json };
enum class VariantSelectionMode { WeightedSplit, SpecificVariant };
enum class StageStatus {
  NotDeployed,
  DeploymentRequested,
  DeploymentApproved,
  DeploymentRejected,
  Deployed,
  RollbackRequested,
  RollbackApproved,
  RollbackRejected,
  Rollbacked,
};
// The statuses a stage change (or a scheduled one) may ask for; the approved words and
// NOT_DEPLOYED are set by the stage-change and approval logic only.
enum class RequestedStageStatus {
  DeploymentRequested,
  DeploymentRejected,
  Deployed,
  RollbackRequested,
  RollbackRejected,
  Rollbacked,
};

// --- database forms ---------------------------------------------------------------------------

std::string_view db_text(FeatureType type);          // "Simple", "Contextual"
std::string_view db_text(LifecycleStage stage);      // "draft", "active", ...
std::string_view db_text(FlagKind kind);             // "release", "experiment", ...
std::string_view db_text(FlagKindSource source);     // "ai", "user"
std::string_view db_text(VariantValueType type);     // enum label "string", "number", ...
std::string_view db_text(VariantSelectionMode mode);  // enum label "WEIGHTED_SPLIT", ...
std::string_view db_text(StageStatus status);        // "NOT_DEPLOYED", "DEPLOYED", ...
std::string_view db_text(RequestedStageStatus status);

// The stored feature type; nothing for a text the column's CHECK would not admit.
std::optional<FeatureType> parse_feature_type(std::string_view text);

// Exact, case-sensitive: the error is "unknown flag kind: " followed by the text.
std::expected<FlagKind, std::string> parse_flag_kind(std::string_view text);
// "user" or "ai": the error is "unknown flag kind source: " followed by the text.
std::expected<FlagKindSource, std::string> parse_flag_kind_source(std::string_view text);

// The label of the database enum `variant_value_type`; the error, which fails the row it was
// read from, is "invalid value \"<label>\" for enum VariantValueType".
std::expected<VariantValueType, std::string> parse_variant_value_type(std::string_view label);

// A stored lifecycle word as it is answered: lower-cased first, then draft, deprecated and
// archived are themselves and every other text (active included) reads as Active.
LifecycleStage lifecycle_stage_from_stored(std::string_view text);

// Exact match of the six words; nothing for any other text (the caller refuses the change).
std::optional<RequestedStageStatus> parse_requested_stage_status(std::string_view text);

// A stage serves its flag while its status is neither NOT_DEPLOYED nor ROLLBACKED.
bool is_live_stage_status(std::string_view status);

// --- JSON forms -------------------------------------------------------------------------------

std::string_view json_text(FeatureType type);          // "SIMPLE", "CONTEXTUAL"
std::string_view json_text(LifecycleStage stage);      // "DRAFT", "ACTIVE", ...
std::string_view json_text(FlagKind kind);             // the lower-case words
std::string_view json_text(FlagKindSource source);     // "ai", "user"
std::string_view json_text(VariantValueType type);     // "STRING", "NUMBER", ...
std::string_view json_text(VariantSelectionMode mode);  // "WEIGHTED_SPLIT", "SPECIFIC_VARIANT"
std::string_view json_text(StageStatus status);
std::string_view json_text(RequestedStageStatus status);

json::Decoded<FeatureType> read_feature_type(const json::Json& value);
json::Decoded<LifecycleStage> read_lifecycle_stage(const json::Json& value);
json::Decoded<FlagKind> read_flag_kind(const json::Json& value);
json::Decoded<FlagKindSource> read_flag_kind_source(const json::Json& value);
json::Decoded<VariantValueType> read_variant_value_type(const json::Json& value);
json::Decoded<VariantSelectionMode> parse_variant_selection_mode(const json::Json& value);
json::Decoded<StageStatus> read_stage_status(const json::Json& value);
json::Decoded<RequestedStageStatus> read_requested_stage_status(const json::Json& value);

}  // namespace quorvel::db
