#include "rest/identity/sso/sso_authorize.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/time.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "logic/identity/sso/sso_authorize.hpp"
#include "middleware/client_ip.hpp"
#include "middleware/public_paths.hpp"
#include "rest/health.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

using logic::SsoLoginError;

// When a full login table is worth asking again: logins in flight end within ten minutes, most
// far sooner.
constexpr std::uint64_t kLoginRoomRetrySecs = 60;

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

http::HandlerResult failed(const app::AppState& app, const std::string& slug,
                           const SsoLoginError& error) {
  log::get(logic::kSsoAuthLogTarget)
      ->warn("SSO authorize for provider '{}' failed: {}", slug, error.message());
  return redirect_with_state_cookie(
      logic::build_url_with_query(app.sso_login->ui_base_url, "/login",
                                  {{"ssoError", std::string(logic::sso_error_code(error))}}));
}

// The bounds that keep starts of sign-ins from filling the login table: they answer the caller
// directly, since nothing has gone wrong with a provider. A person signing in, retrying
// included, stays far below every one of them.
std::optional<ApiError> over_bounds(const app::AppState& app, const http::Request& request,
                                    const QueryParams& query) {
  if (app.sso_authorize_limiter) {
    auto allowed =
        check_keyed_limit(*app.sso_authorize_limiter,
                          middleware::ClientIpResolver::resolve(app.client_ip.get(), request));
    if (!allowed) return std::move(allowed.error());
  }
  if (const auto redirect = query.text("redirect");
      redirect && redirect->size() > logic::kRedirectPathMaxBytes) {
    return ApiError::invalid_input(fmt::format("redirect must be at most {} bytes long",
                                               logic::kRedirectPathMaxBytes));
  }
  return std::nullopt;
}

http::HandlerResult sso_authorize(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  if (!app.oidc_client || !app.sso_login || !app.config) {
    return std::unexpected(ApiError::internal());
  }
  if (auto refused = over_bounds(app, context.request(), *query)) {
    return std::unexpected(std::move(*refused));
  }
  const std::string slug(context.param("slug").value_or(""));

  auto room = logic::room_for_sso_login(app.pool, app.config->auth.sso_max_login_states);
  if (!room) {
    return failed(app, slug, SsoLoginError::provider("internal error: " + room.error().message()));
  }
  if (!*room) {
    // Every start is refused alike while the table is full: one record stands for them all.
    log::log_limited(*log::get(logic::kSsoAuthLogTarget), spdlog::level::warn, "login table full",
                     "SSO sign-ins refused: {} are in flight, the most that "
                     "[auth] sso_max_login_states allows",
                     app.config->auth.sso_max_login_states);
    return std::unexpected(ApiError::unavailable(
        "Too many SSO sign-ins are in progress; try again in a minute", "sso_login_limit_reached",
        kLoginRoomRetrySecs));
  }

  auto started = authorize(app, context.request(), *query, slug);
  if (!started) return failed(app, slug, started.error());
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
