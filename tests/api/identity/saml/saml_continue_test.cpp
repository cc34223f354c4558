// The continue step of a SAML sign-in over HTTP, with pending logins stored as the assertion
// consumer service stores them: the cookie compared before anything else is believed, single use,
// where each failure sends the browser (the web UI, or the command-line tool once the cookie has
// matched), and the login itself ending in a one-time code that trades for a session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/identity/saml/saml_login_fixture.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "rest/identity/sso/sso_login_web.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::saml_continue_test {
namespace {

using namespace saml_login_fixture;

// Stored as the redirect address of a command-line login and used to build the addresses expected
// for it, with either a code or an error.
constexpr std::string_view kCli = "http://127.0.0.1:4711/callback";

// The secrets of one login as the browser would hold them. Each object draws new random values, so
// rounds of a loop cannot find each other's rows. The database gets only the hash of the continue
// id and the cookie value derived from the RelayState.
struct Pending {
  std::string continue_id = crypto::generate_random_token();
  std::string relay_state = crypto::generate_random_token();
  // Calls the service's own function, so the cookie sent and the value stored in
  // state_cookie_digest agree by construction. Tests that need a mismatch alter the result.
  std::string cookie() const { return rest::sso_state_cookie_value(relay_state); }
};

// One of the two shapes an outcome can have: a single member "claims", or a single member "error"
// with a code. Both together count as unreadable. The family name is null here, so the tests that
// sign in also show that a missing name does not stop a login.
nlohmann::json claims_outcome(const std::string& subject, const std::string& email) {
  return {{"claims",
           {{"subject", subject},
            {"email", email},
            {"email_verified", true},
            {"given_name", "Ada"},
            {"family_name", nullptr},
            {"name", "Ada L."},
            {"raw", {{"name_id", subject}, {"email", email}}}}}};
}

// Fixture that skips the identity provider: store writes a pending login directly, continue_with
// plays the browser's next request, and expect_redirect checks the answer. Whether the row was
// used up is then read with stored. This makes expired, damaged or foreign rows easy to set up.
class SamlContinueTest : public ::testing::Test {
 protected:
  SamlContinueTest() : app_(saml_options(std::string(kPublicBase))) {}

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Stored as the assertion consumer service stores it, live for a minute unless told otherwise.
  void store(const Pending& pending, const std::string& provider_id, const nlohmann::json& outcome,
             bool cli = false, const std::string& expires = "now() + interval '60 seconds'",
             const std::optional<std::string>& redirect = std::nullopt) {
    // The expiry goes in as an SQL expression, not as a value, so it is worked out by the
    // database's clock. The redirect address and the challenge of a command-line login are set
    // together or are both NULL.
    app_.execute(
        "INSERT INTO sso_saml_pending_logins (continue_hash, provider_id, state_cookie_digest, "
        "outcome, redirect_path, cli_redirect_uri, cli_code_challenge, expires_at) VALUES ('" +
        crypto::sha256_hex(pending.continue_id) + "', '" + provider_id + "', '" +
        pending.cookie() + "', " + sql_text(outcome.dump()) + "::jsonb, " +
        (redirect ? sql_text(*redirect) : "NULL") + ", " +
        (cli ? sql_text(kCli) : "NULL") + ", " + (cli ? sql_text(challenge_) : "NULL") + ", " +
        expires + ")");
  }

  // Looks only for the row and ignores its expiry, so an expired login that was not taken still
  // counts as stored.
  bool stored(const Pending& pending) {
    return value("SELECT count(*) FROM sso_saml_pending_logins WHERE continue_hash = '" +
                 crypto::sha256_hex(pending.continue_id) + "'") == "1";
  }

  // Takes the query as raw text so that tests can send repeated, empty or malformed parameters.
  // Another cookie is sent ahead of the state cookie, so the service has to pick out its own by
  // name. Without a cookie value the whole header is left out.
  HttpReply continue_with(const std::string& slug, const std::string& query,
                          const std::optional<std::string>& cookie,
                          std::optional<std::string_view> bearer = std::nullopt) {
    Headers headers;
    if (cookie) headers.emplace_back("Cookie", "theme=dark; quorvel_sso_state=" + *cookie);
    if (bearer) headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
    return app_.client().get(
        "/api/v1/auth/sso/" + slug + "/saml/continue" + (query.empty() ? "" : "?" + query),
        headers);
  }
  // The regular request of the browser that started the login: the right id with the matching
  // cookie.
  HttpReply continue_with(const std::string& slug, const Pending& pending) {
    return continue_with(slug, "c=" + pending.continue_id, pending.cookie());
  }

