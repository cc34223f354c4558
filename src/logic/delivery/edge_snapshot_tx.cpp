/*
 * Creates, rotates and retires the edge snapshot signing key inside a transaction supplied by the
 * caller. Creation and rotation share one function: it locks the active key, checks it against the
 * requested mode, generates and seals a new key, retires the old one if there was one, inserts the
 * new row and writes an activity record. Nothing here commits, so after any error the caller must
 * roll back to avoid keeping a partial change.
 */
#include "logic/delivery/edge_snapshot_tx.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/time.hpp"
#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"

namespace quorvel::logic {
namespace {

db::NewActivity snapshot_key_activity(std::string activity_type, std::string key_id,
                                      std::string description, nlohmann::json metadata,
                                      const ActingUser& actor) {
  return db::NewActivity{.activity_type = std::move(activity_type),
                         .entity_type = "edge_snapshot_key",
                         .entity_id = std::move(key_id),
                         .actor_id = actor.id,
                         .actor_name = actor.username,
                         .description = std::move(description),
                         .metadata = std::move(metadata)};
}

Result<void> log_in(db::Tx& tx, db::NewActivity activity) {
  auto written = db::insert_activity_row(tx, std::move(activity));
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

}  // namespace

Result<db::EdgeSnapshotKey> create_snapshot_key_tx(db::Tx& tx, const SnapshotSealer& sealer,
                                                   bool rotate, const ActingUser& actor) {
  // Locking before anything is decided makes concurrent rotations wait for each other while an
  // active key exists.
  auto previous = db::lock_active_key(tx);
  if (!previous) return std::unexpected(std::move(previous).error());
  // A concurrent rotation that held the lock has retired the row we waited for; a new
  // statement sees the key it created.
  if (!*previous) {
    previous = db::lock_active_key(tx);
    if (!previous) return std::unexpected(std::move(previous).error());
  }
  // Past these two checks a previous key exists exactly when `rotate` is true, so the later
  // branches test only *previous.
  if (*previous && !rotate) return fail(ServiceError(ErrorKind::SnapshotKeyActive));
  if (!*previous && rotate) return fail(ServiceError(ErrorKind::SnapshotKeyNoneActive));

  const crypto::EncryptionKey* cipher = sealer.cipher();
  // Checked before a key is generated, so no seed is created that could not be sealed.
  if (cipher == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));

  auto signing_key = generate_snapshot_signing_key();
  if (!signing_key) {
    log::get(kEdgeSnapshotTxLogTarget)
        ->error("Could not seal the new edge snapshot signing key: the random source failed");
    return fail(ServiceError(ErrorKind::SnapshotKeyCrypto));
  }
  std::string key_id = snapshot_key_id(signing_key->public_key());
  auto sealed = seal_snapshot_seed(*cipher, key_id, *signing_key);
  // Has to be read before the reset below empties signing_key. The result of sealing is examined
  // only after that reset, so the seed is gone on the failure path as well.
  const std::string public_key = snapshot_public_key_text(signing_key->public_key());
  signing_key.reset();  // wipes the seed
  if (!sealed) {
    log::get(kEdgeSnapshotTxLogTarget)
        ->error("Could not seal the new edge snapshot signing key: {}", sealed.error());
    return fail(ServiceError(ErrorKind::SnapshotKeyCrypto));
  }

  // One instant serves both rows, so the old key's retirement time equals the new key's creation
  // time.
  const Timestamp at = now();
  // The row must carry the same key_id that was used for sealing, or open_signing_key cannot open
  // the seed later.
  db::EdgeSnapshotKey key{.id = Uuid::v4(),
                          .key_id = key_id,
                          .public_key = public_key,
                          .sealed_private_key = std::move(*sealed),
                          .status = std::string(db::kSnapshotKeyActive),
                          .created_at = at,
                          .created_by = actor.id,
                          .retired_at = std::nullopt};
  // Retiring comes before the insert, so the transaction does not hold two active keys at any
  // step.
  if (*previous) {
    // Locked above and still active, so the retirement cannot miss.
    auto retired = db::retire_active_key(tx, (*previous)->key_id, at);
    if (!retired) return std::unexpected(std::move(retired).error());
  }
  if (auto inserted = db::insert_snapshot_key(tx, key); !inserted) {
    return std::unexpected(std::move(inserted).error());
  }

  // The record carries the public key but not the sealed seed.
  nlohmann::json metadata = {{"key_id", key.key_id}, {"public_key", key.public_key}};
  if (*previous) {
    metadata["previous_key_id"] = (*previous)->key_id;
    auto written = log_in(tx, snapshot_key_activity("edge_snapshot_key_rotated", key.key_id,
                                                    "Rotated the edge snapshot signing key from " +
                                                        (*previous)->key_id + " to " + key.key_id,
                                                    std::move(metadata), actor));
    if (!written) return std::unexpected(std::move(written).error());
  } else {
    // An explicit JSON null gives creation and rotation records the same three metadata fields.
    metadata["previous_key_id"] = nullptr;
    auto written =
        log_in(tx, snapshot_key_activity("edge_snapshot_key_created", key.key_id,
                                         "Created the edge snapshot signing key " + key.key_id,
                                         std::move(metadata), actor));
    if (!written) return std::unexpected(std::move(written).error());
  }
  return key;
}

Result<void> retire_snapshot_key_tx(db::Tx& tx, std::string_view key_id, const ActingUser& actor) {
  auto retired = db::retire_active_key(tx, key_id, now());
  if (!retired) return std::unexpected(std::move(retired).error());
  // No row was retired, so no record is written. After a successful retirement no replacement is
  // made here: with no key active, the next one must come from create_snapshot_key_tx with
  // `rotate` false.
  if (!*retired) return fail(ServiceError(ErrorKind::SnapshotKeyNotFound));
  return log_in(
      tx, snapshot_key_activity("edge_snapshot_key_retired", std::string(key_id),
                                "Retired the edge snapshot signing key " + std::string(key_id),
                                {{"key_id", key_id}}, actor));
}

}  // namespace quorvel::logic
