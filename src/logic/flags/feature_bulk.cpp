/*
 * Applies one bulk action to a list of a team's flags on the caller's transaction and gathers one
 * result per requested id, in request order. The flags are loaded once, then handled one after
 * another: an export only copies fields, while a writing action takes a savepoint, changes the row
 * and records an activity and a version. A flag that is missing, unconfirmed or fails to change
 * gets an unsuccessful result and the loop goes on; any other failure aborts the whole batch.
 * Nothing here commits or rolls back the transaction, so after an abort the caller must drop it,
 * since earlier flags' changes are still on it.
 */
#include "logic/flags/feature_bulk.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "database/flags/feature_bulk.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "logic/flags/feature_input_text.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kBulkLogTarget = "cindral_backend::logic::feature";

struct BulkActionNames {
  BulkFeatureAction action;
  std::string_view wire;
  std::string_view metadata;
};

// The rows must stand in the order of the enumerators, because names_of uses the enumerator's
// value as the index. A new action needs its row at the matching position and the array size
// raised, or lookups return another action's words or read past the end.
constexpr std::array<BulkActionNames, 5> kBulkActionNames = {{
    {BulkFeatureAction::UpdateOwner, "update_owner", "UpdateOwner"},
    {BulkFeatureAction::UpdateTags, "update_tags", "UpdateTags"},
    {BulkFeatureAction::UpdateLifecycle, "update_lifecycle", "UpdateLifecycle"},
    {BulkFeatureAction::Archive, "archive", "Archive"},
    {BulkFeatureAction::Export, "export", "Export"},
}};

const BulkActionNames& names_of(BulkFeatureAction action) {
  return kBulkActionNames[static_cast<std::size_t>(action)];
}

// The step texts passed in end with a colon and a space, so the error's own text can follow them
// directly.
std::unexpected<BulkActionAbort> abort_with(std::string_view step, ServiceError error) {
  return std::unexpected(BulkActionAbort{.step = step, .error = std::move(error)});
}

// The stored lifecycle word the action moves the flag to; none for actions that keep it.
std::optional<db::LifecycleStage> target_lifecycle(const BulkFeatureActionInput& input) {
  switch (input.action) {
    case BulkFeatureAction::Archive:
      return db::LifecycleStage::Archived;
    case BulkFeatureAction::UpdateLifecycle:
      // A lifecycle update that names no stage moves the flag to Active.
      return input.lifecycle_stage.value_or(db::LifecycleStage::Active);
    default:
      return std::nullopt;
  }
}

// Why archiving the flag deserves a second thought: non-archived dependents, then live stages.
Result<std::vector<std::string>> archive_warnings(db::Tx& tx, const Uuid& id) {
  // Counted on the batch's own transaction, so flags archived earlier in the same list are already
  // seen as archived. With a flag and its only dependent both listed, naming the dependent first
  // spares the other that warning.
  auto counts = db::count_archive_blockers(tx, id);
  if (!counts) return std::unexpected(std::move(counts).error());
  std::vector<std::string> warnings;
  if (counts->dependents > 0) {
    warnings.push_back(fmt::format("{} dependent feature(s)", counts->dependents));
  }
  if (counts->live_stages > 0) {
    warnings.push_back(fmt::format("{} active rollout stage(s)", counts->live_stages));
  }
  return warnings;
}

BulkFeatureExportRow export_row(const Uuid& requested, const db::Feature& flag) {
  return BulkFeatureExportRow{.id = requested,
                              .key = flag.key,
                              .lifecycle_stage = flag.lifecycle_stage,
                              .owner = flag.owner,
                              .purpose = flag.purpose,
                              .reference_url = flag.reference_url,
                              .expires_at = flag.expires_at,
                              .tags = flag.tags};
}

