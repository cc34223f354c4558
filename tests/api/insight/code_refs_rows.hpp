// Scanned repositories and branch scans written straight into the tables, and system clients
// of a team, for the API tests of code references.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_rows {

// `template_sql` and `last_upload_sql` are SQL expressions.
inline Uuid add_repository(TestApp& app, const Uuid& team, std::string_view name,
                           std::string_view default_branch = "main",
                           std::string_view template_sql = "NULL", bool pinned = false,
                           std::string_view last_upload_sql = "NULL") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch, browse_url_template, "
      "last_upload_at, settings_pinned) VALUES ({}, {}, '{}', '{}', {}, {}, {})",
      team_member_fixture::quoted(id), team_member_fixture::quoted(team), name, default_branch,
      template_sql, last_upload_sql, pinned));
  return id;
}

// A branch scan `age` before now (an SQL interval).
inline Uuid add_branch(TestApp& app, const Uuid& repository, std::string_view name,
                       std::string_view age = "1 hour", std::string_view commit = "c0ffee") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanned_at, "
      "scanner_version, files_scanned, ref_count, keys_searched, truncated_count) VALUES ({}, "
      "{}, '{}', '{}', now() - interval '{}', '1.0', 11, 12, 13, 14)",
      team_member_fixture::quoted(id), team_member_fixture::quoted(repository), name, commit, age));
  return id;
}

// The token of a new system client of `team` with `scopes`, created by the administrator.
inline std::string system_client_token(TestApp& app, std::string_view admin_token, const Uuid& team,
                                       std::vector<std::string> scopes) {
  auto reply =
      app.request("POST", "/api/v1/teams/" + team.to_string() + "/system-clients", admin_token,
                  nlohmann::json{{"name", "client-" + Uuid::v4().to_string()},
                                 {"expiresAt", "2999-01-01T00:00:00Z"},
                                 {"scopes", std::move(scopes)}});
  EXPECT_EQ(reply.status, 201u) << reply.body;
  return reply.json().value("token", "");
}

}  // namespace quorvel::testing::code_refs_rows
