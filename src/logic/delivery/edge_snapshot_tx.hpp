// The changes of the edge snapshot signing keys, each in the caller's transaction with its
// activity record: the first key, a rotation to a new key, and the retirement of the active key.
// At most one key is active; the row lock on the active key orders overlapping rotations, and
// the one-active index refuses the later of two first keys.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "database/delivery/edge_snapshot_key.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Tx;
}

namespace quorvel::logic {

// Creates the first key (`rotate` false) or replaces the active one (`rotate` true), refusing
// with SnapshotKeyActive / SnapshotKeyNoneActive before the encryption key is looked at; then
// EncryptionKeyMissing without a cipher, SnapshotKeyCrypto when the seed cannot be sealed. The
// answer is the new row. The seed never outlives the call.
Result<db::EdgeSnapshotKey> create_snapshot_key_tx(db::Tx& tx, const SnapshotSealer& sealer,
                                                   bool rotate, const ActingUser& actor);

// Retires the active key with this id; SnapshotKeyNotFound when no active key has it.
Result<void> retire_snapshot_key_tx(db::Tx& tx, std::string_view key_id, const ActingUser& actor);

}  // namespace quorvel::logic
