// The start of a browser sign-in over HTTP: the checks before any provider work and their
// codes, the OIDC branch against a fake provider's discovery, the SAML branch sending its
// AuthnRequest, the state cookie, and what is stored (only on success).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "logic/identity/saml/authn_request.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "support/integrations/fake_oidc_provider.hpp"
#include "support/log_capture.hpp"
#include "support/saml_redirect.hpp"
#include "support/test_app.hpp"
#include "support/url_query.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_authorize_test {
namespace {

// Drives the authorize endpoint of a running test server and checks the answer through the HTTP
// reply, the logged warnings and the rows in sso_login_states. A test first writes its providers
// straight into the database, then calls authorize, takes the state out of the Location header and
// uses its SHA-256 to find the stored login. Refusals come in two shapes: a redirect to the login
// page with an ssoError code, or an error status such as 429 or 503 with a JSON body. The fixtures
// differ mainly in configuration: with a public base, without one, and with small limits.
constexpr std::string_view kUi = "https://ui.example.com";
constexpr std::string_view kPublicBase = "https://quorvel.example.com";
// A 32-byte SHA-256 digest in unpadded base64url, the form of a PKCE S256 challenge, is 43
// characters long. The refusal table tries 42 and 44 to pin both sides of that length.
const std::string kChallenge(43, 'c');


TestAppOptions with_public_base(std::optional<std::string> base,
                                std::function<void(config::Config&)> more) {
  TestAppOptions options;
  options.configure = [base, more](config::Config& config) {
    config.allowed_origin = std::string(kUi);
    config.public_base_url = base;
    if (more) more(config);
  };
  return options;
}

class SsoAuthorizeTest : public ::testing::Test {
 protected:
  // The default base ends in a slash while the expected callback URLs have a single one between
  // host and path, so the join is covered too. A derived fixture passes std::nullopt to leave the
  // base unset.
  explicit SsoAuthorizeTest(std::optional<std::string> public_base = std::string(kPublicBase) + "/",
                            std::function<void(config::Config&)> more = {})
      : app_(with_public_base(std::move(public_base), std::move(more))) {}

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Writes the row with plain SQL, so a test can store a provider with an unusable issuer. The
  // values are pasted between single quotes, and an argument that holds a quote would break the
  // statement. The OIDC test expects the scopes in the order stored here.
  std::string add_provider(const std::string& slug, const std::string& issuer, bool enabled = true,
                           const std::string& protocol = "oidc") {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                 "scopes, enabled, protocol) VALUES ('" + id + "', '" + slug + "', '" + slug +
                 "', '" + issuer + "', 'quorvel-client', '{email,openid}', " +
                 (enabled ? "TRUE" : "FALSE") + ", '" + protocol + "')");
    return id;
  }

  // A SAML provider whose service-provider entity ID is `entity` and, unless none is given,
  // settings with that single sign-on URL.
  std::string add_saml_provider(const std::string& slug, std::optional<std::string> sso_url,
                                const std::string& entity = "https://sp.example.com/metadata") {
    const std::string id = add_provider(slug, "https://idp.example.com/entity", true, "saml");
    std::string quoted;
    // Doubles each single quote as an SQL literal requires: o'neil is sent as o''neil and stored
    // with one quote again.
    for (const char c : entity) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    app_.execute("UPDATE sso_providers SET client_id = '" + quoted + "' WHERE id = '" + id + "'");
    // Without a URL no settings row exists at all, which is the state behind the "SAML settings
    // missing" refusal. A relative URL is stored as given and fails later, when the AuthnRequest
    // is built.
    if (sso_url)
      app_.execute("INSERT INTO sso_saml_settings (provider_id, idp_sso_url) VALUES ('" + id +
                   "', '" + *sso_url + "')");
    return id;
  }

  HttpReply authorize(const std::string& slug, const std::string& query = "",
                      std::optional<std::string_view> bearer = std::nullopt) {
    return app_.request("GET", "/api/v1/auth/sso/" + slug + "/authorize" +
                                   (query.empty() ? "" : "?" + query),
                        bearer);
  }

