/*
 * Stores and reads the assignment of flags to users, one row per user, flag and environment.
 * Writes are upserts, either of a single key or of a whole list passed as parallel arrays in one
 * statement. The team check compares counts of matching ids, and the listing picks one of four
 * statements by the filters given. Failed statements go through the shared error mapping before
 * the caller sees them, and the only state is the shared connection pool.
 */
#include "database/delivery/user_flag_assignment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// The update sets `assigned_at` itself because a column default applies only to inserted rows.
// Writing the same values again therefore still moves the time.
constexpr std::string_view kUpsertAssignmentSql = R"(
  INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned, variant)
  VALUES ($1, $2, $3, $4, $5)
  ON CONFLICT (user_id, feature_id, environment_id)
  DO UPDATE SET assigned = EXCLUDED.assigned, variant = EXCLUDED.variant, assigned_at = now())";

// UNNEST pairs the five arrays by position and would fill a shorter one with NULLs, so they must
// be equally long and in the same order.
constexpr std::string_view kUpsertAssignmentsSql = R"(
  INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned, variant)
  SELECT u.user_id, u.feature_id, u.environment_id, u.assigned, u.variant
  FROM UNNEST($1::text[], $2::uuid[], $3::uuid[], $4::bool[], $5::text[])
    AS u(user_id, feature_id, environment_id, assigned, variant)
  ON CONFLICT (user_id, feature_id, environment_id)
  DO UPDATE SET assigned = EXCLUDED.assigned, variant = EXCLUDED.variant, assigned_at = now())";

// COUNT sees a matching row once however often its id is listed, while `cardinality` counts every
// element. The arrays must therefore hold distinct ids: [A, A] would compare 1 with 2 and answer
// false. For an empty array both sides are 0, so that half is true.
constexpr std::string_view kAssignmentsBelongToTeamSql = R"(
  SELECT (SELECT COUNT(*) FROM features WHERE team_id = $1 AND id = ANY($2::uuid[]))
           = cardinality($2::uuid[])
     AND (SELECT COUNT(*) FROM environments WHERE team_id = $1 AND id = ANY($3::uuid[]))
           = cardinality($3::uuid[]))";

// The team is known only through the flag, hence the join, which also drops assignments whose flag
// no longer exists. list_assignments reads the columns by position, so their order here must match
// its indexes 0 to 4.
constexpr std::string_view kListAssignmentsHead = R"(
  SELECT ufa.user_id, ufa.feature_id, ufa.environment_id, ufa.assigned, ufa.variant
  FROM user_flag_assignments ufa
  JOIN features f ON f.id = ufa.feature_id
  )";

// One statement per combination of filters; only with the environment alone must the flag also
// have a stage there.
const std::string kAssignmentsOfFeatureInEnvironmentSql =
    fmt::format("{}WHERE f.team_id = $1 AND ufa.feature_id = $2 AND ufa.environment_id = $3",
                kListAssignmentsHead);
const std::string kAssignmentsOfFeatureSql =
    fmt::format("{}WHERE f.team_id = $1 AND ufa.feature_id = $2", kListAssignmentsHead);
// EXISTS rather than a join on the stages, so a flag with several stages in the environment does
// not repeat its assignments.
const std::string kAssignmentsInEnvironmentSql = fmt::format(R"({}WHERE f.team_id = $1
    AND ufa.environment_id = $2
    AND EXISTS (SELECT 1 FROM features_pipeline_stages s
                 WHERE s.feature_id = f.id AND s.environment_id = $2))",
                                                             kListAssignmentsHead);
const std::string kAssignmentsOfTeamSql =
    fmt::format("{}WHERE f.team_id = $1", kListAssignmentsHead);

