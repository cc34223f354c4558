/*
 * Answers administrators' requests about SCIM provisioning and holds no state of its own. A
 * handler gets past require_sso_admin, parses any ids in its path and then calls the logic layer;
 * creating a token decodes the body before all that. Reads go straight to the pool, while creating
 * and revoking a token run inside in_own_transaction with the acting administrator and the current
 * time. Rows become JSON in which an unset value appears as null.
 */
#include "rest/identity/sso/scim_admin.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/scim/scim_admin_reads.hpp"
#include "logic/identity/scim/scim_token_tx.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/sso/sso_admin.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

using nlohmann::ordered_json;

// Fields are checked in turn and the first failure is returned, so a body with a missing name and
// a malformed expiresAt is refused for its name. An absent expiresAt is no error: expires_at then
// stays unset.
json::Decoded<logic::NewScimTokenRequest> decode_create_scim_token(const json::Json& body) {
  auto object = json::read_object(body, "struct CreateScimTokenRequest");
  if (!object) return std::unexpected(std::move(object.error()));
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto expires_at = json::optional<Timestamp>(body, "expiresAt");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  return logic::NewScimTokenRequest{.name = std::move(*name), .expires_at = *expires_at};
}

// An unset time becomes JSON null, so the key stays in the answer: a token that was never revoked
// shows revokedAt as null.
ordered_json admin_time(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  return format_rfc3339(*at, Rfc3339Style::PlusZero);
}

// Never the digest: past its creation nothing of a token shows beyond its prefix.
ordered_json scim_token_json(const db::ScimTokenRow& token) {
  // Used by both the token list and the status, so a token looks the same in either; ordered_json
  // keeps the keys in the order written here.
  return ordered_json{
      {"id", token.id.to_string()},         {"name", token.name},
      {"tokenPrefix", token.token_prefix},  {"createdAt", admin_time(token.created_at)},
      {"expiresAt", admin_time(token.expires_at)},
      {"lastUsedAt", admin_time(token.last_used_at)},
      {"revokedAt", admin_time(token.revoked_at)},
  };
}

// A parameter that the route does not have reads as an empty string, which is no UUID, so it gets
// the same invalid-input answer as a malformed id. The refusal text comes from the calling
// function and says which id was wrong.
std::expected<Uuid, ApiError> path_uuid(const http::RequestContext& context,
                                        std::string_view name, std::string_view refusal) {
  auto id = Uuid::parse(context.param(name).value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input(std::string(refusal)));
  return *id;
}

std::expected<Uuid, ApiError> provider_path_id(const http::RequestContext& context) {
  return path_uuid(context, "id", "invalid provider id");
}

// Decodes the body before it looks at the caller, so a malformed body is answered as such whoever
// sent it.
http::HandlerResult create_scim_token(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = read_json_body(context.request(), decode_create_scim_token);
  if (!request) return std::unexpected(std::move(request.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = provider_path_id(context);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  const auto actor = acting_user(*admin);
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_scim_token_tx(tx, *app.activities, *provider_id, *request, actor, now());
  });
  if (!created) return std::unexpected(std::move(created.error()));
  const auto& row = created->row;
  // The one answer here that carries the token itself, so the client has to keep it. The keys
  // lastUsedAt and revokedAt are left out for a token just made.
  return http::Response::json(201, ordered_json{
                                       {"id", row.id.to_string()},
                                       {"name", row.name},
                                       {"token", created->token},
                                       {"tokenPrefix", row.token_prefix},
                                       {"createdAt", admin_time(row.created_at)},
                                       {"expiresAt", admin_time(row.expires_at)},
                                   });
}

http::HandlerResult list_scim_tokens(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = provider_path_id(context);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto tokens = logic::list_provider_scim_tokens(context.app().pool, *provider_id);
  if (!tokens) return std::unexpected(ApiError::from(std::move(tokens.error())));
  // Starts as an array because a default-constructed JSON value is null: a provider without tokens
  // answers [] and not null.
  auto answer = ordered_json::array();
  for (const auto& token : *tokens) answer.push_back(scim_token_json(token));
  return http::Response::json(200, answer);
}

// The provider id is parsed before the token id, so when both are malformed the answer is "invalid
// provider id". Both ids go to the transaction, along with the actor and the current time.
http::HandlerResult revoke_scim_token(http::RequestContext& context) {
  const auto& app = context.app();
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = provider_path_id(context);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto token_id = path_uuid(context, "token_id", "invalid token id");
  if (!token_id) return std::unexpected(std::move(token_id.error()));
  const auto actor = acting_user(*admin);
  auto revoked = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::revoke_scim_token_tx(tx, *app.activities, *provider_id, *token_id, actor, now());
  });
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  return http::Response::empty(204);
}

