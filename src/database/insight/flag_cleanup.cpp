#include "database/insight/flag_cleanup.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Usage, references and sightings are each aggregated once for the whole team and joined to
// the flags, so the statement costs the same whatever the number of flags. A day's count holds
// its bulk-poll part, so single evaluations are the difference. Only default-branch scans count,
// and only references that named a flag of the team when they were uploaded.
constexpr std::string_view kCleanupCandidatesSql = R"(
  WITH usage AS (
    SELECT d.feature_id,
           SUM(d.count - d.bulk_count)::BIGINT AS evaluations,
           SUM(d.bulk_count)::BIGINT AS bulk_evaluations
      FROM feature_evaluation_daily d
      JOIN features f ON f.id = d.feature_id
     WHERE f.team_id = $1 AND d.day >= $2::date
     GROUP BY d.feature_id
  ), refs AS (
    SELECT r.feature_id,
           COUNT(*)::BIGINT AS references_count,
           COUNT(DISTINCT (p.id, r.path))::BIGINT AS files,
           COUNT(DISTINCT p.id)::BIGINT AS repositories
      FROM code_references r
      JOIN code_ref_branches b ON b.id = r.branch_id
      JOIN code_ref_repositories p ON p.id = b.repository_id
     WHERE p.team_id = $1 AND b.name = p.default_branch AND r.feature_id IS NOT NULL
     GROUP BY r.feature_id
  ), seen AS (
    SELECT s.feature_id, MAX(s.last_seen_at) AS last_seen_in_code_at
      FROM code_ref_last_seen s
      JOIN code_ref_repositories p ON p.id = s.repository_id
     WHERE p.team_id = $1
     GROUP BY s.feature_id
  )
  SELECT f.id AS feature_id, f.key, f.description, f.lifecycle_stage, f.flag_kind, f.active,
         f.expires_at, COALESCE(f.created_at, NOW()) AS created_at, f.last_evaluated_at,
         f.evaluation_count_90d,
         COALESCE(u.evaluations, 0) AS evaluations,
         COALESCE(u.bulk_evaluations, 0) AS bulk_evaluations,
         COALESCE(r.references_count, 0) AS references_count,
         COALESCE(r.files, 0) AS files,
         COALESCE(r.repositories, 0) AS repositories,
         s.last_seen_in_code_at
    FROM features f
    LEFT JOIN usage u ON u.feature_id = f.id
    LEFT JOIN refs r ON r.feature_id = f.id
    LEFT JOIN seen s ON s.feature_id = f.id
   WHERE f.team_id = $1
   ORDER BY f.key)";

// A repository whose default branch was never uploaded (or was deleted) keeps its row, with no
// scan time.
constexpr std::string_view kRepositoryScansSql = R"(
  SELECT p.id, p.name, b.scanned_at AS last_scan_at
    FROM code_ref_repositories p
    LEFT JOIN code_ref_branches b ON b.repository_id = p.id AND b.name = p.default_branch
   WHERE p.team_id = $1
   ORDER BY p.name)";

// The deleted keys are those of the upload's answer: flag deletions of the team within the
// window, found by the metadata the deletion writes, less the keys a live flag of the team uses
// again. The team id is compared in its canonical text form, which is how the deletion stores
// it; the parameter is a uuid everywhere so that its type is the same in every use. A reference
// counts only while no flag claims it (a flag of the key made again would have).
constexpr std::string_view kDeletedFeatureKeysSql = R"(
  WITH deleted AS (
    SELECT a.metadata->>'feature_key' AS key, MAX(a.created_at) AS deleted_at
      FROM activity_log a
     WHERE a.activity_type = 'feature_deleted'
       AND a.metadata->>'team_id' = $1::uuid::text
       AND a.metadata ? 'feature_key'
       AND a.created_at > NOW() - make_interval(days => $2::int)
       AND NOT EXISTS (SELECT 1 FROM features f
                        WHERE f.team_id = $1 AND f.key = a.metadata->>'feature_key')
     GROUP BY a.metadata->>'feature_key'
  )
  SELECT d.key, d.deleted_at,
         COUNT(*)::BIGINT AS references_count,
         COUNT(DISTINCT (p.id, r.path))::BIGINT AS files,
         COUNT(DISTINCT p.id)::BIGINT AS repositories
    FROM deleted d
    JOIN code_references r ON r.feature_key = d.key AND r.feature_id IS NULL
    JOIN code_ref_branches b ON b.id = r.branch_id
    JOIN code_ref_repositories p ON p.id = b.repository_id
   WHERE p.team_id = $1 AND b.name = p.default_branch
   GROUP BY d.key, d.deleted_at
   ORDER BY d.key)";

std::int64_t read_count(const pqxx::field& field) { return field.as<std::int64_t>(); }

CleanupCandidateRow decode_candidate(const pqxx::row& row) {
  return CleanupCandidateRow{
      .feature_id = read_uuid(row["feature_id"]),
      .key = read_text(row["key"]),
      .description = read_optional_text(row["description"]),
      .lifecycle_stage = read_text(row["lifecycle_stage"]),
      .flag_kind = read_optional_text(row["flag_kind"]),
      .active = row["active"].as<bool>(),
      .expires_at = read_optional_timestamp(row["expires_at"]),
      .created_at = read_timestamp(row["created_at"]),
      .last_evaluated_at = read_optional_timestamp(row["last_evaluated_at"]),
      .evaluation_count_90d = read_count(row["evaluation_count_90d"]),
      .evaluations = read_count(row["evaluations"]),
      .bulk_evaluations = read_count(row["bulk_evaluations"]),
      .references_count = read_count(row["references_count"]),
      .files = read_count(row["files"]),
      .repositories = read_count(row["repositories"]),
      .last_seen_in_code_at = read_optional_timestamp(row["last_seen_in_code_at"]),
  };
}

RepositoryScanRow decode_repository_scan(const pqxx::row& row) {
  return RepositoryScanRow{
      .id = read_uuid(row["id"]),
      .name = read_text(row["name"]),
      .last_scan_at = read_optional_timestamp(row["last_scan_at"]),
  };
}

DeletedKeyReferenceRow decode_deleted_key(const pqxx::row& row) {
  return DeletedKeyReferenceRow{
      .key = read_text(row["key"]),
      .deleted_at = read_timestamp(row["deleted_at"]),
      .references_count = read_count(row["references_count"]),
      .files = read_count(row["files"]),
      .repositories = read_count(row["repositories"]),
  };
}

}  // namespace

FlagCleanupRepository::FlagCleanupRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<CleanupCandidateRow>> FlagCleanupRepository::list_cleanup_candidates(
    const Uuid& team_id, std::chrono::sys_days since) const {
  return row_results::all<CleanupCandidateRow>(
      pool_->exec(kCleanupCandidatesSql, team_id, date_text(since)), decode_candidate);
}

Result<std::vector<RepositoryScanRow>> FlagCleanupRepository::list_repository_scans(
    const Uuid& team_id) const {
  return row_results::all<RepositoryScanRow>(pool_->exec(kRepositoryScansSql, team_id),
                                             decode_repository_scan);
}

Result<std::vector<DeletedKeyReferenceRow>> FlagCleanupRepository::list_deleted_feature_keys(
    const Uuid& team_id, std::int32_t days) const {
  return row_results::all<DeletedKeyReferenceRow>(
      pool_->exec(kDeletedFeatureKeysSql, team_id, days), decode_deleted_key);
}

}  // namespace quorvel::db
