// The SAML sign-in over HTTP against the test identity provider: authorize, the Response posted
// to the assertion consumer service, the continue step and the code exchange, for the browser
// and the command-line tool; what the service refuses and where it sends the browser for it,
// what it stores (and what not), replays, and single use of the login state.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/identity/saml/saml_login_fixture.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "support/log_capture.hpp"
#include "support/saml/fake_idp.hpp"
#include "support/saml_redirect.hpp"

namespace quorvel::testing::saml_acs_test {
namespace {

using namespace saml_login_fixture;
using saml::SamlResponseSpec;
using saml::Signed;

// The loopback redirect address a command-line login passes to authorize. The final Location is
// compared with exactly this text plus "?code=" and the code.
constexpr std::string_view kCli = "http://127.0.0.1:4711/callback";

// The static is built on the first call and then shared, so the key whose certificate add_saml
// stores is the same one signed_base64 signs with later. It is returned by reference, which lets a
// case table keep a pointer to it for the life of the process.
const saml::SigningKey& idp_key() {
  static const saml::SigningKey key = saml::make_signing_key(saml::KeyType::Rsa, "idp.example.com");
  return key;
}

// A login started at the authorize endpoint, as the identity provider and the browser see it.
struct Started {
  // Taken from the redirect to the identity provider and posted back unchanged. The service keeps
  // only its SHA-256 in sso_login_states, so this copy is what finds the login again.
  std::string relay_state;
  // The ID of the AuthnRequest. A Response has to repeat it as InResponseTo, otherwise it is
  // refused at step in_response_to.
  std::string request_id;
  std::string cookie;  // "quorvel_sso_state=..."
};

// An absent relay leaves the field out, while an empty one sends "RelayState=" with no value; the
// two are separate cases below. The Base64 text has to be form-encoded because a bare "+" in a
// form body would be read back as a space.
std::string form_of(const std::string& response_base64, const std::optional<std::string>& relay) {
  std::string body = "SAMLResponse=" + text::form_encode(response_base64);
  if (relay) body += "&RelayState=" + text::form_encode(*relay);
  return body;
}

// Fixture that plays both browser and identity provider. A test usually calls authorize, builds
// the matching spec with answer, posts it signed, reads the continue id from the redirect with
// expect_continue and goes on with continue_with and exchange. The values in Started tie these
// steps together, so a Response belongs to the login it was built from.
class SamlAcsTest : public ::testing::Test {
 protected:
  // The default base ends in a slash, while the addresses expected below join kPublicBase and the
  // path with a single one. The tests therefore also check that a trailing slash in the setting
  // does not end up doubled in the Destination or the redirects.
  explicit SamlAcsTest(std::optional<std::string> public_base = std::string(kPublicBase) + "/")
      : app_(saml_options(std::move(public_base))) {}

  // A query without a result becomes the text "<null>", so a comparison fails with a readable
  // value rather than on an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  long count(const std::string& table) { return std::stol(value("SELECT count(*) FROM " + table)); }

  // A provider row alone cannot verify a signature, so the certificate of the key is stored with
  // it. By default this is the key that signed_base64 uses, and a Response from answer then passes
  // without further setup.
  std::string add_saml(const std::string& slug, const saml::SigningKey& key = idp_key()) {
    const std::string id = add_provider(app_, {.slug = slug});
    trust(id, key.certificate_pem, crypto::sha256_hex(key.certificate_der));
    return id;
  }
  // Adds a signing certificate to the provider, with the fingerprint taken over the DER form and
  // an expiry one day ahead, so that validity in time plays no part in these tests.
  void trust(const std::string& provider_id, const std::string& pem, const std::string& fingerprint) {
    app_.execute("INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
                 "fingerprint_sha256, not_after, source) VALUES ('" + Uuid::v4().to_string() + "', '" +
                 provider_id + "', " +
                 sql_text(pem) + ", '" + fingerprint + "', now() + interval '1 day', 'manual')");
  }

