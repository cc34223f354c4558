/*
 * Finishes a SAML login in the browser: the handler takes the continue id from the query and the
 * login state from the cookie, hands both to logic::run_saml_continue, and turns its success or
 * failure into a redirect. The clearing cookie is built before that run, so both outcomes carry
 * it.
 */
#include "rest/identity/saml/saml_continue.hpp"

#include <array>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "logic/identity/saml/saml_continue.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The value of the one "c"; none when it is missing or repeated, or the query cannot be read
// at all (the browser still gets its redirect, never an error body).
std::optional<std::string> continue_id_of(std::string_view query) {
  // Declared repeatable so that its pairs arrive through repeated(), where the loop can notice a
  // second one.
  static constexpr std::array<std::string_view, 1> kRepeatable = {"c"};
  const auto params = QueryParams::parse(query, kRepeatable);
  if (!params) return std::nullopt;
  std::optional<std::string> id;
  for (const auto& [key, value] : params->repeated()) {
    if (key != "c") continue;
    // With "c=a&c=b" the second pass finds id set and gives none, rather than picking one of the
    // two.
    if (id) return std::nullopt;
    id = value;
  }
  return id;
}

http::HandlerResult continue_get(http::RequestContext& context) {
  const auto& app = context.app();
  // Both are dereferenced below, so a server without either answers with an internal error instead
  // of a redirect.
  if (!app.sso_login || !app.activities) return std::unexpected(ApiError::internal());
  const std::string slug(context.param("slug").value_or(""));
  // A base URL that cannot be normalized becomes an empty string, so the clearing cookie is still
  // built.
  const std::string cookie_base =
      logic::normalized_public_base_url(*app.sso_login).value_or(std::string());
  std::string cleared = clear_sso_state_cookie(cookie_base, now());

  auto outcome = logic::run_saml_continue(
      {.pool = app.pool, .activities = *app.activities, .config = *app.sso_login}, slug,
      continue_id_of(context.request().query), read_sso_state_cookie(context.request()));
  if (outcome) return redirect_with_state_cookie(std::move(*outcome), std::move(cleared));

  const auto& failure = outcome.error();
  // The slug comes from the request path, so one that fails validation is logged as "<invalid>"
  // and its text stays out of the log.
  log::get(logic::kSsoSamlLogTarget)
      ->warn("SAML continue for provider '{}' failed: {}",
             logic::validate_sso_slug(slug) ? slug : std::string("<invalid>"),
             failure.error.message());
  return redirect_with_state_cookie(
      sso_failure_location(app.sso_login->ui_base_url, failure.cli_redirect_uri, failure.error),
      std::move(cleared));
}

}  // namespace

std::vector<http::Route> saml_continue_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/auth/sso/{slug}/saml/continue",
       .operation = "saml_continue",
       .handler = continue_get},
  };
}

}  // namespace quorvel::rest
