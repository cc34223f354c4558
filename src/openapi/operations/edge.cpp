// The edge fleet: its view, the snapshot signing keys, the relay registry and the signed
// snapshot export.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {

// Lists eight operations: the fleet view, three on snapshot keys, three on relays and the export
// of a team's snapshot. Unlike the criteria table it has no shared list of refusals: each entry
// writes out its own, since the 400, 404 and 409 texts mean something different from route to
// route. Every entry repeats 401 and 403, and the three list reads have no other refusal.
// Creations answer 201 with the new resource, deletions a bare 204. No entry sets access, so all
// take the default of Operation.
std::vector<Operation> edge_operations() {
  // The long descriptions are adjacent string literals that the compiler joins without a
  // separator, so each piece but the last must end in a space. Creating and rotating a key share
  // one POST, and its 409 covers both: a create while a key is active, a rotate while none is.
  // Retiring looks only among active keys, so a second DELETE of the same key is a 404. A relay is
  // addressed by the pair `clientId:nodeId`, not by the nodeId it was registered with. The export
  // uses answer_in to name application/octet-stream, as its body is protobuf and not JSON.
  return {
      {.method = "GET",
       .path = "/api/v1/edge/fleet",
       .operation_id = "get_fleet",
       .tag = "Edge",
       .responses = {answer(200,
                            "Edge nodes seen in the last 30 days: relays and direct edges first, "
                            "then relay children, each most recently seen first",
                            array_of(ref("EdgeFleetNode"))),
                     fault(401, "Unauthorized"), fault(403, "Forbidden")}},
      {.method = "GET",
       .path = "/api/v1/edge/snapshot-keys",
       .operation_id = "list_snapshot_keys",
       .tag = "Edge",
       .responses = {answer(200, "Snapshot signing keys, newest first; public parts only",
                            array_of(ref("SnapshotKeyResponse"))),
                     fault(401, "Unauthorized"), fault(403, "Forbidden")}},
      {.method = "POST",
       .path = "/api/v1/edge/snapshot-keys",
       .operation_id = "create_snapshot_key",
       .tag = "Edge",
       .body = json_body("CreateSnapshotKeyRequest"),
       .responses = {answer(201, "The new active key", ref("SnapshotKeyResponse")),
                     fault(400, "QUORVEL_ENCRYPTION_KEY is not configured"),
                     fault(401, "Unauthorized"), fault(403, "Forbidden"),
                     fault(409, "A key is active (create), or none is active (rotate)")}},
      {.method = "DELETE",
       .path = "/api/v1/edge/snapshot-keys/{key_id}",
       .operation_id = "retire_snapshot_key",
       .tag = "Edge",
       .parameters = {in_path("key_id", "Key ID (`esk_...`)")},
       .responses = {bare(204,
                          "Key retired. Without an active key the backend cannot export until "
                          "one is created"),
                     fault(401, "Unauthorized"), fault(403, "Forbidden"),
                     fault(404, "No active key with that ID")}},
      {.method = "GET",
       .path = "/api/v1/edge/relays",
       .operation_id = "list_relays",
       .tag = "Edge",
       .responses = {answer(200, "Registered relay edges, most recently registered first",
                            array_of(ref("EdgeRelayResponse"))),
                     fault(401, "Unauthorized"), fault(403, "Forbidden")}},
      {.method = "POST",
       .path = "/api/v1/edge/relays",
       .operation_id = "register_relay",
       .tag = "Edge",
       .body = json_body("RegisterRelayRequest"),
       .responses = {answer(201, "The registered relay", ref("EdgeRelayResponse")),
                     fault(400, "nodeId is empty or longer than 200 characters"),
                     fault(401, "Unauthorized"), fault(403, "Forbidden"),
                     fault(404, "Unknown client"),
                     fault(409, "The relay is already registered (`relay_exists`)")}},
      {.method = "DELETE",
       .path = "/api/v1/edge/relays/{node_key}",
       .operation_id = "remove_relay",
       .tag = "Edge",
       .parameters = {in_path("node_key", "Relay key (`clientId:nodeId`)")},
       .responses = {bare(204,
                          "Relay removed. Within about a minute the relay learns it is not "
                          "registered and closes its children"),
                     fault(401, "Unauthorized"), fault(403, "Forbidden"),
                     fault(404, "No relay with that key (`relay_not_found`)")}},
      {.method = "GET",
       .path = "/api/v1/teams/{team_id}/edge-snapshot",
       .operation_id = "export_snapshot",
       .tag = "Edge",
       .parameters = {in_path("team_id", "Team ID")},
       .responses = {answer_in(200,
                               "Encoded `SignedEdgeSnapshot` (protobuf): all features of the "
                               "team, signed with the active snapshot key",
                               {{"application/octet-stream", ref("SignedSnapshotBody")}}),
                     fault(400, "team_id is not a valid ID"), fault(401, "Unauthorized"),
                     fault(403,
                           "Not a system admin, not a member of the team, and not a system "
                           "client of the team"),
                     fault(404, "Team not found"),
                     fault(409, "No active snapshot signing key (`snapshot_key_missing`)"),
                     fault(500,
                           "The active signing key cannot be opened (QUORVEL_ENCRYPTION_KEY "
                           "missing or changed since the key was created)")}},
  };
}

}  // namespace quorvel::openapi