  // Starts a real login through the endpoint, which leaves a row in sso_login_states, and reads
  // back what the redirect and the cookie carry. The query is appended as given, so callers must
  // encode its values themselves.
  Started authorize(const std::string& slug, const std::string& query = "") {
    const auto reply = app_.request(
        "GET", "/api/v1/auth/sso/" + slug + "/authorize" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(reply.status, 302u) << reply.body;
    const auto sent = read_saml_redirect(reply.header("Location").value_or(""));
    EXPECT_TRUE(sent && sent->request) << reply.header("Location").value_or("");
    // The expectation above records the failure but does not stop the helper. Returning empty
    // values avoids dereferencing a missing request, and the test goes on to fail at its next
    // check.
    if (!sent || !sent->request) return {};
    std::smatch id;
    // The space before ID matters: it keeps the pattern from matching an attribute whose name
    // merely ends in "ID".
    EXPECT_TRUE(std::regex_search(*sent->request, id, std::regex(" ID=\"([^\"]+)\"")));
    const std::string cookie = reply.header("Set-Cookie").value_or("");
    // Only the name=value part before the first semicolon is kept, because attributes such as Path
    // belong to Set-Cookie and are not sent back in a Cookie header.
    return {sent->params.at("RelayState"), id[1], cookie.substr(0, cookie.find(';'))};
  }

  // What the identity provider answers to this login at the provider `slug`.
  SamlResponseSpec answer(const Started& login, const std::string& slug = "corp") {
    // A Response that is right in each field the service compares: issuer, destination, request
    // and audience. Tests take this and spoil one field, so that a refusal can be put down to that
    // field. The destination contains the slug, so a login at another provider needs its slug
    // passed in.
    return {.issuer = std::string(kIdpEntity),
            .destination = std::string(kPublicBase) + "/api/v1/auth/sso/" + slug + "/saml/acs",
            .in_response_to = login.request_id,
            .audience = std::string(kSpEntity),
            .name_id = "user-1",
            .attributes = {{"email", {"ada@example.com"}}, {"givenName", {"Ada"}}}};
  }
  // Signing happens here, over the spec as it stands. Changes to the spec must come before this
  // call; to damage a Response after signing, a test builds the XML itself and encodes it
  // afterwards.
  std::string signed_base64(SamlResponseSpec spec, const saml::SigningKey& key = idp_key()) {
    return crypto::base64_encode(saml::build_saml_response(spec, key));
  }

  // Sends the body exactly as given, so tests can post broken forms and other content types. The
  // bearer token is needed only where the path is not open to anonymous callers, as with a slug
  // that has an upper-case letter.
  HttpReply post(const std::string& slug, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded",
                 std::optional<std::string_view> bearer = std::nullopt) {
    Headers headers = {{"Content-Type", type}};
    if (bearer) headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
    return app_.client().request("POST", "/api/v1/auth/sso/" + slug + "/saml/acs", headers, body);
  }
  HttpReply post(const std::string& slug, const Started& login, const SamlResponseSpec& spec) {
    return post(slug, form_of(signed_base64(spec), login.relay_state));
  }

  // The 303 to the continue endpoint: its continue id.
  std::string expect_continue(const HttpReply& reply, const std::string& slug = "corp",
                              const std::string& base = std::string(kPublicBase)) {
    EXPECT_EQ(reply.status, 303u) << reply.body;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    // The consumer service must leave the state cookie alone: the continue step still has to
    // compare it with the stored value, and clearing it here would end the login.
    EXPECT_EQ(reply.header_count("Set-Cookie"), 0u);
    EXPECT_EQ(reply.body, "");
    const std::string location = reply.header("Location").value_or("");
    const std::string prefix = base + "/api/v1/auth/sso/" + slug + "/saml/continue?c=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // The start is capped at the length of the location because substr throws when it lies beyond
    // the end. A wrong or missing Location thus yields a wrong or empty id and fails the pattern
    // below, with the address already reported above.
    const std::string id = location.substr(std::min(prefix.size(), location.size()));
    // 43 characters of the URL-safe Base64 alphabet are what 32 bytes give without padding: 256
    // bits at 6 bits a character is 42.7, rounded up.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{43}"))) << id;
    return id;
  }
  // The answer when no pending login is stored: the error code goes to the login page at once,
  // without a continue id. As with the 303, no cookie is set or cleared.
  static void expect_login_page(const HttpReply& reply, const std::string& code) {
    EXPECT_EQ(reply.status, 302u) << reply.body;
    EXPECT_EQ(reply.header("Location"), std::string(kUi) + "/login?ssoError=" + code);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header_count("Set-Cookie"), 0u);
    EXPECT_EQ(reply.body, "");
  }

