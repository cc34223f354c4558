/*
 * Turns a provider's authorization code into a claims record through a chain of std::expected
 * steps, where the first error ends the sign-in. redeem_oidc_code drives the chain: it hands the
 * discovered metadata and the client secret to the token exchange, then feeds the returned ID
 * token into validation and claim extraction. Failures of the token and userinfo calls share one
 * HTTP error text but carry different error kinds. Nothing is kept here between calls; metadata,
 * secret and tokens are passed along.
 */
#include "logic/identity/oidc/token_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "logic/identity/oidc/id_token.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

OidcError token_exchange_error(std::string text) {
  return {OidcErrorKind::TokenExchange, std::move(text)};
}

bool lists(const std::vector<std::string>& methods, std::string_view method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// decode_token_response uses these positions as indexes: 0 is id_token and 1 is access_token, so
// reordering the list would hand out the wrong token. The member at 2, token_type, is checked for
// its type but its value is not used.
constexpr std::array<std::string_view, 3> kTokenMembers = {"id_token", "access_token",
                                                          "token_type"};

// The token answer's members of ours, each an optional text (null is absent); any of them of
// another type or given twice makes the answer unreadable.
std::optional<TokenSet> decode_token_response(const std::string& body, bool& has_id_token) {
  const auto answer = parse_object_without_repeats(body, kTokenMembers);
  if (!answer) return std::nullopt;
  std::array<std::optional<std::string>, 3> texts;
  for (std::size_t i = 0; i < kTokenMembers.size(); ++i) {
    const auto found = answer->find(kTokenMembers[i]);
    if (found == answer->end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    texts[i] = found->get<std::string>();
  }
  // An empty string still counts as present: the flag tells a missing id_token from an empty one,
  // which value_or below would make look alike. Empty text is left to validate_id_token.
  has_id_token = texts[0].has_value();
  return TokenSet{.id_token = texts[0].value_or(""), .access_token = texts[1]};
}

}  // namespace

std::expected<std::optional<std::string>, OidcError> resolve_client_secret(
    const db::SsoProvider& provider, const crypto::EncryptionKey* key) {
  if (auto from_env = sso_client_secret_env_var(provider.slug)) return from_env;
  if (!provider.client_secret_enc) return std::optional<std::string>{};
  const auto unavailable = [](crypto::SecretBoxError error) {
    return std::unexpected(token_exchange_error(
        fmt::format("client secret unavailable: {}", crypto::error_text(error))));
  };
  // The key matters only from here on. Environment secrets and public clients have already
  // returned, so a null key fails only a provider that relies on its stored secret.
  if (key == nullptr) return unavailable(crypto::SecretBoxError::KeyNotSet);
  // The id must be the one the secret was sealed with, since differing associated data makes
  // opening fail.
  auto opened = crypto::open(*key, *provider.client_secret_enc,
                             crypto::record_id_associated_data(provider.id));
  if (!opened) return unavailable(opened.error());
  return std::optional<std::string>(std::move(*opened));
}

std::string oidc_callback_url(std::string_view base, std::string_view slug) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/api/v1/auth/sso/{}/callback", base, slug);
}

// With a secret, {"client_secret_post"} gives Post, while {"client_secret_post",
// "client_secret_basic"} and an empty list both give Basic, which is also OpenID discovery's
// default when the list is absent. Without a secret the list is not looked at.
ClientAuthentication choose_client_authentication(const std::vector<std::string>& methods,
                                                  bool has_secret) {
  if (!has_secret) return ClientAuthentication::IdOnly;
  if (lists(methods, "client_secret_post") && !lists(methods, "client_secret_basic"))
    return ClientAuthentication::Post;
  return ClientAuthentication::Basic;
}

// Encoding each half before joining keeps the separating colon unambiguous: id "a:b" with secret
// "c" becomes "a%3Ab:c" before Base64.
std::string basic_authorization_value(std::string_view client_id, std::string_view secret) {
  return "Basic " +
         crypto::base64_encode(text::form_encode(client_id) + ":" + text::form_encode(secret));
}

outbound::OutgoingRequest build_token_request(const ProviderMetadata& metadata,
                                              const db::SsoProvider& provider,
                                              std::string_view code, std::string_view verifier,
                                              std::string_view redirect_uri,
                                              const std::optional<std::string>& secret) {
  // These fields go out with every authentication method; the switch below may add to them, so the
  // body is encoded last. The redirect_uri has to equal the one in the authorization request, and
  // the verifier has to match its PKCE challenge, or the provider refuses the code.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_verifier", std::string(verifier)}};
  outbound::OutgoingRequest request{
      .method = "POST",
      .url = metadata.token_endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = std::nullopt};
  switch (choose_client_authentication(metadata.token_endpoint_auth_methods_supported,
                                       secret.has_value())) {
    case ClientAuthentication::Basic:
      // The secret can be dereferenced because an absent one always leads to IdOnly. The client id
      // travels in the header alone here, not in the body.
      request.headers.emplace_back("Authorization",
                                   basic_authorization_value(provider.client_id, *secret));
      break;
    case ClientAuthentication::Post:
      pairs.emplace_back("client_id", provider.client_id);
      pairs.emplace_back("client_secret", *secret);
      break;
    case ClientAuthentication::IdOnly:
      pairs.emplace_back("client_id", provider.client_id);
      break;
  }
  request.body = form_encode_pairs(pairs);
  return request;
}

