// The identity provider's return to the server over HTTP, after a real start at the authorize
// endpoint and the fake provider's authorize step: browser and command-line logins, every
// failure as a redirect with its code, what a failed login leaves behind, and the cleared cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/integrations/fake_oidc_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/url_query.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_callback_test {
namespace {

// Plays whole sign-ins against a test server and a fake OIDC provider, then checks where the
// browser is sent and what the database holds. start() makes the authorize request and the
// provider's step and keeps the state, the cookie and the callback path. callback() brings them
// back to the server, and the failure tests alter the request, the provider's answers or the
// stored provider in between. Logins within one test share a database, so the counts of states and
// codes show what was consumed or issued.
constexpr std::string_view kUi = "https://ui.example.com";
constexpr const char* kSecretVariable = "QUORVEL_SSO_ACME_CLIENT_SECRET";
const std::string kChallenge(43, 'c');
constexpr std::string_view kCli = "http://127.0.0.1:4711/callback";


TestAppOptions with_public_base(std::optional<std::string> base) {
  TestAppOptions options;
  options.configure = [base](config::Config& config) {
    config.allowed_origin = std::string(kUi);
    config.public_base_url = base;
  };
  return options;
}

// A login in flight: the state and its cookie, and the callback the provider sends back to.
struct StartedLogin {
  std::string state;
  std::string cookie;    // "quorvel_sso_state=..."
  std::string callback;  // the callback's path and query, as the fake provider built it
};

class SsoCallbackTest : public ::testing::Test {
 protected:
  // The signing keys are published and the provider stored before a test body runs, since a login
  // needs both: the server checks ID tokens against those keys.
  explicit SsoCallbackTest(std::optional<std::string> public_base = std::nullopt)
      : app_(with_public_base(std::move(public_base))) {
    idp_.publish_keys();
    provider_id_ = add_provider("acme");
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  long count(const std::string& table) { return std::stol(value("SELECT count(*) FROM " + table)); }

  // Issuer and client ID come from the fake provider, so discovery and the token exchange meet the
  // values it expects. Quotes are not escaped here, so a slug must hold none.
  std::string add_provider(const std::string& slug) {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                 "role_sync_mode, enabled) VALUES ('" + id + "', '" + slug + "', '" + slug +
                 "', '" + idp_.issuer() + "', '" + idp_.client().client_id + "', 'off', TRUE)");
    return id;
  }

  // The authorize leg, then the provider's: the browser is back at the callback.
  StartedLogin start(const std::string& slug = "acme", const std::string& query = "") {
    // The checks in here are EXPECT and not ASSERT because a failed ASSERT returns without a
    // value, which does not compile in a function that returns a login.
    const auto started = app_.request(
        "GET", "/api/v1/auth/sso/" + slug + "/authorize" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(started.status, 302u) << started.body;
    const std::string location = started.header("Location").value_or("");
    const std::string cookie = started.header("Set-Cookie").value_or("");
    HttpClient browser("127.0.0.1", idp_port());
    // Cuts the provider's origin off the URL and leaves the path and query, since the client is
    // already bound to host and port. A Location shorter than the issuer makes substr throw.
    const auto back = browser.get(location.substr(idp_.issuer().size()));
    EXPECT_EQ(back.status, 302u) << back.body;
    const std::string callback = back.header("Location").value_or("");
    // Reduces the callback to its path, so it can be sent to the test server even when the
    // configured public base names a host where that server does not listen.
    const auto path = callback.find("/api/v1/");
    // The cookie is cut at its first semicolon, because a browser sends back the name and value
    // without the attributes.
    return {query_value(location, "state").value_or(""), cookie.substr(0, cookie.find(';')),
            path == std::string::npos ? callback : callback.substr(path)};
  }

  HttpReply callback(const std::string& target, const std::optional<std::string>& cookie) {
    Headers headers;
    if (cookie) headers.emplace_back("Cookie", *cookie);
    return app_.client().get(target, headers);
  }
  HttpReply callback(const StartedLogin& login) { return callback(login.callback, login.cookie); }

  std::uint16_t idp_port() const {
    return static_cast<std::uint16_t>(std::stoi(idp_.issuer().substr(idp_.issuer().rfind(':') + 1)));
  }

  // Successes and failures both go through here, as the cookie is cleared either way. The clearing
  // header must name the path the cookie was set with, or the browser would keep the original.
  // Secure is compared in both directions, so an unexpected one fails too.
  static void expect_redirect(const HttpReply& reply, const std::string& location,
                              bool secure = false) {
    EXPECT_EQ(reply.status, 302u) << reply.body;
    EXPECT_EQ(reply.header("Location"), location);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.body, "");
    const std::string cleared = reply.header("Set-Cookie").value_or("");
    EXPECT_TRUE(cleared.starts_with("quorvel_sso_state=;")) << cleared;
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("Path=/api/v1/auth/sso/"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("Secure") != std::string::npos, secure) << cleared;
  }

