// The request bodies and answer records of the edge endpoints: snapshot signing keys, relays and
// the fleet. Times end "+00:00"; every member is always present, absent values as null.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/delivery/edge_relay_records.hpp"
#include "database/delivery/edge_snapshot_key_records.hpp"
#include "logic/delivery/edge_fleet.hpp"

namespace quorvel::rest {

struct CreateSnapshotKeyRequest {
  bool rotate = false;
};

struct RegisterRelayRequest {
  Uuid client_id;
  std::string node_id;  // as sent; trimmed and checked by the registration
};

json::Decoded<CreateSnapshotKeyRequest> decode_create_snapshot_key(const json::Json& body);
json::Decoded<RegisterRelayRequest> decode_register_relay(const json::Json& body);

// `SnapshotKeyResponse`: never the sealed seed, the row id or its creator.
nlohmann::ordered_json snapshot_key_json(const db::EdgeSnapshotKey& key);
// `EdgeRelayResponse`, with the registering user's current name when `names` has it.
nlohmann::ordered_json relay_response(const db::EdgeRelay& relay,
                                      const std::map<Uuid, std::string>& names);
// `EdgeFleetNode`.
nlohmann::ordered_json fleet_node_json(const logic::EdgeFleetNode& node);

}  // namespace quorvel::rest
