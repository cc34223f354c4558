// Flag update: the flag row (key probe, archive confirmation, lifecycle timestamps, flag-kind
// rule), the stage tree matched by stage id, the dependency list and the variants, all in one
// transaction.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

// The flag row stays locked from the read its decisions rest on (lifecycle timestamps, kind
// source, archive confirmation) until the update's transaction ends.
constexpr std::string_view kLockFeatureForChangeSql =
    "SELECT id FROM features WHERE id = $1 FOR NO KEY UPDATE";

// Columns other than the flag kind are written with their final values, so the caller works out
// beforehand which ones keep what is stored. The three kind columns move together: with $13 false
// they stay untouched whatever $14 to $16 hold, and with $13 true a NULL there clears the column.
constexpr std::string_view kUpdateFeatureRowSql = R"(
  UPDATE features
     SET key = $1, description = $2, feature_type = $3, lifecycle_stage = $4, owner = $5,
         purpose = $6, reference_url = $7, expires_at = $8, cleanup_reason = $9,
         tags = $10::text[], deprecated_at = $11, archived_at = $12,
         flag_kind = CASE WHEN $13::boolean THEN $14::text ELSE flag_kind END,
         flag_kind_source = CASE WHEN $13::boolean THEN $15::text ELSE flag_kind_source END,
         flag_kind_confidence =
           CASE WHEN $13::boolean THEN $16::real ELSE flag_kind_confidence END
   WHERE id = $17)";

// $1 holds the kept ids and $2 the removed ones, so a kept stage below another kept stage is left
// alone here.
constexpr std::string_view kDetachKeptStagesSql = R"(
  UPDATE features_pipeline_stages SET parent_stage_id = NULL
   WHERE id = ANY($1::uuid[]) AND parent_stage_id = ANY($2::uuid[]))";

constexpr std::string_view kDeleteStagesByIdSql =
    "DELETE FROM features_pipeline_stages WHERE id = ANY($1::uuid[])";

// One statement for every kept stage: the stage slots (environment, order index) are unique
// per flag and checked at the end of each statement, so kept stages may trade them.
constexpr std::string_view kUpdateKeptStagesSql = R"(
  UPDATE features_pipeline_stages s
     SET environment_id = v.environment_id, order_index = v.order_index,
         parent_stage_id = v.parent_stage_id, position = v.position
    FROM unnest($1::uuid[], $2::uuid[], $3::int[], $4::uuid[], $5::varchar[])
         AS v(id, environment_id, order_index, parent_stage_id, position)
   WHERE s.id = v.id)";

// Second pass for kept stages whose parent was inserted in the same update; see late_children in
// replace_feature_stages.
constexpr std::string_view kSetStageParentsSql = R"(
  UPDATE features_pipeline_stages s SET parent_stage_id = v.parent_stage_id
    FROM unnest($1::uuid[], $2::uuid[]) AS v(id, parent_stage_id)
   WHERE s.id = v.id)";

constexpr std::string_view kDeleteStagesOfFeatureSql =
    "DELETE FROM features_pipeline_stages WHERE feature_id = $1";

constexpr std::string_view kDeleteDependenciesOfFeatureSql =
    "DELETE FROM feature_dependencies WHERE feature_id = $1";

constexpr std::string_view kDeleteVariantsOfFeatureSql =
    "DELETE FROM feature_variants WHERE feature_id = $1";

// The controls of the flag's variants that a criterion of the flag names, as its selected
// variant or in an allocation.
constexpr std::string_view kNamedVariantControlsSql = R"(
  SELECT v.control FROM feature_variants v
   WHERE v.feature_id = $1
     AND (EXISTS (SELECT 1 FROM feature_stage_criteria sc
                    JOIN features_pipeline_stages s ON s.id = sc.stage_id
                   WHERE s.feature_id = $1 AND sc.selected_variant_control = v.control)
          OR EXISTS (SELECT 1 FROM variant_allocations va
                       JOIN feature_stage_criteria sc ON sc.id = va.criteria_id
                       JOIN features_pipeline_stages s ON s.id = sc.stage_id
                      WHERE s.feature_id = $1 AND va.variant_control = v.control))
   ORDER BY v.control)";

