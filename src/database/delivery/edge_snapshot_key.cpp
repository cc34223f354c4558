/*
 * Reads, inserts and retires the keys that sign edge snapshots, turning rows into EdgeSnapshotKey
 * values and database failures into error results. The repository reads through its pool, while
 * the free functions run on the executor or transaction the caller passes, so their changes take
 * effect with the caller's commit. The plain and the locking read of the active key share
 * fetch_active_key and differ only in the statement chosen. A replacement has to retire the active
 * key before it inserts a new active one, because the one-active index refuses a second.
 */
#include "database/delivery/edge_snapshot_key.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListKeysSql = R"(
  SELECT id, key_id, public_key, sealed_private_key, status, created_at, created_by, retired_at
  FROM edge_snapshot_keys ORDER BY created_at DESC, key_id)";

constexpr std::string_view kActiveKeySql = R"(
  SELECT id, key_id, public_key, sealed_private_key, status, created_at, created_by, retired_at
  FROM edge_snapshot_keys WHERE status = 'active')";

// FOR UPDATE holds the row until the transaction ends, so a concurrent retirement of the same key
// waits. When no key is active there is no row to lock, and the one-active index alone decides
// between concurrent creates.
constexpr std::string_view kLockActiveKeySql = R"(
  SELECT id, key_id, public_key, sealed_private_key, status, created_at, created_by, retired_at
  FROM edge_snapshot_keys WHERE status = 'active' FOR UPDATE)";

constexpr std::string_view kInsertKeySql = R"(
  INSERT INTO edge_snapshot_keys
    (id, key_id, public_key, sealed_private_key, status, created_at, created_by, retired_at)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8))";

// The status condition makes a second retirement match no row, so the first retired_at stays as it
// was.
constexpr std::string_view kRetireKeySql = R"(
  UPDATE edge_snapshot_keys SET status = 'retired', retired_at = $2
  WHERE key_id = $1 AND status = 'active')";

constexpr std::string_view kTeamExistsSql = R"(
  SELECT EXISTS(SELECT 1 FROM teams WHERE id = $1))";

// Columns are read by position, so the three SELECT lists above must keep this exact order;
// swapping two text columns would still decode, but into the wrong fields.
EdgeSnapshotKey read_snapshot_key(const pqxx::row& row) {
  return EdgeSnapshotKey{
      .id = read_uuid(row[0]),
      .key_id = read_text(row[1]),
      .public_key = read_text(row[2]),
      .sealed_private_key = read_text(row[3]),
      .status = read_text(row[4]),
      .created_at = read_timestamp(row[5]),
      .created_by = read_optional_uuid(row[6]),
      .retired_at = read_optional_timestamp(row[7]),
  };
}

}  // namespace

EdgeSnapshotKeyRepository::EdgeSnapshotKeyRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::vector<EdgeSnapshotKey>> EdgeSnapshotKeyRepository::list_keys() const {
  auto rows = mapped(pool_->exec(kListKeysSql));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<EdgeSnapshotKey> keys;
    keys.reserve(rows->size());
    for (const auto& row : *rows) keys.push_back(read_snapshot_key(row));
    return keys;
  });
}

Result<std::optional<EdgeSnapshotKey>> EdgeSnapshotKeyRepository::active_key() const {
  return fetch_active_key(*pool_, false);
}

std::unique_ptr<EdgeSnapshotKeyRepository> EdgeSnapshotKeyRepository::rebind() const {
  return std::make_unique<EdgeSnapshotKeyRepository>(pool_);
}

Result<std::optional<EdgeSnapshotKey>> fetch_active_key(Executor& executor, bool lock) {
  auto rows = mapped(executor.exec(lock ? kLockActiveKeySql : kActiveKeySql));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    // The one-active index allows at most one such row, so the first is the whole answer.
    if (rows->empty()) return std::optional<EdgeSnapshotKey>();
    return std::optional<EdgeSnapshotKey>(read_snapshot_key((*rows)[0]));
  });
}

Result<bool> snapshot_team_exists(Executor& executor, const Uuid& team_id) {
  auto rows = mapped(executor.exec(kTeamExistsSql, team_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  // SELECT EXISTS yields exactly one row, even for an unknown team, so indexing needs no check for
  // an empty result.
  return decoded([&] { return (*rows)[0][0].as<bool>(); });
}

Result<std::optional<EdgeSnapshotKey>> lock_active_key(Tx& tx) {
  return fetch_active_key(tx, true);
}

Result<void> insert_snapshot_key(Tx& tx, const EdgeSnapshotKey& key) {
  auto written = tx.exec(kInsertKeySql, key.id, key.key_id, key.public_key, key.sealed_private_key,
                         key.status, key.created_at, key.created_by, key.retired_at);
  if (written) return {};
  const ServiceError& failure = written.error();
  // 23505 is PostgreSQL's code for a unique violation; other failures go through the general
  // mapping below.
  if (failure.kind() == ErrorKind::DatabaseError &&
      failure.database_failure().sqlstate == "23505") {
    // Told apart by name: the one-active index means a concurrent create won, anything else is
    // the key id's own constraint.
    if (failure.database_failure().constraint == kOneActiveSnapshotKeyIndex) {
      return fail(ServiceError(ErrorKind::SnapshotKeyActive));
    }
    return fail(ServiceError::already_exists(key.key_id));
  }
  return std::unexpected(map_database_error(failure));
}

Result<bool> retire_active_key(Tx& tx, std::string_view key_id, Timestamp retired_at) {
  auto changed = affected_rows(tx.exec(kRetireKeySql, key_id, retired_at));
  if (!changed) return std::unexpected(std::move(changed).error());
  return *changed > 0;
}

}  // namespace quorvel::db
