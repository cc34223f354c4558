// What the browser legs of a sign-in share: the login errors and their codes, the links to send
// the browser on, the state cookie, and the configuration values the sign-in reads.
#include "logic/identity/sso/sso_login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "rest/identity/sso/sso_login_web.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_login_test {
namespace {

using logic::SsoLoginError;
using logic::SsoLoginErrorKind;
using K = SsoLoginErrorKind;

// The detail handed to provider() and token_invalid() ends up in the message behind a fixed
// prefix, while the code carries none of it. The kinds made with of() have a fixed message.
TEST(SsoLoginTest, EveryErrorHasItsMessageAndCode) {
  struct Case {
    SsoLoginError error;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {SsoLoginError::state_invalid(), "state missing, expired or already used",
       "sso_state_invalid"},
      {SsoLoginError::provider("discovery failed: x"),
       "identity provider error: discovery failed: x", "sso_provider_error"},
      {SsoLoginError::token_invalid("bad nonce"), "id_token invalid: bad nonce",
       "sso_token_invalid"},
      {SsoLoginError::of(K::EmailMissing), "no email claim", "sso_email_missing"},
      {SsoLoginError::of(K::EmailDomainNotAllowed), "email domain not allowed",
       "sso_email_domain_not_allowed"},
      {SsoLoginError::of(K::UserNotProvisioned), "user not provisioned and JIT provisioning is off",
       "sso_user_not_provisioned"},
      {SsoLoginError::of(K::LinkingNotAllowed),
       "an account with this email exists and linking is not allowed", "sso_linking_not_allowed"},
      {SsoLoginError::of(K::AccountDisabled), "account disabled", "sso_account_disabled"},
      {SsoLoginError::of(K::InvalidCliRedirect),
       "cli_redirect must be a loopback callback and comes with a cli_challenge",
       "sso_invalid_cli_redirect"},
  };
  // The trace names the code of the failing row, since both expectations sit on the same lines for
  // every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(logic::sso_error_code(c.error), c.code);
  }
}

// A base that parses as an absolute URL is rewritten as a URL, and any other base is joined as
// plain text. In both cases the pairs keep the order they are given in.
TEST(SsoLoginTest, LinksAreBuiltFromABasePathAndFormEncodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string base, path;
    Pairs pairs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://ui.example.com/", "/login", {{"ssoError", "sso_state_invalid"}},
       "https://ui.example.com/login?ssoError=sso_state_invalid"},
      {"https://ui.example.com///", "/login", {{"ssoError", "x"}},
       "https://ui.example.com/login?ssoError=x"},
      // The URL is written in its normal form.
      {"HTTPS://UI.Example.COM", "/auth/sso/complete", {{"code", "abc"}},
       "https://ui.example.com/auth/sso/complete?code=abc"},
      {"https://ui.example.com/app?tenant=1", "", {{"code", "a b&c"}},
       "https://ui.example.com/app?tenant=1&code=a+b%26c"},
      {"http://127.0.0.1:3000", "/login", {{"ssoError", "x"}, {"n ame", "é~*-._"}},
       "http://127.0.0.1:3000/login?ssoError=x&n+ame=%C3%A9%7E*-._"},
      {"https://ui.example.com/app#top", "", {{"code", "c"}},
       "https://ui.example.com/app?code=c#top"},
      // No absolute URL: joined as text.
      {"", "/login", {{"ssoError", "sso_state_invalid"}}, "/login?ssoError=sso_state_invalid"},
      {"ui/", "/login", {{"a", "1"}, {"b", "2"}}, "ui/login?a=1&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + c.path);
    EXPECT_EQ(logic::build_url_with_query(c.base, c.path, c.pairs), c.expected);
  }
  // The command-line callback is not parsed: the pair goes after "?" as it is.
  EXPECT_EQ(logic::append_query_pairs("http://127.0.0.1:4711/callback", {"code", "a+b/c"}),
            "http://127.0.0.1:4711/callback?code=a%2Bb%2Fc");
  // The brackets and colons of the IPv6 host come through untouched because only the pair is
  // encoded.
  EXPECT_EQ(logic::append_query_pairs("http://[::1]:1/callback", {"error", "sso_state_invalid"}),
            "http://[::1]:1/callback?error=sso_state_invalid");
}