  long logins() { return std::stol(value("SELECT count(*) FROM sso_login_states")); }

  // The stored login of a state: its columns joined with "|", NULL as "<null>".
  std::string login_of(const std::string& state, const std::string& columns) {
    // Rows are found by the hex SHA-256 of the state, so a lookup needs the value the browser was
    // given. concat_ws skips a NULL column along with its separator, so the result can have fewer
    // fields than columns.
    return value("SELECT concat_ws('|', " + columns + ") FROM sso_login_states WHERE state_hash "
                 "= '" + crypto::sha256_hex(state) + "'");
  }

  // Spells out the whole header, so a changed order of attributes fails as well as a changed
  // value. Max-Age=600 matches the ten minutes the stored row lives. SameSite=Lax still lets the
  // cookie travel on the top-level GET that brings the browser back from the provider.
  static std::string cookie_of(const std::string& state, bool secure) {
    return "quorvel_sso_state=" + rest::sso_state_cookie_value(state) +
           "; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "") +
           "; Path=/api/v1/auth/sso/; Max-Age=600";
  }

  // A refusal is itself a 302, so the status alone does not tell it from a started login; the
  // Location and the missing cookie do.
  void expect_failure(const HttpReply& reply, const std::string& code) {
    EXPECT_EQ(reply.status, 302u) << reply.body;
    EXPECT_EQ(reply.header("Location"), std::string(kUi) + "/login?ssoError=" + code);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header_count("Set-Cookie"), 0u);
    EXPECT_EQ(reply.body, "");
  }

  // Declared before app_ and therefore destroyed after it: the provider is still there while the
  // server that calls it shuts down.
  FakeOidcProvider idp_;
  TestApp app_;
};

TEST_F(SsoAuthorizeTest, AnOidcLoginIsStoredAndTheBrowserSentToTheProviderWithPkce) {
  const std::string id = add_provider("okta", idp_.issuer());

  const auto reply = authorize("okta", "redirect=%2Fflags%3Fteam%3D1&unknown=ignored");

  ASSERT_EQ(reply.status, 302u) << reply.body;
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  const std::string location = reply.header("Location").value_or("");
  EXPECT_EQ(location.rfind(idp_.issuer() + "/authorize?response_type=code&client_id=", 0), 0u)
      << location;
  auto query = query_of(location);
  const std::string state = query["state"];
  // Comparing the whole map also catches a parameter too many. State, nonce and code_challenge
  // differ per login, so they are filled in from the URL itself and prove nothing here; the checks
  // that follow tie them down.
  EXPECT_EQ(query, (std::map<std::string, std::string>{
                       {"response_type", "code"},
                       {"client_id", "quorvel-client"},
                       {"redirect_uri", std::string(kPublicBase) + "/api/v1/auth/sso/okta/callback"},
                       // Exactly the stored scopes, in their order.
                       {"scope", "email openid"},
                       {"state", state},
                       {"nonce", query["nonce"]},
                       {"code_challenge", query["code_challenge"]},
                       {"code_challenge_method", "S256"},
                   }));
  EXPECT_EQ(state.size(), 43u);
  EXPECT_NE(query["nonce"], state);
  // The public base is https, so the cookie is Secure; it carries the state's digest only.
  EXPECT_EQ(reply.header("Set-Cookie"), cookie_of(state, true));

  // Six columns are asked for but five fields come back: cli_redirect_uri is NULL in a browser
  // login and concat_ws leaves it out. The t is the boolean for the absent SAML request ID, and
  // 00:10:00 is the time between creation and expiry.
  EXPECT_EQ(login_of(state, "provider_id, nonce, redirect_path, cli_redirect_uri, "
                            "saml_request_id IS NULL, expires_at - created_at"),
            id + "|" + query["nonce"] + "|/flags?team=1|t|00:10:00");
  // The provider gets the hash and the server keeps the verifier. Hashing the stored verifier
  // again must give the challenge in the URL, or the later token exchange could not succeed.
  EXPECT_EQ(logic::pkce_challenge(login_of(state, "pkce_verifier")), query["code_challenge"]);
}

