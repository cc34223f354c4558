/*
 * Carries a provider's callback from the returned state value to the browser's next address. Each
 * step feeds the next: the stored state names the provider the slug must lead to, its verifier and
 * nonce go into redeeming the code, and the resulting claims go into the login transaction. The
 * first step that fails ends the run with an SsoLoginError. Consuming the state comes first and
 * cannot be repeated, so a later failure means a new sign-in.
 */
#include "logic/identity/oidc/oidc_callback.hpp"

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "database/identity/sso/sso_login_state.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/oidc/sso_login_tx.hpp"
#include "logic/identity/oidc/token_exchange.hpp"

namespace quorvel::logic {
namespace {

constexpr std::size_t kIdpErrorCodeLimit = 64;

SsoLoginError callback_store_error(const ServiceError& error) {
  return SsoLoginError::provider(fmt::format("internal error: {}", error.message()));
}

// An ID token error passes on its bare text; the other kinds use message(), which puts the failed
// stage in front, such as "token exchange failed: ".
SsoLoginError callback_login_error(const OidcError& error) {
  if (error.kind == OidcErrorKind::IdToken) return SsoLoginError::token_invalid(error.text);
  return SsoLoginError::provider(error.message());
}

}  // namespace

std::string sanitize_idp_error_code(std::string_view error) {
  std::string kept;
  for (const char c : error) {
    // The limit counts characters kept, not read: "access denied!" becomes "accessdenied".
    if (kept.size() == kIdpErrorCodeLimit) break;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (allowed) kept += c;
  }
  return kept;
}

std::expected<std::string, OidcCallbackFailure> run_oidc_callback(
    const OidcCallbackServices& services, std::string_view slug, const OidcCallbackQuery& query,
    std::string_view callback_base_url, Timestamp at) {
  const auto fail = [](SsoLoginError error, std::optional<std::string> cli = std::nullopt) {
    return std::unexpected(OidcCallbackFailure{std::move(error), std::move(cli)});
  };
  const db::SsoLoginStateRepository states(services.pool);
  const db::SsoProviderRepository providers(services.pool);
  // The store is asked for the hash of the state, not for the value the browser carries. A second
  // callback with the same state finds nothing and ends as state_invalid.
  auto consumed = states.consume_state(crypto::sha256_hex(query.state));
  if (!consumed) return fail(callback_store_error(consumed.error()));
  if (!*consumed) return fail(SsoLoginError::state_invalid());
  const db::SsoLoginState state = std::move(**consumed);
  const auto cli = state.cli_redirect_uri;

  auto found = providers.find_provider_by_slug(slug);
  if (!found) return fail(callback_store_error(found.error()), cli);
  // A state begun for one provider must not be finished at another's callback. An unknown slug, a
  // different provider and a SAML one share one error, so the answer does not tell them apart.
  if (!*found || (*found)->id != state.provider_id || (*found)->protocol == "saml")
    return fail(SsoLoginError::state_invalid(), cli);
  const db::SsoProvider& provider = **found;

  if (query.error)
    return fail(SsoLoginError::provider(fmt::format("identity provider returned error '{}'",
                                                    sanitize_idp_error_code(*query.error))),
                cli);
  if (!provider.enabled) return fail(SsoLoginError::provider("provider is disabled"), cli);
  if (!query.code || query.code->empty())
    return fail(SsoLoginError::provider("callback without code"), cli);

  // The token endpoint compares redirect_uri with the one in the authorization request, so it must
  // come out the same as it did there.
  auto claims = redeem_oidc_code(services.client, provider, services.secret_key,
                                 {.code = *query.code,
                                  .pkce_verifier = state.pkce_verifier,
                                  .nonce = state.nonce,
                                  .redirect_uri = oidc_callback_url(callback_base_url, slug)},
                                 at);
  if (!claims) return fail(callback_login_error(claims.error()), cli);

  auto location = finish_sso_login(*services.pool, services.activities,
                                   services.config.ui_base_url, provider, *claims,
                                   {.redirect_path = state.redirect_path,
                                    .cli_redirect_uri = state.cli_redirect_uri,
                                    .cli_code_challenge = state.cli_code_challenge});
  if (!location) return fail(std::move(location.error()), cli);
  return std::move(*location);
}

}  // namespace quorvel::logic
