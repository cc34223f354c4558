/*
 * Finishes a sign-in in three steps: the state in the query is matched against the browser's
 * cookie, run_oidc_callback does the provider's part, and the browser is redirected with that
 * cookie cleared. On failure the log gets the full message, while the redirect carries only the
 * error's code.
 */
#include "rest/identity/sso/sso_callback.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "logic/identity/oidc/id_token.hpp"
#include "logic/identity/oidc/oidc_callback.hpp"
#include "rest/health.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

using logic::SsoLoginError;

// The state must be the one this browser started: the cookie carries its digest. Only then is
// the login state consumed and the rest run.
std::expected<std::string, logic::OidcCallbackFailure> callback(const app::AppState& app,
                                                                const http::Request& request,
                                                                const QueryParams& query,
                                                                const std::string& slug,
                                                                const std::string& base) {
  const auto state = query.owned_text("state");
  // This failure carries no command-line address, since no login state has been read yet; it
  // therefore leads to the UI's login page.
  const auto refused = [] {
    return std::unexpected(logic::OidcCallbackFailure{SsoLoginError::state_invalid(), {}});
  };
  if (!state || state->empty()) return refused();
  const auto cookie = read_sso_state_cookie(request);
  // A callback opened in a browser that did not start the login stops here, and the login state
  // stays unused for the browser that did.
  if (!cookie || !logic::constant_time_eq(*cookie, sso_state_cookie_value(*state))) return refused();
  return logic::run_oidc_callback(
      logic::OidcCallbackServices{.pool = app.pool,
                                  .activities = *app.activities,
                                  .client = *app.oidc_client,
                                  .config = *app.sso_login,
                                  .secret_key = app.sso_secret_key.get()},
      slug, {.code = query.owned_text("code"), .state = *state, .error = query.owned_text("error")},
      base, now());
}

http::HandlerResult sso_callback(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  // Both are dereferenced below. Without them the answer is an internal error and no redirect, as
  // the UI's address is itself part of sso_login.
  if (!app.oidc_client || !app.sso_login) return std::unexpected(ApiError::internal());
  const std::string slug(context.param("slug").value_or(""));
  const std::string base = public_base_url(context.request(), app.sso_login->public_base_url);

  auto outcome = callback(app, context.request(), *query, slug, base);
  // Built before the outcome is looked at, because success and failure both end the login in this
  // browser and both redirects carry it.
  std::string cleared = clear_sso_state_cookie(base, now());
  if (outcome) return redirect_with_state_cookie(std::move(*outcome), std::move(cleared));

  const auto& failure = outcome.error();
  log::get(logic::kSsoAuthLogTarget)
      ->warn("SSO callback for provider '{}' failed: {}", slug, failure.error.message());
  return redirect_with_state_cookie(
      sso_failure_location(app.sso_login->ui_base_url, failure.cli_redirect_uri, failure.error),
      std::move(cleared));
}

}  // namespace

std::vector<http::Route> sso_callback_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/auth/sso/{slug}/callback",
       .operation = "sso_callback",
       .handler = sso_callback},
  };
}

}  // namespace quorvel::rest
