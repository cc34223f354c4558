// The provider leg of a sign-in against the fake provider: discovery, the code exchange, the ID
// token, userinfo and its warnings, the key cache and its forced refresh, in clear and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "logic/identity/oidc/oidc_authorize.hpp"
#include "logic/identity/oidc/token_exchange.hpp"
#include "support/env.hpp"
#include "support/integrations/fake_oidc_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"

namespace quorvel::testing::oidc_redemption_test {
namespace {

using logic::OidcClient;
using Json = nlohmann::json;

// Runs the provider leg of a sign-in from issued code to claims, with the fake provider playing
// the other side. A test gets a code bound to a nonce, a PKCE challenge and a redirect URI, then
// hands the matching values to redeem_oidc_code, which discovers the provider, calls the token
// endpoint, checks the ID token and asks userinfo when the token leaves gaps. Failures are made by
// scripting one reply or by changing one value between issue and redemption. Hit counts show which
// steps were reached and which came from the cache.
constexpr const char* kSecretVariable = "QUORVEL_SSO_ACME_ONE_CLIENT_SECRET";

db::SsoProvider provider_for(const FakeOidcProvider& idp) {
  db::SsoProvider provider;
  provider.id = Uuid::parse("3f2b8f0c-4c61-4a2e-9a55-0b8e4f1d2c77").value();
  // The client secret is looked up under a name made from the slug: acme-one becomes ACME_ONE in
  // kSecretVariable. Change the two together.
  provider.slug = "acme-one";
  // Taken from the running provider, whose address is known once it has been constructed.
  provider.issuer_url = idp.issuer();
  provider.client_id = idp.client().client_id;
  provider.groups_claim = "groups";
  provider.role_sync_mode = "off";
  provider.enabled = true;
  provider.protocol = "oidc";
  return provider;
}

// The provider leg against the fake provider: a code issued as its authorize step would, then
// redeemed as the callback does.
class OidcRedemptionTest : public ::testing::Test {
 protected:
  explicit OidcRedemptionTest(LoopbackTls tls = {}) : idp_(std::move(tls)) {
    // The keys are published before the first login because the client caches what it reads. A
    // later publication is seen after a forced refresh.
    idp_.publish_keys();
    provider_ = provider_for(idp_);
  }

  logic::OidcCodeRedemption redemption() {
    // The counter gives each login its own verifier. The first is verifier-1, which a test below
    // looks for in the token request.
    const std::string verifier = "verifier-" + std::to_string(++logins_);
    const std::string redirect_uri = "http://127.0.0.1:9/api/v1/auth/sso/acme-one/callback";
    // The provider stores the challenge and redirect URI with the code and compares them at the
    // token endpoint. A test that wants a mismatch changes the returned values, not the issued
    // ones.
    return {.code = idp_.issue_code("nonce-1", logic::pkce_challenge(verifier), redirect_uri),
            .pkce_verifier = verifier,
            .nonce = "nonce-1",
            .redirect_uri = redirect_uri};
  }
  std::expected<logic::OidcUserClaims, logic::OidcError> redeem(
      const logic::OidcCodeRedemption& with) {
    // The secret is in the environment for this call alone. A test that needs another secret or
    // another client calls redeem_oidc_code itself, since this line would set the provider's own
    // again.
    const ScopedEnv secret(kSecretVariable, idp_.client().secret);
    return logic::redeem_oidc_code(client_, provider_, nullptr, with);
  }
  std::expected<logic::OidcUserClaims, logic::OidcError> redeem() { return redeem(redemption()); }
  std::string failure() {
    const auto result = redeem();
    // A success gives a text that equals no error message, so a test expecting a failure reports
    // it plainly.
    return result ? "signed in" : result.error().message();
  }
  std::expected<logic::TokenSet, logic::OidcError> exchange(const logic::OidcCodeRedemption& with) {
    // Calls the token endpoint without the ID token and userinfo steps, and passes the secret
    // directly. The entry is kept in a local because the metadata is passed on by dereferencing
    // it.
    const auto entry = client_.discover(provider_.issuer_url).value();
    return logic::exchange_authorization_code(client_.http(), *entry->metadata, provider_,
                                              with.code, with.pkce_verifier, with.redirect_uri,
                                              idp_.client().secret);
  }