  // The stored outcome of a pending login.
  nlohmann::json outcome_of(const std::string& continue_id) {
    // The table holds the SHA-256 of the continue id, so the id from the redirect is hashed to
    // find its row. If there is no such row, value gives "<null>", which is not JSON, and parse
    // throws.
    return nlohmann::json::parse(value("SELECT outcome::text FROM sso_saml_pending_logins WHERE "
                                       "continue_hash = '" + crypto::sha256_hex(continue_id) + "'"));
  }

  HttpReply continue_with(const std::string& slug, const std::string& continue_id,
                          const std::string& cookie) {
    return app_.client().get("/api/v1/auth/sso/" + slug + "/saml/continue?c=" + continue_id,
                             {{"Cookie", cookie}});
  }

  HttpReply exchange(const nlohmann::json& body) {
    return app_.request("POST", "/api/v1/auth/sso/exchange", std::nullopt, body);
  }

  // Must stay declared before corp_: members are initialised in this order, and the initialiser of
  // corp_ already writes to the application's database.
  TestApp app_;
  std::string corp_ = add_saml("corp");
};

TEST_F(SamlAcsTest, ABrowserSignsInThroughTheIdentityProviderAndTheContinueStep) {
  const Started login = authorize("corp", "redirect=%2Fflags");
  const auto spec = answer(login);
  const auto posted = post("corp", login, spec);
  const std::string continue_id = expect_continue(posted);

  // Stored by digests only: the continue id's and the RelayState's as the cookie carries it.
  EXPECT_EQ(value("SELECT state_cookie_digest || '|' || redirect_path || '|' || "
                  "(cli_redirect_uri IS NULL) || '|' || (expires_at - now() BETWEEN interval "
                  "'50 seconds' AND interval '60 seconds') FROM sso_saml_pending_logins WHERE "
                  "continue_hash = '" + crypto::sha256_hex(continue_id) + "'"),
            login.cookie.substr(login.cookie.find('=') + 1) + "|/flags|true|true");
  EXPECT_EQ(outcome_of(continue_id)["claims"]["subject"], "user-1");
  EXPECT_EQ(outcome_of(continue_id)["claims"]["email"], "ada@example.com");
  // Remembered against replay until the later NotOnOrAfter plus the skew.
  EXPECT_EQ(value("SELECT count(*) FROM sso_saml_assertion_ids WHERE provider_id = '" + corp_ +
                  "' AND expires_at BETWEEN now() + interval '5 minutes 50 seconds' AND now() + "
                  "interval '6 minutes'"),
            "1");
  // The consumer service has already used up the login state; from here on the login lives only in
  // the pending row.
  EXPECT_EQ(count("sso_login_states"), 0);

  const auto back = continue_with("corp", continue_id, login.cookie);
  ASSERT_EQ(back.status, 302u) << back.body;
  const auto query = query_of(back.header("Location").value_or(""));
  ASSERT_TRUE(query.contains("code")) << back.header("Location").value_or("");
  // The code is random, so it is read from the reply first and put into the expected address.
  // Comparing the whole address also fixes the order of the parameters and shows that nothing else
  // is appended.
  EXPECT_EQ(back.header("Location"), std::string(kUi) + "/auth/sso/complete?code=" +
                                         query.at("code") + "&redirect=%2Fflags");
  const auto session = exchange({{"code", query.at("code")}});
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_EQ(session.json()["user"]["email"], "ada@example.com");
  EXPECT_EQ(value("SELECT subject FROM user_identities WHERE provider_id = '" + corp_ + "'"),
            "user-1");
}

TEST_F(SamlAcsTest, TheCommandLineToolGetsItsCodeAtItsLoopbackAddress) {
  const std::string verifier = crypto::generate_random_token();
  // Authorize gets only the challenge derived from the verifier. The verifier itself stays with
  // the tool until the exchange, where it proves that the code went to whoever started the login.
  const Started login = authorize(
      "corp", "cli_redirect=" + text::form_encode(kCli) +
                  "&cli_challenge=" + logic::pkce_challenge(verifier));
  const std::string continue_id = expect_continue(post("corp", login, answer(login)));

  const auto back = continue_with("corp", continue_id, login.cookie);
  const auto location = back.header("Location").value_or("");
  const auto query = query_of(location);
  ASSERT_TRUE(query.contains("code")) << location;
  EXPECT_EQ(location, std::string(kCli) + "?code=" + query.at("code"));
  const auto session = exchange({{"code", query.at("code")}, {"codeVerifier", verifier}});
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_EQ(session.json()["user"]["email"], "ada@example.com");
}

TEST_F(SamlAcsTest, WhatIsSignedMayBeTheAssertionTheResponseOrBoth) {
  for (const Signed sign : {Signed::Response, Signed::Both}) {
    const Started login = authorize("corp");
    auto spec = answer(login);
    spec.sign = sign;
    // Each round gets its own subject, so the outcome checked below has to come from this Response
    // and not from the round before.
    spec.name_id = "user-" + std::to_string(static_cast<int>(sign));
    const std::string continue_id = expect_continue(post("corp", login, spec));
    EXPECT_EQ(outcome_of(continue_id)["claims"]["subject"], spec.name_id);
  }
}

TEST_F(SamlAcsTest, AReplayedAssertionAndAReusedStateAreRefused) {
  const Started first = authorize("corp");
  auto spec = answer(first);
  // The assertion id is fixed here so that a second Response can carry the same one; the replay
  // check goes by this id.
  spec.assertion_id = saml::random_saml_id();
  const std::string form = form_of(signed_base64(spec), first.relay_state);
  const std::string signed_in = expect_continue(post("corp", form));
  EXPECT_TRUE(query_of(continue_with("corp", signed_in, first.cookie).header("Location").value_or(""))
                  .contains("code"));

  // The same form again: the state is used up.
  LogCapture logs;
  // The state is taken before the Response is judged, so the repeated form ends at the login page
  // and never gets as far as the replay check.
  expect_login_page(post("corp", form), "sso_state_invalid");
  EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                       "SAML ACS for provider 'corp' failed: state missing, "
                                       "expired or already used"));