  FakeOidcProvider idp_;
  // The order of these members matters. The secret comes from idp_, so that must exist first, and
  // the variable has to be set before app_ starts and stay until it is gone; destruction in
  // reverse order gives just that.
  ScopedEnv secret_{kSecretVariable, idp_.client().secret};
  TestApp app_;
  std::string provider_id_;
};

TEST_F(SsoCallbackTest, ABrowserLoginLandsOnTheCompletionPageWithItsCode) {
  const auto login = start("acme", "redirect=%2Fflags%3Fteam%3D1");
  const auto reply = callback(login);
  const std::string location = reply.header("Location").value_or("");
  const auto code = query_value(location, "code");
  ASSERT_TRUE(code.has_value()) << location;
  expect_redirect(reply, std::string(kUi) + "/auth/sso/complete?code=" + *code +
                             "&redirect=%2Fflags%3Fteam%3D1");

  // The account is provisioned, the code stored by its digest only, the state consumed.
  EXPECT_EQ(value("SELECT u.email || '|' || i.subject FROM users u JOIN user_identities i ON "
                  "i.user_id = u.id WHERE i.provider_id = '" + provider_id_ + "'"),
            "fake.user@example.com|fake-user-1");
  // The count shows that the code can be found by its digest. bool_and is true because a browser
  // login has no challenge, and a boolean joined to text with || reads true, not t.
  EXPECT_EQ(value("SELECT count(*) || '|' || bool_and(code_challenge IS NULL) FROM "
                  "sso_login_codes WHERE code_hash = '" + crypto::sha256_hex(*code) + "'"),
            "1|true");
  EXPECT_EQ(count("sso_login_states"), 0);

  // The same callback opened again: its state is gone.
  expect_redirect(callback(login), std::string(kUi) + "/login?ssoError=sso_state_invalid");
  // Still one code: the replay was refused without issuing a second.
  EXPECT_EQ(count("sso_login_codes"), 1);
}

TEST_F(SsoCallbackTest, ACommandLineLoginGoesBackToItsLoopbackAddress) {
  const std::string cli_query =
      "cli_redirect=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&cli_challenge=" + kChallenge;
  const auto reply = callback(start("acme", cli_query));
  const std::string location = reply.header("Location").value_or("");
  const auto code = query_value(location, "code");
  ASSERT_TRUE(code.has_value()) << location;
  // The code alone, the state not repeated; the code carries the tool's challenge.
  expect_redirect(reply, std::string(kCli) + "?code=" + *code);
  EXPECT_EQ(value("SELECT code_challenge FROM sso_login_codes WHERE code_hash = '" +
                  crypto::sha256_hex(*code) + "'"),
            kChallenge);

  // A command-line login that fails once its state is consumed goes back there too.
  auto failing = start("acme", cli_query);
  // The callback already carries a code from the provider, so the error parameter has to win over
  // it. The state is consumed first, which is how the loopback address is known.
  failing.callback += "&error=access_denied";
  expect_redirect(callback(failing), std::string(kCli) + "?error=sso_provider_error");
  // Before the state is consumed the address is unknown: the web UI's login page.
  auto foreign = start("acme", cli_query);
  expect_redirect(callback(foreign.callback, std::nullopt),
                  std::string(kUi) + "/login?ssoError=sso_state_invalid");
}

TEST_F(SsoCallbackTest, EveryFailureRedirectsWithItsCodeAndLogsItsReason) {
  LogCapture logs;
  add_provider("other");
  struct Case {
    const char* name;
    // Runs between start and callback, so a row can change the request, the provider's answers or
    // the stored provider after the login has begun.
    std::function<void(StartedLogin&, std::optional<std::string>&)> alter;
    std::string code;
    std::string logged;  // the reason after "SSO callback for provider '<slug>' failed: "
  };
  // The first row's error decodes to access_denied' OR 1 and is expected in the log as
  // access_deniedOR1: the quote and the spaces are dropped.
  const std::vector<Case> cases = {
      {"the provider's own error, cut to a safe code",
       [](StartedLogin& login, auto&) { login.callback += "&error=access_denied%27%20OR%201"; },
       "sso_provider_error", "identity provider error: identity provider returned error "
                             "'access_deniedOR1'"},
      {"no code",
       [](StartedLogin& login, auto&) {
         login.callback = "/api/v1/auth/sso/acme/callback?state=" +
                          text::form_encode(login.state);
       },
       "sso_provider_error", "identity provider error: callback without code"},
      {"a state started for another provider",
       [](StartedLogin& login, auto&) {
         // 6 is the length of /acme/. The state and its cookie stay genuine, so the other provider
         // is the one reason to refuse.
         login.callback.replace(login.callback.find("/acme/"), 6, "/other/");
       },
       "sso_state_invalid", "state missing, expired or already used"},
      {"a refused code",
       [this](StartedLogin&, auto&) { idp_.script("/token", {.status = 400, .body = R"({"error":"invalid_grant"})"}); },
       "sso_provider_error", "identity provider error: token exchange failed: HTTP 400"},
      {"an ID token for another login",
       [this](StartedLogin&, auto&) {
         idp_.set_token_recipe({.alg = "ES256", .claims = {{"nonce", "replayed"}}});
       },
       "sso_token_invalid", "id_token invalid: nonce mismatch"},
      {"a provider disabled since the start",
       [this](StartedLogin&, auto&) {
         app_.execute("UPDATE sso_providers SET enabled = FALSE WHERE slug = 'acme'");
       },
       "sso_provider_error", "identity provider error: provider is disabled"},
      {"an e-mail domain the provider does not allow",
       [this](StartedLogin&, auto&) {
         app_.execute("UPDATE sso_providers SET allowed_email_domains = '{corp.example.org}'");
       },
       "sso_email_domain_not_allowed", "email domain not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier row stored; a provider left disabled would make the next start()
    // fail.
    app_.execute("UPDATE sso_providers SET enabled = TRUE, allowed_email_domains = '{}'");
    // Resets the token claims too. The scripted 400 needs no reset: the row after it gets as far
    // as its ID token, so the script answered one request.
    idp_.set_token_recipe({});
    auto login = start();
    std::optional<std::string> cookie = login.cookie;
    c.alter(login, cookie);
    // Drops the warnings of earlier rows, since one capture serves the whole table.
    logs.clear();
    expect_redirect(callback(login.callback, cookie),
                    std::string(kUi) + "/login?ssoError=" + c.code);
    // The log names the slug in the URL that was called, not the one the login started with.
    const std::string slug = login.callback.find("/other/") != std::string::npos ? "other" : "acme";
    EXPECT_TRUE(logs.eventually_contains(
        spdlog::level::warn, "SSO callback for provider '" + slug + "' failed: " + c.logged))
        << logs.messages(spdlog::level::warn);
    // The state is used up; nothing of a login is left behind.
    EXPECT_EQ(count("sso_login_states"), 0);
    EXPECT_EQ(count("sso_login_codes"), 0);
    EXPECT_EQ(count("user_identities"), 0);
    EXPECT_EQ(std::stol(value("SELECT count(*) FROM users WHERE auth_source = 'sso'")), 0);
  }
}

TEST_F(SsoCallbackTest, WithoutTheStartingBrowsersCookieTheStateIsNotTouched) {
  const auto login = start();
  // A second login supplies a genuine cookie that belongs to another state, and makes 2 the count
  // that has to stay unchanged.
  const auto other = start();
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> cookie;
  };
  const std::string no_state = login.callback.substr(0, login.callback.find('?')) + "?code=x";
  for (const auto& c : std::vector<Case>{
           {"no state", no_state, login.cookie},
           {"an empty state", no_state + "&state=", login.cookie},
           {"no cookie", login.callback, std::nullopt},
           {"another login's cookie", login.callback, other.cookie},
           {"a cookie of another length", login.callback, login.cookie + "x"},
       }) {
    SCOPED_TRACE(c.name);
    expect_redirect(callback(c.target, c.cookie),
                    std::string(kUi) + "/login?ssoError=sso_state_invalid");
    EXPECT_EQ(count("sso_login_states"), 2);
  }
  // A query that cannot be read is the frame's 400, without a redirect or a cookie.
  const auto twice = callback(login.callback + "&state=again", login.cookie);
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.header_count("Set-Cookie"), 0u);
  EXPECT_EQ(count("sso_login_states"), 2);
  // The right cookie still works afterwards.
  EXPECT_TRUE(callback(login).header("Location").value_or("").starts_with(
      std::string(kUi) + "/auth/sso/complete?code="));
}