  FakeOidcProvider idp_;
  // Runs on the real clock, so the minute between forced key refreshes is a real one in these
  // tests.
  OidcClient client_{outbound::curl_outgoing_http()};
  db::SsoProvider provider_;
  int logins_ = 0;
};

TEST_F(OidcRedemptionTest, ACodeBecomesTheClaimsOfTheSignedInPerson) {
  idp_.set_token_recipe({.alg = "ES256", .claims = {{"name", "Fay User"}, {"groups", {"g1"}}}});
  const auto claims = redeem().value();
  EXPECT_EQ(claims.sub, "fake-user-1");
  EXPECT_EQ(claims.email, "fake.user@example.com");
  EXPECT_TRUE(claims.email_verified);
  EXPECT_EQ(claims.name, "Fay User");
  EXPECT_EQ(claims.id_token_claims.at("groups"), Json({"g1"}));
  // The ID token already carries a verified email, so userinfo is not asked although an access
  // token was issued.
  EXPECT_EQ(claims.userinfo_claims, std::nullopt);
  EXPECT_EQ(idp_.hits("/userinfo"), 0u);

  // The token request the provider saw: the form with the verifier, Basic authentication.
  const auto token_calls = idp_.requests("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_TRUE(token_calls[0].header("Authorization")->starts_with("Basic "));
  EXPECT_NE(token_calls[0].body.find("code_verifier=verifier-1"), std::string::npos);
  // The secret travels in the Authorization header and must not be repeated in the form.
  EXPECT_EQ(token_calls[0].body.find("client_secret"), std::string::npos);

  // The second login is served from the cache: one document and one key set in all.
  ASSERT_TRUE(redeem().has_value());
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(idp_.hits("/jwks"), 1u);
  EXPECT_EQ(idp_.hits("/token"), 2u);
}

TEST_F(OidcRedemptionTest, APublicClientAndAPostingClientAreServedToo) {
  // Without a secret the provider is a public client: the request has no Authorization header, and
  // the PKCE verifier ties it to the login.
  idp_.set_client({.client_id = idp_.client().client_id, .secret = std::nullopt});
  ASSERT_TRUE(redeem().has_value());
  EXPECT_EQ(idp_.requests("/token").back().header("Authorization"), std::nullopt);

  idp_.set_client({.client_id = idp_.client().client_id, .secret = "posted"});
  auto document = idp_.default_document();
  document["token_endpoint_auth_methods_supported"] = {"client_secret_post"};
  idp_.set_document(document);
  // client_ has the earlier document in its cache and would go on using Basic. A new client reads
  // the changed authentication methods.
  const OidcClient fresh(outbound::curl_outgoing_http());
  const ScopedEnv secret(kSecretVariable, "posted");
  ASSERT_TRUE(logic::redeem_oidc_code(fresh, provider_, nullptr, redemption()).has_value());
  // The leading ampersand shows that the secret is a field of the form and not part of another
  // value.
  EXPECT_NE(idp_.requests("/token").back().body.find("&client_secret=posted"), std::string::npos);
}

TEST_F(OidcRedemptionTest, TheTokenAnswerFailsWithItsText) {
  const std::string path = "/token";
  // One byte over the limit. The content is blank, but the size is reported and not the missing
  // JSON.
  const std::string big(logic::kOidcDocumentLimit + 1, ' ');
  struct Case {
    const char* name;
    LoopbackReply reply;
    std::string message;
  };
  // An id_token that is repeated or not a string makes the answer unreadable. One that is absent
  // or null leaves it readable but useless for a sign-in, and that has its own text. The OAuth
  // error code in the 400 body does not appear in the message.
  const std::vector<Case> cases = {
      {"an OAuth error", {.status = 400, .body = R"({"error":"invalid_grant"})"},
       "token exchange failed: HTTP 400"},
      {"a redirect", {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "token exchange failed: HTTP 302"},
      {"a server error", {.status = 500}, "token exchange failed: HTTP 500"},
      {"an oversized answer", {.status = 200, .body = big},
       "token exchange failed: response body exceeds 1 MiB"},
      {"no JSON", {.status = 200, .body = "id_token=x"},
       "token exchange failed: response is not valid JSON"},
      {"an id_token given twice", {.status = 200, .body = R"({"id_token":"a","id_token":"b"})"},
       "token exchange failed: response is not valid JSON"},
      {"a numeric id_token", {.status = 200, .body = R"({"id_token":5})"},
       "token exchange failed: response is not valid JSON"},
      {"an access token alone", {.status = 200, .body = R"({"access_token":"at"})"},
       "token exchange failed: token response has no id_token"},
      {"a null id_token", {.status = 200, .body = R"({"id_token":null,"token_type":"Bearer"})"},
       "token exchange failed: token response has no id_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.script(path, c.reply);
    // Token answers are not cached, so each case makes a new login that takes the scripted reply.
    // Discovery comes from memory after the first.
    EXPECT_EQ(failure(), c.message);
  }
  EXPECT_EQ(idp_.hits("/elsewhere"), 0u);

  // The fake's own checks: the redirect URI and the verifier of the authorize request, the
  // client's secret, and a code redeemed once.
  auto with = redemption();
  // Changed after the code was issued, so the provider sees a redirect URI other than the one it
  // stored.
  with.redirect_uri += "x";
  EXPECT_EQ(exchange(with).error().message(), "token exchange failed: HTTP 400");
  with = redemption();
  with.pkce_verifier += "x";
  EXPECT_EQ(exchange(with).error().message(), "token exchange failed: HTTP 400");
  with = redemption();
  // The code works with unchanged values, which shows that the two refusals above came from the
  // altered ones. Using it again right after must fail.
  const auto tokens = exchange(with).value();
  EXPECT_TRUE(tokens.access_token.has_value());
  EXPECT_EQ(exchange(with).error().message(), "token exchange failed: HTTP 400");
  {
    // redeem() would put the right secret back, so the redemption is called directly. The provider
    // answers 401 for the client itself and 400 for a bad code.
    const ScopedEnv secret(kSecretVariable, "wrong secret");
    EXPECT_EQ(logic::redeem_oidc_code(client_, provider_, nullptr, redemption()).error().message(),
              "token exchange failed: HTTP 401");
  }
}

TEST_F(OidcRedemptionTest, ARefusedIdTokenIsAnIdTokenFailure) {
  struct Case {
    IdTokenRecipe recipe;
    std::string text;
  };
  // Each recipe spoils one thing. A sub of blanks counts as missing, HS256 is refused by name, and
  // "none" already fails when the header is read.
  for (const auto& c : std::vector<Case>{
           {{.alg = "RS256", .claims = {{"nonce", "replayed"}}}, "nonce mismatch"},
           {{.alg = "PS256", .claims = {{"sub", "   "}}}, "missing sub"},
           {{.alg = "HS256"}, "signature algorithm HS256 is not accepted"},
           {{.alg = "none"}, "malformed token header"},
           {{.alg = "ES256", .claims = {{"aud", "someone-else"}}}, "audience mismatch"},
       }) {
    SCOPED_TRACE(c.text);
    idp_.set_token_recipe(c.recipe);
    const auto result = redeem();
    ASSERT_FALSE(result.has_value());
    // The kind separates a refused token from a failed exchange. The text is bare here, while
    // message() puts "id_token invalid: " before it, as the rotation test shows.
    EXPECT_EQ(result.error().kind, logic::OidcErrorKind::IdToken);
    EXPECT_EQ(result.error().text, c.text);
  }
}

TEST_F(OidcRedemptionTest, AKeyRotationIsFollowedByOneForcedKeyDownload) {
  ASSERT_TRUE(redeem().has_value());
  idp_.rotate_keys();
  idp_.publish_keys();
  // The cached set lacks the new signing key, so the client reads the key set once more and tries
  // again. The document is not fetched a second time.
  ASSERT_TRUE(redeem().has_value());
  EXPECT_EQ(idp_.hits("/jwks"), 2u);
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);
  // A further rotation within the minute: the keys are not read again.
  idp_.rotate_keys();
  idp_.publish_keys();
  // The one forced refresh of this minute is spent, so the login fails on the cached keys although
  // the provider already publishes the right ones.
  EXPECT_EQ(failure(), "id_token invalid: no matching signing key");
  EXPECT_EQ(idp_.hits("/jwks"), 2u);
}

TEST_F(OidcRedemptionTest, UserinfoFillsTheGapsAndItsFailuresOnlyWarn) {
  // With no email in the token there is a gap to fill, and this is what makes the client ask
  // userinfo.
  idp_.set_token_recipe({.alg = "RS256", .claims = {{"email", nullptr}, {"email_verified", nullptr}}});
  idp_.set_userinfo({{"sub", "fake-user-1"}, {"email", "from.userinfo@example.com"},
                     {"email_verified", "true"}, {"given_name", "Info"}});
  LogCapture log;
  auto claims = redeem().value();
  EXPECT_EQ(claims.email, "from.userinfo@example.com");
  // Userinfo sent the string "true" and not a boolean; both count as verified.
  EXPECT_TRUE(claims.email_verified);
  EXPECT_EQ(claims.given_name, "Info");
  ASSERT_TRUE(claims.userinfo_claims.has_value());
  const auto calls = idp_.requests("/userinfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].header("Authorization")->starts_with("Bearer "));
  EXPECT_EQ(calls[0].header("Accept"), "application/json");

  struct Case {
    const char* name;
    std::optional<LoopbackReply> reply;
    Json userinfo;
    std::string warning;
  };
  // An answer about another subject is "ignored", and one that could not be had is "failed". The
  // stalled case sends part of a body and then waits for the client's own time limit.
  const std::vector<Case> cases = {
      {"another subject", std::nullopt, {{"sub", "intruder"}, {"email", "intruder@example.com"}},
       "SSO userinfo for provider 'acme-one' ignored: userinfo failed: userinfo sub does not "
       "match id_token sub"},
      {"a server error", LoopbackReply{.status = 500}, {},
       "SSO userinfo for provider 'acme-one' failed: userinfo failed: HTTP 500"},
      {"no JSON", LoopbackReply{.status = 200, .body = "<html>"}, {},
       "SSO userinfo for provider 'acme-one' failed: userinfo failed: response is not valid JSON"},
      {"a stalled answer", LoopbackReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{", .stall = true}, {},
       "SSO userinfo for provider 'acme-one' failed: userinfo failed: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a warning left by the case before could satisfy the check below.
    log.clear();
    if (c.reply) idp_.script("/userinfo", *c.reply);
    // The first case leaves its userinfo in place for the later ones. They do not see it, because
    // a scripted reply is served first.
    if (!c.userinfo.is_null()) idp_.set_userinfo(c.userinfo);
    // The value() call is part of the test: the sign-in succeeds without userinfo, and no field of
    // the rejected answer reaches the claims.
    claims = redeem().value();
    EXPECT_EQ(claims.email, std::nullopt);
    EXPECT_EQ(claims.userinfo_claims, std::nullopt);
    EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
  }

  // Without an access token there is nothing to ask with.
  const auto before = idp_.hits("/userinfo");
  // Made by hand so that the token answer can leave out the access token. The nonce must be the
  // one redemption() uses, or the ID token would be refused first.
  const std::string token = idp_.make_id_token(
      {.alg = "RS256", .claims = {{"email", nullptr}, {"email_verified", nullptr}}}, "nonce-1");
  idp_.script("/token", {.status = 200, .body = Json{{"id_token", token}}.dump()});
  EXPECT_EQ(redeem().value().email, std::nullopt);
  EXPECT_EQ(idp_.hits("/userinfo"), before);
}

// The same leg over TLS, trusted through the throwaway authority SSL_CERT_FILE names.
TEST_F(OidcRedemptionTest, ASignInPastTheWaitLimitFailsAtOnceAndOneWithinItWaitsOnce) {
  OidcClient client{outbound::curl_outgoing_http(), [] { return std::chrono::steady_clock::now(); },
                    logic::OidcClientOptions{.wait_limit = 1}};
  // Both attempts use this one code. That works because the refused attempt stops before the token
  // endpoint and does not spend it.
  const auto with = redemption();
  const auto redeem_with = [&](const OidcClient& by) {
    const ScopedEnv secret(kSecretVariable, idp_.client().secret);
    return logic::redeem_oidc_code(by, provider_, nullptr, with);
  };
  {
    // Another worker holds the one permit.
    const auto held = client.enter_provider_wait();
    ASSERT_TRUE(held.has_value());
    // The attempt runs on another thread because this one holds the permit and would pass on the
    // strength of it.
    auto turned_away = std::async(std::launch::async, [&] { return redeem_with(client); });
    EXPECT_EQ(turned_away.get().error().message(),
              "token exchange failed: too many identity provider requests in flight");
  }
  // The permit is asked for before any provider call. Here the held one has been given back, so
  // the next login has to take its own.
  EXPECT_EQ(idp_.hits("/token"), 0u);
  // Alone, its discovery, keys and token call go through on the one permit it holds.
  EXPECT_EQ(redeem_with(client).value().sub, "fake-user-1");
  // The permit taken for the whole redemption is released at its end, which leaves room for the
  // next sign-in.
  EXPECT_EQ(client.provider_waits(), 0u);
}

// Separate from the fixture above because the certificates and both authorities come from
// LoopbackTlsTest.
class OidcRedemptionTlsTest : public LoopbackTlsTest {};

TEST_F(OidcRedemptionTlsTest, AProviderOverHttpsIsVerifiedAgainstTheAuthority) {
  FakeOidcProvider idp({.cert_file = certificate_->cert_file, .key_file = certificate_->key_file});
  idp.publish_keys();
  auto provider = provider_for(idp);
  ASSERT_TRUE(provider.issuer_url.starts_with("https://"));
  const ScopedEnv secret(kSecretVariable, idp.client().secret);
  // The client is a parameter because each block below needs a new one, and each call issues its
  // own code, as a code can be redeemed once.
  const auto login = [&](OidcClient& client) {
    const std::string redirect = "https://q.example.com/api/v1/auth/sso/acme-one/callback";
    return logic::redeem_oidc_code(
        client, provider, nullptr,
        {.code = idp.issue_code("n", logic::pkce_challenge("v"), redirect),
         .pkce_verifier = "v",
         .nonce = "n",
         .redirect_uri = redirect});
  };
  {
    // The variable is set before the client is built and stays set through the login, so the whole
    // exchange runs under this authority.
    const ScopedEnv trust("SSL_CERT_FILE", authority_->ca_file());
    OidcClient client(outbound::curl_outgoing_http());
    EXPECT_EQ(login(client).value().sub, "fake-user-1");
  }
  {
    const ScopedEnv trust("SSL_CERT_FILE", other_authority_->ca_file());
    // A new client matters here: the earlier one holds the discovery in its cache and would not
    // need a handshake to read it again.
    OidcClient client(outbound::curl_outgoing_http());
    // The other authority did not issue the certificate, so the connection fails at discovery and
    // the code is not sent. The text does not tell this from a closed port.
    EXPECT_EQ(login(client).error().message(),
              "discovery failed: discovery document: connection failed");
  }
}

}  // namespace
}  // namespace quorvel::testing::oidc_redemption_test
