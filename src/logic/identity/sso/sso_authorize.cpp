/*
 * Turns an accepted slug into the identity provider's URL for the browser and a stored login in
 * flight. start_sso_login looks the provider up and branches on its protocol; both branches draw a
 * fresh state, build the URL and write the login row last. The row keeps only the digest of the
 * state, while the plain state goes back to the caller, so a returning state is matched by hashing
 * it again. room_for_sso_login is a separate question that start_sso_login does not ask, so a
 * caller that wants the bound must ask it first.
 */
#include "logic/identity/sso/sso_authorize.hpp"

#include <utility>

#include "core/text.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_login_state.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/saml/authn_request.hpp"
#include "logic/identity/saml/sp_metadata.hpp"

namespace quorvel::logic {
namespace {

using Start = std::expected<SsoAuthorizeStart, SsoLoginError>;

// The full service message lands in the detail, which message() prints but sso_error_code leaves
// out, so a database failure shows outside the log only as "sso_provider_error".
SsoLoginError internal_error(const ServiceError& error) {
  return SsoLoginError::provider("internal error: " + error.message());
}

// Stores the login and hands back the start; the row is the last thing written.
Start store_login(const std::shared_ptr<db::Pool>& pool, db::NewSsoLoginState login,
                  SsoAuthorizeStart start) {
  auto stored = db::SsoLoginStateRepository(pool).insert_state(std::move(login));
  // The start is withheld when the insert fails: a browser sent off without a stored row would
  // come back with a state that matches no login.
  if (!stored) return std::unexpected(internal_error(stored.error()));
  return start;
}

// Fills what both protocols share. The nonce and the verifier are left empty and the SAML request
// id unset, so each caller has to set its own before storing. The two CLI fields come from the
// same optional and are therefore set together or not at all.
db::NewSsoLoginState login_of(const db::SsoProvider& provider, const SsoAuthorizeInput& input,
                              const std::string& state) {
  return db::NewSsoLoginState{
      .state_hash = crypto::sha256_hex(state),
      .provider_id = provider.id,
      .nonce = {},
      .pkce_verifier = {},
      .redirect_path = sanitize_redirect_path(input.redirect),
      .cli_redirect_uri = input.cli ? std::optional(input.cli->redirect_uri) : std::nullopt,
      .cli_code_challenge = input.cli ? std::optional(input.cli->code_challenge) : std::nullopt,
      .saml_request_id = std::nullopt,
  };
}

Start start_oidc(const std::shared_ptr<db::Pool>& pool, const OidcClient& oidc,
                 const db::SsoProvider& provider, const SsoAuthorizeInput& input) {
  // Discovery comes before any token is drawn because the authorization endpoint is known only
  // from its metadata.
  auto discovered = oidc.discover(provider.issuer_url);
  if (!discovered) return std::unexpected(sso_login_error_of(discovered.error()));
  // Trimming keeps a single slash at the join: a base ending in "/" and the slug "corp" end in
  // "/api/v1/auth/sso/corp/callback".
  const std::string redirect_uri = std::string(text::trim_trailing_slashes(input.callback_base_url)) +
                                   "/api/v1/auth/sso/" + input.slug + "/callback";
  // Three separate draws with separate uses: the state finds the login again, the nonce is to
  // return inside the ID token, and the verifier proves at the code exchange who started the
  // login. Only the verifier's challenge goes into the URL.
  std::string state = crypto::generate_random_token();
  std::string nonce = crypto::generate_random_token();
  std::string verifier = crypto::generate_random_token();
  auto url = build_authorization_url((*discovered)->metadata->authorization_endpoint,
                                     AuthorizationRequest{
                                         .client_id = provider.client_id,
                                         .redirect_uri = redirect_uri,
                                         .scopes = provider.scopes,
                                         .state = state,
                                         .nonce = nonce,
                                         .code_challenge = pkce_challenge(verifier),
                                     });
  if (!url) return std::unexpected(SsoLoginError::provider(url.error()));
  auto login = login_of(provider, input, state);
  // Moved only now because the request above still read both; the row must hold the very values
  // the URL was built from.
  login.nonce = std::move(nonce);
  login.pkce_verifier = std::move(verifier);
  return store_login(pool, std::move(login),
                     SsoAuthorizeStart{.location = std::move(*url),
                                       .state = std::move(state),
                                       .cookie_base_url = input.callback_base_url});
}

Start start_saml(const std::shared_ptr<db::Pool>& pool, const SsoLoginConfig& config,
                 const db::SsoProvider& provider, const SsoAuthorizeInput& input, Timestamp now) {
  // The request's own host is no substitute here: the ACS URL and the cookie base both come from
  // the configured base, so without one the login ends before any query.
  const auto public_base = normalized_public_base_url(config);
  if (!public_base) return std::unexpected(SsoLoginError::provider("SAML login needs public_base_url"));
  auto settings = db::SsoSamlRepository(pool).get_saml_settings(provider.id);
  // The outer result is a failed read, the inner optional a provider that has no settings row.
  if (!settings) return std::unexpected(internal_error(settings.error()));
  if (!*settings) return std::unexpected(SsoLoginError::provider("SAML settings missing"));
  std::string state = crypto::generate_random_token();
  // The same id goes into the AuthnRequest and into the row, which gives the InResponseTo of a
  // later response something to be compared with.
  std::string request_id = generate_saml_request_id();
  const std::string acs_url = saml_acs_url(*public_base, provider.slug);
  auto url = build_saml_authn_redirect((*settings)->idp_sso_url, request_id, now, acs_url,
                                       provider.client_id, state);
  if (!url) return std::unexpected(saml_authn_request_failure(url.error()));
  auto login = login_of(provider, input, state);
  // The columns want them; a SAML login never reads them.
  login.nonce = crypto::generate_random_token();
  login.pkce_verifier = crypto::generate_random_token();
  login.saml_request_id = std::move(request_id);
  return store_login(pool, std::move(login),
                     SsoAuthorizeStart{.location = std::move(*url),
                                       .state = std::move(state),
                                       .cookie_base_url = *public_base});
}

}  // namespace

SsoLoginError sso_login_error_of(const OidcError& error) {
  // The bare text is taken because message() of the login error puts its own "id_token invalid: "
  // in front of the detail.
  if (error.kind == OidcErrorKind::IdToken) return SsoLoginError::token_invalid(error.text);
  return SsoLoginError::provider(error.message());
}

Result<bool> room_for_sso_login(const std::shared_ptr<db::Pool>& pool, std::uint64_t max_states) {
  const db::SsoLoginStateRepository logins(pool);
  auto stored = logins.count_states_up_to(max_states);
  if (!stored) return fail(stored.error());
  // With a bound of 100, a count of 99 answers true at once. At 100 the purge runs, and if it
  // leaves 97 rows the second count answers true. A bound of 0 never lets a login in.
  if (*stored < max_states) return true;
  auto purged = logins.purge_expired_states();
  if (!purged) return fail(purged.error());
  if (*purged == 0) return false;
  // Counted afresh instead of subtracting the purged rows, since other processes may have added or
  // removed logins in the meantime.
  stored = logins.count_states_up_to(max_states);
  if (!stored) return fail(stored.error());
  return *stored < max_states;
}

std::expected<SsoAuthorizeStart, SsoLoginError> start_sso_login(
    const std::shared_ptr<db::Pool>& pool, const OidcClient& oidc, const SsoLoginConfig& config,
    const SsoAuthorizeInput& input, Timestamp now) {
  auto provider = db::SsoProviderRepository(pool).find_provider_by_slug(input.slug);
  if (!provider) return std::unexpected(internal_error(provider.error()));
  // Unknown and disabled share one error, so the log text does not tell which of the two it was.
  if (!*provider || !(*provider)->enabled)
    return std::unexpected(SsoLoginError::provider("provider unknown or disabled"));
  // Only the exact text "saml" takes the SAML path; any other protocol value is started as OIDC.
  if ((*provider)->protocol == "saml") return start_saml(pool, config, **provider, input, now);
  return start_oidc(pool, oidc, **provider, input);
}

}  // namespace quorvel::logic