TEST_F(SsoAuthorizeTest, EveryRefusalRedirectsToTheLoginPageAndStoresNothing) {
  add_provider("okta", idp_.issuer());
  add_provider("off", idp_.issuer(), /*enabled=*/false);
  add_saml_provider("saml-bare", std::nullopt);
  add_saml_provider("saml-relative", "/saml/sso");
  // An issuer that no provider answers for.
  add_provider("broken", idp_.issuer() + "/nothing-here");
  // An issuer in clear text off loopback is never asked.
  add_provider("cleartext", "http://idp.example.com");
  struct Case {
    std::string slug, query, code, message;
  };
  const std::string cli = "cli_redirect=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback";
  const std::string invalid_cli = "sso_invalid_cli_redirect";
  // The command-line rows each spoil one thing: a missing half of the pair, the name localhost
  // instead of an address, https, a query on the callback, another path, a challenge of 42 or 44
  // characters. The last two of them decode to 43 characters, 42 letters plus = or +, so the
  // length is right and the alphabet alone must refuse them.
  const std::vector<Case> cases = {
      // The command-line check comes first, even for an unknown provider.
      {"nobody", "cli_challenge=" + kChallenge, invalid_cli,
       "cli_redirect must be a loopback callback and comes with a cli_challenge"},
      {"okta", cli, invalid_cli, ""},
      {"okta", "cli_redirect=http%3A%2F%2Flocalhost%3A4711%2Fcallback&cli_challenge=" + kChallenge,
       invalid_cli, ""},
      {"okta", "cli_redirect=https%3A%2F%2F127.0.0.1%2Fcallback&cli_challenge=" + kChallenge,
       invalid_cli, ""},
      {"okta", "cli_redirect=http%3A%2F%2F127.0.0.1%2Fcallback%3Fx%3D1&cli_challenge=" + kChallenge,
       invalid_cli, ""},
      {"okta", "cli_redirect=http%3A%2F%2F127.0.0.1%2Fcb&cli_challenge=" + kChallenge, invalid_cli,
       ""},
      {"okta", cli + "&cli_challenge=" + std::string(42, 'c'), invalid_cli, ""},
      {"okta", cli + "&cli_challenge=" + std::string(44, 'c'), invalid_cli, ""},
      {"okta", cli + "&cli_challenge=" + std::string(42, 'c') + "%3D", invalid_cli, ""},
      {"okta", cli + "&cli_challenge=" + std::string(42, 'c') + "%2B", invalid_cli, ""},
      {"nobody", "", "sso_provider_error", "identity provider error: provider unknown or disabled"},
      {"off", "", "sso_provider_error", "identity provider error: provider unknown or disabled"},
      {"broken", "", "sso_provider_error",
       "identity provider error: discovery failed: discovery document: HTTP 404"},
      {"cleartext", "", "sso_provider_error",
       "identity provider error: discovery failed: discovery document: issuer is not an https "
       "URL"},
      {"saml-bare", "", "sso_provider_error", "identity provider error: SAML settings missing"},
      {"saml-relative", "", "sso_provider_error",
       "identity provider error: AuthnRequest failed at step metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + "?" + c.query);
    LogCapture logs;
    expect_failure(authorize(c.slug, c.query), c.code);
    if (!c.message.empty()) {
      EXPECT_TRUE(logs.eventually_contains(
          spdlog::level::warn, "SSO authorize for provider '" + c.slug + "' failed: " + c.message))
          << logs.messages(spdlog::level::warn);
    }
  }
  // A slug the rule refuses is no public path: the guard wants a token first. With one, the
  // handler refuses it before any provider is read.
  EXPECT_EQ(authorize("Okta").status, 401u);
  LogCapture logs;
  expect_failure(authorize("Okta", "", app_.admin_token()), "sso_provider_error");
  EXPECT_TRUE(
      logs.eventually_contains(spdlog::level::warn,
                               "SSO authorize for provider 'Okta' failed: identity provider error: "
                               "invalid slug"))
      << logs.messages(spdlog::level::warn);
  // No step above deletes rows, so this single count speaks for every case in the table and for
  // both requests with the slug Okta.
  EXPECT_EQ(logins(), 0);
  // An unreadable query is the frame's answer, before the handler.
  EXPECT_EQ(authorize("okta", "redirect=%2Fa&redirect=%2Fb").status, 400u);
  EXPECT_EQ(logins(), 0);
}

TEST_F(SsoAuthorizeTest, ACommandLineLoginKeepsItsLoopbackCallbackAndChallenge) {
  add_provider("okta", idp_.issuer());
  struct Case {
    std::string callback, kept;
  };
  // The kept text is the normalised form, not the input. The third row sends the scheme in
  // capitals with port 80 and expects it in lower case with the default port dropped. The second
  // shows that the IPv6 loopback keeps its brackets and that a port is optional.
  const std::vector<Case> cases = {
      {"http%3A%2F%2F127.0.0.1%3A4711%2Fcallback", "http://127.0.0.1:4711/callback"},
      {"http%3A%2F%2F%5B%3A%3A1%5D%2Fcallback", "http://[::1]/callback"},
      {"HTTP%3A%2F%2F127.0.0.1%3A80%2Fcallback", "http://127.0.0.1/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const auto reply = authorize("okta", "cli_redirect=" + c.callback + "&cli_challenge=" + kChallenge);
    ASSERT_EQ(reply.status, 302u);
    const std::string state = query_of(reply.header("Location").value_or(""))["state"];
    EXPECT_EQ(login_of(state, "cli_redirect_uri, cli_code_challenge"), c.kept + "|" + kChallenge);
  }
}

TEST_F(SsoAuthorizeTest, ARedirectThatIsNoLocalPathIsDroppedAndTheLoginGoesOn) {
  add_provider("okta", idp_.issuer());
  struct Case {
    std::string query_value;
    std::optional<std::string> kept;
  };
  // The first two begin with a slash and would still leave the site: browsers read a double slash
  // as the start of another host and treat a backslash like a slash. %09 is a tab, which browsers
  // strip from URLs. The long row is one slash and 2047 letters, 2048 bytes, the longest path that
  // is kept.
  const std::vector<Case> cases = {
      {"%2F%2Fevil.example.com", std::nullopt},
      {"%2F%5Cevil.example.com", std::nullopt},
      {"https%3A%2F%2Fevil.example.com%2F", std::nullopt},
      {"%2Fa%09b", std::nullopt},
      {"%2F" + std::string(2047, 'a'), "/" + std::string(2047, 'a')},
      {"%2F", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query_value.substr(0, 40));
    const auto reply = authorize("okta", "redirect=" + c.query_value);
    ASSERT_EQ(reply.status, 302u);
    const std::string state = query_of(reply.header("Location").value_or(""))["state"];
    EXPECT_EQ(value("SELECT COALESCE(redirect_path, '<none>') FROM sso_login_states WHERE "
                    "state_hash = '" + crypto::sha256_hex(state) + "'"),
              c.kept.value_or("<none>"));
  }
}

TEST_F(SsoAuthorizeTest, AnEndpointWithAQueryKeepsItAndTwoAuthorizationsAreTwoLogins) {
  add_provider("okta", idp_.issuer());
  auto document = idp_.default_document();
  // The endpoint brings its own query, so the server must append its parameters with & and leave
  // the encoded space as it is.
  document["authorization_endpoint"] = idp_.issuer() + "/authorize?tenant=a%20b";
  // Has to happen before the first authorize: the discovery document is fetched once and reused,
  // so a later change would not reach the logins of this test.
  idp_.set_document(document);

  const auto first = authorize("okta");
  const auto second = authorize("okta");

  ASSERT_EQ(first.status, 302u);
  ASSERT_EQ(second.status, 302u);
  const std::string location = second.header("Location").value_or("");
  EXPECT_EQ(location.rfind(idp_.issuer() + "/authorize?tenant=a%20b&response_type=code&", 0), 0u)
      << location;
  const std::string first_state = query_of(first.header("Location").value_or(""))["state"];
  const std::string second_state = query_of(location)["state"];
  EXPECT_NE(first_state, second_state);
  // Each browser holds the cookie of its latest login; both logins are stored, and the
  // document was fetched once.
  EXPECT_EQ(first.header("Set-Cookie"), cookie_of(first_state, true));
  EXPECT_EQ(second.header("Set-Cookie"), cookie_of(second_state, true));
  EXPECT_EQ(logins(), 2);
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);
}

TEST_F(SsoAuthorizeTest, ASamlLoginSendsTheAuthnRequestWithTheStateAsRelayState) {
  const std::string id = add_saml_provider("corp", "https://idp.example.com/sso?tenant=1",
                                           "https://sp.example.com/o'neil");
  // Rounded down to the second because IssueInstant may carry no fraction. With a clock at
  // 12:00:00.7, an instant of 12:00:00 would otherwise count as earlier than the request and fail
  // the check below.
  const Timestamp before = std::chrono::floor<std::chrono::seconds>(now());

  const auto reply = authorize("corp", "redirect=%2Fflags");

  ASSERT_EQ(reply.status, 302u) << reply.body;
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  const std::string location = reply.header("Location").value_or("");
  const auto sent = read_saml_redirect(location);
  ASSERT_TRUE(sent.has_value()) << location;
  EXPECT_EQ(sent->base, "https://idp.example.com/sso?tenant=1");
  const std::string state = sent->params.at("RelayState");
  EXPECT_EQ(sent->params.size(), 3u);  // tenant, SAMLRequest, RelayState
  EXPECT_EQ(reply.header("Set-Cookie"), cookie_of(state, true));

  // Generated by the server and read back from the row. Feeding it into the expected XML below
  // proves that the ID sent is the one stored with the login.
  const std::string request_id = login_of(state, "saml_request_id");
  EXPECT_EQ(login_of(state, "provider_id, redirect_path, expires_at - created_at"),
            id + "|/flags|00:10:00");
  ASSERT_TRUE(sent->request.has_value());
  std::smatch instant;
  ASSERT_TRUE(std::regex_search(*sent->request, instant, std::regex("IssueInstant=\"([^\"]+)\"")));
  const Timestamp issued = parse_rfc3339(instant[1].str()).value();
  EXPECT_GE(issued, before);
  // Rebuilds the request with the product's own builder and compares it byte for byte, which
  // checks the inputs handed to the builder and not the builder itself.
  EXPECT_EQ(*sent->request,
            logic::saml_authn_request_xml("https://idp.example.com/sso?tenant=1", request_id,
                                          issued,
                                          std::string(kPublicBase) + "/api/v1/auth/sso/corp/saml/acs",
                                          "https://sp.example.com/o'neil"));
  // A literal expectation, because the builder stands on both sides of the comparison above and an
  // escaping error would cancel out there.
  EXPECT_NE(sent->request->find("<saml:Issuer>https://sp.example.com/o&apos;neil</saml:Issuer>"),
            std::string::npos);
}

// The same fixture with public_base_url unset, so OIDC has to derive the callback address from the
// request while SAML has none to use.
class SsoAuthorizeWithoutPublicBaseTest : public SsoAuthorizeTest {
 protected:
  SsoAuthorizeWithoutPublicBaseTest() : SsoAuthorizeTest(std::nullopt) {}
};

TEST_F(SsoAuthorizeWithoutPublicBaseTest, OidcTakesTheRequestsBaseAndSamlIsRefused) {
  add_provider("okta", idp_.issuer());
  add_saml_provider("corp", "https://idp.example.com/sso");

  const auto reply = authorize("okta");
  ASSERT_EQ(reply.status, 302u);
  const auto query = query_of(reply.header("Location").value_or(""));
  EXPECT_EQ(query.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(app_.server().port()) + "/api/v1/auth/sso/okta/callback");
  // A plain-HTTP request: no Secure.
  EXPECT_EQ(reply.header("Set-Cookie"), cookie_of(query.at("state"), false));

  LogCapture logs;
  expect_failure(authorize("corp"), "sso_provider_error");
  EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn, "SSO authorize for provider 'corp' failed: identity provider error: "
                           "SAML login needs public_base_url"));
  EXPECT_EQ(logins(), 1);
}

