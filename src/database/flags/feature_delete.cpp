// Flag deletion, and the facts that stand in the way of deleting or archiving a flag.
#include <fmt/format.h>

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kFeatureExistsSql = "SELECT id FROM features WHERE id = $1";

// Assignments name the flag without a foreign key, so they would outlive it.
constexpr std::string_view kDeleteFlagAssignmentsSql =
    "DELETE FROM user_flag_assignments WHERE feature_id = $1";

constexpr std::string_view kDeleteFeatureSql = "DELETE FROM features WHERE id = $1";

constexpr std::string_view kDeleteFactsFlagSql =
    "SELECT key, team_id, lifecycle_stage FROM features WHERE id = $1";

// FOR UPDATE holds the flag row until the surrounding transaction ends, so the stage, key and team
// read here cannot change before the caller acts on them. Run outside a transaction, the lock ends
// with the statement.
constexpr std::string_view kDeleteFactsFlagLockedSql =
    "SELECT key, team_id, lifecycle_stage FROM features WHERE id = $1 FOR UPDATE";

// $1 is the flag, $2 its team and $3 its key. The refs subquery aggregates without GROUP BY, so
// exactly one row comes back even when nothing matches; the COALESCE calls turn the NULL of an
// empty array_agg or SUM into '{}' or 0. Code references count on default branches only, and match
// by key just where no flag id was recorded. The evaluation window is seven calendar days: with
// today the 10th, current_date - 6 starts it on the 4th.
constexpr std::string_view kDeleteFactsSql = R"(
  SELECT
    COALESCE((SELECT array_agg(e.name ORDER BY e.name)
                FROM features_pipeline_stages s
                JOIN environments e ON e.id = s.environment_id
               WHERE s.feature_id = $1 AND s.status NOT IN ('NOT_DEPLOYED', 'ROLLBACKED')),
             '{}') AS active_stage_environments,
    EXISTS (SELECT 1 FROM code_ref_repositories WHERE team_id = $2) AS code_scanned,
    refs.code_references,
    refs.code_reference_repositories,
    (SELECT COALESCE(SUM(d.count - d.bulk_count), 0)::BIGINT
       FROM feature_evaluation_daily d
      WHERE d.feature_id = $1 AND d.day >= current_date - 6) AS recent_single_evaluations,
    COALESCE((SELECT array_agg(f.key ORDER BY f.key)
                FROM feature_dependencies fd
                JOIN features f ON f.id = fd.feature_id
               WHERE fd.depends_on_id = $1),
             '{}') AS dependent_keys,
    (SELECT COUNT(*) FROM approval_requests
      WHERE feature_id = $1 AND status = 'pending') AS pending_approvals
  FROM (SELECT COUNT(*) AS code_references, COUNT(DISTINCT p.id) AS code_reference_repositories
          FROM code_references r
          JOIN code_ref_branches b ON b.id = r.branch_id
          JOIN code_ref_repositories p ON p.id = b.repository_id
         WHERE p.team_id = $2 AND b.name = p.default_branch
           AND (r.feature_id = $1 OR (r.feature_id IS NULL AND r.feature_key = $3))) refs)";

// Archived dependents are left out here, whereas dependent_keys in kDeleteFactsSql lists
// dependents of every lifecycle stage.
constexpr std::string_view kActiveDependentsSql = R"(
  SELECT COUNT(*)
    FROM feature_dependencies fd
    JOIN features f ON f.id = fd.feature_id
   WHERE fd.depends_on_id = $1 AND f.lifecycle_stage <> 'archived')";

// The status list matches the one behind active_stage_environments in kDeleteFactsSql; change both
// together, or archiving and deleting will disagree on what a live stage is.
constexpr std::string_view kLiveStagesSql = R"(
  SELECT COUNT(*) FROM features_pipeline_stages
   WHERE feature_id = $1 AND status NOT IN ('NOT_DEPLOYED', 'ROLLBACKED'))";

// Both statements of a delete; a delete that removes no flag row (it went away since it was
// found) answers NotFound rather than reporting a deletion that did not happen.
Result<void> delete_flag_rows(Executor& executor, const Uuid& id) {
  // Both deletes need one transaction: if the second fails, the assignments must not stay deleted
  // while the flag remains.
  if (auto assignments = mapped(executor.exec(kDeleteFlagAssignmentsSql, id)); !assignments) {
    return std::unexpected(assignments.error());
  }
  auto deleted = mapped(executor.exec(kDeleteFeatureSql, id));
  if (!deleted) return std::unexpected(deleted.error());
  // The assignment delete has already run at this point, so a caller must not commit after this
  // error.
  if (deleted->affected_rows() == 0) return fail(ServiceError::not_found(id));
  return {};
}

