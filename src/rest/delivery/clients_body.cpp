/*
 * Turns a parsed client body into a typed create or change request, one key at a time, and stops
 * at the first key that cannot be read. Both decoders hand the type word to the same helper, so
 * they accept the same words and refuse others alike. Nothing is stored here: the caller gets a
 * filled struct or the decoding error.
 */
#include "rest/delivery/clients_body.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::rest {
namespace {

// Only supplies the word list for the refusal text. Which words are accepted is decided by
// parse_client_type_api_word, so a new type has to be added in both places.
constexpr std::array<std::string_view, 2> kClientTypeWords = {"WEB", "BACKEND"};

json::Decoded<db::ClientType> read_client_type_word(const json::Json& value) {
  auto word = json::read<std::string>(value);
  if (!word) return std::unexpected(std::move(word.error()));
  auto type = logic::parse_client_type_api_word(*word);
  if (!type) return std::unexpected(json::unknown_variant(*word, kClientTypeWords));
  return *type;
}

// Absent or null: nothing.
json::Decoded<std::optional<db::ClientType>> optional_client_type(const json::Json& body) {
  const json::Json* value = json::find(body, "clientType");
  // The pointer is tested first because a missing key has no value to ask is_null of. The result
  // has two levels: decoding succeeded, yet the optional inside is empty.
  if (value == nullptr || value->is_null()) return std::optional<db::ClientType>();
  auto type = read_client_type_word(*value);
  if (!type) return std::unexpected(std::move(type.error()));
  return std::optional<db::ClientType>(*type);
}

}  // namespace

// The reading order decides which error a body with several faults gets: with name missing and a
// bad clientType, the refusal is about name.
json::Decoded<logic::CreateClientRequest> decode_create_client_request(const json::Json& body) {
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto environment_id = json::required<std::string>(body, "environmentId");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  auto web_origins = json::optional<std::vector<std::string>>(body, "webOrigins");
  if (!web_origins) return std::unexpected(std::move(web_origins.error()));
  const json::Json* type_value = json::find(body, "clientType");
  // Only a missing key is refused here; a null goes on to read_client_type_word as a value like
  // any other.
  if (type_value == nullptr) return std::unexpected(json::missing_field("clientType"));
  auto client_type = read_client_type_word(*type_value);
  if (!client_type) return std::unexpected(std::move(client_type.error()));
  auto enabled = json::optional<bool>(body, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return logic::CreateClientRequest{.name = std::move(*name),
                                    .environment_id = std::move(*environment_id),
                                    .description = std::move(*description),
                                    .web_origins = std::move(*web_origins),
                                    .client_type = *client_type,
                                    .enabled = *enabled};
}

// An empty object decodes successfully to a request with every field empty.
json::Decoded<logic::UpdateClientRequest> decode_update_client_request(const json::Json& body) {
  auto name = json::optional<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  auto enabled = json::optional<bool>(body, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto client_type = optional_client_type(body);
  if (!client_type) return std::unexpected(std::move(client_type.error()));
  auto web_origins = json::optional<std::vector<std::string>>(body, "webOrigins");
  if (!web_origins) return std::unexpected(std::move(web_origins.error()));
  return logic::UpdateClientRequest{.name = std::move(*name),
                                    .description = std::move(*description),
                                    .web_origins = std::move(*web_origins),
                                    .enabled = *enabled,
                                    .client_type = *client_type};
}

}  // namespace quorvel::rest
