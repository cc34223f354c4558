// SDK clients and their API keys.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {

// Six entries share three paths, and the document groups them by path and method slot: under
// `/api/v1/clients/{id}` DELETE is written before PATCH, although PATCH stands first here.
// Refusals may likewise stand in any order, since to_json() sorts them by status. No entry sets
// `access`, so each requires a bearer token and gains the Authorization header. The name passed to
// in_path must match the braces in the path: `team_id` for a team's clients, `id` for a single
// client. Deletion answers 204 through bare(), so that response has no content and names no
// component.
std::vector<Operation> clients_operations() {
  return {
      {.method = "GET",
       .path = "/api/v1/teams/{team_id}/clients",
       .operation_id = "list_clients",
       .tag = "Clients",
       .parameters = {in_path("team_id", "Team ID"),
                      in_query("name", str(), "Filter by client name"),
                      in_query("enabled", boolean(), "Filter by enabled status"),
                      in_query("clientType", ref("ClientType"), "Filter by client type"),
                      in_query("offset", i64(), "Pagination offset"),
                      in_query("limit", i64(), "Pagination limit")},
       .responses = {answer(200, "Clients list", ref("ClientsResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Not a member of the team")}},
      {.method = "GET",
       .path = "/api/v1/clients/{id}",
       .operation_id = "get_client",
       .tag = "Clients",
       .parameters = {in_path("id", "Client ID")},
       .responses = {answer(200, "Client", ref("ClientResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Not a member of the team that owns it"),
                     fault(404, "Not found")}},
      {.method = "POST",
       .path = "/api/v1/teams/{team_id}/clients",
       .operation_id = "create_client",
       .tag = "Clients",
       .parameters = {in_path("team_id", "Team ID")},
       .body = json_body("CreateClientRequest"),
       .responses = {answer(201, "Client created", ref("ClientResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden"),
                     fault(409, "Conflict"),
                     fault(404, "Not found")}},
      {.method = "PATCH",
       .path = "/api/v1/clients/{id}",
       .operation_id = "update_client",
       .tag = "Clients",
       .parameters = {in_path("id", "Client ID")},
       .body = json_body("UpdateClientRequest"),
       .responses = {answer(200, "Client updated", ref("ClientResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(404, "Not found"),
                     fault(403, "Forbidden"),
                     fault(409, "Conflict")}},
      {.method = "POST",
       .path = "/api/v1/clients/{id}/rotate-key",
       .operation_id = "rotate_client_key",
       .tag = "Clients",
       .parameters = {in_path("id", "Client ID")},
       .responses = {answer(200, "New API key in `apiKey`, shown once. The old key stops working: open gRPC streams that authenticated with it end within 60 seconds, and edge servers may accept it from their cache for up to `cache.client_ttl_secs` (default 300 seconds)", ref("ClientResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden"),
                     fault(404, "Not found")}},
      {.method = "DELETE",
       .path = "/api/v1/clients/{id}",
       .operation_id = "delete_client",
       .tag = "Clients",
       .parameters = {in_path("id", "Client ID")},
       .responses = {bare(204,
                          "Client deleted, together with its web origins, edge node rows and relay "
                          "registrations. The backend refuses its key at once, and open "
                          "`StreamUpdates` streams that authenticated with that key end. Edge "
                          "servers may still accept the key from their cache for up to "
                          "`cache.client_ttl_secs` (default 300 seconds), and during a backend "
                          "outage for up to `resilience.client_stale_if_error_secs`. Its "
                          "evaluations stay, with the deleted client's id."),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden"),
                     fault(404, "Not found")}},
  };
}

}  // namespace quorvel::openapi
