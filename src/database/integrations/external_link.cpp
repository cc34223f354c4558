/*
 * Stores, lists, deletes and looks up the links of a flag, each with a single SQL statement whose
 * rows are decoded by column name. The `_in_tx` functions take an Executor, so one statement
 * serves both a caller's transaction and the repository, which passes its pool in that place.
 * Reads and deletes go through row_results, while the insert inspects its own failure first,
 * because a repeated link gets a different answer from other database errors. The repository's one
 * piece of state is the shared pool.
 */
#include "database/integrations/external_link.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kFeatureTeamAndKeySql = R"(
  SELECT team_id, key::TEXT AS key FROM features WHERE id = $1)";

constexpr std::string_view kFeatureLinksSql = R"(
  SELECT id, feature_id, system, external_key, url, created_by, created_at
  FROM feature_external_links
  WHERE feature_id = $1
  ORDER BY created_at, id)";

// The insert gives no created_at, so RETURNING is what brings the database's value back to the
// caller without a second query.
constexpr std::string_view kInsertLinkSql = R"(
  INSERT INTO feature_external_links (id, feature_id, system, external_key, url, created_by)
  VALUES ($1, $2, $3, $4, $5, $6)
  RETURNING id, feature_id, system, external_key, url, created_by, created_at)";

// Both ids must match, so a link id paired with the wrong flag deletes nothing and returns no row.
// RETURNING keeps the old contents available after the row is gone.
constexpr std::string_view kDeleteLinkSql = R"(
  DELETE FROM feature_external_links
  WHERE id = $1 AND feature_id = $2
  RETURNING id, feature_id, system, external_key, url, created_by, created_at)";

// The team enters through the flag, so links of other teams' flags are never answered.
constexpr std::string_view kLinkedFeaturesSql = R"(
  SELECT DISTINCT l.feature_id
  FROM feature_external_links l
  JOIN features f ON f.id = l.feature_id
  WHERE f.team_id = $1 AND l.system = $2 AND l.external_key = $3)";

// Must equal the constraint's name in the schema. If the two drift apart, a repeated link falls
// through to the general mapping.
constexpr std::string_view kLinkUniqueConstraint = "feature_external_links_unique";

// Every column read here must be in the SELECT or RETURNING list of the statement, since looking
// up an absent column name throws. A NULL url or created_by becomes an empty optional.
ExternalLinkRow decode_external_link_row(const pqxx::row& row) {
  return ExternalLinkRow{
      .id = read_uuid(row["id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .system = read_text(row["system"]),
      .external_key = read_text(row["external_key"]),
      .url = read_optional_text(row["url"]),
      .created_by = read_optional_uuid(row["created_by"]),
      .created_at = read_timestamp(row["created_at"]),
  };
}

FeatureTeamAndKey decode_feature_team_and_key(const pqxx::row& row) {
  return FeatureTeamAndKey{.team_id = read_uuid(row["team_id"]), .key = read_text(row["key"])};
}

// A repeated link is the caller's mistake, answered with its system and key and not logged;
// every other failure goes through the shared mapping.
ServiceError map_link_insert_error(const ServiceError& failure, const NewExternalLink& link) {
  if (failure.kind() == ErrorKind::DatabaseError) {
    const DatabaseFailure& db = failure.database_failure();
    // 23505 is PostgreSQL's unique violation. The constraint name is compared too, so that a clash
    // on some other unique index is not reported as a repeated link.
    if (db.sqlstate == "23505" && db.constraint == kLinkUniqueConstraint) {
      return ServiceError::already_exists("external link " + link.system + " " + link.external_key);
    }
  }
  return map_database_error(failure);
}

}  // namespace

Result<std::optional<FeatureTeamAndKey>> get_feature_team_and_key_in_tx(Executor& tx,
                                                                        const Uuid& feature_id) {
  return row_results::first<FeatureTeamAndKey>(tx.exec(kFeatureTeamAndKeySql, feature_id),
                                               decode_feature_team_and_key);
}

Result<ExternalLinkRow> create_link_in_tx(Executor& tx, NewExternalLink link) {
  auto inserted = tx.exec(kInsertLinkSql, Uuid::v4(), link.feature_id, link.system,
                          link.external_key, link.url, link.created_by);
  // The failure is examined before one_row takes the result, while its SQLSTATE and constraint are
  // at hand. The link was bound without being moved, so its system and key can still word the
  // message: "jira" and "ABC-1" give "external link jira ABC-1".
  if (!inserted) return fail(map_link_insert_error(inserted.error(), link));
  auto row = one_row(std::move(inserted));
  if (!row) return fail(std::move(row).error());
  // The column readers throw, so the decoding runs inside decoded and its outcome is returned as a
  // Result.
  return decoded([&] { return decode_external_link_row(*row); });
}

Result<std::optional<ExternalLinkRow>> delete_link_in_tx(Executor& tx, const Uuid& feature_id,
                                                         const Uuid& link_id) {
  // The arguments follow the placeholders, link first and flag second, the reverse of this
  // function's parameters. Both are Uuids, so the compiler would accept a swap.
  return row_results::first<ExternalLinkRow>(tx.exec(kDeleteLinkSql, link_id, feature_id),
                                             decode_external_link_row);
}

ExternalLinkRepository::ExternalLinkRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::optional<FeatureTeamAndKey>> ExternalLinkRepository::get_feature_team_and_key(
    const Uuid& feature_id) const {
  return get_feature_team_and_key_in_tx(*pool_, feature_id);
}

Result<std::vector<ExternalLinkRow>> ExternalLinkRepository::list_feature_links(
    const Uuid& feature_id) const {
  return row_results::all<ExternalLinkRow>(pool_->exec(kFeatureLinksSql, feature_id),
                                           decode_external_link_row);
}

Result<ExternalLinkRow> ExternalLinkRepository::create_link(NewExternalLink link) const {
  return create_link_in_tx(*pool_, std::move(link));
}

Result<bool> ExternalLinkRepository::delete_link(const Uuid& feature_id,
                                                 const Uuid& link_id) const {
  auto deleted = delete_link_in_tx(*pool_, feature_id, link_id);
  if (!deleted) return fail(std::move(deleted).error());
  // The outer Result has succeeded here; the inner optional tells whether a row was deleted. No
  // match is therefore a successful false, not an error.
  return deleted->has_value();
}

Result<std::vector<Uuid>> ExternalLinkRepository::find_linked_features(
    const Uuid& team_id, std::string_view system, std::string_view issue_key) const {
  // The statement selects a single column, so a small lambda stands in for the row decoder.
  return row_results::all<Uuid>(pool_->exec(kLinkedFeaturesSql, team_id, system, issue_key),
                                [](const pqxx::row& row) { return read_uuid(row["feature_id"]); });
}

std::unique_ptr<ExternalLinkRepository> ExternalLinkRepository::clone_box() const {
  return std::make_unique<ExternalLinkRepository>(pool_);
}

}  // namespace quorvel::db
