// Filtered and paged listings of a team's flags.
#include "database/flags/feature_listing.hpp"

#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "database/error_mapping.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/paging.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// Expired, or not of a long-lived kind, in use (active or deprecated), and old and unused: not
// evaluated for 30 days after at least 30 days of life, never evaluated in 90 days, or switched
// off for 90 days. A flag without a creation time counts as created now. Every part is
// non-NULL for every row, so " AND NOT " of it lists exactly the flags that are not stale.
constexpr std::string_view kListingStalePredicate = R"((
  (f.expires_at IS NOT NULL AND f.expires_at < NOW())
  OR (
    (f.flag_kind IS NULL OR f.flag_kind NOT IN ('ops', 'permission', 'config'))
    AND f.lifecycle_stage IN ('active', 'deprecated')
    AND (
      (COALESCE(f.created_at, NOW()) < NOW() - INTERVAL '30 days'
        AND (f.last_evaluated_at IS NULL OR f.last_evaluated_at < NOW() - INTERVAL '30 days'))
      OR (COALESCE(f.created_at, NOW()) < NOW() - INTERVAL '90 days'
        AND f.evaluation_count_90d = 0)
      OR (COALESCE(f.created_at, NOW()) < NOW() - INTERVAL '90 days' AND f.active = false)
    )
  )
))";

// The flag stands on the feature_id side of the edge, the side that depends. For an edge from A to
// B this matches A.
constexpr std::string_view kListingHasDependencies =
    " AND EXISTS (SELECT 1 FROM feature_dependencies fd WHERE fd.feature_id = f.id)";
// Here the flag stands on the depends_on_id side, so the condition lists flags that some flag
// depends on. For an edge from A to B it matches B, and in a chain A to B to C the flag B
// satisfies both this condition and the one above.
constexpr std::string_view kListingBlockedByDependencies =
    " AND EXISTS (SELECT 1 FROM feature_dependencies fd WHERE fd.depends_on_id = f.id)";
// Neither side of any edge may name the flag, so this is the complement of the two conditions
// above taken together.
constexpr std::string_view kListingIndependent =
    " AND NOT EXISTS (SELECT 1 FROM feature_dependencies fd"
    " WHERE fd.feature_id = f.id OR fd.depends_on_id = f.id)";

// Only references found on the default branch of their repository count.
constexpr std::string_view kListingCodeReferences =
    " (SELECT 1 FROM code_references r"
    " JOIN code_ref_branches b ON b.id = r.branch_id"
    " JOIN code_ref_repositories p ON p.id = b.repository_id"
    " WHERE r.feature_id = f.id AND b.name = p.default_branch)";

// The alias must stay f, because the conditions added by push_feature_filter name the table that
// way.
constexpr std::string_view kListingCountHead = "SELECT COUNT(*) FROM features f";

// The window column holds the number of all matching rows, counted before LIMIT and OFFSET.
constexpr std::string_view kListingWindowTotal = ",\n  COUNT(*) OVER() AS total_count";

// FEATURE_SELECT with the window total added to its columns.
const std::string& listing_page_head() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const std::string head = [] {
    std::string sql(FEATURE_SELECT);
    // The insertion point is just before the final FROM, after the last column, which is why the
    // added text starts with a comma. If FEATURE_SELECT no longer contained this exact text, rfind
    // would give npos and insert would throw. The extra column does not disturb
    // decode_feature_row, which reads by name.
    sql.insert(sql.rfind("\nFROM features f"), kListingWindowTotal);
    return sql;
  }();
  return head;
}

// The comma-separated tag list: pieces trimmed of white space, empty ones dropped, order and
// repeats kept.
std::vector<std::string> listing_tags(std::string_view list) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // The bound includes list.size() so that a trailing comma leads to one last empty piece, for
  // which substr is still valid. For "web, ,beta," the pieces are "web", " ", "beta" and "", and
  // the result is web and beta.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    const std::string_view piece = text::trim(list.substr(start, end - start));
    if (!piece.empty()) tags.emplace_back(piece);
    // Without this exit the last piece would be read again and again, since npos + 1 wraps round
    // to 0.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

// COUNT without GROUP BY gives exactly one row even when nothing matches, so the first cell can be
// read without an emptiness check. A failed statement passes its error on, and a value that does
// not convert becomes a database error.
Result<std::int64_t> read_listing_count(Result<pqxx::result> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    return (*outcome)[0][0].as<std::int64_t>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

// One page with the dependency edges of its flags (one more statement when it is not empty).
Result<FeaturePage> listing_page_with_edges(Pool& pool, const Uuid& team_id,
                                            const FeatureFilter& filter,
                                            bool sort_by_recent_evaluations, std::int64_t limit,
                                            std::int64_t offset) {
  auto page = fetch_feature_page(pool, team_id, filter, sort_by_recent_evaluations, limit, offset);
  if (!page) return page;
  auto features = attach_dependencies(pool, std::move(page->features));
  if (!features) return fail(std::move(features.error()));
  // Only the flags are replaced; the total from the page statement stays in place, as attaching
  // edges neither adds nor removes flags.
  page->features = std::move(*features);
  return page;
}

}  // namespace