// The column change of a writing action, on `tx`; `flag` follows it, so that a flag named
// twice is judged the second time as the first change left it.
Result<void> change_flag(db::Tx& tx, const BulkFeatureActionInput& input, db::Feature& flag) {
  switch (input.action) {
    case BulkFeatureAction::UpdateOwner: {
      // An absent owner and one that normalizes to nothing both reach the store as null, which
      // clears the owner.
      auto owner = input.owner ? normalize_optional_text(*input.owner) : std::nullopt;
      auto changed = db::set_team_feature_owner(tx, flag.id, input.team_id, owner);
      // The copy in memory follows only a successful write. After a failure it still matches the
      // row that the savepoint rollback restores.
      if (changed) flag.owner = std::move(owner);
      return changed;
    }
    case BulkFeatureAction::UpdateTags: {
      // Without tags in the input the list is empty, so the flag loses all its tags: the action
      // replaces tags and does not add to them.
      auto tags = input.tags ? normalize_tags(*input.tags) : std::vector<std::string>();
      auto changed = db::set_team_feature_tags(tx, flag.id, input.team_id, tags);
      if (changed) flag.tags = std::move(tags);
      return changed;
    }
    case BulkFeatureAction::UpdateLifecycle:
    case BulkFeatureAction::Archive: {
      // target_lifecycle has a value for both actions that reach this case, so the dereference
      // holds.
      const std::string word(db::db_text(*target_lifecycle(input)));
      // The stamps are worked out from the flag as it stood before this change, so this must run
      // before the fields below are overwritten.
      const auto stamps = db::lifecycle_stamps(word, flag, now());
      auto changed = db::set_team_feature_lifecycle(tx, flag.id, input.team_id, word,
                                                    stamps.deprecated_at, stamps.archived_at);
      if (changed) {
        flag.lifecycle_stage = word;
        flag.deprecated_at = stamps.deprecated_at;
        flag.archived_at = stamps.archived_at;
      }
      return changed;
    }
    // Not reached from apply_bulk_feature_action, which answers exports before it calls this.
    case BulkFeatureAction::Export:
      break;
  }
  return {};
}

db::NewActivity bulk_activity(const BulkFeatureActionInput& input, const db::Feature& flag) {
  return db::NewActivity{
      .activity_type = "feature_bulk_updated",
      .entity_type = "feature",
      .entity_id = flag.id.to_string(),
      .actor_id = acting_user_id(input.actor),
      .actor_name = acting_username(input.actor),
      .description = fmt::format("Bulk updated feature '{}'", flag.key),
      .metadata = nlohmann::json{{"feature_id", flag.id.to_string()},
                                 {"feature_key", flag.key},
                                 {"team_id", input.team_id.to_string()},
                                 {"action", bulk_action_metadata_name(input.action)}}};
}

}  // namespace

std::string_view bulk_action_wire_name(BulkFeatureAction action) { return names_of(action).wire; }

std::string_view bulk_action_metadata_name(BulkFeatureAction action) {
  return names_of(action).metadata;
}

// Matches the wire word exactly, letter case included: "update_owner" is found, while
// "UpdateOwner", the metadata spelling, gives none.
std::optional<BulkFeatureAction> parse_bulk_action(std::string_view word) {
  for (const auto& names : kBulkActionNames) {
    if (names.wire == word) return names.action;
  }
  return std::nullopt;
}

