// One action applied to many flags of a team in one transaction: archive them, replace their
// tags, move them through the lifecycle, set their owner, or export their catalogue fields.
// Each flag's change runs in a savepoint of its own, so a flag whose change fails is reported
// as failed while the others go on. A changed flag gets its activity record and its next version
// (source "update") on the same transaction, like any other flag update; the caller commits
// and only then announces the changed flags.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// Declaration order is the order of the wire names.
enum class BulkFeatureAction { UpdateOwner, UpdateTags, UpdateLifecycle, Archive, Export };

// "update_owner", "update_tags", "update_lifecycle", "archive", "export".
std::string_view bulk_action_wire_name(BulkFeatureAction action);
// "UpdateOwner", ... as activity metadata names the action.
std::string_view bulk_action_metadata_name(BulkFeatureAction action);
// The wire name, matched exactly.
std::optional<BulkFeatureAction> parse_bulk_action(std::string_view word);

// How many flags one request may name.
inline constexpr std::size_t kMaxBulkFeatureIds = 500;

struct BulkFeatureActionInput {
  Uuid team_id;
  std::vector<Uuid> feature_ids;  // in request order; repeats stay
  BulkFeatureAction action = BulkFeatureAction::Export;
  std::optional<std::string> owner;                   // update_owner; trimmed, blank clears
  std::optional<std::vector<std::string>> tags;       // update_tags; absent clears
  std::optional<db::LifecycleStage> lifecycle_stage;  // update_lifecycle; absent is active
  bool archive_confirmation = false;
  std::optional<ActingUser> actor;  // none: the records name no actor
};

struct BulkFeatureActionResult {
  Uuid feature_id;
  std::optional<std::string> feature_key;  // none when the team has no such flag
  bool success = false;
  std::string message;
  std::vector<std::string> warnings;
};

struct BulkFeatureExportRow {
  Uuid id;
  std::string key;
  std::string lifecycle_stage;  // as stored
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::vector<std::string> tags;
};

struct BulkFeatureActionOutcome {
  std::vector<BulkFeatureActionResult> results;  // one per requested id, in request order
  std::vector<BulkFeatureExportRow> export_rows;
  std::vector<Uuid> changed_features;  // each once, to announce after the commit
};

// A failure that ends the whole request: the step that failed (a log prefix such as
// "Failed to record bulk update: ") and the store's error. Nothing of the request may be
// committed after it.
struct BulkActionAbort {
  std::string_view step;
  ServiceError error;
};

inline constexpr std::string_view kBulkFeatureNotFound = "Feature not found in team";
inline constexpr std::string_view kBulkConfirmationRequired =
    "Confirmation required before archive";
inline constexpr std::string_view kBulkActionApplied = "Action applied";

// Runs the action for every id in order on `tx`, which the caller begins and commits. The
// team's flags are read (and, for a writing action, locked) on `tx` first. A failed change of
// one flag is answered "Internal server error" for that flag, its cause logged.
std::expected<BulkFeatureActionOutcome, BulkActionAbort> apply_bulk_feature_action(
    db::Tx& tx, const db::ActivityLogRepository& activities, const BulkFeatureActionInput& input);

}  // namespace quorvel::logic