std::expected<TokenSet, OidcError> exchange_authorization_code(
    const outbound::OutgoingHttp& http, const ProviderMetadata& metadata,
    const db::SsoProvider& provider, std::string_view code, std::string_view verifier,
    std::string_view redirect_uri, const std::optional<std::string>& secret) {
  const auto failed = [](const OidcHttpError& error) {
    return std::unexpected(token_exchange_error(describe_oidc_http_error(error)));
  };
  const auto answer = http.send(
      build_token_request(metadata, provider, code, verifier, redirect_uri, secret),
      oidc_request_limits());
  if (!answer) return failed(classify_outgoing_failure(answer.error()));
  // An error answer's body is not read: the provider's own description is not reported.
  if (answer->status < 200 || answer->status > 299)
    return failed({OidcHttpErrorKind::Status, answer->status});
  const auto body = fetch_json_limited(*answer);
  if (!body) return failed(body.error());
  bool has_id_token = false;
  auto tokens = decode_token_response(*body, has_id_token);
  if (!tokens) return failed({OidcHttpErrorKind::InvalidJson});
  // An OAuth answer with just an access token is well formed but cannot sign anyone in, so it gets
  // its own message.
  if (!has_id_token) return std::unexpected(token_exchange_error("token response has no id_token"));
  return std::move(*tokens);
}

std::expected<Json, OidcError> fetch_userinfo(const outbound::OutgoingHttp& http,
                                              const ProviderMetadata& metadata,
                                              std::string_view access_token) {
  const auto failed = [](const OidcHttpError& error) {
    return std::unexpected(OidcError{OidcErrorKind::Userinfo, describe_oidc_http_error(error)});
  };
  // redeem_oidc_code checks for the endpoint before calling; another caller without one gets a
  // request failure and nothing is sent.
  if (!metadata.userinfo_endpoint) return failed({OidcHttpErrorKind::RequestFailed});
  const auto answer = http.send(
      {.method = "GET",
       .url = *metadata.userinfo_endpoint,
       .headers = {{"Authorization", fmt::format("Bearer {}", access_token)},
                   {"Accept", "application/json"}},
       .body = std::nullopt},
      oidc_request_limits());
  if (!answer) return failed(classify_outgoing_failure(answer.error()));
  auto value = read_json_response(*answer);
  if (!value) return failed(value.error());
  return std::move(*value);
}

std::expected<OidcUserClaims, OidcError> redeem_oidc_code(const OidcClient& client,
                                                          const db::SsoProvider& provider,
                                                          const crypto::EncryptionKey* secret_key,
                                                          const OidcCodeRedemption& redemption,
                                                          Timestamp at) {
  // One permit for every wait of this sign-in: the discoveries, a forced key refresh, the token
  // and userinfo calls.
  const auto waiting = client.enter_provider_wait();
  if (!waiting) return std::unexpected(token_exchange_error(std::string(kIdentityWaitsExhausted)));
  const auto discovered = client.discover(provider.issuer_url);
  if (!discovered) return std::unexpected(discovered.error());
  // Resolved before the exchange, so a secret that cannot be opened fails while the code is still
  // unspent; authorization codes are meant for a single use.
  const auto secret = resolve_client_secret(provider, secret_key);
  if (!secret) return std::unexpected(secret.error());
  const auto tokens = exchange_authorization_code(
      client.http(), *(*discovered)->metadata, provider, redemption.code,
      redemption.pkce_verifier, redemption.redirect_uri, *secret);
  if (!tokens) return std::unexpected(tokens.error());

  // Asked again for the keys: normally the cache answers, but the first answer may have aged out.
  const auto entry = client.discover(provider.issuer_url);
  if (!entry) return std::unexpected(entry.error());
  // Claims are taken only from a token that passed these checks. The nonce ties the token to the
  // login that was started.
  const auto claims =
      validate_id_token(client, provider, **entry, tokens->id_token, redemption.nonce, at);
  if (!claims) return std::unexpected(claims.error());
  auto record = claims_from_id_token(*claims);
  if (!record) return std::unexpected(OidcError{OidcErrorKind::IdToken, record.error()});

  // Refers to metadata reached through entry, so entry has to stay in scope until the userinfo
  // call is done.
  const auto& metadata = *(*entry)->metadata;
  // All three conditions must hold. For example, with the e-mail present and role_sync_mode "off",
  // no request is made even if the provider offers the endpoint.
  if (userinfo_could_help(*record, provider.role_sync_mode, provider.groups_claim) &&
      metadata.userinfo_endpoint && tokens->access_token) {
    const auto logger = log::get(kSsoAuthLogTarget);
    const auto answer = fetch_userinfo(client.http(), metadata, *tokens->access_token);
    if (!answer) {
      logger->warn("SSO userinfo for provider '{}' failed: {}", provider.slug,
                   answer.error().message());
    } else if (auto merged = merge_userinfo_claims(*record, *answer); !merged) {
      // A refused merge left the record untouched, so the return below still delivers the token's
      // own claims.
      logger->warn("SSO userinfo for provider '{}' ignored: {}", provider.slug,
                   OidcError{OidcErrorKind::Userinfo, merged.error()}.message());
    }
  }
  return std::move(*record);
}

}  // namespace quorvel::logic
