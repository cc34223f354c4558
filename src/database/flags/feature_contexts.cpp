// Stage contexts: the team contexts linked to a stage, their replacement, and the flags that
// use a context.
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/targeting/context.hpp"

namespace quorvel::db {
namespace {

// Sorted by key, so the answer does not depend on the order in which the links were written.
constexpr std::string_view kContextsOfStageSql = R"(
  SELECT c.id, c.team_id, c.key
    FROM feature_stage_contexts fsc
    JOIN contexts c ON c.id = fsc.context_id
   WHERE fsc.stage_id = $1
   ORDER BY c.key)";

constexpr std::string_view kDeleteStageContextsSql =
    "DELETE FROM feature_stage_contexts WHERE stage_id = $1";

// Both arrays are unnested in step, so they must be equally long: stage S repeated twice beside
// contexts A and B gives the links (S, A) and (S, B).
constexpr std::string_view kInsertStageContextsSql = R"(
  INSERT INTO feature_stage_contexts (stage_id, context_id)
  SELECT unnest($1::uuid[]), unnest($2::uuid[]))";

// A flag linked to the context on two of its stages joins to two rows; DISTINCT reduces them to
// one id.
constexpr std::string_view kFeaturesUsingContextSql = R"(
  SELECT DISTINCT f.id
    FROM features f
    JOIN features_pipeline_stages s ON s.feature_id = f.id
    JOIN feature_stage_contexts fsc ON fsc.stage_id = s.id
   WHERE fsc.context_id = $1)";

// Each with its entries, read in one statement for all of them.
Result<std::vector<ContextRow>> load_contexts_of_stage(Executor& executor, const Uuid& stage_id) {
  const auto params = bind_params(stage_id);
  return read_contexts(executor, kContextsOfStageSql, params);
}

}  // namespace

// Does not check that the stage exists: an unknown id simply matches no links.
Result<std::vector<ContextRow>> FeatureRepository::get_stage_contexts(const Uuid& stage_id) const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(connection.error());
  return load_contexts_of_stage(*connection, stage_id);
}

// Replaces the whole list instead of merging: links that are not in context_ids are gone
// afterwards.
Result<std::vector<ContextRow>> FeatureRepository::set_stage_contexts(
    const Uuid& stage_id, std::vector<Uuid> context_ids) const {
  // An unlocked look first, so an unknown stage fails before a transaction is opened. It proves
  // nothing for later, which is why the stage is required again inside the transaction.
  if (auto stage = require_feature_stage(*pool_, stage_id, false); !stage) {
    return std::unexpected(stage.error());
  }
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  // Locked, so that overlapping replacements of one stage's links apply one after the other
  // and the later one leaves exactly its own list.
  if (auto stage = require_feature_stage(*tx, stage_id, true); !stage) {
    return std::unexpected(stage.error());
  }
  if (auto deleted = mapped(tx->exec(kDeleteStageContextsSql, stage_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  // With an empty list the DELETE above is the whole change, and the stage ends up without
  // contexts.
  if (!context_ids.empty()) {
    const std::vector<Uuid> stage_ids(context_ids.size(), stage_id);
    if (auto inserted = mapped(tx->exec(kInsertStageContextsSql, stage_ids, context_ids));
        !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  // Read through the same transaction, which sees its own uncommitted links, and before the
  // commit, so a failed read returns without committing the replacement.
  auto contexts = load_contexts_of_stage(*tx, stage_id);
  if (!contexts) return contexts;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return contexts;
}

Result<std::vector<Uuid>> FeatureRepository::list_features_using_context(
    const Uuid& context_id) const {
  auto rows = mapped(pool_->exec(kFeaturesUsingContextSql, context_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<Uuid> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) ids.push_back(read_uuid(row[0]));
    return ids;
  });
}

}  // namespace quorvel::db
