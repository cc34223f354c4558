// Redeeming the authorization code of an OpenID sign-in: the client secret and how the client
// authenticates, the token request with its PKCE verifier, the ID token's checks and claims, and
// the userinfo call that fills in what the token left out.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "crypto/secret_box.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/oidc/user_claims.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

// The provider's client secret: the slug's environment variable when set, else none for a
// provider without a stored one (a public client), else the stored one opened under the SSO
// key with the provider's id. "client secret unavailable: {}" (TokenExchange) when it cannot be.
std::expected<std::optional<std::string>, OidcError> resolve_client_secret(
    const db::SsoProvider& provider, const crypto::EncryptionKey* key);

// base (trailing "/" removed) + "/api/v1/auth/sso/" + slug + "/callback".
std::string oidc_callback_url(std::string_view base, std::string_view slug);

enum class ClientAuthentication {
  Basic,   // the Authorization header
  Post,    // client_id and client_secret in the body
  IdOnly,  // no secret: client_id in the body
};

// From the document's `token_endpoint_auth_methods_supported` and whether there is a secret:
// Basic unless the provider lists client_secret_post without client_secret_basic.
ClientAuthentication choose_client_authentication(const std::vector<std::string>& methods,
                                                  bool has_secret);

// "Basic " + standard Base64 of the form-encoded id, ":" and the form-encoded secret.
std::string basic_authorization_value(std::string_view client_id, std::string_view secret);

// The token request as sent: the form body, Accept, and the Authorization header for Basic.
outbound::OutgoingRequest build_token_request(const ProviderMetadata& metadata,
                                              const db::SsoProvider& provider,
                                              std::string_view code, std::string_view verifier,
                                              std::string_view redirect_uri,
                                              const std::optional<std::string>& secret);

struct TokenSet {
  std::string id_token;
  std::optional<std::string> access_token;
};

// POSTs the token request and reads the answer within 1 MiB: TokenExchange with the transport
// text, "HTTP {}", "response is not valid JSON" or "token response has no id_token".
std::expected<TokenSet, OidcError> exchange_authorization_code(
    const outbound::OutgoingHttp& http, const ProviderMetadata& metadata,
    const db::SsoProvider& provider, std::string_view code, std::string_view verifier,
    std::string_view redirect_uri, const std::optional<std::string>& secret);

// GETs the userinfo endpoint with the access token as Bearer; Userinfo with the transport text.
std::expected<nlohmann::json, OidcError> fetch_userinfo(const outbound::OutgoingHttp& http,
                                                        const ProviderMetadata& metadata,
                                                        std::string_view access_token);

// What the callback needs of the provider's leg of a sign-in.
struct OidcCodeRedemption {
  std::string code;
  std::string pkce_verifier;
  std::string nonce;
  std::string redirect_uri;
};

// Discovery, the code exchange, the ID token's checks and its claims, then (when it could help)
// userinfo: the claims record for the login transaction, or the OidcError that ends the login.
// A userinfo call that fails or answers for someone else never ends it: it is logged as a
// warning under the sign-in's target, naming the provider's slug, and the token's claims stand.
std::expected<OidcUserClaims, OidcError> redeem_oidc_code(const OidcClient& client,
                                                          const db::SsoProvider& provider,
                                                          const crypto::EncryptionKey* secret_key,
                                                          const OidcCodeRedemption& redemption,
                                                          Timestamp at = now());

}  // namespace quorvel::logic
