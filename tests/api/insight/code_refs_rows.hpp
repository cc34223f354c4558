// Rows of the code-reference tables written straight into the database (flags, scanned
// repositories, branch scans, references, last-seen marks), and system clients of a team, for
// the API tests that need stored scans without going through an upload.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_rows {

using team_member_fixture::quoted;

inline Uuid add_flag(TestApp& app, const Uuid& team, std::string_view key) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO features (id, key, feature_type, team_id) VALUES ({}, '{}', 'Simple', {})",
      quoted(id), key, quoted(team)));
  return id;
}

// `template_sql` and `last_upload_sql` are SQL expressions.
inline Uuid add_repository(TestApp& app, const Uuid& team, std::string_view name,
                           std::string_view default_branch = "main",
                           std::string_view template_sql = "NULL", bool pinned = false,
                           std::string_view last_upload_sql = "NULL") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch, browse_url_template, "
      "last_upload_at, settings_pinned) VALUES ({}, {}, '{}', '{}', {}, {}, {})",
      quoted(id), quoted(team), name, default_branch, template_sql, last_upload_sql, pinned));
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
      quoted(id), quoted(repository), name, commit, age));
  return id;
}

// The token of a new system client of `team` with `scopes`, created by the administrator; a
// name of its own unless one is given.
inline std::string system_client_token(TestApp& app, std::string_view admin_token, const Uuid& team,
                                       std::vector<std::string> scopes, std::string name = {}) {
  if (name.empty()) name = "client-" + Uuid::v4().to_string();
  auto reply =
      app.request("POST", "/api/v1/teams/" + team.to_string() + "/system-clients", admin_token,
                  nlohmann::json{{"name", std::move(name)},
                                 {"expiresAt", "2999-01-01T00:00:00Z"},
                                 {"scopes", std::move(scopes)}});
  EXPECT_EQ(reply.status, 201u) << reply.body;
  return reply.json().value("token", "");
}

inline void add_reference(TestApp& app, const Uuid& branch, const std::optional<Uuid>& feature,
                          std::string_view key, std::string_view path = "src/app.ts",
                          int line = 1) {
  app.execute(fmt::format(
      "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) VALUES "
      "({}, {}, '{}', '{}', {}, 'sdk_call')",
      quoted(branch), feature ? quoted(*feature) : "NULL", key, path, line));
}

inline void add_last_seen(TestApp& app, const Uuid& feature, const Uuid& repository) {
  app.execute(fmt::format(
      "INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, last_commit_sha) "
      "VALUES ({}, {}, now(), 'c0ffee')",
      quoted(feature), quoted(repository)));
}

}  // namespace quorvel::testing::code_refs_rows
