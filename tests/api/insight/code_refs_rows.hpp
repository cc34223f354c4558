// Rows of the code-reference tables written straight into the database, for the API tests that
// need stored scans without going through an upload.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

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

inline Uuid add_repository(TestApp& app, const Uuid& team, std::string_view name,
                           std::string_view default_branch = "main") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch, last_upload_at) "
      "VALUES ({}, {}, '{}', '{}', now())",
      quoted(id), quoted(team), name, default_branch));
  return id;
}

inline Uuid add_branch(TestApp& app, const Uuid& repository, std::string_view name) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanned_at, "
      "scanner_version, files_scanned, ref_count, keys_searched, truncated_count) VALUES ({}, "
      "{}, '{}', 'c0ffee', now(), '1.0', 1, 1, 1, 0)",
      quoted(id), quoted(repository), name));
  return id;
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