// Absent keeps the stored text; null, empty or white space only clears it; any other text is
// stored as given.
std::optional<std::string> changed_optional_text(const json::Maybe<std::string>& change,
                                                 const std::optional<std::string>& stored) {
  // For a stored "ops": an absent change gives "ops", a change to "  " gives NULL, and " dev " is
  // stored with its spaces, since trimming serves just to detect blank text. Null is tested before
  // the value is read.
  if (change.is_absent()) return stored;
  if (change.is_null() || text::trim(change.value()).empty()) return std::nullopt;
  return change.value();
}

// The three values describe one decision and are replaced as a unit. Comparing the units before
// and after tells apply_feature_changes whether to write them.
struct FlagKindColumns {
  std::optional<FlagKind> kind;
  std::optional<FlagKindSource> source;
  std::optional<float> confidence;
  bool operator==(const FlagKindColumns&) const = default;
};

// A kind the user sets or clears is the user's choice; giving the stored kind again, or
// clearing a kind that is not there, keeps what an AI classification recorded.
FlagKindColumns changed_flag_kind(const json::Maybe<FlagKind>& change,
                                  const FlagKindColumns& stored) {
  if (change.is_absent()) return stored;
  if (change.is_null()) {
    if (!stored.kind) return stored;
    return {std::nullopt, FlagKindSource::User, std::nullopt};
  }
  // Returning the stored unit unchanged makes the later comparison equal, so source and confidence
  // survive. With a stored confidence of 0.8, giving the same kind again keeps 0.8, while giving
  // another kind records the user as source and leaves the confidence empty. A flag without a kind
  // differs from any given one.
  if (stored.kind == change.value()) return stored;
  return {change.value(), FlagKindSource::User, std::nullopt};
}

// Three reasons a, b, c become "a and b and c". An empty list gives an empty text, so the caller
// checks for reasons before building its message.
std::string join_archive_reasons(const std::vector<std::string>& reasons) {
  std::string joined;
  for (const auto& reason : reasons) {
    if (!joined.empty()) joined += " and ";
    joined += reason;
  }
  return joined;
}

// Passes the statement's error on as it came and drops the row count, so a delete that finds
// nothing to remove is a success.
Result<void> unmapped_statement(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// Criteria name variants by control, so a replacement must not drop a variant that one still
// names: evaluation would have nothing to serve for it. Checked before anything is written.
Result<void> replace_feature_variants(Tx& tx, const Uuid& feature_id,
                                      const std::vector<NewFeatureVariant>& variants) {
  auto named = mapped(tx.exec(kNamedVariantControlsSql, feature_id));
  if (!named) return std::unexpected(named.error());
  auto controls = decoded([&] {
    std::vector<std::string> read;
    for (const auto& row : *named) read.push_back(read_text(row[0]));
    return read;
  });
  if (!controls) return std::unexpected(controls.error());
  // Controls are compared exactly, and the first one missing from the new list is reported. If
  // criteria name "off" and "on" and the request brings just "on", the update is refused because
  // of 'off'. A variant that no criterion names may be dropped freely.
  for (const auto& control : *controls) {
    const bool kept = std::ranges::any_of(
        variants, [&](const NewFeatureVariant& variant) { return variant.control == control; });
    if (!kept) {
      return fail(ServiceError::invalid_input(fmt::format(
          "Variant '{}' is still used by a targeting criterion of this feature", control)));
    }
  }
  // Variants that stay are also deleted and then inserted again from the request, so the list
  // given must be complete. Deleting first means that the old and the new row of one control do
  // not exist side by side.
  if (auto deleted = delete_feature_variants(tx, feature_id); !deleted) return deleted;
  if (auto inserted = insert_feature_variants(tx, feature_id, variants); !inserted) {
    return std::unexpected(inserted.error());
  }
  return {};
}

// The whole change on the transaction; the caller commits or drops it.
Result<void> update_feature_rows(Tx& tx, const FeatureChanges& changes) {
  // Comes first because it locks the flag row and reports a missing flag before stages,
  // dependencies or variants are touched.
  if (auto applied = apply_feature_changes(tx, changes); !applied) return applied;
  // Stages are replaced before variants on purpose: the check for variants in use joins criteria
  // to the flag's current stages, so a criterion on a stage removed by this same update no longer
  // holds its variant back.
  if (auto stages = replace_feature_stages(tx, changes.id, changes.stages); !stages) {
    return stages;
  }
  if (auto edges = replace_feature_dependencies(tx, changes.id, changes.dependencies); !edges) {
    return edges;
  }
  // Absent variants leave the stored ones alone, while a list that is present but empty asks for
  // their removal. Stages and dependencies have no such absent state: their lists are applied on
  // each update, so a caller has to send them in full.
  if (changes.variants) return replace_feature_variants(tx, changes.id, *changes.variants);
  return {};
}

}  // namespace

