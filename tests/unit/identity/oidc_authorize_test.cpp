// The provider-independent checks and builders of the start of a sign-in.
#include "logic/identity/oidc/oidc_authorize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/hash.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::oidc_authorize_test {
namespace {

// A PKCE S256 challenge is a SHA-256 hash of 32 bytes in unpadded base64url, which is 43
// characters.
const std::string kChallenge(43, 'a');

TEST(OidcAuthorizeTest, TheCommandLineCallbackMustBeALoopbackCallbackWithAChallenge) {
  using logic::CliLogin;
  // Neither value given is a success that holds no login, an ordinary browser sign-in; value()
  // here yields an empty optional, not an error.
  EXPECT_EQ(logic::check_cli_login(std::nullopt, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(logic::check_cli_login("http://127.0.0.1:4711/callback", kChallenge).value(),
            (CliLogin{"http://127.0.0.1:4711/callback", kChallenge}));
  EXPECT_EQ(logic::check_cli_login("http://[::1]/callback", kChallenge).value(),
            (CliLogin{"http://[::1]/callback", kChallenge}));
  // Kept in the normal form: the scheme in lower case, the default port dropped.
  EXPECT_EQ(logic::check_cli_login("HTTP://127.0.0.1:80/callback", kChallenge).value(),
            (CliLogin{"http://127.0.0.1/callback", kChallenge}));
  // The ends of the letter and digit ranges with "-" and "_" are 8 characters; 35 more make the
  // required 43.
  const std::string url_safe = "AZaz09-_" + std::string(35, 'x');
  EXPECT_TRUE(logic::check_cli_login("http://127.0.0.1:1/callback", url_safe).has_value());

  struct Case {
    std::optional<std::string> redirect, challenge;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, kChallenge},
           {"http://127.0.0.1:4711/callback", std::nullopt},
           {"http://localhost:4711/callback", kChallenge},
           {"https://127.0.0.1:4711/callback", kChallenge},
           {"http://127.0.0.1:4711/callback?x=1", kChallenge},
           {"http://127.0.0.1:4711/callback?", kChallenge},
           {"http://127.0.0.1:4711/callback#f", kChallenge},
           {"http://127.0.0.1:4711/cb", kChallenge},
           {"http://127.0.0.1:4711/callback/", kChallenge},
           {"http://user@127.0.0.1:4711/callback", kChallenge},
           {"http://:pw@127.0.0.1:4711/callback", kChallenge},
           {"http://127.0.0.2:4711/callback", kChallenge},
           {"not a url", kChallenge},
           {"http://127.0.0.1:4711/callback", std::string(42, 'a')},
           {"http://127.0.0.1:4711/callback", std::string(44, 'a')},
           {"http://127.0.0.1:4711/callback", std::string(42, 'a') + "="},
           {"http://127.0.0.1:4711/callback", std::string(42, 'a') + "+"},
       }) {
    SCOPED_TRACE(c.redirect.value_or("-") + " / " + c.challenge.value_or("-"));
    EXPECT_FALSE(logic::check_cli_login(c.redirect, c.challenge).has_value());
  }
}

TEST(OidcAuthorizeTest, OnlyLocalPathsAreKeptAsTheLandingPlace) {
  struct Case {
    std::optional<std::string> path;
    bool kept;
  };
  // Browsers read "//host" as another site and a backslash as a slash, so such paths could lead
  // away from the application. Control characters are judged after decoding UTF-8: C2 85 is the
  // control character U+0085 and is refused, while C3 A9 is a letter and stays. The limit is 2048
  // bytes with the leading slash: 1 + 2047 is kept and 1 + 2048 is not.
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"/", true},
                                         {"/flags?team=1#x", true},
                                         {"/caf\xC3\xA9", true},
                                         {"//evil.example.com", false},
                                         {"/\\evil", false},
                                         {"/a\\b", false},
                                         {"https://evil.example.com/", false},
                                         {"flags", false},
                                         {"/a\tb", false},
                                         {"/a\x7F", false},
                                         {"/a\xC2\x85", false},
                                         {"/" + std::string(2047, 'a'), true},
                                         {"/" + std::string(2048, 'a'), false}}) {
    // Cut to 40 characters so that the two long paths do not flood the output.
    SCOPED_TRACE(c.path.value_or("(none)").substr(0, 40));
    // A kept path comes back exactly as given, without encoding or normalising; a refused one
    // becomes an empty optional, not an error.
    EXPECT_EQ(logic::sanitize_redirect_path(c.path), c.kept ? c.path : std::nullopt);
  }
}

TEST(OidcAuthorizeTest, TheAuthorizationRequestCarriesExactlyItsParameters) {
  // The challenge is the hash's raw bytes in base64url, not its hex text, which would be 64
  // characters before encoding.
  EXPECT_EQ(logic::pkce_challenge("verifier"),
            crypto::base64url_encode(crypto::sha256("verifier")));
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(logic::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // The client ID has a space and there are two scopes, to show form encoding: both the space and
  // the gap between scopes become "+", while ":" and "/" in the redirect address become %3A and
  // %2F. The scopes are sent as given, and none is added.
  const logic::AuthorizationRequest request{
      .client_id = "quorvel app",
      .redirect_uri = "https://q.example.com/api/v1/auth/sso/okta/callback",
      .scopes = {"email", "groups"},
      .state = "s",
      .nonce = "n",
      .code_challenge = "c"};
  const std::string params =
      "response_type=code&client_id=quorvel+app&redirect_uri=https%3A%2F%2Fq.example.com%2Fapi%"
      "2Fv1%2Fauth%2Fsso%2Fokta%2Fcallback&scope=email+groups&state=s&nonce=n&code_challenge=c&"
      "code_challenge_method=S256";
  EXPECT_EQ(logic::build_authorization_url("https://idp.example.com/authorize", request).value(),
            "https://idp.example.com/authorize?" + params);
  // A query already in the endpoint stays in front and is continued with "&", so a provider's own
  // parameters are not lost.
  EXPECT_EQ(logic::build_authorization_url("https://idp.example.com/a?tenant=x", request).value(),
            "https://idp.example.com/a?tenant=x&" + params);
  EXPECT_EQ(logic::build_authorization_url("http://127.0.0.1:9/a", request).value(),
            "http://127.0.0.1:9/a?" + params);
  // Text that does not parse and a URL with a scheme other than http or https give different
  // messages; plain http is accepted, as the case above shows.
  EXPECT_EQ(logic::build_authorization_url("not a url", request).error(),
            "invalid authorization_endpoint");
  EXPECT_EQ(logic::build_authorization_url("ftp://idp.example.com/a", request).error(),
            "authorization_endpoint must be http or https");
}

}  // namespace
}  // namespace quorvel::testing::oidc_authorize_test
