/*
 * Translates between the JSON of the edge endpoints and typed records: bodies become request
 * structs, and stored keys, relays and fleet nodes become answers. The answers use ordered_json,
 * which keeps members in the order they are assigned, so moving a line changes the order on the
 * wire.
 */
#include "rest/delivery/edge_body.hpp"

#include <utility>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

nlohmann::ordered_json time_or_null(const std::optional<Timestamp>& at) {
  return at ? nlohmann::ordered_json(format_rfc3339(*at, Rfc3339Style::PlusZero))
            : nlohmann::ordered_json(nullptr);
}

// Only an absent value becomes null; a text that is present but empty is sent as "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

json::Decoded<CreateSnapshotKeyRequest> decode_create_snapshot_key(const json::Json& body) {
  auto rotate = json::optional<bool>(body, "rotate");
  if (!rotate) return std::unexpected(std::move(rotate.error()));
  // Reading yields an optional, so a missing or null rotate ends up as false, and only an explicit
  // true asks for rotation.
  return CreateSnapshotKeyRequest{.rotate = rotate->value_or(false)};
}

json::Decoded<RegisterRelayRequest> decode_register_relay(const json::Json& body) {
  // Read first, so a body lacking both keys is refused for clientId.
  auto client_id = json::required<Uuid>(body, "clientId");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto node_id = json::required<std::string>(body, "nodeId");
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  return RegisterRelayRequest{.client_id = *client_id, .node_id = std::move(*node_id)};
}

nlohmann::ordered_json snapshot_key_json(const db::EdgeSnapshotKey& key) {
  nlohmann::ordered_json answer;
  answer["keyId"] = key.key_id;
  answer["publicKey"] = key.public_key;
  answer["status"] = key.status;
  answer["createdAt"] = format_rfc3339(key.created_at, Rfc3339Style::PlusZero);
  answer["retiredAt"] = time_or_null(key.retired_at);
  // Id and public key joined by a colon: "k1" and "abc" give "k1:abc".
  answer["trustedKey"] = key.key_id + ":" + key.public_key;
  return answer;
}

nlohmann::ordered_json relay_response(const db::EdgeRelay& relay,
                                      const std::map<Uuid, std::string>& names) {
  nlohmann::ordered_json answer;
  answer["nodeKey"] = relay.node_key;
  answer["clientId"] = relay.client_id.to_string();
  answer["nodeId"] = relay.node_id;
  answer["teamId"] = relay.team_id.to_string();
  answer["registeredAt"] = format_rfc3339(relay.registered_at, Rfc3339Style::PlusZero);
  // Three cases: a user with a known name gives id and name, a user missing from `names` gives the
  // id with a null name, and a relay without a user gives null for both.
  if (relay.registered_by) {
    answer["registeredBy"] = relay.registered_by->to_string();
    const auto name = names.find(*relay.registered_by);
    answer["registeredByName"] =
        name != names.end() ? nlohmann::ordered_json(name->second) : nullptr;
  } else {
    answer["registeredBy"] = nullptr;
    answer["registeredByName"] = nullptr;
  }
  return answer;
}

nlohmann::ordered_json fleet_node_json(const logic::EdgeFleetNode& node) {
  // The stored row supplies the plain fields; configAgeSecs and connected come from the node
  // around it.
  const auto& row = node.row;
  nlohmann::ordered_json answer;
  answer["nodeKey"] = row.node_key;
  answer["clientId"] = row.client_id.to_string();
  answer["nodeId"] = text_or_null(row.node_id);
  answer["role"] = row.role;
  answer["via"] = text_or_null(row.via_node_key);
  answer["servesHttp"] = row.serves_http;
  answer["configSource"] = text_or_null(row.config_source);
  // An age of 0 is sent as 0; null means that there is no age.
  answer["configAgeSecs"] = node.config_age_secs ? nlohmann::ordered_json(*node.config_age_secs)
                                                 : nlohmann::ordered_json(nullptr);
  answer["version"] = text_or_null(row.edge_version);
  answer["lastSeenAt"] = format_rfc3339(row.last_seen_at, Rfc3339Style::PlusZero);
  answer["connected"] = node.connected;
  return answer;
}

}  // namespace quorvel::rest