// The bounds on starting sign-ins, met alike by both protocols: one address's quota, the longest
// redirect path and the logins in flight over the whole server.
class SsoAuthorizeBoundsTest : public SsoAuthorizeTest {
 protected:
  // Three per minute and ten in flight keep the two limits apart: the quota test stores 3 + 1
  // logins for each of two protocols, 8 in all, and so stays below 10.
  static constexpr std::uint32_t kPerMinute = 3;
  static constexpr std::uint32_t kMaxLogins = 10;

  // The limits go in through the extra callback, since they must be in place when the server is
  // built; the providers are added in the body because they need its database. Without the trusted
  // proxy entry the X-Forwarded-For header would not count, and all callers would share the quota
  // of the loopback address.
  SsoAuthorizeBoundsTest()
      : SsoAuthorizeTest(std::string(kPublicBase), [](config::Config& config) {
          config.auth.sso_authorize_per_minute = kPerMinute;
          config.auth.sso_max_login_states = kMaxLogins;
          // The test client is the proxy that names each caller.
          config.network.trusted_proxies = {
              config::IpNetwork::parse_trusted_proxy("127.0.0.1").value()};
        }) {
    add_provider("okta", idp_.issuer());
    add_saml_provider("corp", "https://idp.example.com/sso");
  }

