// Scanned repositories and branch scans written straight into the tables, for the API tests of
// code-reference administration.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_rows {

// `template_sql` is an SQL expression of the stored template.
inline Uuid add_repository(TestApp& app, const Uuid& team, std::string_view name,
                           std::string_view default_branch = "main",
                           std::string_view template_sql = "NULL", bool pinned = false) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch, browse_url_template, "
      "settings_pinned) VALUES ({}, {}, '{}', '{}', {}, {})",
      team_member_fixture::quoted(id), team_member_fixture::quoted(team), name, default_branch,
      template_sql, pinned));
  return id;
}

// A branch scan `age` before now (an SQL interval).
inline Uuid add_branch(TestApp& app, const Uuid& repository, std::string_view name,
                       std::string_view age = "1 hour") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanned_at, "
      "scanner_version, files_scanned, ref_count, keys_searched, truncated_count) VALUES ({}, "
      "{}, '{}', 'c0ffee', now() - interval '{}', '1.0', 11, 12, 13, 14)",
      team_member_fixture::quoted(id), team_member_fixture::quoted(repository), name, age));
  return id;
}

}  // namespace quorvel::testing::code_refs_rows