class SsoCallbackSecureTest : public SsoCallbackTest {
 protected:
  SsoCallbackSecureTest() : SsoCallbackTest("https://quorvel.example.com/") {}
};

TEST_F(SsoCallbackSecureTest, AnHttpsPublicBaseClearsTheCookieAsSecure) {
  const auto login = start();
  // The provider was told the configured base; the token request repeats it.
  EXPECT_EQ(query_value(idp_.requests("/authorize").back().target, "redirect_uri"),
            "https://quorvel.example.com/api/v1/auth/sso/acme/callback");
  const auto reply = callback(login);
  const std::string location = reply.header("Location").value_or("");
  ASSERT_TRUE(query_value(location, "code").has_value()) << location;
  // The Location is compared with itself, as the code in it cannot be known in advance; what
  // counts here is the cookie's Secure attribute.
  expect_redirect(reply, location, /*secure=*/true);
  // OAuth requires the token request to repeat the redirect URI of the authorize request. It is
  // form-encoded in the body, hence the %3A and %2F.
  EXPECT_NE(idp_.requests("/token").back().body.find(
                "redirect_uri=https%3A%2F%2Fquorvel.example.com%2Fapi%2Fv1%2Fauth%2Fsso%2Facme%2Fcallback"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::sso_callback_test
