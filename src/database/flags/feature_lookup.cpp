// Flag lookups: by id, key, keys, ids and key ignoring case, on the pool or on the caller's
// transaction, each flag with its dependency edges.
#include <string>
#include <unordered_map>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

// The leading space matters, as FEATURE_SELECT ends directly after its table alias.
constexpr std::string_view kFeatureLookupByIdTail = " WHERE f.id = $1";

constexpr std::string_view kDependenciesOfFeatureSql = R"(
  SELECT feature_id, depends_on_id FROM feature_dependencies WHERE feature_id = $1)";

// Only the flag is ordered, so the edges within one flag come in no defined order.
constexpr std::string_view kDependenciesOfFeaturesSql = R"(
  SELECT feature_id, depends_on_id FROM feature_dependencies
   WHERE feature_id = ANY($1::uuid[]) ORDER BY feature_id)";

// The columns are read by position, so both dependency statements must select feature_id first and
// depends_on_id second; swapping them would silently reverse the edges.
Result<std::vector<FeatureDependency>> read_feature_dependency_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<FeatureDependency> edges;
    edges.reserve(rows->size());
    for (const auto& row : *rows) edges.push_back({read_uuid(row[0]), read_uuid(row[1])});
    return edges;
  });
}

// The one flag with this id and its edges, both statements on `executor`.
Result<Feature> load_one_feature(Executor& executor, const Uuid& id) {
  const std::string sql = std::string(FEATURE_SELECT) + std::string(kFeatureLookupByIdTail);
  auto rows = mapped(executor.exec(sql, id));
  if (!rows) return std::unexpected(rows.error());
  // An unknown id is an error here, unlike in the key lookup, which answers an empty optional. The
  // check also guarantees that front() below has a flag to take.
  if (rows->empty()) return fail(ServiceError::not_found(id));
  auto features = read_features(std::move(rows));
  if (!features) return std::unexpected(features.error());
  Feature feature = std::move(features->front());
  auto edges = read_feature_dependency_rows(executor.exec(kDependenciesOfFeatureSql, id));
  if (!edges) return std::unexpected(edges.error());
  feature.dependencies = std::move(*edges);
  return feature;
}

// Sends two statements, or just the first when no flag matches, because attach_dependencies
// returns early for an empty list.
Result<std::vector<Feature>> features_with_edges(Executor& executor, const QueryBuilder& query) {
  auto features = read_features(executor.exec_bound(query.sql, query.params));
  if (!features) return features;
  return attach_dependencies(executor, std::move(*features));
}

}  // namespace

