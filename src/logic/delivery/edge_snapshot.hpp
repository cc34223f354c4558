// Signed edge snapshots: the Ed25519 keys that sign them (generation, key ids, the sealed
// seed), opening the active key for one export, and the file itself. An export holds the opened
// seed only while it signs; every buffer that held the seed or its text is wiped on every path.
//
// The file is one encoded `SignedEdgeSnapshot`; the signature covers the signing tag followed by
// the SHA-256 digest of `payload` exactly as carried (docs/edge-snapshot-format.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret_box.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/edge_snapshot_key.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/identity/user.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::db {
class Pool;
class ActivityLogRepository;
}  // namespace quorvel::db

namespace quorvel::logic {

inline constexpr std::string_view kEdgeSnapshotLogTarget = "cindral_backend::logic::edge_snapshot";
inline constexpr std::string_view kEdgeSnapshotTxLogTarget =
    "cindral_backend::logic::edge_snapshot_tx";

// Prefixed to the payload's digest to form what is signed; never carried in the file.
inline constexpr std::string_view kEdgeSnapshotSigningTag = "quorvel-edge-snapshot-v1";
inline constexpr std::string_view kEdgeSnapshotAlgorithm = "ed25519";
inline constexpr std::string_view kEdgeSnapshotSource = "backend";
// Flags are turned into messages this many at a time, so each batch's related rows come from
// bounded list queries.
inline constexpr std::size_t kSnapshotFeatureBatch = 200;

// The cipher of the server encryption key, or none when it is not configured. Holds no opened
// signing key.
class SnapshotSealer {
 public:
  explicit SnapshotSealer(std::shared_ptr<const crypto::EncryptionKey> key)
      : key_(std::move(key)) {}
  const crypto::EncryptionKey* cipher() const { return key_.get(); }

 private:
  std::shared_ptr<const crypto::EncryptionKey> key_;
};

// --- Keys ---------------------------------------------------------------------------------------

// A key pair from 32 fresh random bytes; none only when the random source fails.
std::optional<crypto::Ed25519SigningKey> generate_snapshot_signing_key();

// "esk_" and the first 16 lower-case hexadecimal digits of SHA-256 of the raw public key.
std::string snapshot_key_id(const crypto::Ed25519PublicKey& public_key);

// Standard padded Base64, 44 characters.
std::string snapshot_public_key_text(const crypto::Ed25519PublicKey& public_key);

// The seed's Base64 text sealed under `cipher` with the key id as associated data, without
// prefix. The Base64 plaintext is wiped before it is freed.
std::expected<std::string, crypto::SecretBoxError> seal_snapshot_seed(
    const crypto::EncryptionKey& cipher, std::string_view key_id,
    const crypto::Ed25519SigningKey& key);

// The signing key of a stored key: opened with its key id as associated data, decoded to 32
// bytes, and its derived public key checked against `public_key`. Malformed, or DecryptFailed
// for a wrong key, tampered data, a seed that is not 32 Base64-encoded bytes or a public key
// that does not match. Every intermediate buffer is wiped.
std::expected<crypto::Ed25519SigningKey, crypto::SecretBoxError> open_signing_key(
    const crypto::EncryptionKey& cipher, const db::EdgeSnapshotKey& key);

// The bytes an edge snapshot's signature covers: the signing tag, then SHA-256 of `payload`.
std::string snapshot_signing_input(std::string_view payload);

// --- Content and file ---------------------------------------------------------------------------

// The team's enabled clients with a stored key digest, by id.
std::vector<cindral::EdgeSnapshotClient> build_snapshot_clients(std::vector<db::SdkClient> clients,
                                                                const Uuid& team_id);

// The encoded file: one `SignedEdgeSnapshot` whose payload carries the given entries (each an
// encoded `FeatureFull` or `EdgeSnapshotClient`, in order). The file's size is computed first and
// the payload is written straight into its place in the file, then hashed there and signed, so
// the payload is neither copied nor re-encoded. The entries are consumed (each freed once
// written).
std::string seal_edge_snapshot(const Uuid& team_id, std::vector<std::string> features,
                               std::vector<std::string> clients, std::string_view key_id,
                               const crypto::Ed25519SigningKey& signing_key,
                               std::string_view server_version, std::int64_t generated_at_unix_ms);

// What an export answers and audits.
struct EdgeSnapshotFile {
  std::string bytes;  // one encoded SignedEdgeSnapshot
  std::size_t feature_count = 0;
  std::size_t client_count = 0;
};

// Every flag of the team (archived included, by key, converted in batches) and its enabled
// clients, read over stores of its own on the pool and signed by `signing_key`. The first
// failing read is the answer.
Result<EdgeSnapshotFile> build_edge_snapshot(const std::shared_ptr<db::Pool>& pool,
                                             const Uuid& team_id, std::string key_id,
                                             const crypto::Ed25519SigningKey& signing_key,
                                             std::string_view server_version,
                                             std::int64_t generated_at_unix_ms);

// The `edge_snapshot_exported` record of an export, written on a pooled connection of its own:
// the team, the key, the file's flag and client counts and the kind of caller. A failed write
// is the activity store's error, which the store has logged.
Result<void> record_snapshot_export(const db::ActivityLogRepository& activities,
                                    const ActingUser& actor, ActorKind actor_kind,
                                    const Uuid& team_id, std::string_view key_id,
                                    const EdgeSnapshotFile& file);

// --- Reads of the export ------------------------------------------------------------------------

Result<bool> snapshot_team_exists(db::Pool& pool, const Uuid& team_id);
Result<std::optional<db::EdgeSnapshotKey>> active_snapshot_key(
    const std::shared_ptr<db::Pool>& pool);
Result<std::vector<db::EdgeSnapshotKey>> list_snapshot_keys(const std::shared_ptr<db::Pool>& pool);

}  // namespace quorvel::logic