// A failure before the commit returns without committing, so none of the change is kept. The flag
// is read again after the commit, which means that an error from that last read does not undo the
// update.
Result<Feature> FeatureRepository::update_feature(FeatureChanges changes) const {
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto updated = update_feature_rows(*tx, changes); !updated) {
    return std::unexpected(updated.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return get_feature(changes.id);
}

// Leaves the commit to the caller, so the update can be joined with other writes such as a version
// row. The flag is read back on the same transaction and therefore shows the changes before they
// are committed.
Result<Feature> update_feature_in_transaction(Tx& tx, FeatureChanges changes) {
  if (auto updated = update_feature_rows(tx, changes); !updated) {
    return std::unexpected(updated.error());
  }
  return fetch_features_with_dependencies(tx, changes.id);
}

// Keeps the first time a flag entered its stage: a flag deprecated at T1 and saved again as
// deprecated at T2 keeps T1. The stamp that is not named stays empty, so archiving a deprecated
// flag clears deprecated_at, and any other stage clears both. The word is compared exactly, so
// callers pass it in lower case.
LifecycleStamps lifecycle_stamps(std::string_view lifecycle, const Feature& stored,
                                 Timestamp now) {
  if (lifecycle == db_text(LifecycleStage::Deprecated)) {
    return {.deprecated_at = stored.deprecated_at.value_or(now)};
  }
  if (lifecycle == db_text(LifecycleStage::Archived)) {
    return {.archived_at = stored.archived_at.value_or(now)};
  }
  return {};
}

// Locks the flag, reads it, settles each final value and then writes the row with one UPDATE. The
// read must follow the lock: a flag read earlier could be changed by another update before this
// one writes, and its values would then be overwritten with old ones.
Result<void> apply_feature_changes(Tx& tx, const FeatureChanges& changes) {
  auto locked = mapped(tx.exec(kLockFeatureForChangeSql, changes.id));
  if (!locked) return std::unexpected(locked.error());
  if (locked->empty()) return fail(ServiceError::not_found(changes.id));
  auto stored = fetch_features_with_dependencies(tx, changes.id);
  if (!stored) return std::unexpected(stored.error());

  // The probe is skipped when the key stays the same. Otherwise it is given the flag's own id
  // along with the team and the new key.
  if (changes.key && *changes.key != stored->key) {
    if (auto available =
            ensure_feature_key_available(tx, stored->team_id, *changes.key, changes.id);
        !available) {
      return available;
    }
  }

  // Both branches name existing strings, so the reference copies nothing and stays valid as long
  // as `changes` and `stored` do. The tags below work the same way.
  const std::string& key = changes.key ? *changes.key : stored->key;
  const FeatureType feature_type = changes.feature_type.value_or(stored->feature_type);
  // The lifecycle words are ASCII, so ASCII lower-casing decides as a full mapping would.
  const std::string lifecycle = text::to_lower_ascii(
      changes.lifecycle_stage ? *changes.lifecycle_stage : stored->lifecycle_stage);
  // A given description is stored as it is, even if empty; it does not pass through the
  // blank-means-clear rule that owner, purpose, reference URL and cleanup reason follow.
  const std::optional<std::string> description =
      changes.description ? changes.description : stored->description;
  const std::vector<std::string>& tags = changes.tags ? *changes.tags : stored->tags;
  // Three cases: absent keeps the stored expiry, null removes it, and a value replaces it.
  const std::optional<Timestamp> expires_at =
      changes.expires_at.is_absent()
          ? stored->expires_at
          : (changes.expires_at.is_null() ? std::nullopt
                                          : std::optional<Timestamp>(changes.expires_at.value()));

  // Confirmation is asked for on the move into the archived stage, not on later saves of a flag
  // already there. The stored word is lower-cased too, so a mere difference in letter case does
  // not count as a move.
  const bool archiving = lifecycle == db_text(LifecycleStage::Archived);
  if (archiving && text::to_lower_ascii(stored->lifecycle_stage) != lifecycle &&
      !changes.archive_confirmed) {
    auto reasons = archive_blockers(tx, changes.id);
    if (!reasons) return std::unexpected(reasons.error());
    // Without blockers the flag is archived with no confirmation. Otherwise the message lists the
    // reasons, and the caller can repeat the update with archive_confirmed set.
    if (!reasons->empty()) {
      return fail(
          ServiceError::invalid_input("Archive requires confirmation because this feature has " +
                                      join_archive_reasons(*reasons)));
    }
  }

  // The two names are bound by the declaration order of LifecycleStamps, not by its member names,
  // so reordering that struct would swap the columns.
  const auto [deprecated_at, archived_at] = lifecycle_stamps(lifecycle, *stored, now());

  const FlagKindColumns stored_kind{stored->flag_kind, stored->flag_kind_source,
                                    stored->flag_kind_confidence};
  const FlagKindColumns kind = changed_flag_kind(changes.flag_kind, stored_kind);
  // Becomes $13 of the UPDATE. While it is false, the kind, source and confidence bound below are
  // ignored.
  const bool kind_changed = kind != stored_kind;
  std::optional<std::string_view> kind_word;
  if (kind.kind) kind_word = db_text(*kind.kind);
  std::optional<std::string_view> source_word;
  if (kind.source) source_word = db_text(*kind.source);

  auto updated = tx.exec(
      kUpdateFeatureRowSql, key, description, db_text(feature_type), lifecycle,
      changed_optional_text(changes.owner, stored->owner),
      changed_optional_text(changes.purpose, stored->purpose),
      changed_optional_text(changes.reference_url, stored->reference_url), expires_at,
      changed_optional_text(changes.cleanup_reason, stored->cleanup_reason), tags, deprecated_at,
      archived_at, kind_changed, kind_word, source_word, kind.confidence, changes.id);
  if (!updated) {
    const auto& failure = updated.error();
    // A key taken in another letter case by a concurrent change is the clash the probe reports.
    if (is_feature_key_clash(failure)) {
      log_failure(failure.database_failure(), ErrorKind::RecordAlreadyExists);
      return fail(ServiceError::already_exists(feature_key_taken(key)));
    }
    // PostgreSQL rejects further statements in a transaction after one has failed, so the caller
    // has to give the transaction up instead of carrying on with the stages.
    return std::unexpected(failure);
  }
  return {};
}

// Matches stages by id so that kept rows are updated in place, and rows that refer to them stay
// attached. Kept stages get a new environment, order index, parent and position; their status and
// `enabled` are not touched here. For stored A, B, C and a request of A, C, D: B is deleted, A and
// C are updated, D is inserted. The steps run in that order, so each slot is given up before
// another stage needs it.
Result<void> replace_feature_stages(Tx& tx, const Uuid& feature_id,
                                    const std::vector<NewFeatureStage>& stages) {
  auto stored = list_feature_stages_in_transaction(tx, feature_id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->empty()) return insert_feature_stages(tx, feature_id, stages);

  std::unordered_set<Uuid> stored_ids;
  for (const auto& stage : *stored) stored_ids.insert(stage.id);
  // These point into `stages`, which has to stay unchanged until the function returns; the added
  // stages are copied because the insert takes a list of its own.
  std::vector<const NewFeatureStage*> kept;
  std::vector<NewFeatureStage> added;
  for (const auto& stage : stages) {
    // An id that this flag does not have stored counts as a new stage and goes to the insert.
    if (stored_ids.contains(stage.id)) {
      kept.push_back(&stage);
    } else {
      added.push_back(stage);
    }
  }
  // With no common id there is nothing to preserve, so the tree is deleted and inserted as a
  // whole.
  if (kept.empty()) {
    if (auto deleted = delete_feature_stages(tx, feature_id); !deleted) return deleted;
    return insert_feature_stages(tx, feature_id, stages);
  }

  std::vector<Uuid> kept_ids;
  for (const auto* stage : kept) kept_ids.push_back(stage->id);
  const std::unordered_set<Uuid> kept_set(kept_ids.begin(), kept_ids.end());
  std::vector<Uuid> removed_ids;
  for (const auto& stage : *stored) {
    if (!kept_set.contains(stage.id)) removed_ids.push_back(stage.id);
  }
  if (!removed_ids.empty()) {
    // A kept stage below a removed one is detached first, so that the removal's cascade does
    // not take it along.
    if (auto detached = mapped(tx.exec(kDetachKeptStagesSql, kept_ids, removed_ids)); !detached) {
      return std::unexpected(detached.error());
    }
    // Runs before the kept stages are updated, so one of them can move into the environment and
    // order index of a removed stage.
    if (auto deleted = mapped(tx.exec(kDeleteStagesByIdSql, removed_ids)); !deleted) {
      return std::unexpected(deleted.error());
    }
  }

  // A kept stage whose parent is one of the new stages gets that parent once it exists.
  std::unordered_set<Uuid> added_ids;
  for (const auto& stage : added) added_ids.insert(stage.id);
  // These arrays run parallel to kept_ids: entry i of each describes the same stage, and unnest
  // joins them by position. Each pass of the loop must therefore append exactly one entry to
  // environments, order_indexes, positions and parents.
  std::vector<Uuid> environments;
  std::vector<std::int32_t> order_indexes;
  std::vector<std::optional<Uuid>> parents;
  std::vector<std::string> positions;
  std::vector<Uuid> late_children;
  std::vector<Uuid> late_parents;
  for (const auto* stage : kept) {
    environments.push_back(stage->environment_id);
    order_indexes.push_back(stage->order_index);
    positions.push_back(stage->position);
    // The parent row does not exist yet, so NULL is written for now and the pair is remembered. If
    // kept stage A moves below new stage D, parents gets an empty entry and A and D go into the
    // late lists. A kept parent is already stored and is written at once.
    if (stage->parent_id && added_ids.contains(*stage->parent_id)) {
      parents.push_back(std::nullopt);
      late_children.push_back(stage->id);
      late_parents.push_back(*stage->parent_id);
    } else {
      parents.push_back(stage->parent_id);
    }
  }
  if (auto updated = mapped(
          tx.exec(kUpdateKeptStagesSql, kept_ids, environments, order_indexes, parents, positions));
      !updated) {
    return std::unexpected(updated.error());
  }

  // Inserted after the kept stages have moved: if A goes from order index 0 to 1, a new stage in
  // the same environment can then take 0.
  if (!added.empty()) {
    if (auto inserted = insert_feature_stages(tx, feature_id, added); !inserted) return inserted;
  }
  if (!late_children.empty()) {
    if (auto parented = mapped(tx.exec(kSetStageParentsSql, late_children, late_parents));
        !parented) {
      return std::unexpected(parented.error());
    }
  }
  return {};
}

// The given list is the complete new set: an edge left out of it is gone afterwards, and one that
// stays is deleted and inserted again.
Result<void> replace_feature_dependencies(Tx& tx, const Uuid& feature_id,
                                          const std::vector<Uuid>& depends_on) {
  if (auto deleted = delete_feature_dependencies(tx, feature_id); !deleted) return deleted;
  return insert_feature_dependencies(tx, feature_id, depends_on);
}

Result<void> delete_feature_stages(Tx& tx, const Uuid& feature_id) {
  return unmapped_statement(tx.exec(kDeleteStagesOfFeatureSql, feature_id));
}

Result<void> delete_feature_dependencies(Tx& tx, const Uuid& feature_id) {
  return unmapped_statement(tx.exec(kDeleteDependenciesOfFeatureSql, feature_id));
}

// Does not check whether criteria still name the variants; replace_feature_variants does that
// first, and another caller would have to see to it itself.
Result<void> delete_feature_variants(Tx& tx, const Uuid& feature_id) {
  return unmapped_statement(tx.exec(kDeleteVariantsOfFeatureSql, feature_id));
}

}  // namespace quorvel::db