FeatureRepository::FeatureRepository(std::shared_ptr<Pool> pool, std::shared_ptr<const Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

Result<Feature> FeatureRepository::get_feature(const Uuid& id) const {
  return load_one_feature(*pool_, id);
}

Result<std::optional<Feature>> FeatureRepository::get_feature_by_key(const Uuid& team_id,
                                                                     std::string_view key) const {
  QueryBuilder query;
  query.push(FEATURE_SELECT).push(" WHERE f.team_id = ").push_bind(team_id);
  query.push(" AND f.key = ").push_bind(key);
  auto features = features_with_edges(*pool_, query);
  if (!features) return std::unexpected(features.error());
  // No match is a normal answer, not an error, and leaving here keeps back() below off an empty
  // vector.
  if (features->empty()) return std::optional<Feature>();
  return std::optional<Feature>(std::move(features->back()));
}

Result<std::vector<Feature>> FeatureRepository::list_features_by_keys(
    const Uuid& team_id, const std::vector<std::string>& keys) const {
  // The result is a set of matches and not a list parallel to the keys: unknown keys are left out,
  // a repeated key gives its flag once, and without ORDER BY the order is undefined.
  if (keys.empty()) return std::vector<Feature>();
  QueryBuilder query;
  query.push(FEATURE_SELECT).push(" WHERE f.team_id = ").push_bind(team_id);
  query.push(" AND f.key = ANY(").push_bind(keys).push("::text[])");
  return features_with_edges(*pool_, query);
}

Result<std::vector<Feature>> FeatureRepository::list_features_by_ids(
    std::span<const Uuid> ids) const {
  if (ids.empty()) return std::vector<Feature>();
  QueryBuilder query;
  // There is no team condition, so the ids alone decide and the flags may belong to different
  // teams.
  query.push(FEATURE_SELECT).push(" WHERE f.id = ANY(");
  query.push_bind(std::vector<Uuid>(ids.begin(), ids.end())).push("::uuid[])");
  return features_with_edges(*pool_, query);
}

Result<std::vector<Feature>> FeatureRepository::find_features_by_key_ignoring_case(
    const Uuid& team_id, std::string_view key) const {
  QueryBuilder query;
  query.push(FEATURE_SELECT);
  // This adds the WHERE itself, so it must directly follow FEATURE_SELECT. Keys differing only in
  // case, such as "Beta" and "beta", can both match, hence a list ordered by key.
  push_team_key_match(query, team_id, key);
  query.push(" ORDER BY f.key");
  return features_with_edges(*pool_, query);
}

std::unique_ptr<FeatureRepository> FeatureRepository::clone_boxed() const {
  // The clone shares the pool and the clock with this repository; neither is copied.
  return std::make_unique<FeatureRepository>(pool_, clock_);
}

Result<Feature> fetch_features_with_dependencies(Executor& tx, const Uuid& id) {
  // Both the flag and its edges are read through tx, so they include changes that the same
  // transaction has made but not yet committed.
  return load_one_feature(tx, id);
}

// Fetches the edges of all the flags with one statement and deals them out by flag id. The flags
// keep their order, and whatever dependencies they held are replaced, with an empty list for a
// flag without edges.
Result<std::vector<Feature>> attach_dependencies(Executor& executor,
                                                 std::vector<Feature> features) {
  if (features.empty()) return features;
  std::vector<Uuid> ids;
  ids.reserve(features.size());
  for (const auto& feature : features) ids.push_back(feature.id);
  auto edges = read_feature_dependency_rows(executor.exec(kDependenciesOfFeaturesSql, ids));
  if (!edges) return std::unexpected(edges.error());
  std::unordered_map<Uuid, std::vector<FeatureDependency>> by_feature;
  for (auto& edge : *edges) by_feature[edge.feature_id].push_back(edge);
  for (auto& feature : features) {
    auto found = by_feature.find(feature.id);
    // The edges are moved out of the map, so each flag id may occur only once in features; a
    // second flag with that id would not get them. Flags from group_feature_rows meet this, as it
    // makes one per id.
    feature.dependencies =
        found == by_feature.end() ? std::vector<FeatureDependency>() : std::move(found->second);
  }
  return features;
}

void push_team_key_match(QueryBuilder& query, const Uuid& team_id, std::string_view key) {
  query.push(" WHERE f.team_id = ").push_bind(team_id);
  // The database lowers both sides, so the stored key and the one asked for follow the same case
  // rules.
  query.push(" AND lower(f.key) = lower(").push_bind(key).push(")");
}

// Gathers the rows by flag id and builds one flag from each group. Groups stand in order of first
// appearance, which keeps the statement's ORDER BY: rows A, B, A give the groups A with two rows
// and B with one.
std::vector<Feature> group_feature_rows(const pqxx::result& rows) {
  std::vector<std::vector<FeatureRow>> groups;
  std::unordered_map<Uuid, std::size_t> group_of;
  for (const auto& row : rows) {
    FeatureRow decoded_row = decode_feature_row(row);
    // groups.size() is the index the next group will get. It is stored only for a new id; for a
    // known one place still points to the earlier index and no group is added.
    auto [place, inserted] = group_of.try_emplace(decoded_row.feature_id, groups.size());
    if (inserted) groups.emplace_back();
    groups[place->second].push_back(std::move(decoded_row));
  }
  std::vector<Feature> features;
  features.reserve(groups.size());
  // A group is created only when a row is about to go into it, so feature_from_row never receives
  // an empty list.
  for (auto& group : groups) features.push_back(feature_from_row(std::move(group)));
  return features;
}

Result<std::vector<Feature>> read_features(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  // Decoding may throw on a bad value, and decoded turns that into an error for the whole list, so
  // no partial list is returned.
  return decoded([&] { return group_feature_rows(*rows); });
}

}  // namespace quorvel::db