// `std::unique` removes only neighbouring repeats, so the sort must come first: [B, A, B] becomes
// [A, B, B] and then [A, B].
void sort_unique_assignment_ids(std::vector<Uuid>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

UserFlagAssignmentRepository::UserFlagAssignmentRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<void> UserFlagAssignmentRepository::upsert_assignment(
    const std::string& user_id, const Uuid& feature_id, const Uuid& environment_id, bool assigned,
    const std::optional<std::string>& variant) const {
  auto written = mapped(
      pool_->exec(kUpsertAssignmentSql, user_id, feature_id, environment_id, assigned, variant));
  if (!written) return std::unexpected(written.error());
  return {};
}

// Turns the records into one array per column, because the statement takes whole columns as
// parameters.
Result<void> UserFlagAssignmentRepository::upsert_assignments(
    const std::vector<UserFlagAssignmentRecord>& records) const {
  if (records.empty()) return {};
  std::vector<std::string> user_ids;
  std::vector<Uuid> feature_ids;
  std::vector<Uuid> environment_ids;
  std::vector<bool> assigned;
  std::vector<std::optional<std::string>> variants;
  user_ids.reserve(records.size());
  feature_ids.reserve(records.size());
  environment_ids.reserve(records.size());
  assigned.reserve(records.size());
  variants.reserve(records.size());
  // Each pass appends to all five arrays, a missing variant included, which keeps index i of every
  // array on the same record.
  for (const auto& record : records) {
    user_ids.push_back(record.user_id);
    feature_ids.push_back(record.feature_id);
    environment_ids.push_back(record.environment_id);
    assigned.push_back(record.assigned);
    variants.push_back(record.variant);
  }
  auto written = mapped(pool_->exec(kUpsertAssignmentsSql, user_ids, feature_ids, environment_ids,
                                    assigned, variants));
  if (!written) return std::unexpected(written.error());
  return {};
}

// The lists are taken by value because they are sorted and shortened here; the caller's own stay
// as they were.
Result<bool> UserFlagAssignmentRepository::features_belong_to_team(
    const Uuid& team_id, std::vector<Uuid> feature_ids, std::vector<Uuid> environment_ids) const {
  // An id repeats once per pushed assignment; each is counted once.
  sort_unique_assignment_ids(feature_ids);
  sort_unique_assignment_ids(environment_ids);
  auto rows =
      mapped(pool_->exec(kAssignmentsBelongToTeamSql, team_id, feature_ids, environment_ids));
  if (!rows) return std::unexpected(rows.error());
  // A SELECT without FROM answers exactly one row, so the first field can be read without an
  // emptiness check.
  return decoded([&] { return (*rows)[0][0].as<bool>(); });
}

Result<std::vector<UserFlagAssignmentRecord>> UserFlagAssignmentRepository::list_assignments(
    const Uuid& team_id, const std::optional<Uuid>& feature_id,
    const std::optional<Uuid>& environment_id) const {
  // The case with both filters is tested first; otherwise the test for the flag alone would catch
  // it and ignore the environment.
  const auto run = [&]() -> Result<pqxx::result> {
    if (feature_id && environment_id) {
      return pool_->exec(kAssignmentsOfFeatureInEnvironmentSql, team_id, *feature_id,
                         *environment_id);
    }
    if (feature_id) return pool_->exec(kAssignmentsOfFeatureSql, team_id, *feature_id);
    if (environment_id) return pool_->exec(kAssignmentsInEnvironmentSql, team_id, *environment_id);
    return pool_->exec(kAssignmentsOfTeamSql, team_id);
  };
  auto rows = mapped(run());
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<UserFlagAssignmentRecord> records;
    records.reserve(rows->size());
    for (const auto& row : *rows) {
      records.push_back(UserFlagAssignmentRecord{
          .user_id = read_text(row[0]),
          .feature_id = read_uuid(row[1]),
          .environment_id = read_uuid(row[2]),
          .assigned = row[3].as<bool>(),
          .variant = read_optional_text(row[4]),
      });
    }
    return records;
  });
}

// The new repository shares ownership of the same pool; no connections are opened for it here.
std::unique_ptr<UserFlagAssignmentRepository> UserFlagAssignmentRepository::rebind() const {
  return std::make_unique<UserFlagAssignmentRepository>(pool_);
}

}  // namespace quorvel::db