TEST(SsoLoginTest, ConfigurationValuesAreNormalised) {
  // Only public_base_url varies here; ui_base_url stays empty and has no part in the results.
  const auto base = [](std::optional<std::string> configured) {
    return logic::normalized_public_base_url({.ui_base_url = "", .public_base_url = configured});
  };
  EXPECT_EQ(base(std::nullopt), std::nullopt);
  EXPECT_EQ(base(""), std::nullopt);
  // Blanks and slashes alternate in this value. One trim and one removal of trailing slashes would
  // still leave "/ ", yet the value has to count as not configured.
  EXPECT_EQ(base(" / / "), std::nullopt);
  EXPECT_EQ(base("  https://quorvel.example.com/api// "), "https://quorvel.example.com/api");

  struct Same {
    std::string a, b;
    bool equal;
  };
  // Only slashes at the end are forgiven. Host case, scheme and path must match exactly, and a
  // value made of nothing but a slash equals the empty one.
  for (const auto& c : std::vector<Same>{{"https://idp.example.com", "https://idp.example.com/", true},
                                         {"https://idp.example.com//", "https://idp.example.com", true},
                                         {"https://idp.example.com", "https://IDP.example.com", false},
                                         {"https://idp.example.com", "http://idp.example.com", false},
                                         {"https://idp.example.com/a", "https://idp.example.com", false},
                                         {"/", "", true}}) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(logic::equal_ignoring_trailing_slashes(c.a, c.b), c.equal);
  }

  EXPECT_EQ(logic::sso_client_secret_variable("corp-sso"), "QUORVEL_SSO_CORP_SSO_CLIENT_SECRET");
  // Each character that is not an ASCII letter or digit gives one underscore, counted by character
  // and not by byte: "." and the two-byte "é" give one each. "Idp.2é" thus becomes IDP_2_, and the
  // suffix brings the second underscore in a row.
  EXPECT_EQ(logic::sso_client_secret_variable("Idp.2é"), "QUORVEL_SSO_IDP_2__CLIENT_SECRET");
  ::unsetenv("QUORVEL_SSO_IDP_2_CLIENT_SECRET");
  // The variable is removed first because the environment the tests start in could already hold
  // it.
  EXPECT_EQ(logic::sso_client_secret_env_var("idp-2"), std::nullopt);
  ::setenv("QUORVEL_SSO_IDP_2_CLIENT_SECRET", "", 1);
  // A variable that is set but empty counts as no secret at all.
  EXPECT_EQ(logic::sso_client_secret_env_var("idp-2"), std::nullopt);
  ::setenv("QUORVEL_SSO_IDP_2_CLIENT_SECRET", " s3cret ", 1);
  // The secret is returned with its blanks, unlike the base URL above, as they may belong to it.
  // The variable is removed afterwards so that later tests in the same process do not find it.
  EXPECT_EQ(logic::sso_client_secret_env_var("idp-2"), " s3cret ");
  ::unsetenv("QUORVEL_SSO_IDP_2_CLIENT_SECRET");
}

