/*
 * Receives the form a browser posts at the end of a SAML sign-in and answers it with a redirect.
 * The handler reads the form first, then checks that SSO sign-in is configured, and only then
 * passes the form to the logic layer, which yields the address to continue at. A failure on the
 * way is turned into a code on the login page's address. Where the form or the sign-in is refused,
 * the detail goes to the log and not to the browser.
 */
#include "rest/identity/saml/saml_acs.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/xml/signature_verifier.hpp"
#include "rest/identity/sso/sso_login_web.hpp"

namespace quorvel::rest {
namespace {

// Media type and parameter names compare without regard to case, and parameters other than charset
// are skipped. For example, application/x-www-form-urlencoded; charset="UTF-8" passes once its
// quotes are stripped, while charset=iso-8859-1 is refused.
bool acs_form_content_type(std::string_view value) {
  const auto semicolon = value.find(';');
  if (!text::iequals_ascii(text::trim_ows(value.substr(0, semicolon)),
                           "application/x-www-form-urlencoded"))
    return false;
  std::string_view parameters =
      semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!parameters.empty()) {
    const auto end = parameters.find(';');
    const std::string_view parameter = text::trim_ows(parameters.substr(0, end));
    // The rest is cut off before the parameter is examined, so the continue statements below still
    // move the loop forward.
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!text::iequals_ascii(text::trim_ows(parameter.substr(0, equals)), "charset")) continue;
    std::string_view charset = text::trim_ows(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
      charset = charset.substr(1, charset.size() - 2);
    if (!text::iequals_ascii(charset, "utf-8") && !text::iequals_ascii(charset, "utf8"))
      return false;
  }
  return true;
}

// The slug comes from the request path. Only one that passes validation is written to the log, so
// arbitrary text cannot get into a log line.
std::string acs_log_slug(std::string_view slug) {
  return logic::validate_sso_slug(slug) ? std::string(slug) : std::string("<invalid>");
}

http::Response acs_login_page(const app::AppState& app, std::string_view code) {
  const std::string base = app.sso_login ? app.sso_login->ui_base_url : std::string();
  return redirect_with_state_cookie(
      logic::build_url_with_query(base, "/login", {{"ssoError", std::string(code)}}));
}

// The answer to a form that could not be read: the handler's checks never ran.
http::Response saml_acs_form_error(const app::AppState& app, std::string_view slug,
                                   std::string_view word) {
  log::get(logic::kSsoSamlLogTarget)
      ->warn("SAML ACS for provider '{}' refused the form: {}", acs_log_slug(slug), word);
  return acs_login_page(app, "sso_token_invalid");
}

http::HandlerResult acs_post(http::RequestContext& context) {
  const auto& app = context.app();
  const std::string slug(context.param("slug").value_or(""));
  auto form = read_saml_acs_form(context.request());
  if (!form) return saml_acs_form_error(app, slug, form.error());
  // Checked after the form is read, so an unreadable form is reported as such even when SSO
  // sign-in is not configured. The call below dereferences the configuration and relies on this
  // test.
  if (!app.sso_login) return acs_login_page(app, "sso_provider_error");

  auto outcome = logic::process_saml_acs(
      {.pool = app.pool, .config = *app.sso_login, .verifier = app.saml_verifier.get()}, slug,
      *form);
  if (!outcome) {
    log::get(logic::kSsoSamlLogTarget)
        ->warn("SAML ACS for provider '{}' failed: {}", acs_log_slug(slug),
               outcome.error().message());
    return acs_login_page(app, logic::sso_error_code(outcome.error()));
  }
  // 303 makes the browser fetch the new address with GET instead of repeating the POST with the
  // form. The no-store header keeps this answer to a single sign-in out of caches.
  http::Response response = http::Response::empty(303);
  response.headers.set("Location", std::move(*outcome));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::expected<logic::SamlAcsForm, std::string_view> read_saml_acs_form(
    const http::Request& request) {
  // The route takes its body raw, so the size limit is not enforced before the handler and has to
  // be tested here, ahead of any parsing.
  if (request.body_over_limit) return std::unexpected("too_large");
  const auto content_type = request.headers.get("Content-Type");
  if (!content_type || !acs_form_content_type(*content_type))
    return std::unexpected("content_type");
  // Each header line is compared as a whole: "gzip" is refused, and so is "identity, gzip".
  for (const std::string_view coding : request.headers.get_all("Content-Encoding")) {
    if (!text::iequals_ascii(text::trim_ows(coding), "identity")) return std::unexpected("invalid");
  }
  std::optional<std::string> response;
  std::optional<std::string> relay_state;
  std::string_view body = request.body;
  while (!body.empty()) {
    const auto end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    // Names and values are decoded only after the split at '&' and '=', so an encoded %26 inside a
    // value stays part of it. A pair without '=' counts as a name with an empty value.
    auto name = text::percent_decode(pair.substr(0, equals), true);
    auto value = text::percent_decode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    // Runs before the name is looked at, so a broken escape or bad UTF-8 in an otherwise ignored
    // field still refuses the whole form.
    if (!name || !value || !text::is_valid_utf8(*name) || !text::is_valid_utf8(*value))
      return std::unexpected("parse");
    std::optional<std::string>* field = *name == "SAMLResponse" ? &response
                                        : *name == "RelayState" ? &relay_state
                                                                : nullptr;
    if (field == nullptr) continue;
    // Tests whether the field was seen, not whether it has text: "RelayState=&RelayState=x" is
    // refused at the second pair, because the first already stored an empty string.
    if (*field) return std::unexpected("parse");
    *field = std::move(*value);
  }
  if (!response) return std::unexpected("parse");
  return logic::SamlAcsForm{.saml_response = std::move(*response),
                            .relay_state = std::move(relay_state)};
}

std::vector<http::Route> saml_acs_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/auth/sso/{slug}/saml/acs",
       .operation = "saml_acs",
       .handler = acs_post,
       .body_limit = kSamlAcsFormLimit,
       .takes_raw_body = true},
  };
}

}  // namespace quorvel::rest