std::expected<BulkFeatureActionOutcome, BulkActionAbort> apply_bulk_feature_action(
    db::Tx& tx, const db::ActivityLogRepository& activities, const BulkFeatureActionInput& input) {
  const bool writes = input.action != BulkFeatureAction::Export;
  // Locked for a writing action: the lifecycle stamps and the versions rest on what is read.
  auto loaded = db::load_team_features_by_ids(tx, input.team_id, input.feature_ids, writes);
  if (!loaded) return abort_with("Failed to load bulk features: ", std::move(loaded).error());
  std::unordered_map<Uuid, db::Feature> flags;
  for (auto& flag : *loaded) {
    // The id is copied before the flag is moved, so the key does not depend on a moved-from
    // object.
    const Uuid id = flag.id;
    flags.emplace(id, std::move(flag));
  }

  // Also true for a lifecycle update whose stage is Archived, so that route meets the same
  // warnings and confirmation as the archive action.
  const bool archiving = target_lifecycle(input) == db::LifecycleStage::Archived;
  BulkFeatureActionOutcome outcome;
  outcome.results.reserve(input.feature_ids.size());
  // Keeps changed_features free of repeats: an id listed twice yields two results but is reported
  // as changed once.
  std::unordered_set<Uuid> changed;

  for (const Uuid& id : input.feature_ids) {
    auto found = flags.find(id);
    if (found == flags.end()) {
      outcome.results.push_back({.feature_id = id, .message = std::string(kBulkFeatureNotFound)});
      continue;
    }
    db::Feature& flag = found->second;
    BulkFeatureActionResult result{.feature_id = id, .feature_key = flag.key};

    if (archiving) {
      auto warnings = archive_warnings(tx, id);
      if (!warnings) {
        return abort_with("Failed to check archive blockers: ", std::move(warnings).error());
      }
      result.warnings = std::move(*warnings);
      // With two dependents, one live stage and no confirmation, the result carries both warnings
      // and the flag stays untouched. With confirmation the flag is archived and the warnings are
      // still returned.
      if (!result.warnings.empty() && !input.archive_confirmation) {
        result.message = std::string(kBulkConfirmationRequired);
        outcome.results.push_back(std::move(result));
        continue;
      }
    }

    if (!writes) {
      outcome.export_rows.push_back(export_row(id, flag));
      result.success = true;
      result.message = std::string(kBulkActionApplied);
      outcome.results.push_back(std::move(result));
      continue;
    }

    // One savepoint per flag lets a failed change be undone alone, leaving the changes of earlier
    // flags in place.
    if (auto begun = tx.begin_savepoint(); !begun) {
      return abort_with("Failed to begin savepoint: ", std::move(begun).error());
    }
    // Must be taken before the change, as the version is recorded from the states on both sides of
    // it. For an id listed twice, the second snapshot already contains the first change.
    auto before = db::build_feature_config_snapshot(tx, id);
    Result<void> applied =
        before ? change_flag(tx, input, flag) : Result<void>(std::unexpected(before.error()));
    if (!applied) {
      if (auto undone = tx.rollback_to_savepoint(); !undone) {
        return abort_with("Failed to roll back savepoint: ", std::move(undone).error());
      }
      // The error's detail goes to the log only; the result carries a generic message.
      log::get(kBulkLogTarget)
          ->error("Bulk {} of feature {} failed: {}", bulk_action_wire_name(input.action),
                  id.to_string(), applied.error().debug());
      result.message = "Internal server error";
      outcome.results.push_back(std::move(result));
      continue;
    }

    // From here on a failure aborts the batch instead of failing one flag, so no change is kept
    // without its activity and version.
    if (auto logged = activities.log_activity_in(tx, bulk_activity(input, flag)); !logged) {
      return abort_with("Failed to record bulk update: ", std::move(logged).error());
    }
    auto after = db::build_feature_config_snapshot(tx, id);
    if (!after) return abort_with("Failed to record feature version: ", std::move(after).error());
    // Reading the first snapshot is valid here, because applied succeeds only when that snapshot
    // was built.
    if (auto version = record_targeting_version(tx, id, *before, *after, input.actor); !version) {
      return abort_with("Failed to record feature version: ", std::move(version).error());
    }
    if (auto released = tx.release_savepoint(); !released) {
      return abort_with("Failed to release savepoint: ", std::move(released).error());
    }
    if (changed.insert(id).second) outcome.changed_features.push_back(id);
    result.success = true;
    result.message = std::string(kBulkActionApplied);
    outcome.results.push_back(std::move(result));
  }
  return outcome;
}

}  // namespace quorvel::logic
