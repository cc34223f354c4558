// The approval service's questions about the impact of a change and about the people who act
// on requests.
#include <utility>

#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/governance/approval.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kCountEnvironmentClientsSql =
    "SELECT COUNT(*) FROM clients WHERE team_id = $1 AND environment_id = $2";
constexpr std::string_view kCountTeamContextsSql =
    "SELECT COUNT(*) FROM contexts WHERE team_id = $1";
// A disabled user yields no row at all, which enabled_admin_flag turns into false.
constexpr std::string_view kEnabledAdminFlagSql =
    "SELECT is_admin FROM users WHERE id = $1 AND enabled = TRUE";
// The actor id is tried both as a user and as a system client, since either kind can act for a
// team. An unknown feature gives false, because the outer EXISTS finds nothing.
constexpr std::string_view kActorInFeatureTeamSql =
    "SELECT EXISTS (SELECT 1 FROM features f WHERE f.id = $1 AND ("
    "EXISTS (SELECT 1 FROM user_teams ut WHERE ut.user_id = $2 AND ut.team_id = f.team_id) "
    "OR EXISTS (SELECT 1 FROM system_clients sc WHERE sc.id = $2 AND sc.team_id = f.team_id)))";
constexpr std::string_view kFindActorSql = "SELECT username, is_admin FROM users WHERE id = $1";
constexpr std::string_view kActorRoleNamesSql =
    "SELECT r.name FROM roles r JOIN user_roles ur ON ur.role_id = r.id WHERE ur.user_id = $1";

// COUNT(*) returns one row even when nothing matches, so zero arrives as a value and not as a
// missing row.
Result<std::int64_t> approval_lookup_count(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

}  // namespace

// The two counts differ in scope: clients are limited to the given environment, while contexts are
// counted for the whole team. The statements run one after the other, and a failure of the first
// returns before the second is sent.
Result<ApprovalImpactCounts> ApprovalRepository::count_impact(Executor& executor,
                                                              const Uuid& team_id,
                                                              const Uuid& environment_id) const {
  auto clients =
      approval_lookup_count(executor.exec(kCountEnvironmentClientsSql, team_id, environment_id));
  if (!clients) return std::unexpected(std::move(clients).error());
  auto contexts = approval_lookup_count(executor.exec(kCountTeamContextsSql, team_id));
  if (!contexts) return std::unexpected(std::move(contexts).error());
  return ApprovalImpactCounts{.clients = *clients, .contexts = *contexts};
}

// An unknown user, a disabled admin and an ordinary user all give false; a failed query is
// reported as an error instead.
Result<bool> ApprovalRepository::enabled_admin_flag(const Uuid& user_id) const {
  auto rows = mapped(pool_->exec(kEnabledAdminFlagSql, user_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] { return !rows->empty() && (*rows)[0][0].as<bool>(); });
}

Result<bool> ApprovalRepository::actor_in_feature_team(const Uuid& feature_id,
                                                       const Uuid& actor_id) const {
  auto row = one_row(pool_->exec(kActorInFeatureTeamSql, feature_id, actor_id));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return (*row)[0].as<bool>(); });
}

// Does not filter on enabled, unlike enabled_admin_flag, so a disabled user is still found and may
// show is_admin as true. Use the other method to decide on current admin rights.
Result<std::optional<ApprovalActorRow>> ApprovalRepository::find_actor(const Uuid& user_id) const {
  auto rows = pool_->exec(kFindActorSql, user_id);
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    // No such user is a normal answer, kept apart from a database error.
    if (rows->empty()) return std::optional<ApprovalActorRow>();
    const auto& row = (*rows)[0];
    return std::optional<ApprovalActorRow>(ApprovalActorRow{
        .username = read_text(row["username"]), .is_admin = row["is_admin"].as<bool>()});
  });
}

// A user without roles and an unknown user both give an empty vector. The query has no ORDER BY,
// so callers must not rely on the order of the names.
Result<std::vector<std::string>> ApprovalRepository::actor_role_names(const Uuid& user_id) const {
  auto rows = pool_->exec(kActorRoleNamesSql, user_id);
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<std::string> names;
    names.reserve(rows->size());
    for (const auto& row : *rows) names.push_back(read_text(row[0]));
    return names;
  });
}

}  // namespace quorvel::db