TEST(SsoLoginTest, TheStateCookieIsSetAndClearedWithItsFlags) {
  // The cookie holds a digest of the state and not the state itself, so the two can only be
  // matched by hashing the state again.
  const std::string value = rest::sso_state_cookie_value("the-state");
  EXPECT_EQ(value, crypto::base64url_encode(crypto::sha256("the-state")));
  // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, with no
  // padding.
  EXPECT_EQ(value.size(), 43u);

  // The Secure flag depends on the scheme of the base URL: it is present for https here and absent
  // for plain http in the next check.
  EXPECT_EQ(rest::sso_state_cookie(value, "https://quorvel.example.com"),
            "quorvel_sso_state=" + value +
                "; HttpOnly; SameSite=Lax; Secure; Path=/api/v1/auth/sso/; Max-Age=600");
  EXPECT_EQ(rest::sso_state_cookie(value, "http://127.0.0.1:8080"),
            "quorvel_sso_state=" + value + "; HttpOnly; SameSite=Lax; Path=/api/v1/auth/sso/; Max-Age=600");

  const Timestamp at = from_unix_seconds(1'767'225'600).value();  // 2026-01-01T00:00:00Z
  // The clearing cookie repeats the name and the Path of the one that was set, because a browser
  // treats a cookie with another path as a different cookie and would keep the old one. Expires
  // lies 365 days before the given time, so 2026-01-01 gives 2025-01-01.
  EXPECT_EQ(rest::clear_sso_state_cookie("https://q.example.com", at),
            "quorvel_sso_state=; HttpOnly; SameSite=Lax; Secure; Path=/api/v1/auth/sso/; "
            "Max-Age=0; Expires=Wed, 01 Jan 2025 00:00:00 GMT");
  EXPECT_EQ(rest::clear_sso_state_cookie("HTTPS://q.example.com", at),
            "quorvel_sso_state=; HttpOnly; SameSite=Lax; Path=/api/v1/auth/sso/; "
            "Max-Age=0; Expires=Wed, 01 Jan 2025 00:00:00 GMT");

  const auto redirect = rest::redirect_with_state_cookie("https://idp/auth?x=1", "c=1");
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.headers.get("Location"), "https://idp/auth?x=1");
  // The Location can carry one-time values in its query, so the answer must not be stored by a
  // cache.
  EXPECT_EQ(redirect.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(redirect.headers.get("Set-Cookie"), "c=1");
  EXPECT_TRUE(redirect.body.empty());
  // Without a cookie argument the header is left out altogether, not sent empty.
  EXPECT_FALSE(rest::redirect_with_state_cookie("/login").headers.contains("Set-Cookie"));
}

TEST(SsoLoginTest, TheStateCookieIsReadByTheCookieRules) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  // All lines are checked before a value is returned: the row with "=x" on a second line gives
  // nothing, although the first line held a good cookie. Empty pieces between semicolons are
  // skipped, but a piece without "=" is an error. Quotes around the value are removed and percent
  // escapes decoded, and the result must be UTF-8.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"among others", {"a=1; quorvel_sso_state=abc ; b=2"}, "abc"},
      {"first of two, across lines", {"x=1", "quorvel_sso_state=first", "quorvel_sso_state=second"},
       "first"},
      {"percent-encoded", {"quorvel_sso_state=a%2Db%3D"}, "a-b="},
      {"quoted", {"quorvel_sso_state=\"q-v\""}, "q-v"},
      {"empty pieces skipped", {";; quorvel_sso_state=v;;"}, "v"},
      {"the name matches exactly", {"Quorvel_sso_state=v"}, std::nullopt},
      {"a bare word spoils every cookie", {"quorvel_sso_state=v; bare"}, std::nullopt},
      {"an empty name spoils every cookie", {"quorvel_sso_state=v", "=x"}, std::nullopt},
      {"a bad escape spoils every cookie", {"quorvel_sso_state=v; y=%zz"}, std::nullopt},
      {"decoded bytes that are not UTF-8", {"quorvel_sso_state=%FF"}, std::nullopt},
      {"a line that is not UTF-8", {"quorvel_sso_state=v; y=\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    // Each line is added as a separate Cookie header, so the order across headers decides which of
    // two equal names comes first.
    for (const auto& line : c.lines) request.headers.add("Cookie", line);
    EXPECT_EQ(rest::read_sso_state_cookie(request), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::testing::sso_login_test