// The page, its fallback count and the unpaged listing all take their conditions from here, so a
// total and its page cannot drift apart. Values are bound and not written into the text, and
// conditions on other tables are subqueries, so a flag yields one row however many related rows it
// has.
void push_feature_filter(QueryBuilder& query, const FeatureFilter& filter) {
  if (filter.search) {
    query.push(" AND f.key ILIKE ").push_bind(like_contains_pattern(*filter.search));
  }
  if (filter.feature_type) {
    query.push(" AND f.feature_type = ").push_bind(db_text(*filter.feature_type));
  }
  if (filter.lifecycle_stage) {
    query.push(" AND f.lifecycle_stage = ").push_bind(*filter.lifecycle_stage);
  } else if (!filter.include_archived) {
    query.push(" AND f.lifecycle_stage <> 'archived'");
  }
  // The predicate carries its own outer parentheses. Without them NOT would apply to its first
  // part only, and its OR would escape the team condition before it.
  if (filter.stale) query.push(*filter.stale ? " AND " : " AND NOT ").push(kListingStalePredicate);
  if (filter.owner) {
    query.push(" AND f.owner ILIKE ").push_bind(like_contains_pattern(*filter.owner));
  }
  // The two texts split the flags without gap or overlap: one without an expiry time counts as not
  // expired, and so does one whose time equals NOW().
  if (filter.expired) {
    query.push(*filter.expired ? " AND f.expires_at IS NOT NULL AND f.expires_at < NOW()"
                               : " AND (f.expires_at IS NULL OR f.expires_at >= NOW())");
  }
  if (filter.tags) {
    // A list such as " , " leaves no tags. The condition is then skipped, because comparing with
    // an empty array would match no flag at all.
    if (auto tags = listing_tags(*filter.tags); !tags.empty()) {
      if (filter.tags_ignore_case) {
        // Stored tags may be in any case (older writers kept it), so each is lowered here.
        query.push(" AND EXISTS (SELECT 1 FROM unnest(f.tags) AS t(tag) WHERE lower(t.tag) = ANY(")
            .push_bind(tags)
            .push("::text[]))");
      } else {
        // The && operator tests for overlap, so one shared tag is enough: a flag tagged web and
        // beta matches the list "beta,ios".
        query.push(" AND f.tags && ").push_bind(tags).push("::text[]");
      }
    }
  }
  if (filter.dependency_status) {
    // The view refers to the string inside the filter, which outlives this block. A word that
    // equals none of the three falls through and adds nothing.
    const std::string_view status = *filter.dependency_status;
    if (status == "has_dependencies") {
      query.push(kListingHasDependencies);
    } else if (status == "blocked_by_dependencies") {
      query.push(kListingBlockedByDependencies);
    } else if (status == "independent") {
      query.push(kListingIndependent);
    }
  }
  if (filter.approval_status) {
    // EXISTS keeps a flag with several matching requests to a single row; a join would repeat it
    // and raise the total.
    query
        .push(
            " AND EXISTS (SELECT 1 FROM approval_requests ar WHERE ar.feature_id = f.id"
            " AND ar.status = ")
        .push_bind(*filter.approval_status)
        .push(")");
  }
  // There are two levels of absence: no FlagKindFilter adds no condition, while a filter without a
  // kind asks for unclassified flags. That case needs IS NULL, since a comparison with NULL is
  // never true.
  if (filter.flag_kind) {
    if (filter.flag_kind->kind) {
      query.push(" AND f.flag_kind = ").push_bind(db_text(*filter.flag_kind->kind));
    } else {
      query.push(" AND f.flag_kind IS NULL");
    }
  }
  if (filter.external_key) {
    query
        .push(
            " AND f.id IN (SELECT l.feature_id FROM feature_external_links l"
            " WHERE l.system = 'jira' AND l.external_key = ")
        .push_bind(*filter.external_key)
        .push(")");
  }
  if (filter.code_refs) {
    // Both forms share one parenthesised subquery, so a flag referenced only on another branch is
    // listed under false.
    query.push(*filter.code_refs ? " AND EXISTS" : " AND NOT EXISTS").push(kListingCodeReferences);
  }
}

Result<std::int64_t> count_filtered_features(Executor& executor, const Uuid& team_id,
                                             const FeatureFilter& filter) {
  QueryBuilder query;
  query.push(kListingCountHead).push(" WHERE f.team_id = ").push_bind(team_id);
  push_feature_filter(query, filter);
  return read_listing_count(executor.exec_bound(query.sql, query.params));
}

