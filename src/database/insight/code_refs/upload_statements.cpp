/*
 * Stores one upload of scanned code references and lists the keys of deleted flags. The functions
 * do not call each other, but their arguments set an order: the repository's upsert gives the id
 * that the branch scan needs, and the branch's upsert gives the id under which references are
 * replaced. Flag ids resolved from keys can go into the references and into the last-seen marks.
 * Atomicity comes only from the transaction behind the executor.
 */
#include "database/insight/code_refs/upload_statements.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "database/array_literal.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Must equal the constraint's name in the schema, as upsert_code_ref_repository compares it with
// the name in the database error. If they differ, an unknown team comes back as a database failure
// instead of not found.
constexpr std::string_view kRepositoryTeamForeignKey = "code_ref_repositories_team_id_fkey";

// $4 is the given default branch and $5 the scanned one. The update tests $4 and not
// EXCLUDED.default_branch, because EXCLUDED already holds the fallback to $5: an upload of branch
// "topic" without a default branch would otherwise turn a stored "main" into "topic". The template
// has no such fallback, so EXCLUDED serves there.
constexpr std::string_view kUpsertCodeRefRepositorySql = R"(
  INSERT INTO code_ref_repositories (team_id, name, browse_url_template, default_branch, last_upload_at)
  VALUES ($1, $2, $3, COALESCE($4, $5), NOW())
  ON CONFLICT (team_id, name) DO UPDATE SET
    default_branch = CASE WHEN code_ref_repositories.settings_pinned
      THEN code_ref_repositories.default_branch
      ELSE COALESCE($4, code_ref_repositories.default_branch) END,
    browse_url_template = CASE WHEN code_ref_repositories.settings_pinned
      THEN code_ref_repositories.browse_url_template
      ELSE COALESCE(EXCLUDED.browse_url_template, code_ref_repositories.browse_url_template) END,
    last_upload_at = NOW()
  RETURNING *)";

// Ends in an open RETURNING that upsert_code_ref_branch_sql completes. The uploader columns are
// copied even when null, so a scan by a system client clears the user id left by an earlier scan.
constexpr std::string_view kUpsertCodeRefBranchSql = R"(
  INSERT INTO code_ref_branches (
    repository_id, name, commit_sha, scanned_at, uploaded_by_user_id,
    uploaded_by_system_client_id, scanner_version, files_scanned, ref_count,
    keys_searched, truncated_count
  )
  VALUES ($1, $2, $3, NOW(), $4, $5, $6, $7, $8, $9, $10)
  ON CONFLICT (repository_id, name) DO UPDATE SET
    commit_sha = EXCLUDED.commit_sha,
    scanned_at = NOW(),
    uploaded_by_user_id = EXCLUDED.uploaded_by_user_id,
    uploaded_by_system_client_id = EXCLUDED.uploaded_by_system_client_id,
    scanner_version = EXCLUDED.scanner_version,
    files_scanned = EXCLUDED.files_scanned,
    ref_count = EXCLUDED.ref_count,
    keys_searched = EXCLUDED.keys_searched,
    truncated_count = EXCLUDED.truncated_count
  RETURNING )";

// A key that names no flag yields no row, and a key repeated in the array does not repeat its row.
constexpr std::string_view kResolveFeatureIdsSql = R"(
  SELECT key, id FROM features WHERE team_id = $1 AND key = ANY($2::text[]))";

constexpr std::string_view kDeleteBranchReferencesSql = R"(
  DELETE FROM code_references WHERE branch_id = $1)";

// The contexts come as texts and are read as JSON one by one: PostgreSQL reads a jsonb[] literal
// several times slower than the text[] literal of the same elements.
constexpr std::string_view kInsertBranchReferencesSql = R"(
  INSERT INTO code_references
    (branch_id, feature_id, feature_key, path, line, kind, alias, project, is_test, context)
  SELECT $1, feature_id, feature_key, path, line, kind, alias, project, is_test, context::jsonb
    FROM UNNEST(
      $2::uuid[], $3::text[], $4::text[], $5::int[], $6::text[], $7::text[],
      $8::text[], $9::bool[], $10::text[]
    ) AS r(feature_id, feature_key, path, line, kind, alias, project, is_test, context))";

