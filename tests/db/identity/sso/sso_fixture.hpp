// A migrated database with identity providers, their group mappings, roles, SCIM users and
// groups, and readers of what SSO holds for a user, for the tests of group sync, the SSO
// settings and the mapping replacement.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "db/user_fixture.hpp"

namespace quorvel::testing {

// Sets up SSO and SCIM state by writing table rows directly through SQL, then reads the outcome
// back as plain strings, counts and sets that tests can compare. The helpers build on each other:
// a provider or user comes first, and its id is then passed to the mapping, role, link and group
// helpers. The set readers go through pool_, so they don't see what a test's own open transaction
// has not yet committed.
class SsoDatabaseTest : public UserDatabaseTest {
 protected:
  db::SsoProvider provider(const std::string& slug, const std::string& mode = "authoritative") {
    const Uuid id = add_provider(slug);
    run("UPDATE sso_providers SET role_sync_mode = $2 WHERE id = $1", id, mode);
    // Fetched again after the update so the returned value carries the requested mode. It is a
    // snapshot, and later SQL changes to the row don't reach it.
    return db::fetch_sso_provider_by_id(*pool_, id).value();
  }

  Uuid add_role(const std::string& name) {
    return Uuid::parse(scalar("INSERT INTO roles (name, description) VALUES ($1, 'custom') "
                              "RETURNING id",
                              name))
        .value();
  }

  void map(const db::SsoProvider& provider, const std::string& group, const std::string& type,
           std::optional<Uuid> target = std::nullopt) {
    run("INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
        "VALUES ($1, $2, $3, $4, $5)",
        Uuid::v4(), provider.id, group, type, target);
  }

  void assign_role(const Uuid& user, const Uuid& role, const std::string& source) {
    run("INSERT INTO user_roles (user_id, role_id, source) VALUES ($1, $2, $3)", user, role,
        source);
  }

  // An administrator whose flag SSO granted.
  db::User add_sso_admin(const std::string& name) {
    const db::User user = add_user(name);
    // The flag and its source are set together. The returned user was taken before this update, so
    // rely on its id and read the admin state with admin_of().
    run("UPDATE users SET is_admin = TRUE, admin_source = 'sso' WHERE id = $1", user.id);
    return user;
  }

  // A live SCIM link of the user to the provider.
  void link_scim(const Uuid& user, const db::SsoProvider& provider, bool deleted = false) {
    // CASE has no ELSE, so false stores NULL (a live link) and true stores the current time (a
    // deleted one). The user's id serves as user_name, which is the name the guard test sends when
    // it creates the deleted user again.
    run("INSERT INTO scim_users (user_id, provider_id, user_name, deleted_at) VALUES ($1, $2, $3, "
        "CASE WHEN $4 THEN now() END)",
        user, provider.id, user.to_string(), deleted);
  }

  Uuid add_scim_group(const db::SsoProvider& provider, const std::string& display_name,
                      std::optional<std::string> external_id = std::nullopt) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO scim_groups (id, provider_id, display_name, external_id) VALUES ($1, $2, "
        "$3, $4)",
        id, provider.id, display_name, external_id);
    return id;
  }

  void join_scim_group(const Uuid& group, const Uuid& user) {
    run("INSERT INTO scim_group_members (group_id, user_id) VALUES ($1, $2)", group, user);
  }

  std::set<Uuid> role_ids(const Uuid& user, const std::string& source) {
    return ids("SELECT role_id FROM user_roles WHERE user_id = $1 AND source = $2", user, source);
  }
  std::set<Uuid> team_ids(const Uuid& user, const std::string& source) {
    return ids("SELECT team_id FROM user_teams WHERE user_id = $1 AND source = $2", user, source);
  }

  // "true/sso", "false/NULL", ...
  std::string admin_of(const Uuid& user) {
    // In SQL, || with a NULL operand gives NULL, so without COALESCE a user with no source would
    // lose the whole string. The ::text cast spells out "true" or "false".
    return scalar("SELECT is_admin::text || '/' || COALESCE(admin_source, 'NULL') FROM users "
                  "WHERE id = $1",
                  user);
  }

  // The activities about an entity of the given type, oldest first.
  std::vector<db::ActivityLog> activities_of(const std::string& entity_id,
                                             const std::string& type) {
    db::ActivitySearch search;
    search.entity_id = entity_id;
    search.activity_types = std::vector<std::string>{type};
    auto found = activities_.search_activities(search).value();
    return {found.rbegin(), found.rend()};
  }

  long activity_count() { return count("SELECT count(*) FROM activity_log"); }

  // Waits (bounded) until some statement of this database waits for a lock.
  bool a_statement_waits_for_a_lock() {
    // At most 500 rounds with 10 ms sleeps, so about five seconds plus query time before giving
    // up. Any session of this database that waits for a lock counts, not just the one the test
    // started.
    for (int i = 0; i < 500; ++i) {
      if (count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock'") > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  template <class... Args>
  std::set<Uuid> ids(std::string_view sql, const Args&... args) {
    std::set<Uuid> out;
    auto rows = pool_->exec(sql, args...);
    // A failed query is recorded as a test failure and yields an empty set, so the caller goes on.
    // Only the first column of each row is read.
    EXPECT_TRUE(rows.has_value()) << sql;
    if (!rows) return out;
    for (const auto& row : *rows) out.insert(Uuid::parse(row[0].c_str()).value());
    return out;
  }

  static nlohmann::json texts(const std::vector<Uuid>& ids) {
    // Starting from array() makes an empty input come out as [] and not as null. The order of the
    // ids is kept.
    auto out = nlohmann::json::array();
    for (const auto& id : ids) out.push_back(id.to_string());
    return out;
  }

  db::ActivityLogRepository activities_{pool_};
};

}  // namespace quorvel::testing
