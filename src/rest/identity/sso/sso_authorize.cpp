#include "rest/identity/sso/sso_authorize.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "logic/identity/sso/sso_authorize.hpp"
#include "middleware/public_paths.hpp"
#include "rest/health.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

using logic::SsoLoginError;

// The checks before any provider work, in their order, then the start itself.
std::expected<logic::SsoAuthorizeStart, SsoLoginError> authorize(
    const app::AppState& app, const http::Request& request, const QueryParams& query,
    const std::string& slug) {
  auto cli = logic::check_cli_login(query.owned_text("cli_redirect"),
                                    query.owned_text("cli_challenge"));
  if (!cli) return std::unexpected(SsoLoginError::of(logic::SsoLoginErrorKind::InvalidCliRedirect));
  if (!middleware::validate_sso_slug(slug)) return std::unexpected(SsoLoginError::provider("invalid slug"));
  return logic::start_sso_login(
      app.pool, *app.oidc_client, *app.sso_login,
      logic::SsoAuthorizeInput{
          .slug = slug,
          .cli = std::move(*cli),
          .redirect = query.owned_text("redirect"),
          .callback_base_url = public_base_url(request, app.sso_login->public_base_url),
      },
      now());
}

http::HandlerResult sso_authorize(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  if (!app.oidc_client || !app.sso_login) return std::unexpected(ApiError::internal());
  const std::string slug(context.param("slug").value_or(""));

  auto started = authorize(app, context.request(), *query, slug);
  if (!started) {
    log::get(logic::kSsoAuthLogTarget)
        ->warn("SSO authorize for provider '{}' failed: {}", slug, started.error().message());
    return redirect_with_state_cookie(logic::build_url_with_query(
        app.sso_login->ui_base_url, "/login",
        {{"ssoError", std::string(logic::sso_error_code(started.error()))}}));
  }
  return redirect_with_state_cookie(
      std::move(started->location),
      sso_state_cookie(sso_state_cookie_value(started->state), started->cookie_base_url));
}

}  // namespace

std::vector<http::Route> sso_authorize_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/auth/sso/{slug}/authorize",
       .operation = "sso_authorize",
       .handler = sso_authorize},
  };
}

}  // namespace quorvel::rest