// DISTINCT is required: PostgreSQL refuses an ON CONFLICT DO UPDATE that would touch the same row
// twice, so a flag listed twice would fail the whole statement.
constexpr std::string_view kMarkFeaturesLastSeenSql = R"(
  INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, last_commit_sha)
  SELECT DISTINCT f, $2::uuid, NOW(), $3 FROM UNNEST($1::uuid[]) AS f
  ON CONFLICT (feature_id, repository_id) DO UPDATE SET
    last_seen_at = NOW(),
    last_commit_sha = EXCLUDED.last_commit_sha)";

// The team id is compared in its canonical text form, as the deletion writes it into the
// metadata. The parameter is a uuid at its first use, so that statements building on the
// selection may compare it with uuid columns too.
constexpr std::string_view kDeletedFeatureKeysSelection = R"(
  SELECT a.metadata->>'feature_key' AS key, MAX(a.created_at) AS deleted_at
    FROM activity_log a
   WHERE a.activity_type = 'feature_deleted'
     AND a.metadata->>'team_id' = $1::uuid::text
     AND a.metadata ? 'feature_key'
     AND a.created_at > NOW() - make_interval(days => $2::int)
     AND NOT EXISTS (
       SELECT 1 FROM features f
        WHERE f.team_id = $1 AND f.key = a.metadata->>'feature_key')
   GROUP BY a.metadata->>'feature_key')";

const std::string& upsert_code_ref_branch_sql() {
  static const std::string sql =
      fmt::format("{}{}\n", kUpsertCodeRefBranchSql, kCodeRefBranchColumns);
  return sql;
}

// Adds the order here because the bare selection is also handed out by
// deleted_feature_keys_selection. The ORDER BY refers to the selection's output column named key.
const std::string& list_deleted_feature_keys_sql() {
  static const std::string sql = fmt::format("{} ORDER BY key", kDeletedFeatureKeysSelection);
  return sql;
}

}  // namespace

Result<CodeRefRepositoryRow> upsert_code_ref_repository(
    Executor& executor, const Uuid& team_id, std::string_view name,
    const std::optional<std::string>& browse_url_template,
    const std::optional<std::string>& default_branch, std::string_view branch) {
  auto outcome = executor.exec(kUpsertCodeRefRepositorySql, team_id, name, browse_url_template,
                               default_branch, branch);
  // A team id that names no team is the caller's input, not a fault: it answers like any other
  // unknown id and leaves no error in the log.
  if (!outcome && outcome.error().kind() == ErrorKind::DatabaseError &&
      outcome.error().database_failure().constraint == kRepositoryTeamForeignKey) {
    // Within a transaction block PostgreSQL refuses further statements after the failed insert, so
    // the caller has to roll back although the answer is an ordinary not found.
    return std::unexpected(ServiceError::not_found(team_id));
  }
  // Comes after the constraint check because it moves the outcome away. DO UPDATE returns the row
  // whether it was inserted or refreshed, so one row is expected in both cases.
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_code_ref_repository(*row); });
}

// The counts are stored as the scan gives them; ref_count is not compared with the number that
// replace_branch_references inserts.
Result<CodeRefBranchRow> upsert_code_ref_branch(Executor& executor, const CodeRefBranchScan& scan) {
  auto row = one_row(
      executor.exec(upsert_code_ref_branch_sql(), scan.repository_id, scan.name, scan.commit_sha,
                    scan.uploader.user_id, scan.uploader.system_client_id, scan.scanner_version,
                    scan.files_scanned, scan.ref_count, scan.keys_searched, scan.truncated_count));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_code_ref_branch(*row); });
}