  struct Protocol {
    std::string name, slug;
  };
  static std::vector<Protocol> protocols() { return {{"OIDC", "okta"}, {"SAML", "corp"}}; }

  HttpReply authorize_from(const std::string& address, const std::string& slug,
                           const std::string& query = "") {
    return app_.client().get(
        "/api/v1/auth/sso/" + slug + "/authorize" + (query.empty() ? "" : "?" + query),
        {{"X-Forwarded-For", address}});
  }

  // A start that went through: on to the provider with the cookie set.
  static void expect_started(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 302u) << reply.body;
    // Failures are 302 as well, but those go to the UI; npos from rfind at position 0 means that
    // the Location does not begin with the UI's origin.
    EXPECT_EQ(reply.header("Location").value_or("").rfind(std::string(kUi), 0), std::string::npos);
    EXPECT_EQ(reply.header_count("Set-Cookie"), 1u);
  }

  static void expect_refused(const HttpReply& reply, unsigned status, const std::string& error) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header_count("Set-Cookie"), 0u);
    EXPECT_EQ(reply.header("Location"), std::nullopt);
    EXPECT_EQ(reply.json()["error"], error) << reply.body;
  }
};

TEST_F(SsoAuthorizeBoundsTest, OneAddressPastItsQuotaIsToldToWaitAndOthersStillSignIn) {
  // Gives each protocol its own pair of addresses, so the second round does not start with a quota
  // the first has used up.
  int row = 0;
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    ++row;
    const std::string busy = "203.0.113." + std::to_string(row);
    const std::string other = "198.51.100." + std::to_string(row);
    for (std::uint32_t i = 0; i < kPerMinute; ++i) {
      expect_started(authorize_from(busy, protocol.slug));
    }
    const long stored = logins();

    // Refused whatever it asks for, an unknown provider alike, before any provider work.
    for (const std::string& slug : {protocol.slug, std::string("nobody")}) {
      // An unknown slug would otherwise get a 302 with sso_provider_error. The 429 shows that the
      // quota is checked before the provider is looked up.
      const auto refused = authorize_from(busy, slug);
      expect_refused(refused, 429u, "rate_limited");
      EXPECT_EQ(refused.json()["message"], "Too many requests");
      ASSERT_TRUE(refused.header("Retry-After").has_value());
      EXPECT_GE(std::stoll(*refused.header("Retry-After")), 1);
    }
    EXPECT_EQ(logins(), stored);

    expect_started(authorize_from(other, protocol.slug));
    EXPECT_EQ(logins(), stored + 1);
  }
}