Result<FeaturePage> fetch_feature_page(Executor& executor, const Uuid& team_id,
                                       const FeatureFilter& filter, bool sort_by_recent_evaluations,
                                       std::int64_t limit, std::int64_t offset) {
  // This runs before the limit is looked at, so a negative offset is refused even when only the
  // count is wanted.
  if (auto checked = check_offset(offset); !checked) return fail(std::move(checked.error()));
  // A page of no rows would have no window column to read, and PostgreSQL refuses a negative
  // LIMIT, so the total is taken from the plain count.
  if (limit <= 0) {
    auto total = count_filtered_features(executor, team_id, filter);
    if (!total) return fail(std::move(total.error()));
    return FeaturePage{.features = {}, .total = *total};
  }

  QueryBuilder query;
  query.push(listing_page_head()).push(" WHERE f.team_id = ").push_bind(team_id);
  push_feature_filter(query, filter);
  // The key settles ties between equal counts; without it tied flags could change places between
  // two pages, and be shown twice or missed.
  query.push(sort_by_recent_evaluations ? " ORDER BY f.evaluation_count_30d DESC, f.key"
                                        : " ORDER BY f.key");
  query.push(" LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);

  auto rows = mapped(executor.exec_bound(query.sql, query.params));
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) {
    // Past the last match (or no match at all) the window column is not there to read.
    auto total = count_filtered_features(executor, team_id, filter);
    if (!total) return fail(std::move(total.error()));
    return FeaturePage{.features = {}, .total = *total};
  }
  // The total has to be read before rows is moved into read_features below. It is the same in
  // every row, so the first will do.
  auto total = decoded([&] { return (*rows)[0]["total_count"].as<std::int64_t>(); });
  if (!total) return fail(std::move(total.error()));
  auto features = read_features(std::move(rows));
  if (!features) return fail(std::move(features.error()));
  return FeaturePage{.features = std::move(*features), .total = *total};
}

Result<void> check_offset(std::int64_t offset) {
  if (offset < 0) return fail(ServiceError::invalid_input("Offset must not be negative"));
  return {};
}

// --- The listing operations ---------------------------------------------------------------------

Result<std::vector<Feature>> FeatureRepository::list_team_features(
    const Uuid& team_id, std::optional<std::string> search,
    std::optional<FeatureType> feature_type) const {
  // No lifecycle stage is given here, so include_archived alone decides that archived flags are
  // listed too.
  return list_team_features_filtered(team_id, FeatureFilter{.search = std::move(search),
                                                            .feature_type = feature_type,
                                                            .include_archived = true});
}

Result<std::vector<Feature>> FeatureRepository::list_team_features_filtered(
    const Uuid& team_id, FeatureFilter filter) const {
  // These three conditions do not apply to the unpaged listing: a filter that sets them gets the
  // same flags as one that leaves them out. The filter was passed by value, so the caller's object
  // keeps its fields.
  filter.flag_kind.reset();
  filter.external_key.reset();
  filter.code_refs.reset();
  QueryBuilder query;
  query.push(FEATURE_SELECT).push(" WHERE f.team_id = ").push_bind(team_id);
  push_feature_filter(query, filter);
  query.push(" ORDER BY f.key");
  auto features = read_features(pool_->exec_bound(query.sql, query.params));
  if (!features) return features;
  return attach_dependencies(*pool_, std::move(*features));
}

Result<FeaturePage> FeatureRepository::list_team_features_by_page(
    const Uuid& team_id, std::optional<std::string> search, std::optional<FeatureType> feature_type,
    std::int32_t page, std::int32_t page_size) const {
  // A page and size that page_offset refuses end here, before any statement is sent; otherwise
  // page_size becomes the limit.
  auto offset = page_offset(page, page_size);
  if (!offset) return fail(std::move(offset.error()));
  return list_team_features_with_offset(team_id, std::move(search), feature_type, *offset,
                                        page_size);
}

Result<FeaturePage> FeatureRepository::list_team_features_with_offset(
    const Uuid& team_id, std::optional<std::string> search, std::optional<FeatureType> feature_type,
    std::int64_t offset, std::int64_t limit) const {
  const FeatureFilter filter{
      .search = std::move(search), .feature_type = feature_type, .include_archived = true};
  return listing_page_with_edges(*pool_, team_id, filter, false, limit, offset);
}

Result<FeaturePage> FeatureRepository::list_team_features_filtered_page(const Uuid& team_id,
                                                                        FeatureFilter filter,
                                                                        std::int64_t offset,
                                                                        std::int64_t limit) const {
  return listing_page_with_edges(*pool_, team_id, filter, false, limit, offset);
}

Result<FeaturePage> FeatureRepository::search_team_features_page(const Uuid& team_id,
                                                                 FeatureFilter filter,
                                                                 std::int64_t limit) const {
  filter.search.reset();
  // Archived flags are left out whatever the caller set, unless the filter names a lifecycle
  // stage, which push_feature_filter looks at first.
  filter.include_archived = false;
  // The flags evaluated most in the last 30 days come first, always from offset 0, so a caller
  // gets more only by raising the limit.
  return listing_page_with_edges(*pool_, team_id, filter, true, limit, 0);
}

}  // namespace quorvel::db
