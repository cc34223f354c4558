// The SDK client service: the logic-layer interface through which the rest of the server reads,
// lists and counts a team's SDK clients, and through which one can be created, changed or
// deleted with an activity record. Identifiers enter as text and are parsed before the store
// is reached; clients leave as `ClientResponse`, the body the REST endpoints answer, with
// identifiers as text again. The stored key digest never leaves the store.
//
// The changes run on the store's own transactions, and their activity record is written after
// them on a pooled connection of its own: a change stands even when its record cannot be
// written (that loss is logged). The REST endpoints that write run one transaction of their own
// instead (client_tx.hpp).
//
// One instance is built at start-up and shared by every thread; it keeps no state besides its
// stores. Services that need their own hold copies made with rebind().
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "logic/identity/user.hpp"  // ActingUser

namespace quorvel::logic {

inline constexpr std::string_view kClientLogTarget = "cindral_backend::logic::client";

// The client types as the REST API writes them: "WEB" and "BACKEND".
std::string_view client_type_api_word(db::ClientType type);
// Exactly "WEB" or "BACKEND"; nothing for any other text, other letter cases included.
std::optional<db::ClientType> parse_client_type_api_word(std::string_view word);

// A client as the API answers it.
struct ClientResponse {
  std::string id;  // ids hyphenated, lower case
  std::string team_id;
  std::string environment_id;
  std::string name;  // as stored
  std::optional<std::string> description;
  bool enabled = true;
  db::ClientType client_type = db::ClientType::Backend;
  // The clear key: only in the answer of a creation or a key rotation.
  std::optional<std::string> api_key;
  // Ascending; empty when the client has none, which is always so for a Backend client.
  std::vector<std::string> web_origins;

  bool operator==(const ClientResponse&) const = default;
};

// Keys id, teamId, environmentId, name, description (null when absent), enabled, clientType,
// apiKey (left out when there is no clear key, never null) and webOrigins, in that order.
nlohmann::ordered_json to_json(const ClientResponse& client);

// The stored client as the API answers it, without a clear key.
ClientResponse client_to_response(const db::SdkClient& client);

// The body of a creation.
struct CreateClientRequest {
  std::string name;
  std::string environment_id;  // UUID text, parsed by whoever acts on it
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> web_origins;
  db::ClientType client_type = db::ClientType::Backend;
  std::optional<bool> enabled;  // absent: enabled
};

// The body of a change; an absent member keeps the stored value.
struct UpdateClientRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> web_origins;
  std::optional<bool> enabled;
  std::optional<db::ClientType> client_type;
};

// The origins a new client of `type` may be given: a Backend client none ("Backend client
// cannot have web origins"), a Web client at least one ("Web client must specify at least one
// web origin"). Absent and empty lists count alike. InvalidInput.
Result<void> check_new_client_origins(db::ClientType type,
                                      const std::optional<std::vector<std::string>>& origins);
// The same rules for a change, applied only to what the change itself names: a Backend type
// with a non-empty list, or a Web type with a list that is given but empty. Without a type no
// rule applies; the stored client is not consulted.
Result<void> check_changed_client_origins(const std::optional<db::ClientType>& type,
                                          const std::optional<std::vector<std::string>>& origins);

struct ClientResponsePage {
  std::vector<ClientResponse> items;
  std::int64_t total = 0;  // every client that passes the filters
};

class ClientLogic {
 public:
  ClientLogic(std::unique_ptr<db::ClientRepository> clients, db::ActivityLogRepository activities);

  // A copy over copies of both stores, sharing the pool.
  std::unique_ptr<ClientLogic> rebind() const;

  // Every id text is parsed first, in any form the UUID parser accepts; text that is not a
  // UUID is InvalidInput with the parser's sentence and nothing is read or written. Store
  // errors pass on unchanged. Filters and windows mean what they mean to the store.
  Result<ClientResponse> get_client(std::string_view id) const;
  Result<std::vector<ClientResponse>> list_team_clients(std::string_view team_id,
                                                        const db::ClientFilter& filter) const;
  // Numbers beyond the store's range count as its largest: a page that far lies past the end.
  Result<ClientResponsePage> list_team_clients_page(std::string_view team_id,
                                                    const db::ClientFilter& filter,
                                                    std::uint32_t page,
                                                    std::uint32_t page_size) const;
  Result<ClientResponsePage> list_team_clients_offset(std::string_view team_id,
                                                      const db::ClientFilter& filter,
                                                      std::uint64_t offset,
                                                      std::uint64_t limit) const;

  // The team id, then the environment id, then the origin rule; an absent `enabled` is true.
  // Records "client_created"; the answer carries the clear key, the only copy there is.
  Result<ClientResponse> create_client(std::string_view team_id, const CreateClientRequest& request,
                                       const std::optional<ActingUser>& actor) const;
  // Records "client_disabled", "client_enabled" or "client_updated" after what the request's
  // `enabled` says, whatever was stored before.
  Result<ClientResponse> update_client(std::string_view id, const UpdateClientRequest& request,
                                       const std::optional<ActingUser>& actor) const;
  // NotFound (and no record) when no client has the id. Records "client_deleted"; announces
  // nothing to the update streams.
  Result<void> delete_client(std::string_view id, const std::optional<ActingUser>& actor) const;

  // Clients of the team (of all teams without one) that are enabled or not (or either).
  Result<std::int64_t> count_clients(std::optional<std::string_view> team_id,
                                     std::optional<bool> enabled) const;

 private:
  // A failed write is logged and otherwise passed over: the change it describes stands.
  void record_activity(std::string_view activity_type, const Uuid& client_id,
                       std::string description, nlohmann::json metadata,
                       const std::optional<ActingUser>& actor) const;

  std::unique_ptr<db::ClientRepository> clients_;
  db::ActivityLogRepository activities_;
};

}  // namespace quorvel::logic
