/*
 * Manages system clients and their tokens: clients are created, listed, read and changed, and
 * tokens are issued, regenerated, listed and revoked. Writes share one path: decode and check the
 * input, load the signing secret if a token will be issued, begin a transaction, run the service
 * call in it, then commit or drop it. Reads go through a short-lived service over the pool.
 * Service errors are turned into answers in one place, so a token that could not be signed is
 * reported alike by every handler.
 */
#include "rest/identity/system_clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/system_client.hpp"
#include "logic/identity/system_client_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Used by one debug line, the one that reports an ignored regeneration body.
constexpr std::string_view kClientsLogTarget = "cindral_backend::rest::system_client";

// These limits are repeated as numbers in the error texts of checked_name and check_description;
// change both together.
constexpr std::size_t kMinNameChars = 3;
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxDescriptionChars = 500;
// The page size when the query names none, and the upper bound handed to page_bounds.
constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 200;

// --- requests --------------------------------------------------------------------------------

struct CreateSystemClientRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  // Creation demands an expiry, whereas the token requests further down may leave theirs out.
  Timestamp expires_at;
  std::optional<std::string> token_name;
  std::optional<std::vector<std::string>> scopes;
};

struct UpdateSystemClientRequest {
  // Absent and null alike leave a field unchanged.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<Timestamp> expires_at;
};

// Reads each field in turn; the first failure is the answer.
#define QUORVEL_READ(target, expression)                                    \
  do {                                                                      \
    auto read_value = (expression);                                         \
    if (!read_value) return std::unexpected(std::move(read_value.error())); \
    (target) = std::move(*read_value);                                      \
  } while (false)

// Fields are read in the order written, and the macro returns from this function at the first
// failure. A body with a bad "name" and a bad "expiresAt" is reported for "name". Lengths are not
// looked at here; the handler does that later.
json::Decoded<CreateSystemClientRequest> decode_create_request(const json::Json& body) {
  CreateSystemClientRequest request;
  QUORVEL_READ(request.name, json::required<std::string>(body, "name"));
  QUORVEL_READ(request.description, json::optional<std::string>(body, "description"));
  QUORVEL_READ(request.enabled, json::optional<bool>(body, "enabled"));
  QUORVEL_READ(request.expires_at, json::required<Timestamp>(body, "expiresAt"));
  QUORVEL_READ(request.token_name, json::optional<std::string>(body, "tokenName"));
  QUORVEL_READ(request.scopes, json::optional<std::vector<std::string>>(body, "scopes"));
  return request;
}

// No field is required, so an empty object decodes to a request that changes nothing.
json::Decoded<UpdateSystemClientRequest> decode_update_request(const json::Json& body) {
  UpdateSystemClientRequest request;
  QUORVEL_READ(request.name, json::optional<std::string>(body, "name"));
  QUORVEL_READ(request.description, json::optional<std::string>(body, "description"));
  QUORVEL_READ(request.enabled, json::optional<bool>(body, "enabled"));
  QUORVEL_READ(request.expires_at, json::optional<Timestamp>(body, "expiresAt"));
  return request;
}

// Serves both issuing and regenerating a token. Everything is optional, which is what lets a
// regeneration come without a body.
json::Decoded<logic::SystemClientTokenRequest> decode_client_token_request(const json::Json& body) {
  logic::SystemClientTokenRequest request;
  QUORVEL_READ(request.name, json::optional<std::string>(body, "name"));
  QUORVEL_READ(request.scopes, json::optional<std::vector<std::string>>(body, "scopes"));
  QUORVEL_READ(request.expires_at, json::optional<Timestamp>(body, "expiresAt"));
  return request;
}

#undef QUORVEL_READ

// --- shared steps ------------------------------------------------------------------------------

// A service error as the answer. A token that could not be signed is the server's fault, even
// though it travels as invalid input.
ApiError answer(ServiceError error) {
  // Kind and text must both match. The text is compared by prefix against the service's own
  // constant, so rewording that message elsewhere without the constant would turn a signing
  // failure back into an invalid input answer.
  if (error.kind() == ErrorKind::InvalidInput &&
      error.text().starts_with(logic::kFailedToCreateToken)) {
    return internal_failure("System client token not issued: ", error);
  }
  return ApiError::from(std::move(error));
}

