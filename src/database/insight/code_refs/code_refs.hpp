// The code references that CI scans upload (tables code_ref_repositories, code_ref_branches,
// code_references), as their readers and the retention loop see them. Every operation sends its
// statements straight to the pool, each on whatever connection is free, and takes no row lock;
// only the references to one flag, which may be hundreds of thousands, are read through a
// cursor in a transaction of their own, with their levels after them. Operations of several
// statements send one per level (repositories, branches, references) and join the levels in
// memory, so a change landing between two of them is seen by the later ones only; rows whose
// parent has gone are left out.
#pragma once

#include <cstdint>
#include <functional>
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

// The branch scans and repositories that a flag's references name, read after the references
// (list_feature_references, steps 2 and 3), and the group each reference joins.
class FeatureReferenceScans {
 public:
  struct Scan {
    const CodeRefRepositoryRow* repository = nullptr;
    const CodeRefBranchRow* branch = nullptr;
  };

  FeatureReferenceScans(std::vector<CodeRefBranchRow> branches,
                        std::vector<CodeRefRepositoryRow> repositories);
  FeatureReferenceScans(FeatureReferenceScans&&) = default;
  FeatureReferenceScans(const FeatureReferenceScans&) = delete;
  FeatureReferenceScans& operator=(const FeatureReferenceScans&) = delete;

  // The rows of the scan `branch_id` and of its repository; none when either is gone, and the
  // references of that scan are then left out.
  std::optional<Scan> find(const Uuid& branch_id) const;

 private:
  std::vector<CodeRefBranchRow> branches_;
  std::vector<CodeRefRepositoryRow> repositories_;
  std::unordered_map<Uuid, const CodeRefBranchRow*> branch_by_id_;
  std::unordered_map<Uuid, const CodeRefRepositoryRow*> repository_by_id_;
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
  // The references of list_feature_references as they are read, before their scans: `each`
  // gets every reference to the flag in the store's order, decoded a few thousand at a time
  // and dropped after, then the branch scans and repositories they name are read and answered.
  // So a flag referenced a few hundred thousand times never costs more than a few thousand
  // rows at once. The references are read through a cursor in one transaction (one snapshot,
  // as one statement is), which the scans are read on too; a failure may come after `each` saw
  // some references.
  Result<FeatureReferenceScans> read_feature_references(
      const Uuid& feature_id, bool default_branch_only,
      const std::function<void(CodeReferenceRow)>& each) const;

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

// get_code_ref_repository with the row locked until the caller's transaction ends; none for an
// unknown id and for another team's repository alike.
Result<std::optional<CodeRefRepositoryRow>> lock_repository(Executor& executor,
                                                            const Uuid& repository_id,
                                                            const Uuid& team_id);

// The branch scans of the repositories, by name, on the caller's executor.
Result<std::vector<CodeRefBranchRow>> list_repository_branches(
    Executor& executor, std::span<const Uuid> repository_ids);

}  // namespace quorvel::db
