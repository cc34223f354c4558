/*
 * Lists, creates and deletes the links between a feature and its counterparts in outside systems.
 * Listing goes through the team-scoped access check, while both writes share
 * authorize_external_link_write, which finds the feature's team and then decides by the kind of
 * caller. Each write runs in a transaction of its own, opened after input and access have passed,
 * and names the caller as the acting user.
 */
#include "rest/integrations/external_links.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/integrations/external_link_reads.hpp"
#include "logic/integrations/external_link_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kCreateExternalLinkFields[] = {"system", "externalKey", "url"};
constexpr std::string_view kForeignSystemClient =
    "System client token is not allowed for this resource";

logic::ActingUser link_actor(const logic::AuthenticatedUser& caller) {
  return logic::ActingUser{.id = caller.user_id, .username = caller.username};
}

http::HandlerResult list_external_links(http::RequestContext& context) {
  const auto& app = context.app();
  auto feature_id = path_uuid(context, "id", "invalid feature id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  if (auto allowed =
          authorize_team_scoped_request(*feature_id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto links = app.external_links->list_links(*feature_id);
  if (!links) return std::unexpected(ApiError::from(std::move(links).error()));
  // No value here means the feature was not found, which is answered 404. A present but empty list
  // is a normal answer, 200 with `items` as [].
  if (!*links) {
    return std::unexpected(
        ApiError::not_found(logic::external_link_feature_not_found(*feature_id)));
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& link : **links) items.push_back(external_link_json(link));
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

http::HandlerResult create_external_link(http::RequestContext& context) {
  const auto& app = context.app();
  auto body =
      read_json_body(context.request(), decode_create_external_link, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto feature_id = path_uuid(context, "id", "invalid feature id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The link is validated before access is decided, so a caller without rights who sends a bad
  // link is told about the link first.
  auto link = logic::validate_external_link(*body);
  if (!link) return std::unexpected(ApiError::from(std::move(link).error()));
  if (auto allowed = authorize_external_link_write(app, *caller, *feature_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The validated link is moved away inside the transaction and must not be used after it. The
  // answer is written from the row that comes back, which carries the id and the creation time.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_external_link_tx(tx, *app.activities, *feature_id, std::move(*link),
                                          link_actor(*caller));
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, external_link_json(*created));
}

http::HandlerResult delete_external_link(http::RequestContext& context) {
  const auto& app = context.app();
  auto feature_id = path_uuid(context, "id", "invalid feature id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  auto link_id = path_uuid(context, "link_id", "invalid link id");
  if (!link_id) return std::unexpected(std::move(link_id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (auto allowed = authorize_external_link_write(app, *caller, *feature_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Access was decided on this feature, so the delete is given the feature id along with the link
  // id. A delete by link id alone could reach a link of another feature.
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_external_link_tx(tx, *app.activities, *feature_id, *link_id,
                                          link_actor(*caller));
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // False is not a failure of the transaction: it means there was no such link to delete, so it is
  // answered 404 and not 204.
  if (!*deleted) {
    return std::unexpected(ApiError::not_found(logic::external_link_not_found(*link_id)));
  }
  return http::Response::empty(204);
}

}  // namespace

// Decides whether the caller may change the links of this feature; create and delete call it
// before they open their transaction. The team is taken from the stored feature, since the path
// names none. An unknown feature is answered as not found before the caller's rights are examined.
std::expected<void, ApiError> authorize_external_link_write(const app::AppState& app,
                                                            const logic::AuthenticatedUser& caller,
                                                            const Uuid& feature_id) {
  auto feature = app.external_links->find_feature(feature_id);
  if (!feature) return std::unexpected(ApiError::from(std::move(feature).error()));
  if (!*feature) {
    return std::unexpected(ApiError::not_found(logic::external_link_feature_not_found(feature_id)));
  }
  const Uuid& team_id = (*feature)->team_id;
  auto actor = resolve_policy_actor(app, caller);
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (actor->kind == logic::ActorKind::SystemClient) {
    // Only the team its token was issued for; the policy is not asked, and an allowed client
    // leaves no record.
    if (caller.system_client_team_id == team_id) return {};
    // This branch never reaches authorize_team_action, so the denial is recorded explicitly. For a
    // token of team A and a feature of team B, the record carries the feature's id and team B, not
    // the token's team.
    logic::record_handler_deny(app.pool, "write_external_link", "system_client_team_mismatch",
                               *actor, logic::ResourceKind::ExternalLink, feature_id, team_id);
    return std::unexpected(ApiError::forbidden(std::string(kForeignSystemClient)));
  }
  return answer_policy_outcome(logic::authorize_team_action(app.pool, *actor, feature_id, team_id));
}

json::Decoded<logic::CreateExternalLinkRequest> decode_create_external_link(
    const json::Json& body) {
  // Just the last field, url, may be missing. A missing field is a null pointer, so the two
  // required ones are tested before they are dereferenced; when both are missing, `system` is the
  // one reported.
  auto fields = json::record_fields(body, "CreateExternalLinkRequest", kCreateExternalLinkFields,
                                    /*optional_tail=*/1);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  if (f[0] == nullptr) return std::unexpected(json::missing_field("system"));
  if (f[1] == nullptr) return std::unexpected(json::missing_field("externalKey"));
  auto system = json::read<std::string>(*f[0]);
  if (!system) return std::unexpected(std::move(system.error()));
  auto key = json::read<std::string>(*f[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<std::string> url;
  if (f[2] != nullptr) {
    auto read = json::read<std::optional<std::string>>(*f[2]);
    if (!read) return std::unexpected(std::move(read.error()));
    url = std::move(*read);
  }
  return logic::CreateExternalLinkRequest{
      .system = std::move(*system), .external_key = std::move(*key), .url = std::move(url)};
}

nlohmann::ordered_json external_link_json(const db::ExternalLinkRow& link) {
  nlohmann::ordered_json answer;
  answer["id"] = link.id.to_string();
  answer["featureId"] = link.feature_id.to_string();
  answer["system"] = link.system;
  answer["externalKey"] = link.external_key;
  // Unset values are written as null rather than left out, so each link has the same seven
  // members.
  answer["url"] = json::or_null(link.url);
  answer["createdBy"] =
      link.created_by ? nlohmann::ordered_json(link.created_by->to_string()) : nullptr;
  answer["createdAt"] = format_rfc3339(link.created_at, Rfc3339Style::Z);
  return answer;
}

// The names in braces are the ones the handlers hand to path_uuid, so a pattern and its handler
// have to change together.
std::vector<http::Route> external_link_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/external-links",
       .operation = "list_external_links",
       .handler = list_external_links},
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/external-links",
       .operation = "create_external_link",
       .handler = create_external_link},
      {.method = "DELETE",
       .pattern = "/api/v1/features/{id}/external-links/{link_id}",
       .operation = "delete_external_link",
       .handler = delete_external_link},
  };
}

}  // namespace quorvel::rest
