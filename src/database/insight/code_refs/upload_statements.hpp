// The statements of a code-reference upload, each run on the caller's executor (the upload's
// transaction), and the deleted-key statement that the upload, the deleted-key list and the
// cleanup report share. A fixed number of statements per upload, whatever its size: keys are
// resolved over one text array and references inserted from parallel arrays in one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/records.hpp"

namespace quorvel::db {

// One reference as the upload stores it.
struct NewCodeReference {
  std::optional<Uuid> feature_id;
  std::string feature_key;
  std::string path;
  std::int32_t line = 1;
  std::string kind;
  std::optional<std::string> alias;
  std::optional<std::string> project;
  bool is_test = false;
  std::optional<std::string> context;  // JSON text; none is stored as SQL NULL
};

// Who uploaded a scan: exactly one of the two is given.
struct CodeRefUploader {
  std::optional<Uuid> user_id;
  std::optional<Uuid> system_client_id;
};

// The scan of one branch as its row stores it.
struct CodeRefBranchScan {
  Uuid repository_id;
  std::string name;
  std::string commit_sha;
  CodeRefUploader uploader;
  std::string scanner_version;
  std::int32_t files_scanned = 0;
  std::int32_t ref_count = 0;
  std::int32_t keys_searched = 0;
  std::int32_t truncated_count = 0;
};

// Keys to flag ids, looked up with the key in hand.
using FeatureIdsByKey = std::unordered_map<std::string, Uuid, text::TextHash, std::equal_to<>>;

// Creates the repository of (team, name), or refreshes it: `last_upload_at` always moves; an
// unpinned repository takes a given default branch and template and keeps its own for absent
// ones; a pinned one keeps both. A new repository without a default branch takes `branch`. The
// row stays locked until the caller's transaction ends.
Result<CodeRefRepositoryRow> upsert_code_ref_repository(
    Executor& executor, const Uuid& team_id, std::string_view name,
    const std::optional<std::string>& browse_url_template,
    const std::optional<std::string>& default_branch, std::string_view branch);

// Creates the branch's scan row, or overwrites every column but its id, repository and name
// (both uploader columns together).
Result<CodeRefBranchRow> upsert_code_ref_branch(Executor& executor, const CodeRefBranchScan& scan);

// The keys that name flags of the team, exactly (case included), with their flags' ids.
Result<FeatureIdsByKey> resolve_feature_ids(Executor& executor, const Uuid& team_id,
                                            std::span<const std::string> keys);

// Deletes every stored reference of the branch and inserts `references` in their order; the
// number inserted (0 for none, without an insert).
Result<std::uint64_t> replace_branch_references(Executor& executor, const Uuid& branch_id,
                                                std::span<const NewCodeReference> references);

// Records that the flags were seen now at `commit_sha` in the repository; no statement for an
// empty list, one row per distinct flag.
Result<void> mark_features_last_seen(Executor& executor, std::span<const Uuid> feature_ids,
                                     const Uuid& repository_id, std::string_view commit_sha);

// The keys of flags of the team deleted within the last `days` days that no live flag of the
// team carries again, each with its latest deletion, ordered by key.
Result<std::vector<DeletedFeatureKey>> list_deleted_feature_keys(Executor& executor,
                                                                 const Uuid& team_id,
                                                                 std::int32_t days);

// The selection behind list_deleted_feature_keys, without its order ($1 team id, $2 days;
// columns `key` and `deleted_at`), for statements that build on it.
std::string_view deleted_feature_keys_selection();

}  // namespace quorvel::db
