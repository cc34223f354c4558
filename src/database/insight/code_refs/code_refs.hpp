// The code references that CI scans upload (tables code_ref_repositories, code_ref_branches,
// code_references), as their readers and the retention loop see them. Every operation sends its
// statements straight to the pool, each on whatever connection is free: no transaction, no row
// lock. Operations of several statements send one per level (repositories, branches,
// references) and join the levels in memory, so a change landing between two of them is seen
// by the later ones only; rows whose parent has gone are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/records.hpp"

namespace quorvel::db {

class Pool;

// References per flag id; a flag without any has no entry.
using CodeRefCounts = std::unordered_map<Uuid, std::int64_t>;

// A repository with its branch scans, ordered by branch name.
struct CodeRefRepositoryWithBranches {
  CodeRefRepositoryRow repository;
  std::vector<CodeRefBranchRow> branches;
  bool operator==(const CodeRefRepositoryWithBranches&) const = default;
};

// The references to one flag within one branch scan, ordered by path, then line; never empty.
struct FeatureReferenceGroup {
  CodeRefRepositoryRow repository;
  CodeRefBranchRow branch;
  std::vector<CodeReferenceRow> references;
  bool operator==(const FeatureReferenceGroup&) const = default;
};

class CodeRefRepository {
 public:
  explicit CodeRefRepository(std::shared_ptr<Pool> pool);

  // The team's repositories by name, each with its branch scans (possibly none).
  Result<std::vector<CodeRefRepositoryWithBranches>> list_team_repositories(
      const Uuid& team_id) const;

  // The references to the flag grouped by branch scan, by repository name, then branch name;
  // with `default_branch_only` only the scans of their repository's default branch.
  Result<std::vector<FeatureReferenceGroup>> list_feature_references(
      const Uuid& feature_id, bool default_branch_only) const;

  // The repository when it belongs to the team.
  Result<std::optional<CodeRefRepositoryRow>> get_repository(const Uuid& team_id,
                                                             const Uuid& repository_id) const;

  // The flag's team; none when no flag has the id.
  Result<std::optional<Uuid>> get_feature_team(const Uuid& feature_id) const;

  // Deletes, for every team, each scan of a branch other than its repository's default whose
  // latest upload is strictly older than `retention_days` days (its references go with it);
  // the number of scans deleted.
  Result<std::uint64_t> delete_stale_branches(std::int32_t retention_days) const;

  // list_deleted_feature_keys (upload_statements.hpp) on the pool.
  Result<std::vector<DeletedFeatureKey>> list_deleted_feature_keys(const Uuid& team_id,
                                                                   std::int32_t days) const;

  // How often each of the flags is referenced on the default branch of one of the team's
  // repositories; none when the team has no repository at all (nothing was ever scanned, which
  // differs from "scanned and not found"). One statement whatever the number of flags; an
  // empty list answers an empty map (or none).
  Result<std::optional<CodeRefCounts>> count_feature_references(
      const Uuid& team_id, std::span<const Uuid> feature_ids) const;

  std::unique_ptr<CodeRefRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// get_repository on the caller's executor, for a change that reads the repository inside its
// own transaction.
Result<std::optional<CodeRefRepositoryRow>> get_code_ref_repository(Executor& executor,
                                                                    const Uuid& team_id,
                                                                    const Uuid& repository_id);

}  // namespace quorvel::db