  // The same assertion answering a new login: accepted in every other way, a replay.
  const Started second = authorize("corp");
  // A fresh login with its own state and request id, and only the assertion id is old. This gets
  // the Response past the state and the other checks, so replay is the one step left to refuse it.
  auto replayed = answer(second);
  replayed.assertion_id = spec.assertion_id;
  const std::string continue_id = expect_continue(post("corp", second, replayed));
  EXPECT_EQ(outcome_of(continue_id), nlohmann::json::parse(R"({"error": "sso_token_invalid"})"));
  EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                       "SAML response for provider 'corp' refused at step replay"));
  const auto back = continue_with("corp", continue_id, second.cookie);
  EXPECT_EQ(back.header("Location"), std::string(kUi) + "/login?ssoError=sso_token_invalid");
  // The one identity comes from the first sign-in; the replay added none.
  EXPECT_EQ(count("user_identities"), 1);
}

TEST_F(SamlAcsTest, ResponsesRefusedAfterTheBindingAreStoredForTheContinueStep) {
  const auto other_key = saml::make_signing_key(saml::KeyType::Rsa, "other.example.com");
  struct Case {
    std::string name;
    std::function<void(SamlResponseSpec&)> change;
    std::string step;  // empty: a provider error, not logged as a refused Response
    // Runs after authorize, so a case can change the provider between the start of a login and its
    // answer.
    std::function<void()> before = [] {};
    const saml::SigningKey* key = &idp_key();
    // Applied to the finished XML, after signing. The change function works on the spec before
    // signing and so yields a correctly signed Response with a wrong field.
    std::function<std::string(std::string)> tamper = [](std::string xml) { return xml; };
  };
  const auto keep = [](SamlResponseSpec&) {};
  // Each case departs from a good Response in one respect, and the step names the check that must
  // catch it. The destination differs by a single trailing slash, which shows that it is compared
  // exactly. The times move by ten minutes, well beyond the six minutes for which an accepted
  // assertion is remembered above.
  const std::vector<Case> cases = {
      {"unsigned", [](auto& s) { s.sign = Signed::None; }, "signature"},
      // A key that is not trusted is a signature that does not verify; only an empty list
      // of trusted keys is an unknown key.
      {"untrusted key", keep, "signature", [] {}, &other_key},
      {"NameID edited after signing", keep, "signature", [] {}, &idp_key(),
       [](std::string xml) { return std::regex_replace(xml, std::regex(">user-1<"), ">user-2<"); }},
      {"other audience", [](auto& s) { s.audience = "https://elsewhere.example.com"; }, "audience"},
      {"other issuer", [](auto& s) { s.issuer = "https://evil.example.com"; }, "issuer"},
      {"other destination", [](auto& s) { s.destination += "/"; }, "destination"},
      {"another request", [](auto& s) { s.in_response_to = "_other"; }, "in_response_to"},
      {"expired", [](auto& s) { s.issued -= std::chrono::minutes(10); }, "expired"},
      {"not yet valid", [](auto& s) { s.issued += std::chrono::minutes(10); s.valid_before = {}; }, "not_yet_valid"},
      {"failed status", [](auto& s) { s.status = "urn:oasis:names:tc:SAML:2.0:status:Requester"; },
       "status: status urn:oasis:names:tc:SAML:2.0:status:Requester"},
      {"provider disabled since", keep, "",
       [this] { app_.execute("UPDATE sso_providers SET enabled = FALSE WHERE id = '" + corp_ + "'"); }},
      {"settings removed since", keep, "",
       [this] { app_.execute("DELETE FROM sso_saml_settings WHERE provider_id = '" + corp_ + "'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Started login = authorize("corp");
    auto spec = answer(login);
    c.change(spec);
    c.before();
    LogCapture logs;
    const std::string xml = c.tamper(saml::build_saml_response(spec, *c.key));
    const std::string continue_id =
        expect_continue(post("corp", form_of(crypto::base64_encode(xml), login.relay_state)));
    // The browser learns only one of two codes: sso_token_invalid for a Response that failed a
    // check, whichever it was, and sso_provider_error when the provider can no longer be used. The
    // exact step appears in the log alone.
    const std::string code = c.step.empty() ? "sso_provider_error" : "sso_token_invalid";
    EXPECT_EQ(outcome_of(continue_id), nlohmann::json({{"error", code}}));
    if (!c.step.empty()) {
      EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                           "SAML response for provider 'corp' refused at step " +
                                               c.step))
          << logs.messages(spdlog::level::warn);
    }
    // The code reaches the browser only through the continue step, with its cookie.
    EXPECT_EQ(continue_with("corp", continue_id, login.cookie).header("Location"),
              std::string(kUi) + "/login?ssoError=" + code);
    // Undoes what the two last cases change, so their order and number do not matter and the next
    // authorize finds a working provider. The insert does nothing when the settings row is still
    // there.
    app_.execute("UPDATE sso_providers SET enabled = TRUE WHERE id = '" + corp_ + "'");
    app_.execute("INSERT INTO sso_saml_settings (provider_id, idp_sso_url) VALUES ('" + corp_ +
                 "', 'https://idp.example.com/sso') ON CONFLICT DO NOTHING");
  }
  // An assertion id is remembered only for an accepted Response; none of these refusals may use
  // one up.
  EXPECT_EQ(count("sso_saml_assertion_ids"), 0);
  EXPECT_EQ(count("user_identities"), 0);
}

TEST_F(SamlAcsTest, UnusableFieldsAndCertificatesAreStoredAsRefusalsToo) {
  struct Case {
    std::string name, field, step;
  };
  const std::string good = crypto::base64_encode("<x/>");
  // Each field gets one stage further or fails for size. The byte 0xFF cannot occur in UTF-8, so
  // that case decodes from Base64 and fails as XML. The long one decodes to 1,398,108 / 4 * 3 =
  // 1,048,581 bytes, five over 1 MiB, while the form around it stays below the 1.5 MiB allowed for
  // a body, so the refusal comes from the Response and is stored.
  for (const auto& c : std::vector<Case>{
           {"no Base64", "not base64!", "base64"},
           {"not UTF-8", crypto::base64_encode("<a>\xFF</a>"), "xml"},
           {"too large", std::string(1'398'108, 'A'), "too_large"},
       }) {
    SCOPED_TRACE(c.name);
    const Started login = authorize("corp");
    LogCapture logs;
    const std::string continue_id = expect_continue(post("corp", form_of(c.field, login.relay_state)));
    EXPECT_EQ(outcome_of(continue_id), nlohmann::json({{"error", "sso_token_invalid"}}));
    EXPECT_TRUE(logs.eventually_contains(
        spdlog::level::warn, "SAML response for provider 'corp' refused at step " + c.step))
        << logs.messages(spdlog::level::warn);
  }

  // Stored certificates that no longer parse are skipped: no key is left to verify with.
  app_.execute("UPDATE sso_saml_certificates SET certificate_pem = 'garbage'");
  const Started login = authorize("corp");
  LogCapture logs;
  // The Response itself is good and signed with the usual key; only the stored certificate has
  // changed.
  const std::string continue_id = expect_continue(post("corp", login, answer(login)));
  EXPECT_EQ(outcome_of(continue_id), nlohmann::json({{"error", "sso_token_invalid"}}));
  EXPECT_TRUE(logs.eventually_contains(
      spdlog::level::warn, "SAML response for provider 'corp' refused at step unknown_key"));
}

TEST_F(SamlAcsTest, ResponsesThatCannotBeBoundToALoginGoStraightToTheLoginPage) {
  const std::string other = add_saml("other");
  const Started stray = authorize("corp");
  // A state without an AuthnRequest (one an OpenID login left).
  const std::string oidc_state = crypto::generate_random_token();
  // The row is live for ten minutes and its hash matches, so the lookup finds it. What makes it
  // unusable is that saml_request_id is left unset.
  app_.execute("INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, pkce_verifier, "
               "expires_at) VALUES ('" + Uuid::v4().to_string() + "', '" + crypto::sha256_hex(oidc_state) + "', '" + corp_ +
               "', 'n', 'v', now() + interval '10 minutes')");
  // One correctly signed Response serves all cases, so only the slug and the RelayState differ
  // between them.
  const std::string response = signed_base64(answer(stray));
  struct Case {
    std::string name, slug;
    std::optional<std::string> relay;
    std::string logged_slug;
  };
  // The order matters: the case "other provider" uses up the state that "the state again" then
  // finds gone, although that one posts to the right provider.
  for (const auto& c : std::vector<Case>{
           {"no RelayState", "corp", std::nullopt, "corp"},
           {"empty RelayState", "corp", "", "corp"},
           {"unknown RelayState", "corp", "unknown", "corp"},
           {"state without a request", "corp", oidc_state, "corp"},
           // Posted to the other provider: refused, and the state is used up all the same.
           {"other provider", "other", stray.relay_state, "other"},
           {"the state again", "corp", stray.relay_state, "corp"},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    expect_login_page(post(c.slug, form_of(response, c.relay)), "sso_state_invalid");
    EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                         "SAML ACS for provider '" + c.logged_slug +
                                             "' failed: state missing, expired or already used"))
        << logs.messages(spdlog::level::warn);
  }
  // A slug outside the rule needs a token to reach the handler, which refuses it unread.
  const Started upper = authorize("corp");
  // Without a token the guard answers first, with 401, and the state stays unused for the attempt
  // below.
  EXPECT_EQ(post("Corp", form_of(response, upper.relay_state)).status, 401u);
  LogCapture logs;
  expect_login_page(post("Corp", form_of(response, upper.relay_state),
                         "application/x-www-form-urlencoded", app_.admin_token()),
                    "sso_state_invalid");
  EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                       "SAML ACS for provider '<invalid>' failed: state missing, "
                                       "expired or already used"));
  // A refusal before the binding has no login to attach an outcome to, so nothing waits for a
  // continue step.
  EXPECT_EQ(count("sso_saml_pending_logins"), 0);
  EXPECT_EQ(count("sso_saml_assertion_ids"), 0);
  // The state of the upper-case attempt was never read.
  EXPECT_EQ(count("sso_login_states"), 1);
  (void)other;
}

