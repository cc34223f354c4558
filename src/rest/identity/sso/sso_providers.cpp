/*
 * Serves the administration of identity providers and the provider list for the login page.
 * Create, update and test each split by protocol: SAML goes through its own checks and
 * transactions, and everything else takes the OIDC path. Administrator handlers establish the
 * caller before they touch the database, and each change runs in its own transaction under that
 * caller as the actor. Answers are built from views, which need public base URLs taken from the
 * configuration and, for callbacks, from the request as well.
 */
#include "rest/identity/sso/sso_providers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/identity/sso/sso_provider_admin.hpp"
#include "logic/identity/sso/sso_provider_input.hpp"
#include "logic/identity/sso/sso_provider_probe.hpp"
#include "logic/identity/sso/sso_saml_provider_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/health.hpp"
#include "rest/identity/saml/sso_provider_response.hpp"
#include "rest/identity/sso/sso_admin.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// Shared by the handlers that address one provider. A missing path parameter is parsed as an empty
// string, so it goes through the same check as a malformed id.
std::expected<Uuid, ApiError> provider_id_of(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid provider id"));
  return *id;
}

// The two bases come from different sources: the SAML base depends on the configuration alone,
// while the callback base also takes the request into account. `sso_login` is dereferenced
// unchecked, so it has to be set before these routes are served.
logic::ProviderViewBases view_bases(const http::RequestContext& context) {
  const auto& config = *context.app().sso_login;
  return logic::ProviderViewBases{
      .saml_base = logic::normalized_public_base_url(config),
      .callback_base = public_base_url(context.request(), config.public_base_url),
  };
}

http::Response provider_answer(unsigned status, const logic::SsoProviderResponse& view) {
  return sso_provider_response(status, view);
}

// The pointer is borrowed from the application state and must not be deleted or outlive it. Null
// means that no key is configured; only the OIDC create and update transactions are given it.
const crypto::EncryptionKey* sso_key(const app::AppState& app) {
  return app.sso_secret_key ? app.sso_secret_key.get() : nullptr;
}

// The body is decoded first, then the caller is checked, and only then are the body's values
// judged. A caller who is no administrator thus learns nothing about whether the protocol or the
// SAML settings would have been accepted.
http::HandlerResult create_sso_provider(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), logic::decode_sso_provider_input,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  // An absent protocol passes this check and also compares unequal to "saml" below, so it creates
  // an OIDC provider. "oidc" takes the same path, "saml" takes the branch below, and a value such
  // as "ldap" stops here.
  if (body->protocol && *body->protocol != "oidc" && *body->protocol != "saml") {
    return std::unexpected(ApiError::invalid_input("protocol must be oidc or saml"));
  }
  const auto actor = acting_user(*admin);
  if (body->protocol == "saml") {
    // One base serves both validation and creation, so the provider is stored against the same URL
    // it was checked with.
    const auto base = logic::normalized_public_base_url(*app.sso_login);
    // Validation happens before the transaction opens, so a refused SAML body costs no database
    // work here.
    auto create = logic::validate_saml_create(*body, base);
    if (!create) return std::unexpected(ApiError::from(std::move(create.error())));
    auto view = in_own_transaction(app, [&](db::Tx& tx) {
      return logic::create_saml_provider_tx(tx, *app.activities, *create, base, actor);
    });
    if (!view) return std::unexpected(std::move(view.error()));
    return provider_answer(201, *view);
  }
  // Only non-SAML requests get this far. SAML settings are refused rather than dropped, so the
  // caller is not left believing they were stored.
  if (body->saml) {
    return std::unexpected(ApiError::invalid_input("saml is only allowed for a SAML provider"));
  }
  auto stored = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_oidc_provider_tx(tx, *app.activities, sso_key(app), *body, actor);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The OIDC transaction returns the stored record and the view is made from it afterwards; the
  // SAML one returns a finished view, because it was given its base up front.
  return provider_answer(201, logic::oidc_provider_view(*stored, view_bases(context).callback_base));
}

http::HandlerResult list_sso_providers(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto views = logic::list_sso_provider_views(context.app().pool, view_bases(context));
  if (!views) return std::unexpected(ApiError::from(std::move(views.error())));
  auto answer = nlohmann::ordered_json::array();
  for (const auto& view : *views) answer.push_back(logic::to_json(view));
  return http::Response::json(200, answer);
}

// The id is parsed after the administrator check, so other callers get the same refusal for a good
// id and a bad one.
http::HandlerResult get_sso_provider(http::RequestContext& context) {
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto id = provider_id_of(context);
  if (!id) return std::unexpected(std::move(id.error()));
  auto view = logic::read_sso_provider_view(context.app().pool, *id, view_bases(context));
  if (!view) return std::unexpected(ApiError::from(std::move(view.error())));
  return provider_answer(200, *view);
}