  // Holds for success and failure alike: the continue step is the end of the login, so each answer
  // checked here clears the state cookie, unlike those of the consumer service.
  static void expect_redirect(const HttpReply& reply, const std::string& location) {
    EXPECT_EQ(reply.status, 302u) << reply.body;
    EXPECT_EQ(reply.header("Location"), location);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header_count("Set-Cookie"), 1u);
    const std::string cleared = reply.header("Set-Cookie").value_or("");
    // A browser drops a cookie only when the name and the path match those it was set with, so the
    // path is part of the comparison. The check stops at "Expires=" and leaves the date open.
    EXPECT_TRUE(cleared.starts_with("quorvel_sso_state=; HttpOnly; SameSite=Lax; Secure; "
                                    "Path=/api/v1/auth/sso/; Max-Age=0; Expires="))
        << cleared;
  }
  static std::string ui_error(const std::string& code) {
    return std::string(kUi) + "/login?ssoError=" + code;
  }
  // The tool reads its error from the parameter "error", while the web UI expects "ssoError" on
  // its login page.
  static std::string cli_error(const std::string& code) {
    return std::string(kCli) + "?error=" + code;
  }

  HttpReply exchange(const nlohmann::json& body) {
    return app_.request("POST", "/api/v1/auth/sso/exchange", std::nullopt, body);
  }

  // The order of these members counts: challenge_ is computed from verifier_, and corp_ is
  // inserted through app_.
  TestApp app_;
  std::string verifier_ = crypto::generate_random_token();
  std::string challenge_ = logic::pkce_challenge(verifier_);
  // No certificate is stored for this provider. The signature was the consumer service's business,
  // and the continue step works from the stored outcome alone.
  std::string corp_ = add_provider(app_, {.slug = "corp"});
};

TEST_F(SamlContinueTest, ABrowserLoginEndsOnTheCompletionPageWithACodeForASession) {
  const Pending pending;
  // The path has a query of its own. It must come back encoded as one value,
  // "%2Fflags%3Fteam%3D1", or "team" would be read as a parameter of the completion page.
  store(pending, corp_, claims_outcome("user-1", "ada@example.com"), false,
        "now() + interval '60 seconds'", "/flags?team=1");

  const auto reply = continue_with("corp", pending);
  const auto query = query_of(reply.header("Location").value_or(""));
  ASSERT_TRUE(query.contains("code")) << reply.header("Location").value_or("");
  const std::string code = query.at("code");
  expect_redirect(reply, std::string(kUi) + "/auth/sso/complete?code=" + code +
                             "&redirect=%2Fflags%3Fteam%3D1");
  // The account from the claims, linked to the provider by the subject.
  EXPECT_EQ(value("SELECT u.email || '|' || i.subject FROM users u JOIN user_identities i ON "
                  "i.user_id = u.id WHERE i.provider_id = '" + corp_ + "'"),
            "ada@example.com|user-1");
  // The row is gone after the login, which is what makes the second request below fail.
  EXPECT_FALSE(stored(pending));

  const auto session = exchange({{"code", code}});
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_EQ(session.json()["user"]["email"], "ada@example.com");

  // Taken once: the same continue id again finds nothing.
  expect_redirect(continue_with("corp", pending), ui_error("sso_state_invalid"));
}

TEST_F(SamlContinueTest, ACommandLineLoginGetsItsCodeAtItsLoopbackAddressBoundToItsChallenge) {
  const Pending pending;
  store(pending, corp_, claims_outcome("user-2", "bob@example.com"), /*cli=*/true);

  const auto reply = continue_with("corp", pending);
  const auto query = query_of(reply.header("Location").value_or(""));
  ASSERT_TRUE(query.contains("code")) << reply.header("Location").value_or("");
  const std::string code = query.at("code");
  expect_redirect(reply, std::string(kCli) + "?code=" + code);
  // The challenge moves from the pending login to the one-time code, so the exchange can demand
  // the verifier after the pending row has been removed.
  EXPECT_EQ(value("SELECT code_challenge FROM sso_login_codes WHERE code_hash = '" +
                  crypto::sha256_hex(code) + "'"),
            challenge_);

  // The verifier of that challenge trades the code.
  const auto session = exchange({{"code", code}, {"codeVerifier", verifier_}});
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_EQ(session.json()["user"]["email"], "bob@example.com");
}