TEST_F(SamlAcsTest, AFormThatCannotBeReadGoesToTheLoginPageWithItsWordLogged) {
  // One login is shared by all cases, which works only because an unreadable form is refused
  // before its state is taken.
  const Started login = authorize("corp");
  const std::string response = signed_base64(answer(login));
  struct Case {
    std::string name, body, type, word;
  };
  const std::string form_type = "application/x-www-form-urlencoded";
  // The first body is 1.5 * 1,048,576 + 1 = 1,572,865 bytes. The last one starts with a complete,
  // valid form, so a repeated field is refused rather than settled by taking the first or last
  // value.
  for (const auto& c : std::vector<Case>{
           {"one byte over 1.5 MiB", std::string(1'572'865, 'a'), form_type, "too_large"},
           {"JSON", R"({"SAMLResponse": "x", "RelayState": "y"})", "application/json", "content_type"},
           {"no SAMLResponse", "RelayState=" + login.relay_state, form_type, "parse"},
           {"RelayState twice", form_of(response, login.relay_state) + "&RelayState=x", form_type, "parse"},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    expect_login_page(post("corp", c.body, c.type), "sso_token_invalid");
    EXPECT_TRUE(logs.eventually_contains(spdlog::level::warn,
                                         "SAML ACS for provider 'corp' refused the form: " + c.word))
        << logs.messages(spdlog::level::warn);
  }
  // None of them touched the login state: the Response still signs in.
  expect_continue(post("corp", form_of(response, login.relay_state)));
}

class SamlAcsWithoutPublicBaseTest : public SamlAcsTest {
 protected:
  // Starts the application with no public base at all; the providers and certificates are set up
  // as in the parent fixture.
  SamlAcsWithoutPublicBaseTest() : SamlAcsTest(std::nullopt) {}
};

TEST_F(SamlAcsWithoutPublicBaseTest, ALoginStateStillLeadsToTheContinueStepByARelativePath) {
  // The authorize step cannot start a SAML login without the base: the state is planted.
  const std::string relay = crypto::generate_random_token();
  // The RelayState is stored as its SHA-256, the way the consumer service looks it up, and the
  // request id is the one the Response below answers.
  app_.execute("INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, pkce_verifier, "
               "expires_at, saml_request_id) VALUES ('" + Uuid::v4().to_string() + "', '" + crypto::sha256_hex(relay) + "', '" +
               corp_ + "', '', '', now() + interval '10 minutes', '_request')");
  // The empty base makes expect_continue demand a Location that begins with the path itself. The
  // cookie in Started is left empty because this test stops before the continue step.
  const std::string continue_id = expect_continue(
      post("corp", form_of(signed_base64(answer({relay, "_request", ""})), relay)), "corp", "");
  // The Response is correctly signed and answers the planted request, yet without a base the login
  // ends as a provider error, not as an invalid token.
  EXPECT_EQ(outcome_of(continue_id), nlohmann::json({{"error", "sso_provider_error"}}));
}

}  // namespace
}  // namespace quorvel::testing::saml_acs_test
