/*
 * Carries out the SDK client operations: id text is parsed, the request is checked, the store is
 * called, and the stored client is turned into a response without its clear key. Creation, update
 * and deletion then write an activity record, once the store has reported success. Errors from
 * parsing, checks and the store return early, so no record describes a change that failed. The
 * free functions hold the origin rules and the conversions, and work without an instance of the
 * class.
 */
#include "logic/delivery/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "logic/audit/activity_logger.hpp"

namespace quorvel::logic {
namespace {

// Shared by the checks for new and for changed clients, so both refuse with the same words.
constexpr std::string_view kBackendWithOrigins = "Backend client cannot have web origins";
constexpr std::string_view kWebWithoutOrigins = "Web client must specify at least one web origin";

// The parser's own sentence tells the caller what is wrong with the text.
Result<Uuid> parse_client_service_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

// Keeps the order in which the store returned the clients.
std::vector<ClientResponse> client_responses(const std::vector<db::SdkClient>& clients) {
  std::vector<ClientResponse> responses;
  responses.reserve(clients.size());
  for (const auto& client : clients) responses.push_back(client_to_response(client));
  return responses;
}

// Takes the store's result whole, error included, so both paging methods can pass their call
// straight in. The total is the store's own count, not the number of items on this page.
Result<ClientResponsePage> client_response_page(Result<db::SdkClientPage> page) {
  if (!page) return fail(std::move(page).error());
  return ClientResponsePage{.items = client_responses(page->items), .total = page->total};
}

// Clamps to the largest Narrow value where a plain cast could turn a huge number negative: as
// int32, page 4294967295 becomes 2147483647. Only the upper end is held, which suffices for the
// unsigned arguments passed here. Wide must be able to hold Narrow's maximum, or the cast of the
// limit would itself go wrong.
template <class Narrow, class Wide>
Narrow saturated(Wide value) {
  return static_cast<Narrow>(
      std::min<Wide>(value, static_cast<Wide>(std::numeric_limits<Narrow>::max())));
}

// Treats an absent list and an empty one alike; a check that must tell them apart has to look at
// the optional itself.
bool has_origins(const std::optional<std::vector<std::string>>& origins) {
  return origins && !origins->empty();
}

}  // namespace

// Any value other than Web comes out as "BACKEND", so a further client type would need its own
// branch here and in the parser below.
std::string_view client_type_api_word(db::ClientType type) {
  return type == db::ClientType::Web ? "WEB" : "BACKEND";
}

std::optional<db::ClientType> parse_client_type_api_word(std::string_view word) {
  if (word == "WEB") return db::ClientType::Web;
  if (word == "BACKEND") return db::ClientType::Backend;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const ClientResponse& client) {
  nlohmann::ordered_json body;
  body["id"] = client.id;
  body["teamId"] = client.team_id;
  body["environmentId"] = client.environment_id;
  body["name"] = client.name;
  // An absent description still gets its key, with null as the value, unlike the clear key further
  // down, which is left out altogether.
  body["description"] = client.description ? nlohmann::ordered_json(*client.description) : nullptr;
  body["enabled"] = client.enabled;
  body["clientType"] = client_type_api_word(client.client_type);
  if (client.api_key) body["apiKey"] = *client.api_key;
  body["webOrigins"] = client.web_origins;
  return body;
}

// The clear key starts out absent; a caller that has one must set it afterwards, as create_client
// does. An absent origin list becomes an empty one, so the JSON shows [] and not null.
ClientResponse client_to_response(const db::SdkClient& client) {
  return ClientResponse{
      .id = client.id.to_string(),
      .team_id = client.team_id.to_string(),
      .environment_id = client.environment_id.to_string(),
      .name = client.name,
      .description = client.description,
      .enabled = client.enabled,
      .client_type = client.client_type,
      .api_key = std::nullopt,
      .web_origins = client.web_origins.value_or(std::vector<std::string>()),
  };
}

// The type is known here, so one of the two rules applies: Backend with one origin fails the first
// test, Web with an absent or empty list the second.
Result<void> check_new_client_origins(db::ClientType type,
                                      const std::optional<std::vector<std::string>>& origins) {
  if (type == db::ClientType::Backend && has_origins(origins)) {
    return fail(ServiceError::invalid_input(std::string(kBackendWithOrigins)));
  }
  if (type == db::ClientType::Web && !has_origins(origins)) {
    return fail(ServiceError::invalid_input(std::string(kWebWithoutOrigins)));
  }
  return {};
}

Result<void> check_changed_client_origins(const std::optional<db::ClientType>& type,
                                          const std::optional<std::vector<std::string>>& origins) {
  // An absent type equals neither Web nor Backend, so both tests are skipped without one. Web with
  // no list at all passes, because the change leaves the origins alone; only a list that is given
  // and empty is refused.
  if (type == db::ClientType::Web && origins && origins->empty()) {
    return fail(ServiceError::invalid_input(std::string(kWebWithoutOrigins)));
  }
  if (type == db::ClientType::Backend && has_origins(origins)) {
    return fail(ServiceError::invalid_input(std::string(kBackendWithOrigins)));
  }
  return {};
}

// Takes over the client store, which must not be null: the methods use it without a check.
ClientLogic::ClientLogic(std::unique_ptr<db::ClientRepository> clients,
                         db::ActivityLogRepository activities)
    : clients_(std::move(clients)), activities_(std::move(activities)) {}

// The client store is copied through its own rebind() because it is held by base pointer; the
// activity store is copied as a value.
std::unique_ptr<ClientLogic> ClientLogic::rebind() const {
  return std::make_unique<ClientLogic>(clients_->rebind(), activities_);
}

Result<ClientResponse> ClientLogic::get_client(std::string_view id) const {
  auto client_id = parse_client_service_id(id);
  if (!client_id) return fail(std::move(client_id).error());
  auto client = clients_->get_client(*client_id);
  if (!client) return fail(std::move(client).error());
  return client_to_response(*client);
}

Result<std::vector<ClientResponse>> ClientLogic::list_team_clients(
    std::string_view team_id, const db::ClientFilter& filter) const {
  auto team = parse_client_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto clients = clients_->list_team_clients(*team, filter);
  if (!clients) return fail(std::move(clients).error());
  return client_responses(*clients);
}

Result<ClientResponsePage> ClientLogic::list_team_clients_page(std::string_view team_id,
                                                               const db::ClientFilter& filter,
                                                               std::uint32_t page,
                                                               std::uint32_t page_size) const {
  auto team = parse_client_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  // Page and size are unsigned 32-bit numbers while the store takes signed ones, hence the
  // clamping.
  return client_response_page(clients_->list_team_clients_page(
      *team, filter, saturated<std::int32_t>(page), saturated<std::int32_t>(page_size)));
}

Result<ClientResponsePage> ClientLogic::list_team_clients_offset(std::string_view team_id,
                                                                 const db::ClientFilter& filter,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t limit) const {
  auto team = parse_client_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  // Same clamping as for pages, from unsigned to signed 64 bits.
  return client_response_page(clients_->list_team_clients_offset(
      *team, filter, saturated<std::int64_t>(offset), saturated<std::int64_t>(limit)));
}

Result<ClientResponse> ClientLogic::create_client(std::string_view team_id,
                                                  const CreateClientRequest& request,
                                                  const std::optional<ActingUser>& actor) const {
  // Both ids and the origin rule are settled before the store is called, so a refused request
  // leaves no client behind.
  auto team = parse_client_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto environment = parse_client_service_id(request.environment_id);
  if (!environment) return fail(std::move(environment).error());
  if (auto valid = check_new_client_origins(request.client_type, request.web_origins); !valid) {
    return fail(valid.error());
  }

  auto created =
      clients_->create_client(*team, db::NewSdkClient{.name = request.name,
                                                      .description = request.description,
                                                      .web_origins = request.web_origins,
                                                      .environment_id = *environment,
                                                      .enabled = request.enabled.value_or(true),
                                                      .client_type = request.client_type});
  if (!created) return fail(std::move(created).error());
  // A reference into `created`, which therefore has to live until the end of the method. Moving
  // the key out below does not disturb it, since the key is a separate member.
  const auto& client = created->client;
  // The metadata names the client but leaves out the clear key, which must not end up in the
  // activity log.
  record_activity("client_created", client.id, fmt::format("Created client '{}'", client.name),
                  {{"client_id", client.id.to_string()},
                   {"client_name", client.name},
                   {"team_id", client.team_id.to_string()},
                   {"enabled", client.enabled}},
                  actor);
  ClientResponse response = client_to_response(client);
  // Set after the conversion, which leaves the key empty. This response is the one place where the
  // method hands the key out.
  response.api_key = std::move(created->api_key);
  return response;
}

Result<ClientResponse> ClientLogic::update_client(std::string_view id,
                                                  const UpdateClientRequest& request,
                                                  const std::optional<ActingUser>& actor) const {
  auto client_id = parse_client_service_id(id);
  if (!client_id) return fail(std::move(client_id).error());
  if (auto valid = check_changed_client_origins(request.client_type, request.web_origins); !valid) {
    return fail(valid.error());
  }

  // The optionals go on as they came, absent ones included, so the store can tell "not mentioned"
  // from a new value.
  auto updated =
      clients_->update_client(*client_id, db::SdkClientChanges{.name = request.name,
                                                               .description = request.description,
                                                               .web_origins = request.web_origins,
                                                               .enabled = request.enabled,
                                                               .client_type = request.client_type});
  if (!updated) return fail(std::move(updated).error());
  // Follows the request and not a comparison with the stored state: a rename sent with
  // enabled=false is recorded as "client_disabled", a rename alone as "client_updated". The
  // description reads "Updated client" in each case.
  const std::string_view activity_type =
      !request.enabled ? "client_updated"
                       : (*request.enabled ? "client_enabled" : "client_disabled");
  record_activity(activity_type, updated->id, fmt::format("Updated client '{}'", updated->name),
                  {{"client_id", updated->id.to_string()},
                   {"client_name", updated->name},
                   {"enabled", updated->enabled}},
                  actor);
  return client_to_response(*updated);
}

Result<void> ClientLogic::delete_client(std::string_view id,
                                        const std::optional<ActingUser>& actor) const {
  auto client_id = parse_client_service_id(id);
  if (!client_id) return fail(std::move(client_id).error());
  // Read first because the record needs the name and team, which can't be looked up once the
  // client is deleted. A missing client ends the call here.
  auto client = clients_->get_client(*client_id);
  if (!client) return fail(std::move(client).error());
  // Must succeed before the record is written; on failure the store's error is returned as it is.
  if (auto deleted = clients_->delete_client(*client_id); !deleted) return deleted;
  record_activity("client_deleted", *client_id, fmt::format("Deleted client '{}'", client->name),
                  {{"client_id", client_id->to_string()},
                   {"client_name", client->name},
                   {"team_id", client->team_id.to_string()}},
                  actor);
  return {};
}

Result<std::int64_t> ClientLogic::count_clients(std::optional<std::string_view> team_id,
                                                std::optional<bool> enabled) const {
  // Stays empty only when no team was given. Malformed team text is an error and doesn't fall back
  // to counting the clients of all teams.
  std::optional<Uuid> team;
  if (team_id) {
    auto parsed = parse_client_service_id(*team_id);
    if (!parsed) return fail(std::move(parsed).error());
    team = *parsed;
  }
  return clients_->count_clients(team, enabled);
}

// Returns nothing, so callers can't learn of a failed record and go on to answer with success.
void ClientLogic::record_activity(std::string_view activity_type, const Uuid& client_id,
                                  std::string description, nlohmann::json metadata,
                                  const std::optional<ActingUser>& actor) const {
  // Kept in a variable because the log line below needs it too; description and metadata have been
  // moved away by then and must not be used there.
  const std::string entity_id = client_id.to_string();
  auto written =
      log_client_activity(activities_, activity_type, entity_id, acting_user_id(actor),
                          acting_username(actor), std::move(description), std::move(metadata));
  if (!written) {
    log::log_limited(*log::get(kClientLogTarget), spdlog::level::err, "activity",
                     "Failed to record {} activity for client {}: {}", activity_type, entity_id,
                     written.error().message());
  }
}

}  // namespace quorvel::logic
