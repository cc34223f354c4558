// The summary of one scanned repository with its branch scans, as the repository list and the
// settings update answer it, and the coverage rule it shows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/insight/code_refs/code_refs.hpp"

namespace quorvel::logic {

struct CodeRefBranchResponse {
  std::string name;
  std::string commit_sha;
  Timestamp scanned_at;
  std::int32_t ref_count = 0;
  std::int32_t files_scanned = 0;
  std::int32_t keys_searched = 0;
  std::int32_t truncated_count = 0;

  static std::vector<CodeRefBranchResponse> from_rows(std::vector<db::CodeRefBranchRow> rows);
  nlohmann::ordered_json to_json() const;
};

struct CodeRefRepositoryResponse {
  std::string id;
  std::string name;
  std::optional<std::string> browse_url_template;
  std::string default_branch;
  std::optional<Timestamp> last_upload_at;
  bool covered = false;
  bool pinned = false;
  std::vector<CodeRefBranchResponse> branches;

  // Every key always present, null for an absent value.
  nlohmann::ordered_json to_json() const;
};

// Whether one of the branch scans is of the default branch (byte for byte) and at or after
// `cutoff`. Scans of other branches never count, however recent.
bool repository_covered(const std::string& default_branch,
                        std::span<const db::CodeRefBranchRow> branches, Timestamp cutoff);

CodeRefRepositoryResponse build_repository_response(db::CodeRefRepositoryWithBranches entry,
                                                    Timestamp cutoff);

}  // namespace quorvel::logic