TEST_F(SsoAuthorizeBoundsTest, ARedirectLongerThanALoginKeepsIsRefusedAndNothingIsStored) {
  int row = 0;
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    // Two refused requests and one good one make three per address, which fits the quota even if
    // refused requests count against it.
    const std::string address = "203.0.113." + std::to_string(++row);
    // One byte for the slash and two for each of 1024 letters: a limit counted in characters would
    // let this path through.
    std::string accented = "%2F";
    for (int i = 0; i < 1024; ++i) accented += "%C3%A9";
    // Bytes once decoded count: 2049 of them, also as 1025 characters.
    for (const std::string& redirect : {"%2F" + std::string(2048, 'a'), accented}) {
      const auto refused = authorize_from(address, protocol.slug, "redirect=" + redirect);
      expect_refused(refused, 400u, "invalid_input");
      EXPECT_EQ(refused.json()["message"], "redirect must be at most 2048 bytes long");
    }
    EXPECT_EQ(logins(), 0);

    // The longest path a login keeps goes through whole.
    const auto started =
        authorize_from(address, protocol.slug, "redirect=%2F" + std::string(2047, 'a'));
    expect_started(started);
    EXPECT_EQ(value("SELECT length(redirect_path) FROM sso_login_states"), "2048");
    // Empties the table for the next protocol, whose round expects to find 0 logins after its
    // refusals.
    app_.execute("DELETE FROM sso_login_states");
  }
}