TEST_F(SamlContinueTest, EveryFailureRedirectsWithItsCodeClearsTheCookieAndLogsItsReason) {
  // Each extra provider stands for one reason to refuse: "other" for a login continued under the
  // wrong slug, "off" for a disabled provider, "okta" for the wrong protocol and "lax" for an
  // account that may not be created on the fly.
  const std::string other = add_provider(app_, {.slug = "other"});
  const std::string off = add_provider(app_, {.slug = "off", .enabled = false});
  add_provider(app_, {.slug = "okta", .protocol = "oidc", .sso_url = std::nullopt});
  const std::string lax = add_provider(app_, {.slug = "lax"});
  app_.execute("UPDATE sso_providers SET jit_provisioning = FALSE WHERE id = '" + lax + "'");

  // Shorter and OneByteOff keep the rest of the right value, so a comparison of a prefix alone
  // would let them through.
  enum class Cookie { Right, None, Shorter, OneByteOff };
  struct Case {
    std::string name;
    // The provider the pending login is stored for. The request names its provider by slug, and
    // the two differ on purpose in some cases.
    std::string provider_id;
    nlohmann::json outcome;
    bool cli = false;
    std::string slug = "corp";
    // From the pending login: "c=<id>", the right cookie. Otherwise as written here.
    std::optional<std::string> query;
    Cookie cookie = Cookie::Right;
    std::string expires = "now() + interval '60 seconds'";
    std::string location;
    std::string logged;  // after "failed: "
    // True where the request fails before the login is taken; in the other cases the failure has
    // used it up.
    bool kept = false;   // the pending login is still there afterwards
  };
  const auto claims = claims_outcome("user-9", "eve@example.com");
  const std::string invalid = "state missing, expired or already used";
  // A case names only what differs from a valid browser login at "corp"; the other fields keep
  // their defaults. Designated initialisers must follow the order in which the members are
  // declared.
  const std::vector<Case> cases = {
      // No usable continue id: nothing is looked up, the pending login stays.
      {.name = "no c", .provider_id = corp_, .outcome = claims, .query = "", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      {.name = "empty c", .provider_id = corp_, .outcome = claims, .query = "c=", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      {.name = "c twice", .provider_id = corp_, .outcome = claims, .query = "c=<id>&c=<id>", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      {.name = "unreadable query", .provider_id = corp_, .outcome = claims, .query = "c=<id>&x=%zz", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      {.name = "unknown id", .provider_id = corp_, .outcome = claims, .query = "c=unknown", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      {.name = "expired", .provider_id = corp_, .outcome = claims, .expires = "now() - interval '1 second'", .location = ui_error("sso_state_invalid"), .logged = invalid, .kept = true},
      // The cookie is compared once the login is taken: a mismatch uses it up.
      {.name = "no cookie", .provider_id = corp_, .outcome = claims, .cookie = Cookie::None, .location = ui_error("sso_state_invalid"), .logged = invalid},
      {.name = "shorter cookie", .provider_id = corp_, .outcome = claims, .cookie = Cookie::Shorter, .location = ui_error("sso_state_invalid"), .logged = invalid},
      {.name = "one byte off", .provider_id = corp_, .outcome = claims, .cookie = Cookie::OneByteOff, .location = ui_error("sso_state_invalid"), .logged = invalid},
      // A command-line login whose cookie did not match hears nothing at its loopback address.
      {.name = "cli, no cookie", .provider_id = corp_, .outcome = claims, .cli = true, .cookie = Cookie::None, .location = ui_error("sso_state_invalid"), .logged = invalid},
      // Once it matched, it does.
      {.name = "cli, other provider's slug", .provider_id = corp_, .outcome = claims, .cli = true, .slug = "other", .location = cli_error("sso_state_invalid"), .logged = invalid},
      {.name = "other provider's slug", .provider_id = other, .outcome = claims, .location = ui_error("sso_state_invalid"), .logged = invalid},
      {.name = "oidc slug", .provider_id = corp_, .outcome = claims, .slug = "okta", .location = ui_error("sso_state_invalid"), .logged = invalid},
      {.name = "unknown slug", .provider_id = corp_, .outcome = claims, .slug = "nobody", .location = ui_error("sso_state_invalid"), .logged = invalid},
      {.name = "unreadable outcome", .provider_id = corp_, .outcome = {{"claims", {{"subject", 7}}}}, .location = ui_error("sso_provider_error"), .logged = "identity provider error: pending login is unreadable"},
      {.name = "two members", .provider_id = corp_, .outcome = {{"error", "sso_token_invalid"}, {"claims", claims["claims"]}}, .location = ui_error("sso_provider_error"), .logged = "identity provider error: pending login is unreadable"},
      // A stored error keeps its code, also for a provider disabled since.
      {.name = "stored error", .provider_id = off, .outcome = {{"error", "sso_token_invalid"}}, .slug = "off", .location = ui_error("sso_token_invalid"), .logged = "id_token invalid: reported by the ACS"},
      {.name = "cli, stored error", .provider_id = corp_, .outcome = {{"error", "sso_token_invalid"}}, .cli = true, .location = cli_error("sso_token_invalid"), .logged = "id_token invalid: reported by the ACS"},
      {.name = "unknown stored code", .provider_id = corp_, .outcome = {{"error", "sso_whatever"}}, .location = ui_error("sso_provider_error"), .logged = "identity provider error: reported by the ACS"},
      {.name = "claims, disabled since", .provider_id = off, .outcome = claims, .slug = "off", .location = ui_error("sso_provider_error"), .logged = "identity provider error: provider is disabled"},
      // Refused by the login transaction: to the command-line tool too.
      {.name = "cli, not provisioned", .provider_id = lax, .outcome = claims, .cli = true, .slug = "lax", .location = cli_error("sso_user_not_provisioned"), .logged = "user not provisioned and JIT provisioning is off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pending pending;
    store(pending, c.provider_id, c.outcome, c.cli, c.expires);
    std::string query = c.query.value_or("c=<id>");
    // Puts the real id in place of each marker, twice for "c=<id>&c=<id>". The search starts over
    // each time and still ends, because an id from the URL-safe alphabet cannot contain the marker
    // itself.
    for (auto at = query.find("<id>"); at != std::string::npos; at = query.find("<id>"))
      query.replace(at, 4, pending.continue_id);
    std::optional<std::string> cookie = pending.cookie();
    if (c.cookie == Cookie::None) cookie.reset();
    if (c.cookie == Cookie::Shorter) cookie->pop_back();
    // The replacement has to differ from what was there: a final 'A' becomes 'B', and any other
    // character becomes 'A'. The length stays the same, so only the content can give the mismatch
    // away.
    if (c.cookie == Cookie::OneByteOff) cookie->back() = cookie->back() == 'A' ? 'B' : 'A';

    LogCapture logs;
    expect_redirect(continue_with(c.slug, query, cookie), c.location);
    EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn, "SAML continue for provider '" +
                                                                  c.slug + "' failed: " + c.logged))
        << logs.messages(spdlog::level::warn);
    // Tells a refusal before the lookup from one after it, which the redirect cannot show: a
    // missing id and a wrong cookie both give sso_state_invalid.
    EXPECT_EQ(stored(pending), c.kept);
    // The failed request leaves no code and no account behind.
    EXPECT_EQ(value("SELECT count(*) FROM sso_login_codes"), "0");
  }
  // Checked once at the end because no case may create an identity, not even the one refused
  // inside the login transaction.
  EXPECT_EQ(value("SELECT count(*) FROM user_identities"), "0");
}

TEST_F(SamlContinueTest, ALoginTakenWithoutItsCookieIsGoneForTheRightCookieToo) {
  const Pending pending;
  store(pending, corp_, claims_outcome("user-3", "cy@example.com"));
  // Someone who holds only the continue id gets no code, but does end the login.
  expect_redirect(continue_with("corp", "c=" + pending.continue_id, std::nullopt),
                  ui_error("sso_state_invalid"));
  // The right cookie comes too late. The row went with the first attempt, so nobody can try one
  // cookie after another against the same login.
  expect_redirect(continue_with("corp", pending), ui_error("sso_state_invalid"));
}

TEST_F(SamlContinueTest, ASlugOutsideTheRuleIsRefusedAndLoggedAsInvalid) {
  const Pending pending;
  store(pending, corp_, claims_outcome("user-4", "di@example.com"));
  // Not a public path: the guard wants a token first.
  EXPECT_EQ(continue_with("Corp", pending).status, 401u);
  LogCapture logs;
  // The admin token gets the request past the guard and changes nothing else. The id and cookie
  // are both right, so the slug alone causes the refusal.
  expect_redirect(continue_with("Corp", "c=" + pending.continue_id, pending.cookie(),
                                app_.admin_token()),
                  ui_error("sso_state_invalid"));
  // The log carries the fixed word "<invalid>" in place of the slug that was sent, so text outside
  // the slug rule does not reach it.
  EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                       "SAML continue for provider '<invalid>' failed: state "
                                       "missing, expired or already used"))
      << logs.messages(spdlog::level::warn);
  // The slug is refused before the lookup, so the login is still there although the id and the
  // cookie were right.
  EXPECT_TRUE(stored(pending));
}

TEST_F(SamlContinueTest, DeletingTheProviderTakesItsPendingLoginsWithIt) {
  const Pending pending;
  store(pending, corp_, claims_outcome("user-5", "ed@example.com"));
  // The pending row still refers to the provider at this point, and the delete must succeed
  // regardless. The browser then gets the same answer as for an id that was never issued.
  app_.execute("DELETE FROM sso_providers WHERE id = '" + corp_ + "'");
  expect_redirect(continue_with("corp", pending), ui_error("sso_state_invalid"));
}

}  // namespace
}  // namespace quorvel::testing::saml_continue_test