// The actor handed to the service for the writes. A request without a known caller gives no actor
// rather than an error, and the service call still goes ahead.
std::optional<db::SystemClientActor> acting(const http::RequestContext& context) {
  const auto* caller = find_caller(context);
  if (caller == nullptr) return std::nullopt;
  return db::SystemClientActor{.user_id = caller->user_id, .username = caller->username};
}

// Trims first and counts afterwards, so padding cannot satisfy the minimum: "  ab  " is six
// characters long but counts as 2 and is refused, while " abc " is accepted and returned as "abc".
// Callers must store the returned string, not the one they passed in.
std::expected<std::string, ApiError> checked_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  const auto chars = text::char_count(trimmed);
  if (chars < kMinNameChars || chars > kMaxNameChars) {
    return std::unexpected(
        ApiError::invalid_input("System client name must be between 3 and 100 characters"));
  }
  return std::string(trimmed);
}

// Unlike the name, the description is counted untrimmed and has no minimum: 500 characters pass,
// 501 do not. An absent description passes.
std::expected<void, ApiError> check_description(const std::optional<std::string>& description) {
  if (description && text::char_count(*description) > kMaxDescriptionChars) {
    return std::unexpected(
        ApiError::invalid_input("System client description must be 500 characters or fewer"));
  }
  return {};
}

// The secret that signs new tokens. Not finding one is the server's trouble, never the
// caller's: logged in full, answered with the generic 500.
std::expected<crypto::SigningSecret, ApiError> load_signing_secret(
    const logic::JwtSecretLogic& secrets) {
  // Handlers call this before they begin a transaction, so a missing secret leaves nothing to roll
  // back.
  auto secret = secrets.get_active_secret();
  if (!secret)
    return std::unexpected(internal_failure("Failed to get JWT secret: ", secret.error()));
  return std::move(*secret);
}

// The transaction is moved out to the caller, who owns it from then on. Leaving the handler
// without a commit undoes its work.
std::expected<db::Tx, ApiError> begin_system_client_tx(db::Pool& pool) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  return std::move(*tx);
}

// Commits after work that succeeded; after a failure the transaction is dropped, which rolls it
// back, and the failure is the answer.
template <class T>
std::expected<T, ApiError> finish_system_client_tx(db::Tx& tx, Result<T> outcome) {
  // `outcome` is already computed when this function is entered: handlers pass the service call as
  // the argument, so its statements have run on `tx` by now and only the decision to keep them
  // remains.
  if (!outcome) return std::unexpected(answer(std::move(outcome.error())));
  // If the commit fails, the successful outcome is discarded and the caller gets an internal
  // failure. This matters for new tokens: none is handed out whose record was not committed.
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return std::move(*outcome);
}

// The service holds nothing but repositories over the pool, so it is made where it is used.
logic::SystemClientLogic reader(const app::AppState& app) {
  return logic::SystemClientLogic(app.pool);
}

// Shared by creating a client, issuing a token and regenerating one. It puts the token itself next
// to the client and the token's record, so call it only after the commit has succeeded.
http::Response with_token(int status, const db::SystemClientRecord& client,
                          const logic::IssuedSystemClientToken& issued) {
  const logic::SystemClientWithTokenResponse response{
      .system_client = logic::to_system_client_response(client),
      .token_meta = logic::to_system_client_token_response(issued.record),
      .token = issued.token};
  return http::Response::json(static_cast<unsigned>(status), logic::to_json(response));
}

// --- clients ---------------------------------------------------------------------------------