// The statement must take the flag id as its only parameter and be an ungrouped COUNT(*), which
// yields one row even for no matches; that is why the first cell is read without an emptiness
// check.
Result<std::int64_t> count_for_archive(Tx& tx, std::string_view sql, const Uuid& id) {
  auto rows = tx.exec(sql, id);
  if (!rows) return std::unexpected(rows.error());
  try {
    return (*rows)[0][0].as<std::int64_t>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

}  // namespace

Result<void> FeatureRepository::delete_feature(const Uuid& id) const {
  // This check runs before the transaction opens, so the flag can still vanish in between; the
  // affected-row check in delete_flag_rows covers that gap.
  if (auto found = one_row(pool_->exec(kFeatureExistsSql, id), id); !found) {
    return std::unexpected(found.error());
  }
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  // Returning here skips the commit, so neither delete is made permanent.
  if (auto deleted = delete_flag_rows(*tx, id); !deleted) return deleted;
  return tx->commit();
}

// Runs in the caller's transaction and leaves the commit to it. Blockers are not consulted here,
// so a caller that wants them respected has to check them first.
Result<void> delete_feature_rows(Tx& tx, const Uuid& id) {
  if (auto found = one_row(tx.exec(kFeatureExistsSql, id), id); !found) {
    return std::unexpected(found.error());
  }
  return delete_flag_rows(tx, id);
}

Result<std::optional<DeleteBlockerFacts>> load_delete_blockers(Executor& executor, const Uuid& id,
                                                               bool lock) {
  auto flag = executor.exec(lock ? kDeleteFactsFlagLockedSql : kDeleteFactsFlagSql, id);
  if (!flag) return std::unexpected(flag.error());
  // A missing flag is an empty optional, not a NotFound error, so callers must test for both.
  if (flag->empty()) return std::optional<DeleteBlockerFacts>();
  DeleteBlockerFacts facts;
  try {
    facts.key = read_text((*flag)[0][0]);
    facts.team_id = read_uuid((*flag)[0][1]);
    facts.lifecycle_stage = read_text((*flag)[0][2]);
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }

  // This has to follow the flag read, which supplies the team and key it is filtered by. The lock
  // covers the flag row, not the rows counted here.
  auto rows = executor.exec(kDeleteFactsSql, id, facts.team_id, facts.key);
  if (!rows) return std::unexpected(rows.error());
  try {
    const auto row = (*rows)[0];
    facts.active_stage_environments = read_text_array(row["active_stage_environments"]);
    facts.code_scanned = row["code_scanned"].as<bool>();
    facts.code_references = row["code_references"].as<std::int64_t>();
    facts.code_reference_repositories = row["code_reference_repositories"].as<std::int64_t>();
    facts.recent_single_evaluations = row["recent_single_evaluations"].as<std::int64_t>();
    facts.dependent_keys = read_text_array(row["dependent_keys"]);
    facts.pending_approvals = row["pending_approvals"].as<std::int64_t>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
  return std::optional<DeleteBlockerFacts>(std::move(facts));
}

// The flag row itself is neither read nor locked, so an unknown id is not reported as NotFound.
Result<ArchiveBlockerCounts> count_archive_blockers(Tx& tx, const Uuid& id) {
  auto dependents = count_for_archive(tx, kActiveDependentsSql, id);
  if (!dependents) return std::unexpected(dependents.error());
  auto live_stages = count_for_archive(tx, kLiveStagesSql, id);
  if (!live_stages) return std::unexpected(live_stages.error());
  return ArchiveBlockerCounts{.dependents = *dependents, .live_stages = *live_stages};
}

// An empty list means nothing blocks archiving, while a failed count is an error and never an
// empty list. For example, 2 dependents and 0 live stages give the single reason "2 active
// dependent feature(s)".
Result<std::vector<std::string>> archive_blockers(Tx& tx, const Uuid& id) {
  auto counts = count_archive_blockers(tx, id);
  if (!counts) return std::unexpected(counts.error());
  std::vector<std::string> reasons;
  if (counts->dependents > 0)
    reasons.push_back(fmt::format("{} active dependent feature(s)", counts->dependents));
  if (counts->live_stages > 0) {
    reasons.push_back(fmt::format("{} active rollout stage(s)", counts->live_stages));
  }
  return reasons;
}

}  // namespace quorvel::db
