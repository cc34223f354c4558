/*
 * Finishes a SAML sign-in from a stored pending login. The request is checked first, then the
 * pending row is taken, the provider is matched against it, and the stored outcome is either
 * returned as an error or handed to the shared login transaction. Taking the row cannot be undone
 * here, so a failure after that point means the user has to start the login again.
 */
#include "logic/identity/saml/saml_continue.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "crypto/hash.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/oidc/id_token.hpp"
#include "logic/identity/oidc/sso_login_tx.hpp"
#include "logic/identity/saml/pending_login.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic {
namespace {

SsoLoginError continue_store_error(const ServiceError& error) {
  return SsoLoginError::provider(fmt::format("internal error: {}", error.message()));
}

}  // namespace

std::expected<std::string, SamlContinueFailure> run_saml_continue(
    const SamlContinueServices& services, std::string_view slug,
    const std::optional<std::string>& continue_id, const std::optional<std::string>& state_cookie) {
  // Without the second argument the failure names no command-line callback; the returns that
  // follow the cookie comparison pass `cli`.
  const auto fail = [](SsoLoginError error, std::optional<std::string> cli = std::nullopt) {
    return std::unexpected(SamlContinueFailure{std::move(error), std::move(cli)});
  };
  if (!continue_id || continue_id->empty()) return fail(SsoLoginError::state_invalid());
  // Checked before the take, so a malformed slug does not use up the pending login.
  if (!validate_sso_slug(slug)) return fail(SsoLoginError::state_invalid());

  // The row is looked up by the SHA-256 hex of the id, not by the id itself.
  auto taken = db::SsoSamlRepository(services.pool).take_pending_login(crypto::sha256_hex(*continue_id));
  if (!taken) return fail(continue_store_error(taken.error()));
  // Two layers: the outer one is a failed query, the inner one an id that matches no row.
  if (!*taken) return fail(SsoLoginError::state_invalid());
  const db::PendingSamlLoginRow pending = std::move(**taken);
  // Consumed: a second try with the same id finds nothing, whatever this one ends in.
  if (!state_cookie || !constant_time_eq(*state_cookie, pending.state_cookie_digest))
    return fail(SsoLoginError::state_invalid());
  // The browser is the one that started the login: its command-line tool hears of failures.
  const auto cli = pending.cli_redirect_uri;

  auto found = db::SsoProviderRepository(services.pool).find_provider_by_slug(slug);
  if (!found) return fail(continue_store_error(found.error()), cli);
  // The slug comes from the request, so it must lead to the very provider the login was started
  // with; a login of provider A cannot be finished under the slug of B.
  if (!*found || (*found)->id != pending.provider_id || (*found)->protocol != "saml")
    return fail(SsoLoginError::state_invalid(), cli);
  const db::SsoProvider& provider = **found;

  auto outcome = read_pending_outcome(pending.outcome);
  if (!outcome) return fail(SsoLoginError::provider("pending login is unreadable"), cli);
  // The outcome holds either an error code as a string or the claims; past this return it can only
  // be the claims, which the std::get below relies on.
  if (const auto* code = std::get_if<std::string>(&*outcome))
    return fail(parse_sso_error_code(*code), cli);
  // After the outcome: an error stored before the provider was disabled keeps its own code.
  if (!provider.enabled) return fail(SsoLoginError::provider("provider is disabled"), cli);

  auto location = finish_sso_login(*services.pool, services.activities, services.config.ui_base_url,
                                   provider,
                                   claims_of_pending(std::get<saml::PendingClaims>(std::move(*outcome))),
                                   {.redirect_path = pending.redirect_path,
                                    .cli_redirect_uri = pending.cli_redirect_uri,
                                    .cli_code_challenge = pending.cli_code_challenge});
  if (!location) return fail(std::move(location.error()), cli);
  return std::move(*location);
}

}  // namespace quorvel::logic
