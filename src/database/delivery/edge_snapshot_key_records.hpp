// The Ed25519 keys that sign edge snapshots (table `edge_snapshot_keys`) as the key store hands
// them out and takes them in, with the words of their status. The seed is held sealed and is
// never part of an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

inline constexpr std::string_view kSnapshotKeyActive = "active";
inline constexpr std::string_view kSnapshotKeyRetired = "retired";

struct EdgeSnapshotKey {
  Uuid id;
  std::string key_id;              // "esk_" + 16 lower-case hexadecimal digits
  std::string public_key;          // Base64 of the 32-byte public key
  std::string sealed_private_key;  // the sealed Base64 seed; associated data = key_id
  std::string status;              // "active" or "retired"
  Timestamp created_at;
  std::optional<Uuid> created_by;
  std::optional<Timestamp> retired_at;
  bool operator==(const EdgeSnapshotKey&) const = default;
};

}  // namespace quorvel::db
