// The records of SDK clients (tables `clients` and `client_web_origins`) as the store, the
// services and the wire forms pass them; the store itself is database/delivery/client.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::db {

// Stored as the words "Web" and "Backend".
enum class ClientType { Web, Backend };

std::string_view client_type_word(ClientType type);
// "Web" is Web; every other stored text reads as Backend.
ClientType read_client_type(std::string_view word);

inline constexpr std::size_t kApiKeyLength = 48;

struct SdkClient {
  Uuid id;
  Uuid team_id;
  Uuid environment_id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  ClientType client_type = ClientType::Backend;
  std::string api_key_hash;  // lower-case hexadecimal SHA-256 of the clear key
  // Absent for a Backend client, whatever `client_web_origins` holds for it; for a Web client
  // its origins in ascending order (possibly none).
  std::optional<std::vector<std::string>> web_origins;
  bool operator==(const SdkClient&) const = default;
};

// A client as its creator describes it; the owning team's id travels beside it. Origins are
// stored only for a Web client.
struct NewSdkClient {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> web_origins;
  Uuid environment_id;
  bool enabled = true;
  ClientType client_type = ClientType::Backend;
};

// A partial change: an absent member keeps the stored value (a description cannot be cleared
// here). Given origins replace the stored list whatever the client's type.
struct SdkClientChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> web_origins;
  std::optional<bool> enabled;
  std::optional<ClientType> client_type;
};

// The filters of a team's client lists; each applies only when given. The name filter keeps
// the names that contain it in any letter case, matched literally ("%" and "_" are no
// wildcards); an empty one keeps every name.
struct ClientFilter {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<ClientType> client_type;
};

// One window of a team's clients, by name, and how many clients pass the filters in all.
struct SdkClientPage {
  std::vector<SdkClient> items;
  std::int64_t total = 0;
};

// A new key and its digest. The key is the only clear copy: hand it to the caller once.
struct GeneratedApiKey {
  std::string key;
  std::string digest;
};

struct CreatedSdkClient {
  SdkClient client;
  std::string api_key;
};

}  // namespace quorvel::db
