// The rows of the code-reference tables as every reader gets them back: repositories, branch
// scans and single references, and the keys of recently deleted flags.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/result>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One row of code_ref_repositories.
struct CodeRefRepositoryRow {
  Uuid id;
  Uuid team_id;
  std::string name;
  std::optional<std::string> browse_url_template;
  std::string default_branch;
  Timestamp created_at;
  std::optional<Timestamp> last_upload_at;
  // Set once an administrator chose the default branch or template; uploads then keep both.
  bool settings_pinned = false;
  bool operator==(const CodeRefRepositoryRow&) const = default;
};

// One row of code_ref_branches: the latest scan of one branch.
struct CodeRefBranchRow {
  Uuid id;
  Uuid repository_id;
  std::string name;
  std::string commit_sha;
  Timestamp scanned_at;
  std::optional<Uuid> uploaded_by_user_id;
  std::optional<Uuid> uploaded_by_system_client_id;
  std::string scanner_version;
  std::int32_t files_scanned = 0;
  std::int32_t ref_count = 0;
  std::int32_t keys_searched = 0;
  std::int32_t truncated_count = 0;
  bool operator==(const CodeRefBranchRow&) const = default;
};

// One row of code_references: one place where a key occurs.
struct CodeReferenceRow {
  Uuid id;
  Uuid branch_id;
  // The flag the key named at upload; none for an unknown key and after the flag's deletion.
  std::optional<Uuid> feature_id;
  std::string feature_key;
  std::string path;
  std::int32_t line = 1;
  std::string kind;
  std::optional<std::string> alias;
  std::optional<std::string> project;
  bool is_test = false;
  // As the upload stored it; never checked on the way out.
  std::optional<nlohmann::json> context;
  bool operator==(const CodeReferenceRow&) const = default;
};

// A key of a deleted flag of a team, with its latest deletion.
struct DeletedFeatureKey {
  std::string key;
  Timestamp deleted_at;
  bool operator==(const DeletedFeatureKey&) const = default;
};

// The columns of code_ref_branches in the order every statement reads them.
inline constexpr std::string_view kCodeRefBranchColumns =
    "id, repository_id, name, commit_sha, scanned_at, uploaded_by_user_id, "
    "uploaded_by_system_client_id, scanner_version, files_scanned, ref_count, keys_searched, "
    "truncated_count";

// Decoders by column name; they throw like the column readers (run them inside `decoded`).
CodeRefRepositoryRow decode_code_ref_repository(const pqxx::row& row);
CodeRefBranchRow decode_code_ref_branch(const pqxx::row& row);
CodeReferenceRow decode_code_reference(const pqxx::row& row);
DeletedFeatureKey decode_deleted_feature_key(const pqxx::row& row);

}  // namespace quorvel::db
