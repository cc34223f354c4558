/*
 * Reads and sets the single flag that says whether SSO is enforced. Both handlers require an
 * administrator and answer with the same one-field object; a change is made in its own transaction
 * under the caller's name.
 */
#include "rest/identity/sso/sso_settings.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/sso/sso_admin.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// Other members are ignored.
json::Decoded<bool> decode_sso_settings(const json::Json& body) {
  // The field is required: a body without it is an error and never counts as false, so enforcement
  // cannot be switched off by omission.
  return json::required<bool>(body, "enforceSso");
}

http::Response settings_answer(bool enforce) {
  return http::Response::json(200, nlohmann::ordered_json{{"enforceSso", enforce}});
}

http::HandlerResult get_sso_settings(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  // The value is read from the database on each request; nothing is cached here.
  auto enforce = logic::read_sso_enforcement(context.app().pool);
  if (!enforce) return std::unexpected(ApiError::from(std::move(enforce.error())));
  return settings_answer(*enforce);
}

// The body is read before the caller is checked, so an unreadable one is answered first.
http::HandlerResult update_sso_settings(http::RequestContext& context) {
  const auto& app = context.app();
  auto enforce = read_json_body(context.request(), decode_sso_settings);
  if (!enforce) return std::unexpected(std::move(enforce.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  const auto actor = acting_user(*admin);
  auto stored = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_sso_settings_tx(tx, *app.activities, *enforce, actor);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Answers with the value the transaction returned, not the one requested.
  return settings_answer(*stored);
}

}  // namespace

std::vector<http::Route> sso_settings_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/sso/settings",
       .operation = "get_sso_settings",
       .handler = get_sso_settings},
      {.method = "PUT",
       .pattern = "/api/v1/sso/settings",
       .operation = "update_sso_settings",
       .handler = update_sso_settings},
  };
}

}  // namespace quorvel::rest
