/*
 * Turns stored repository and branch rows into response objects, and those into JSON.
 * build_repository_response owns its entry: it judges coverage first and then moves the strings
 * and branch rows into the response. Coverage is thus fixed when the response is built, against
 * the caller's cutoff, and to_json writes the stored result without looking at a clock.
 */
#include "logic/insight/code_refs/repository_summary.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace quorvel::logic {
namespace {

nlohmann::ordered_json time_json(Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); }

}  // namespace

std::vector<CodeRefBranchResponse> CodeRefBranchResponse::from_rows(
    std::vector<db::CodeRefBranchRow> rows) {
  std::vector<CodeRefBranchResponse> items;
  items.reserve(rows.size());
  // The rows are owned here, so their strings are moved out and not copied. The order of the rows
  // is kept.
  for (auto& row : rows) {
    items.push_back({.name = std::move(row.name),
                     .commit_sha = std::move(row.commit_sha),
                     .scanned_at = row.scanned_at,
                     .ref_count = row.ref_count,
                     .files_scanned = row.files_scanned,
                     .keys_searched = row.keys_searched,
                     .truncated_count = row.truncated_count});
  }
  return items;
}

nlohmann::ordered_json CodeRefBranchResponse::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the answer.
  nlohmann::ordered_json out;
  out["name"] = name;
  out["commitSha"] = commit_sha;
  out["scannedAt"] = time_json(scanned_at);
  out["refCount"] = ref_count;
  out["filesScanned"] = files_scanned;
  out["keysSearched"] = keys_searched;
  out["truncatedCount"] = truncated_count;
  return out;
}

nlohmann::ordered_json CodeRefRepositoryResponse::to_json() const {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& branch : branches) items.push_back(branch.to_json());
  nlohmann::ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["browseUrlTemplate"] = quorvel::json::or_null(browse_url_template);
  out["defaultBranch"] = default_branch;
  // The null is wrapped because both arms of the conditional need one type, and time_json returns
  // an ordered_json.
  out["lastUploadAt"] =
      last_upload_at ? time_json(*last_upload_at) : nlohmann::ordered_json(nullptr);
  out["covered"] = covered;
  out["pinned"] = pinned;
  out["branches"] = std::move(items);
  return out;
}

bool repository_covered(const std::string& default_branch,
                        std::span<const db::CodeRefBranchRow> branches, Timestamp cutoff) {
  // With a cutoff of 10:00 and default branch main, a scan of main at 10:00 covers the repository
  // and one at 09:59 does not. A repository without branch scans is not covered, since any_of over
  // an empty range is false.
  return std::ranges::any_of(branches, [&](const db::CodeRefBranchRow& branch) {
    return branch.name == default_branch && branch.scanned_at >= cutoff;
  });
}

CodeRefRepositoryResponse build_repository_response(db::CodeRefRepositoryWithBranches entry,
                                                    Timestamp cutoff) {
  auto& repository = entry.repository;
  // Has to be worked out before the return below, which moves the default branch and the branch
  // rows away.
  const bool covered = repository_covered(repository.default_branch, entry.branches, cutoff);
  return {.id = repository.id.to_string(),
          .name = std::move(repository.name),
          .browse_url_template = std::move(repository.browse_url_template),
          .default_branch = std::move(repository.default_branch),
          .last_upload_at = repository.last_upload_at,
          .covered = covered,
          .pinned = repository.settings_pinned,
          .branches = CodeRefBranchResponse::from_rows(std::move(entry.branches))};
}

}  // namespace quorvel::logic
