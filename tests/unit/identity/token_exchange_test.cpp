// The token request of a sign-in as built: where the client secret comes from, how the client
// authenticates, the form it sends and the callback URL it repeats.
#include "logic/identity/oidc/token_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "support/encryption_keys.hpp"
#include "support/env.hpp"

namespace quorvel::testing::token_exchange_test {
namespace {


// The variable name that the slug "acme-one" leads to, with the dash turned into an underscore. It
// has to change together with the slug set in the test of the secret's sources.
constexpr const char* kSecretVariable = "QUORVEL_SSO_ACME_ONE_CLIENT_SECRET";

// The placeholder keeps an absent header apart from one that is present but empty.
std::string header(const outbound::OutgoingRequest& request, std::string_view name) {
  return std::string(outbound::header_value(request.headers, name).value_or("(none)"));
}

TEST(TokenExchangeTest, TheClientAuthenticatesAsTheDocumentAllows) {
  logic::ProviderMetadata metadata;
  metadata.token_endpoint = "https://idp.example.com/token";
  db::SsoProvider provider;
  // The blank and the colon are there to test the encoding. A colon separates the id from the
  // secret in Basic credentials, so one inside the id must be escaped before the two are joined:
  // "web app:1" becomes "web+app%3A1".
  provider.client_id = "web app:1";
  const std::string base = "grant_type=authorization_code&code=c%2F1&redirect_uri=https%3A%2F%2Fq.example.com%2Fcb&code_verifier=v";
  const std::string basic = logic::basic_authorization_value("web app:1", "s&e cret");
  EXPECT_EQ(basic, "Basic " + crypto::base64_encode("web+app%3A1:s%26e+cret"));
  struct Case {
    std::vector<std::string> methods;
    std::optional<std::string> secret;
    std::string authorization;
    std::string body;
  };
  // With a secret, the Basic header is used unless client_secret_post is listed without
  // client_secret_basic; the order of the list does not matter, and an empty or unfamiliar list
  // also leads to Basic. Only then do the id and the secret go into the form. Without a secret
  // there is no Authorization header, and the form names the client by its id alone.
  for (const auto& c : std::vector<Case>{
           {{}, "s&e cret", basic, base},
           {{"client_secret_post", "client_secret_basic"}, "s&e cret", basic, base},
           {{"client_secret_basic", "client_secret_post"}, "s&e cret", basic, base},
           {{"private_key_jwt"}, "s&e cret", basic, base},
           {{"client_secret_post"}, "s&e cret", "(none)",
            base + "&client_id=web+app%3A1&client_secret=s%26e+cret"},
           {{"client_secret_post"}, std::nullopt, "(none)", base + "&client_id=web+app%3A1"},
           {{}, std::nullopt, "(none)", base + "&client_id=web+app%3A1"},
       }) {
    SCOPED_TRACE(c.methods.empty() ? "none listed" : c.methods.front());
    metadata.token_endpoint_auth_methods_supported = c.methods;
    const auto request = logic::build_token_request(
        metadata, provider, "c/1", "v", "https://q.example.com/cb", c.secret);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, metadata.token_endpoint);
    EXPECT_EQ(header(request, "Authorization"), c.authorization);
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, c.body);
  }
  // Slashes at the end of the base are dropped. An identity provider compares this URL with the
  // one from the authorization request, so both must be built in the same way.
  EXPECT_EQ(logic::oidc_callback_url("https://q.example.com//", "acme"),
            "https://q.example.com/api/v1/auth/sso/acme/callback");
  EXPECT_EQ(logic::oidc_callback_url("http://127.0.0.1:8080", "a-b"),
            "http://127.0.0.1:8080/api/v1/auth/sso/a-b/callback");
}

TEST(TokenExchangeTest, TheClientSecretComesFromTheEnvironmentOrTheSealedStore) {
  const auto key = make_test_key(1);
  const auto other_key = make_test_key(100);
  db::SsoProvider provider;
  provider.id = Uuid::parse("3f2b8f0c-4c61-4a2e-9a55-0b8e4f1d2c77").value();
  provider.slug = "acme-one";
  // The provider is captured by reference, so each call sees the sealed value assigned last.
  const auto resolve = [&](const crypto::EncryptionKey* with) {
    return logic::resolve_client_secret(provider, with);
  };
  {
    const ScopedEnv unset(kSecretVariable, nullptr);
    EXPECT_EQ(resolve(&key).value(), std::nullopt);  // a public client
    // The provider's id goes in as associated data, which ties the sealed text to this record:
    // copied to another provider, it would no longer open.
    provider.client_secret_enc =
        crypto::seal(key, "stored secret", crypto::record_id_associated_data(provider.id)).value();
    EXPECT_EQ(resolve(&key).value(), "stored secret");
    // A wrong key and altered data give the same message, as authenticated decryption cannot tell
    // them apart.
    EXPECT_EQ(resolve(&other_key).error().message(),
              "token exchange failed: client secret unavailable: failed to decrypt value: wrong "
              "key or tampered data");
    EXPECT_EQ(resolve(nullptr).error().message(),
              "token exchange failed: client secret unavailable: QUORVEL_ENCRYPTION_KEY is not "
              "set");
  }
  {
    // Sealed for another provider: the associated data differs.
    const ScopedEnv unset(kSecretVariable, nullptr);
    provider.client_secret_enc = crypto::seal(key, "stored secret", "another id").value();
    EXPECT_EQ(resolve(&key).error().kind, logic::OidcErrorKind::TokenExchange);
    // A value that cannot even be decoded is reported as malformed, which differs from the message
    // for a failed decryption.
    provider.client_secret_enc = "not base64!";
    EXPECT_EQ(resolve(&key).error().message(),
              "token exchange failed: client secret unavailable: encrypted value is malformed");
  }
  {
    // The variable wins even over a stored secret that cannot be opened.
    const ScopedEnv set(kSecretVariable, " from env ");
    // No key is needed when the variable supplies the secret, and its blanks are kept.
    EXPECT_EQ(resolve(nullptr).value(), " from env ");
  }
  {
    // An empty variable does not count as a secret, so the stored value is consulted. That is
    // still the malformed text from above, hence the failure.
    const ScopedEnv empty(kSecretVariable, "");
    EXPECT_FALSE(resolve(&key).has_value());
  }
}

}  // namespace
}  // namespace quorvel::testing::token_exchange_test
