// The version history of flags: one numbered row per change, holding the snapshot of the whole
// flag after the change, the differences from the one before, who made it and what kind of
// change it was. A version is written inside the transaction of its change, so the two are
// committed or discarded together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Executor;
class Tx;

// The kinds of change a version records (the column's CHECK admits exactly these).
inline constexpr std::string_view kVersionSourceUpdate = "update";
inline constexpr std::string_view kVersionSourceRollback = "rollback";
inline constexpr std::string_view kVersionSourceKillSwitch = "kill_switch";

// One row of `feature_versions`. The snapshot and the change summary stay JSON values; readers
// that need the typed snapshot use parse_feature_config_snapshot.
struct FeatureVersionRow {
  Uuid id;
  Uuid feature_id;
  std::int32_t version_number = 0;
  json::Json snapshot;
  json::Json change_summary;
  std::optional<Uuid> actor_id;
  std::optional<std::string> actor_name;
  std::string source;
  Timestamp created_at{};

  bool operator==(const FeatureVersionRow&) const = default;
};

// One page of a flag's versions, newest first, and the number of all its versions.
struct FeatureVersionPage {
  std::vector<FeatureVersionRow> versions;
  std::int64_t total = 0;
};

// One version as the history page writes it: the snapshot kept as the text PostgreSQL gives for
// it, so that a page of large snapshots is written out one row at a time instead of being held
// parsed as a whole.
struct StoredFeatureVersion {
  Uuid id;
  Uuid feature_id;
  std::int32_t version_number = 0;
  std::string snapshot;  // JSON text
  json::Json change_summary;
  std::optional<Uuid> actor_id;
  std::optional<std::string> actor_name;
  std::string source;
  Timestamp created_at{};
};

// Which versions one page holds: their numbers, newest first, and the number of all the flag's
// versions.
struct FeatureVersionWindow {
  std::vector<std::int32_t> numbers;
  std::int64_t total = 0;
};

// Locks the flag row (FOR NO KEY UPDATE, the lock record_feature_version takes) until the
// transaction ends. A change that locks it before reading the flag's snapshot is the only
// recorder of the flag meanwhile, so the snapshots it takes before and after its change differ
// by that change alone. NotFound carrying the id when no flag has it.
Result<void> lock_feature_for_version(Tx& tx, const Uuid& feature_id);

// Numbers and writes the next version of the flag on the caller's transaction: the flag's row
// is locked FOR NO KEY UPDATE first, so concurrent recordings of one flag take consecutive
// numbers (the second waits for the first to end), and the first version of a flag is 1.
// Failures (a missing flag, a source the CHECK refuses) are DatabaseError.
Result<FeatureVersionRow> record_feature_version(Tx& tx, const Uuid& feature_id,
                                                 const json::Json& snapshot,
                                                 const json::Json& change_summary,
                                                 const std::optional<Uuid>& actor_id,
                                                 const std::optional<std::string>& actor_name,
                                                 std::string_view source);

// One version of the flag read on the caller's transaction; NotFound with the version id when
// the flag has no such version (a version of another flag included).
Result<FeatureVersionRow> get_feature_version_in_transaction(Tx& tx, const Uuid& feature_id,
                                                             const Uuid& version_id);

// The same statements on any executor; the repository runs them on the pool.
Result<FeatureVersionRow> read_feature_version(Executor& executor, const Uuid& feature_id,
                                               const Uuid& version_id);
Result<FeatureVersionPage> read_feature_versions(Executor& executor, const Uuid& feature_id,
                                                 std::int64_t offset, std::int64_t limit);
// The page of read_feature_versions without its rows (two statements as there).
Result<FeatureVersionWindow> read_feature_version_window(Executor& executor,
                                                         const Uuid& feature_id,
                                                         std::int64_t offset, std::int64_t limit);
// The flag's versions numbered from `newest` down to `oldest`, newest first.
Result<std::vector<StoredFeatureVersion>> read_stored_feature_versions(Executor& executor,
                                                                       const Uuid& feature_id,
                                                                       std::int32_t newest,
                                                                       std::int32_t oldest);

}  // namespace quorvel::db