TEST_F(SsoAuthorizeBoundsTest, AFullLoginTableRefusesEveryStartUntilALoginEnds) {
  // Each start from its own address: only the total bound is met.
  int caller = 0;
  // A new address per call, 16 over the whole test, keeps each caller's count at one and below the
  // quota of 3.
  const auto next = [&] { return "203.0.113." + std::to_string(++caller); };
  for (std::uint32_t i = 0; i < kMaxLogins; ++i) {
    expect_started(authorize_from(next(), i % 2 == 0 ? "okta" : "corp"));
  }

  LogCapture logs;
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    const auto refused = authorize_from(next(), protocol.slug, "redirect=%2Fflags");
    expect_refused(refused, 503u, "service_unavailable");
    EXPECT_EQ(refused.json()["code"], "sso_login_limit_reached");
    EXPECT_EQ(refused.json()["message"],
              "Too many SSO sign-ins are in progress; try again in a minute");
    EXPECT_EQ(refused.header("Retry-After"), "60");
  }
  EXPECT_EQ(logins(), static_cast<long>(kMaxLogins));
  EXPECT_TRUE(logs.eventually_contains(
      spdlog::level::warn,
      "SSO sign-ins refused: 10 are in flight, the most that [auth] sso_max_login_states allows"))
      << logs.messages(spdlog::level::warn);

  // A login that expired no longer holds its place, even before the hourly purge.
  app_.execute("UPDATE sso_login_states SET expires_at = now() - interval '1 second' WHERE id = "
               "(SELECT id FROM sso_login_states ORDER BY created_at LIMIT 1)");
  // Each round has room for one login. Of ten rows one is expired, so the first start fits and the
  // next is refused at ten live logins; deleting a row then opens a place for the second protocol.
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    expect_started(authorize_from(next(), protocol.slug));
    expect_refused(authorize_from(next(), protocol.slug), 503u, "service_unavailable");
    // The oldest row is a live one only if the start above has already removed the expired row.
    // Were that still there, this would delete it instead, ten live logins would remain and the
    // second round's start would be refused.
    app_.execute("DELETE FROM sso_login_states WHERE id = "
                 "(SELECT id FROM sso_login_states ORDER BY created_at LIMIT 1)");
  }
  EXPECT_EQ(logins(), static_cast<long>(kMaxLogins) - 1);
  EXPECT_EQ(value("SELECT count(*) FROM sso_login_states WHERE expires_at <= now()"), "0");
}

}  // namespace
}  // namespace quorvel::testing::sso_authorize_test