// A provider keeps the protocol it was stored with: the stored row picks the branch, not the body.
// The body's protocol is only compared with it.
http::HandlerResult update_sso_provider(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), logic::decode_sso_provider_input,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto id = provider_id_of(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(*admin);
  // Only the protocol is taken from this read; a failed or empty one leaves the request to the
  // OIDC branch, whose transaction reads the row again.
  const auto stored = logic::read_sso_provider(app.pool, *id);
  if (stored && stored->protocol == "saml") {
    // Checks the body on its own, without the stored row, and before a transaction is opened.
    if (auto checked = logic::check_saml_update(*body); !checked) {
      return std::unexpected(ApiError::from(std::move(checked.error())));
    }
    const auto base = logic::normalized_public_base_url(*app.sso_login);
    auto view = in_own_transaction(app, [&](db::Tx& tx) {
      return logic::update_saml_provider_tx(tx, *app.activities, *id, *body, base, actor);
    });
    if (!view) return std::unexpected(std::move(view.error()));
    return provider_answer(200, *view);
  }
  // The SAML settings are tested before the protocol, so a body that carries both "saml" settings
  // and protocol "saml" is answered with this message, not the next one.
  if (body->saml) {
    return std::unexpected(ApiError::invalid_input("saml is only allowed for a SAML provider"));
  }
  // Absent and "oidc" both pass, since neither asks for a change. With a stored OIDC provider,
  // "saml" is refused here, and so is any unknown name.
  if (body->protocol && *body->protocol != "oidc") {
    return std::unexpected(ApiError::invalid_input("protocol cannot change"));
  }
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_sso_provider_tx(tx, *app.activities, sso_key(app), *id, *body, actor);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return provider_answer(200, logic::oidc_provider_view(*updated, view_bases(context).callback_base));
}

// The deletion is committed by the time the answer is made, and a failure inside the transaction
// is returned instead of the 204.
http::HandlerResult delete_sso_provider(http::RequestContext& context) {
  const auto& app = context.app();
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto id = provider_id_of(context);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(*admin);
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_sso_provider_tx(tx, *app.activities, *id, actor);
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return http::Response::empty(204);
}

// Runs the connection test against the stored provider, not against values from the request. The
// test's outcome is the body of a 200; an error status means the test itself could not be carried
// out.
http::HandlerResult test_sso_provider(http::RequestContext& context) {
  const auto& app = context.app();
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto id = provider_id_of(context);
  if (!id) return std::unexpected(std::move(id.error()));
  auto provider = logic::read_sso_provider(app.pool, *id);
  if (!provider) return std::unexpected(ApiError::from(std::move(provider.error())));
  if (provider->protocol != "saml") {
    // The OIDC test returns a plain result with no error channel, so whatever it finds goes into
    // the 200 body. The SAML test below can fail as a service error and is unwrapped first.
    const auto result = logic::test_oidc_provider(app.oidc_client->http(), *provider);
    return http::Response::json(200, logic::sso_provider_test_json(result));
  }
  // Only the SAML test needs the metadata service. When the application runs without one, that is
  // a server condition and not the caller's mistake, hence the internal error.
  if (!app.idp_metadata) return std::unexpected(ApiError::internal());
  auto result = logic::test_saml_provider(app.pool, *app.idp_metadata, *provider);
  if (!result) return std::unexpected(ApiError::from(std::move(result.error())));
  return http::Response::json(200, logic::sso_provider_test_json(*result));
}

// The one handler here that asks for no caller, because the login page needs it before anyone has
// signed in. Keep its output to the slug and the display name: any field added here becomes
// public.
http::HandlerResult list_public_sso_providers(http::RequestContext& context) {
  auto providers = logic::list_public_sso_providers(context.app().pool);
  if (!providers) return std::unexpected(ApiError::from(std::move(providers.error())));
  auto answer = nlohmann::ordered_json::array();
  for (const auto& provider : *providers) {
    answer.push_back(
        nlohmann::ordered_json{{"slug", provider.slug}, {"displayName", provider.display_name}});
  }
  return http::Response::json(200, answer);
}

}  // namespace

// The public list sits under /auth/sso, apart from the administrator routes under /sso. Patterns
// that appear twice are told apart by their method.
std::vector<http::Route> sso_provider_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/sso/providers",
       .operation = "create_sso_provider",
       .handler = create_sso_provider},
      {.method = "GET",
       .pattern = "/api/v1/sso/providers",
       .operation = "list_sso_providers",
       .handler = list_sso_providers},
      {.method = "GET",
       .pattern = "/api/v1/sso/providers/{id}",
       .operation = "get_sso_provider",
       .handler = get_sso_provider},
      {.method = "PATCH",
       .pattern = "/api/v1/sso/providers/{id}",
       .operation = "update_sso_provider",
       .handler = update_sso_provider},
      {.method = "DELETE",
       .pattern = "/api/v1/sso/providers/{id}",
       .operation = "delete_sso_provider",
       .handler = delete_sso_provider},
      {.method = "POST",
       .pattern = "/api/v1/sso/providers/{id}/test",
       .operation = "test_sso_provider",
       .handler = test_sso_provider},
      {.method = "GET",
       .pattern = "/api/v1/auth/sso/providers",
       .operation = "list_public_sso_providers",
       .handler = list_public_sso_providers},
  };
}

}  // namespace quorvel::rest
