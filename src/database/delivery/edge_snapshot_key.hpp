// The Ed25519 keys that sign edge snapshots (table `edge_snapshot_keys`). Rows are only
// inserted and retired, never deleted; the partial unique index `edge_snapshot_keys_one_active`
// lets the database itself refuse a second active key. The seed is stored sealed and is never
// part of an answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/edge_snapshot_key_records.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;
class Tx;

inline constexpr std::string_view kOneActiveSnapshotKeyIndex = "edge_snapshot_keys_one_active";

class EdgeSnapshotKeyRepository {
 public:
  explicit EdgeSnapshotKeyRepository(std::shared_ptr<Pool> pool);

  // Every key, newest first, equal creation times by key id.
  Result<std::vector<EdgeSnapshotKey>> list_keys() const;
  // The active key, read without a lock; none when no key is active.
  Result<std::optional<EdgeSnapshotKey>> active_key() const;

  std::unique_ptr<EdgeSnapshotKeyRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// The active key, with a row lock when `lock` is set (inside a transaction).
Result<std::optional<EdgeSnapshotKey>> fetch_active_key(Executor& executor, bool lock);

// Whether a team with this id exists (the export refuses unknown teams before it reads a key).
Result<bool> snapshot_team_exists(Executor& executor, const Uuid& team_id);

// --- Statements on the caller's transaction -----------------------------------------------------

// The active key, locked until the transaction ends.
Result<std::optional<EdgeSnapshotKey>> lock_active_key(Tx& tx);

// SnapshotKeyActive when another key is active (the one-active index), RecordAlreadyExists with
// the key id when the key id is taken.
Result<void> insert_snapshot_key(Tx& tx, const EdgeSnapshotKey& key);

// False when no active key has that id.
Result<bool> retire_active_key(Tx& tx, std::string_view key_id, Timestamp retired_at);

}  // namespace quorvel::db