http::HandlerResult create_system_client(http::RequestContext& context) {
  // Creates a client together with its first token in a single transaction, so a failure to issue
  // the token leaves no client behind.
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto name = checked_name(body->name);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto valid = check_description(body->description); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Loaded only after the input checks, so a bad request is answered as such even while no secret
  // is available.
  auto secret = load_signing_secret(*app.jwt_secrets);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto tx = begin_system_client_tx(*app.pool);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // Takes the trimmed name from checked_name, not the raw one in the body. A client is enabled
  // unless the body says false; null counts as absent and so also gives true.
  const db::NewSystemClient fields{.name = std::move(*name),
                                   .description = body->description,
                                   .enabled = body->enabled.value_or(true),
                                   .expires_at = body->expires_at};
  // The scopes and the token name belong to the first token and are passed beside the client's
  // fields. Both may be absent.
  auto created = finish_system_client_tx(
      *tx, logic::create_system_client_tx(*tx, *app.activities, *team_id, fields, body->scopes,
                                          body->token_name, *secret, acting(context)));
  if (!created) return std::unexpected(std::move(created.error()));
  return with_token(201, created->client, created->issued);
}

// All query parameters are read before the team id, so a bad page or a bad "enabled" value is
// reported ahead of a bad id.
http::HandlerResult list_system_clients(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto page = page_bounds(*query, kDefaultPageSize, kMaxPageSize);
  if (!page) return std::unexpected(std::move(page.error()));
  auto enabled = query->boolean("enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  const auto name = query->filter_text("name");
  auto team_id = path_uuid(context, "team_id", "invalid team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));

  // The bounds are unpacked for the query, yet `*page` itself goes into the answer below, so the
  // page reported is the page that was read.
  const auto [offset, limit] = *page;
  const auto service = reader(app);
  auto list = service.list_system_clients(team_id->to_string(), name, *enabled, offset, limit);
  if (!list) return std::unexpected(answer(std::move(list.error())));

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& client : list->items) items.push_back(logic::to_json(client));
  // The total comes from the service and not from the number of items, so it can exceed what this
  // page holds.
  return http::Response::json(200, page_answer(std::move(items), *page, list->total));
}

http::HandlerResult get_system_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid system client id");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto service = reader(app);
  // The id is parsed and then written back as text because the service takes a string. This way it
  // gets only well-formed ids in one spelling.
  auto client = service.get_system_client(id->to_string());
  if (!client) return std::unexpected(answer(std::move(client.error())));
  return http::Response::json(200, logic::to_json(*client));
}