Result<FeatureIdsByKey> resolve_feature_ids(Executor& executor, const Uuid& team_id,
                                            std::span<const std::string> keys) {
  auto rows = mapped(executor.exec(kResolveFeatureIdsSql, team_id,
                                   std::vector<std::string>(keys.begin(), keys.end())));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    FeatureIdsByKey ids;
    ids.reserve(rows->size());
    // Keys without a flag are simply absent from the map, so a lookup must allow for a miss.
    for (const auto& row : *rows) ids.emplace(read_text(row["key"]), read_uuid(row["id"]));
    return ids;
  });
}

// The deletion and the insert are two statements, so only a surrounding transaction keeps a failed
// insert from leaving the branch without references.
Result<std::uint64_t> replace_branch_references(Executor& executor, const Uuid& branch_id,
                                                std::span<const NewCodeReference> references) {
  // Runs before the check for an empty list, so a scan that found nothing still clears the
  // branch's earlier references.
  if (auto deleted = mapped(executor.exec(kDeleteBranchReferencesSql, branch_id)); !deleted) {
    return std::unexpected(std::move(deleted).error());
  }
  if (references.empty()) return 0;

  // Each column's literal is written straight from the references, which may be many.
  ArrayLiteral feature_ids, keys, paths, lines, kinds, aliases, projects, tests, contexts;
  // Each array gets one element per reference, absent optionals included, so that the same
  // position in all nine belongs to one reference. With three references of which only the second
  // lacks an alias, the alias array still has three elements. UNNEST pads a shorter array with
  // nulls at its end instead of failing, so a skipped add would shift values onto other rows
  // unnoticed.
  for (const auto& reference : references) {
    feature_ids.add(to_param(reference.feature_id));
    keys.add(reference.feature_key);
    paths.add(reference.path);
    lines.add(*to_param(reference.line));
    kinds.add(reference.kind);
    aliases.add(reference.alias);
    projects.add(reference.project);
    tests.add(*to_param(reference.is_test));
    contexts.add(reference.context);
  }
  // Bound as they are: the literals run to megabytes.
  const std::array<Param, 10> params{to_param(branch_id),         std::move(feature_ids).finish(),
                                     std::move(keys).finish(),    std::move(paths).finish(),
                                     std::move(lines).finish(),   std::move(kinds).finish(),
                                     std::move(aliases).finish(), std::move(projects).finish(),
                                     std::move(tests).finish(),   std::move(contexts).finish()};
  // The parameters are matched by position: the branch id is $1, and the nine arrays follow in the
  // order of the column alias list of the UNNEST.
  return affected_rows(executor.exec_bound(kInsertBranchReferencesSql, params));
}

Result<void> mark_features_last_seen(Executor& executor, std::span<const Uuid> feature_ids,
                                     const Uuid& repository_id, std::string_view commit_sha) {
  if (feature_ids.empty()) return {};
  auto marked = mapped(executor.exec(kMarkFeaturesLastSeenSql,
                                     std::vector<Uuid>(feature_ids.begin(), feature_ids.end()),
                                     repository_id, commit_sha));
  if (!marked) return std::unexpected(std::move(marked).error());
  return {};
}

// The window runs back from NOW(), which in PostgreSQL is the start of the transaction. The
// comparison is strict: with 30 days, a deletion exactly 30 days before that moment is left out.
Result<std::vector<DeletedFeatureKey>> list_deleted_feature_keys(Executor& executor,
                                                                 const Uuid& team_id,
                                                                 std::int32_t days) {
  return row_results::all<DeletedFeatureKey>(
      executor.exec(list_deleted_feature_keys_sql(), team_id, days), decode_deleted_feature_key);
}

std::string_view deleted_feature_keys_selection() { return kDeletedFeatureKeysSelection; }

}  // namespace quorvel::db
