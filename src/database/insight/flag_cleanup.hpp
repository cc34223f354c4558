// What the flag cleanup report reads of one team: every flag with its evaluation usage over a
// window of days and its default-branch code references, the team's repositories with the scan
// time of their default branch, and the keys of recently deleted flags that code still uses.
// Reads only: each operation sends one statement to the pool, opens no transaction, locks
// nothing; the three reads of one report may see different moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// One flag of the team, whatever its lifecycle stage. Counts without rows are 0.
struct CleanupCandidateRow {
  Uuid feature_id;
  std::string key;
  std::optional<std::string> description;
  std::string lifecycle_stage;           // as stored
  std::optional<std::string> flag_kind;  // as stored, not parsed
  bool active = false;
  std::optional<Timestamp> expires_at;
  // The statement's current time for a flag that has none stored.
  Timestamp created_at;
  std::optional<Timestamp> last_evaluated_at;
  std::int64_t evaluation_count_90d = 0;
  // Single evaluations in the window: a day's count less the part that came from bulk polls.
  std::int64_t evaluations = 0;
  std::int64_t bulk_evaluations = 0;
  // References on the default branches of the team's repositories, resolved to this flag.
  std::int64_t references_count = 0;
  std::int64_t files = 0;  // distinct (repository, path) pairs of those references
  std::int64_t repositories = 0;
  // Latest default-branch sighting over the team's repositories; it outlives the references.
  std::optional<Timestamp> last_seen_in_code_at;
  bool operator==(const CleanupCandidateRow&) const = default;
};

// One repository of the team; no scan time when its default branch has no stored scan.
struct RepositoryScanRow {
  Uuid id;
  std::string name;
  std::optional<Timestamp> last_scan_at;
  bool operator==(const RepositoryScanRow&) const = default;
};

// A deleted flag's key that default-branch code of the team still names with no flag behind it.
struct DeletedKeyReferenceRow {
  std::string key;
  Timestamp deleted_at;  // the latest deletion of the key
  std::int64_t references_count = 0;
  std::int64_t files = 0;
  std::int64_t repositories = 0;
  bool operator==(const DeletedKeyReferenceRow&) const = default;
};

class FlagCleanupRepository {
 public:
  explicit FlagCleanupRepository(std::shared_ptr<Pool> pool);

  // Every flag of the team by key, with its usage from the UTC day `since` on.
  Result<std::vector<CleanupCandidateRow>> list_cleanup_candidates(
      const Uuid& team_id, std::chrono::sys_days since) const;
  // Every repository of the team by name.
  Result<std::vector<RepositoryScanRow>> list_repository_scans(const Uuid& team_id) const;
  // By key: the keys of the team's flags deleted within the last `days` days that no live flag
  // of the team uses again and that unresolved default-branch references still name.
  Result<std::vector<DeletedKeyReferenceRow>> list_deleted_feature_keys(const Uuid& team_id,
                                                                        std::int32_t days) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