http::HandlerResult get_scim_status(http::RequestContext& context) {
  const auto& app = context.app();
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = provider_path_id(context);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto status = logic::read_scim_status(app.pool, *provider_id);
  if (!status) return std::unexpected(ApiError::from(std::move(status.error())));
  // Only a configured address: the one this request came by need not be the one the identity
  // provider can reach.
  const auto base = logic::normalized_public_base_url(
      logic::SsoLoginConfig{.ui_base_url = {}, .public_base_url = app.config->public_base_url});
  auto tokens = ordered_json::array();
  for (const auto& token : status->tokens) tokens.push_back(scim_token_json(token));
  // The row may be absent; lastRequestAt, lastErrorAt and lastError are then null, while the
  // counts and link settings come from the status itself and are still shown.
  const auto& row = status->status;
  // baseUrl is the normalized base with /api/v1/scim/v2 appended, or null when there is none. Both
  // branches of such a choice are wrapped in ordered_json because a string and nullptr share no
  // type.
  return http::Response::json(
      200, ordered_json{
               {"baseUrl", base ? ordered_json(*base + "/api/v1/scim/v2") : ordered_json(nullptr)},
               {"tokens", std::move(tokens)},
               {"userCount", status->user_count},
               {"groupCount", status->group_count},
               {"lastRequestAt", admin_time(row ? row->last_request_at : std::nullopt)},
               {"lastErrorAt", admin_time(row ? row->last_error_at : std::nullopt)},
               {"lastError", row && row->last_error ? ordered_json(*row->last_error)
                                                    : ordered_json(nullptr)},
               {"linkClaim", status->link_claim},
               {"linkAttribute", status->link_attribute},
           });
}

// Gives each group the number of its members rather than the members themselves; externalId is
// null for a group stored without one.
http::HandlerResult list_scim_groups(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = provider_path_id(context);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto groups = logic::list_provider_scim_groups(context.app().pool, *provider_id);
  if (!groups) return std::unexpected(ApiError::from(std::move(groups.error())));
  auto answer = ordered_json::array();
  for (const auto& summary : *groups) {
    const auto& group = summary.group;
    answer.push_back(ordered_json{
        {"id", group.id.to_string()},
        {"displayName", group.display_name},
        {"externalId", group.external_id ? ordered_json(*group.external_id) : ordered_json(nullptr)},
        {"memberCount", summary.member_count},
    });
  }
  return http::Response::json(200, answer);
}

// Takes no provider id, so the alerts are not narrowed to one provider here; each carries its
// provider's slug, or null when it has none.
http::HandlerResult list_scim_alerts(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto alerts = logic::list_scim_alerts(context.app().pool, now());
  if (!alerts) return std::unexpected(ApiError::from(std::move(alerts.error())));
  auto answer = ordered_json::array();
  for (const auto& alert : *alerts) {
    answer.push_back(ordered_json{
        {"userId", alert.user_id.to_string()},
        {"username", alert.username},
        {"blockedAt", admin_time(alert.blocked_at)},
        {"providerSlug",
         alert.provider_slug ? ordered_json(*alert.provider_slug) : ordered_json(nullptr)},
    });
  }
  return http::Response::json(200, answer);
}

}  // namespace

// The names in braces must match those the handlers ask for: were {token_id} renamed here alone,
// context.param would find nothing and every revocation would be refused with "invalid token id".
std::vector<http::Route> scim_admin_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/sso/providers/{id}/scim-tokens",
       .operation = "list_scim_tokens",
       .handler = list_scim_tokens},
      {.method = "POST",
       .pattern = "/api/v1/sso/providers/{id}/scim-tokens",
       .operation = "create_scim_token",
       .handler = create_scim_token},
      {.method = "DELETE",
       .pattern = "/api/v1/sso/providers/{id}/scim-tokens/{token_id}",
       .operation = "revoke_scim_token",
       .handler = revoke_scim_token},
      {.method = "GET",
       .pattern = "/api/v1/sso/providers/{id}/scim",
       .operation = "get_scim_status",
       .handler = get_scim_status},
      {.method = "GET",
       .pattern = "/api/v1/sso/providers/{id}/scim-groups",
       .operation = "list_scim_groups",
       .handler = list_scim_groups},
      {.method = "GET",
       .pattern = "/api/v1/sso/scim-alerts",
       .operation = "list_scim_alerts",
       .handler = list_scim_alerts},
  };
}

}  // namespace quorvel::rest
