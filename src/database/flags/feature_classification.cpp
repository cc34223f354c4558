// What the flag-kind judgment and the suggestion screens read and write: the flags still
// without a kind, the judgment's answer (never over a user's choice), and the most used tags
// and owners of a team.
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// A user's choice (a kind, or deliberately none) is never listed for classification.
constexpr std::string_view kUnclassifiedCondition =
    " AND f.flag_kind IS NULL AND f.archived_at IS NULL"
    " AND (f.flag_kind_source IS NULL OR f.flag_kind_source <> 'user')";

// The condition on the source decides in the same statement, so a user who sets the kind at the
// same moment is never overwritten.
constexpr std::string_view kSetAiFlagKindSql = R"(
  UPDATE features
  SET flag_kind = $2, flag_kind_source = 'ai', flag_kind_confidence = $3::real
  WHERE id = $1 AND (flag_kind_source IS NULL OR flag_kind_source = 'ai'))";

constexpr std::string_view kPopularTagsSql = R"(
  SELECT tag FROM features f, unnest(f.tags) AS tag
  WHERE f.team_id = $1 AND f.archived_at IS NULL AND NOT (tag = ANY($2::text[]))
  GROUP BY tag
  ORDER BY COUNT(*) DESC, tag
  LIMIT $3)";

// Names that differ only in surrounding spaces count as one.
constexpr std::string_view kPopularOwnersSql = R"(
  SELECT BTRIM(owner) AS owner_name FROM features
  WHERE team_id = $1 AND archived_at IS NULL AND owner IS NOT NULL AND BTRIM(owner) <> ''
  GROUP BY owner_name
  ORDER BY COUNT(*) DESC, owner_name
  LIMIT $2)";

Result<std::vector<std::string>> classification_texts(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return fail(std::move(rows.error()));
  return decoded([&] {
    std::vector<std::string> texts;
    texts.reserve(rows->size());
    for (const auto& row : *rows) texts.push_back(read_text(row[0]));
    return texts;
  });
}

}  // namespace

Result<std::vector<Feature>> FeatureRepository::list_unclassified_features(
    const Uuid& team_id, const std::optional<UnclassifiedCursor>& after, std::int64_t limit) const {
  QueryBuilder query;
  query.push(FEATURE_SELECT).push(" WHERE f.team_id = ").push_bind(team_id);
  query.push(kUnclassifiedCondition);
  if (after) {
    // A row comparison: the page starts strictly after the cursor's flag, and flags created
    // in the same instant are told apart by id.
    query.push(" AND (f.created_at, f.id) > (")
        .push_bind(after->created_at)
        .push("::timestamptz, ");
    query.push_bind(after->id).push("::uuid)");
  }
  query.push(" ORDER BY f.created_at, f.id LIMIT ").push_bind(limit);
  return read_features(pool_->exec_bound(query.sql, query.params));
}

Result<bool> FeatureRepository::set_ai_flag_kind(const Uuid& feature_id, FlagKind kind,
                                                 float confidence) const {
  auto changed =
      affected_rows(pool_->exec(kSetAiFlagKindSql, feature_id, db_text(kind), confidence));
  if (!changed) return fail(std::move(changed.error()));
  return *changed != 0;
}

Result<std::vector<std::string>> FeatureRepository::list_popular_tags(
    const Uuid& team_id, const std::vector<std::string>& excluded, std::int64_t limit) const {
  return classification_texts(pool_->exec(kPopularTagsSql, team_id, excluded, limit));
}

Result<std::vector<std::string>> FeatureRepository::list_popular_owners(const Uuid& team_id,
                                                                        std::int64_t limit) const {
  return classification_texts(pool_->exec(kPopularOwnersSql, team_id, limit));
}

}  // namespace quorvel::db