http::HandlerResult update_system_client(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_uuid(context, "id", "invalid system client id");
  if (!id) return std::unexpected(std::move(id.error()));

  // The name starts out empty on purpose and is filled in only once it has been checked. Copying
  // it here with the other fields would let an untrimmed name through.
  db::SystemClientChanges changes{.name = std::nullopt,
                                  .description = body->description,
                                  .enabled = body->enabled,
                                  .expires_at = body->expires_at};
  // A missing name skips the check altogether. Running it on an empty string instead would refuse
  // each update that leaves the name alone.
  if (body->name) {
    auto name = checked_name(*body->name);
    if (!name) return std::unexpected(std::move(name.error()));
    changes.name = std::move(*name);
  }
  if (auto valid = check_description(body->description); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto tx = begin_system_client_tx(*app.pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Runs even when the body named no field; the service then receives changes that are all empty.
  // The answer shows the client as the transaction returned it.
  auto updated = finish_system_client_tx(
      *tx, logic::update_system_client_tx(*tx, *app.activities, *id, changes, acting(context)));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return http::Response::json(200, logic::to_json(logic::to_system_client_response(*updated)));
}

// --- tokens ----------------------------------------------------------------------------------

http::HandlerResult create_system_client_token(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_client_token_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = path_uuid(context, "id", "invalid system client id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The secret is fetched before the transaction begins, so the lookup does not hold the
  // transaction open.
  auto secret = load_signing_secret(*app.jwt_secrets);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto tx = begin_system_client_tx(*app.pool);
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto issued =
      finish_system_client_tx(*tx, logic::create_system_client_token_tx(
                                       *tx, *app.activities, *id, *body, *secret, acting(context)));
  if (!issued) return std::unexpected(std::move(issued.error()));
  return with_token(201, issued->client, issued->issued);
}

// The body of a regeneration is optional: anything that cannot be read as one counts as none.
logic::SystemClientTokenRequest optional_token_request(const http::Request& request) {
  // An empty body is the ordinary case and returns before any parsing, so it leaves no line in the
  // log.
  if (request.body.empty()) return {};
  auto body = read_json_body(request, decode_client_token_request);
  // An unreadable body is dropped as a whole. If "name" is a number and "scopes" is valid, the
  // scopes are lost too and the token is made as if nothing had been sent. The debug line is the
  // only trace of that.
  if (!body) {
    log::get(kClientsLogTarget)->debug("Regeneration body ignored: {}", body.error().message());
    return {};
  }
  return std::move(*body);
}

http::HandlerResult regenerate_system_client_token(http::RequestContext& context) {
  const auto& app = context.app();
  // This step cannot fail the request, unlike the body of a plain token creation, where a bad
  // field is answered as an error.
  const auto body = optional_token_request(context.request());
  auto id = path_uuid(context, "id", "invalid system client id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto secret = load_signing_secret(*app.jwt_secrets);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto tx = begin_system_client_tx(*app.pool);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The revocations and the new token commit together: nobody sees the client without a live
  // token in between.
  auto issued =
      finish_system_client_tx(*tx, logic::regenerate_system_client_token_tx(
                                       *tx, *app.activities, *id, body, *secret, acting(context)));
  if (!issued) return std::unexpected(std::move(issued.error()));
  // Answers 200 where the plain token creation answers 201, although the body has the same shape.
  return with_token(200, issued->client, issued->issued);
}

// The list is not paged: whatever the service returns goes under "items", with no total or bounds
// beside it.
http::HandlerResult list_system_client_tokens(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid system client id");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto service = reader(app);
  auto tokens = service.list_system_client_tokens(id->to_string());
  if (!tokens) return std::unexpected(answer(std::move(tokens.error())));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& token : *tokens) items.push_back(logic::to_json(token));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  return http::Response::json(200, body);
}

// The id in this path names the token and not its client, which is why the error text differs from
// that of the other handlers.
http::HandlerResult revoke_system_client_token(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid system client token id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto tx = begin_system_client_tx(*app.pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The revoked record is needed only to tell success from failure; the answer has no body.
  auto revoked = finish_system_client_tx(
      *tx, logic::revoke_system_client_token_tx(*tx, *app.activities, *id, acting(context)));
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  return http::Response::empty(204);
}

}  // namespace

// Creating and listing clients go by team, while a single client is addressed by its own id.
// Tokens are issued and listed under their client but revoked under a path of their own. The path
// parameter names must match those the handlers ask path_uuid for.
std::vector<http::Route> system_client_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/system-clients",
       .operation = "list_system_clients",
       .handler = list_system_clients},
      {.method = "GET",
       .pattern = "/api/v1/system-clients/{id}",
       .operation = "get_system_client",
       .handler = get_system_client},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/system-clients",
       .operation = "create_system_client",
       .handler = create_system_client},
      {.method = "PATCH",
       .pattern = "/api/v1/system-clients/{id}",
       .operation = "update_system_client",
       .handler = update_system_client},
      {.method = "POST",
       .pattern = "/api/v1/system-clients/{id}/regenerate-token",
       .operation = "regenerate_system_client_token",
       .handler = regenerate_system_client_token},
      {.method = "GET",
       .pattern = "/api/v1/system-clients/{id}/tokens",
       .operation = "list_system_client_tokens",
       .handler = list_system_client_tokens},
      {.method = "POST",
       .pattern = "/api/v1/system-clients/{id}/tokens",
       .operation = "create_system_client_token",
       .handler = create_system_client_token},
      {.method = "POST",
       .pattern = "/api/v1/system-client-tokens/{id}/revoke",
       .operation = "revoke_system_client_token",
       .handler = revoke_system_client_token},
  };
}

}  // namespace quorvel::rest
