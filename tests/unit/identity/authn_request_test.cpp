// The start of a SAML login: request IDs, XML escaping, and the HTTP-Redirect URL whose
// SAMLRequest an identity provider inflates back into the one-line AuthnRequest.
#include "logic/identity/saml/authn_request.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/saml_redirect.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::authn_request_test {
namespace {

using logic::SamlError;
using logic::SamlErrorKind;

// The fraction is there to be dropped: the request below must say 05:06:07Z, so the time is cut to
// whole seconds, where rounding .891234 would give 05:06:08Z.
const Timestamp kInstant = parse_rfc3339("2026-03-04T05:06:07.891234Z").value();
// Fixed rather than generated, so that the whole request can be spelled out below; it keeps the
// generated shape of an underscore and 64 hex digits.
const std::string kRequestId = "_" + std::string(64, 'a');

// Holds the request ID, the instant and the callback address still, so a test varies just the
// sign-on URL, the entity and the relay state. A failed build is recorded but does not stop the
// test: the caller goes on with an empty string.
std::string redirect(std::string_view sso_url, std::string_view entity = "https://sp.example.com",
                     std::string_view relay = "state-token") {
  auto url = logic::build_saml_authn_redirect(sso_url, kRequestId, kInstant,
                                              "https://quorvel.example.com/api/v1/auth/sso/corp/saml/acs",
                                              entity, relay);
  EXPECT_TRUE(url.has_value()) << sso_url;
  return url.value_or("");
}

TEST(AuthnRequestTest, RequestIdsAreAnUnderscoreAndSixtyFourLowerCaseHexDigits) {
  // The set drops repeats, so its final size is 64 just when all the drawn IDs differ.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = logic::generate_saml_request_id();
    ASSERT_EQ(id.size(), 65u);
    EXPECT_EQ(id[0], '_');
    // The search starts at index 1 to pass over the underscore. An XML ID may not begin with a
    // digit, which is why the hex text needs that prefix.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(AuthnRequestTest, XmlEscapeReplacesTheFiveSpecialCharactersOnly) {
  EXPECT_EQ(logic::xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // An ampersand is replaced even where it already begins an entity, so callers must pass raw
  // text; the UTF-8 bytes of the umlaut go through unchanged.
  EXPECT_EQ(logic::xml_escape("plain ümlaut &amp;"), "plain ümlaut &amp;amp;");
  EXPECT_EQ(logic::xml_escape(""), "");
}

TEST(AuthnRequestTest, TheRedirectCarriesTheDeflatedRequestByteForByte) {
  const std::string url = redirect("https://idp.example.com/sso");
  const auto read = read_saml_redirect(url);
  ASSERT_TRUE(read.has_value()) << url;
  EXPECT_EQ(read->base, "https://idp.example.com/sso");
  // The URL's 27 characters and the 13 of "?SAMLRequest=" make the 40, so this also shows that the
  // request is the first parameter.
  EXPECT_EQ(url.substr(0, 40), "https://idp.example.com/sso?SAMLRequest=");
  ASSERT_TRUE(read->request.has_value());
  // Compared as one string, so attribute order and spacing count too; a change in how the request
  // is written has to be repeated here.
  EXPECT_EQ(*read->request,
            "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
                kRequestId +
                "\" Version=\"2.0\" IssueInstant=\"2026-03-04T05:06:07Z\" "
                "Destination=\"https://idp.example.com/sso\" "
                "AssertionConsumerServiceURL=\"https://quorvel.example.com/api/v1/auth/sso/corp/"
                "saml/acs\" ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
                "<saml:Issuer>https://sp.example.com</saml:Issuer>"
                "<samlp:NameIDPolicy AllowCreate=\"true\"/></samlp:AuthnRequest>");
  EXPECT_EQ(read->params.at("RelayState"), "state-token");
  // Unsigned: nothing but the two parameters.
  EXPECT_EQ(read->params.size(), 2u);
  // The relay state follows the request.
  EXPECT_NE(url.find("&RelayState=state%2Dtoken"), std::string::npos) << url;
}

TEST(AuthnRequestTest, OnlyLettersAndDigitsStayUnencodedInTheParameters) {
  // Enough requests that the Base64 text holds "+", "/" and "=" somewhere.
  std::string all_values;
  // ID and instant are fixed, so the number in the entity is what makes the deflated bytes, and
  // with them the Base64 text, differ from round to round.
  for (int i = 0; i < 40; ++i) {
    const std::string url = redirect("https://idp.example.com/sso", "https://sp.example.com/" +
                                                                       std::to_string(i),
                                     "a-b_c.d~e/ü");
    // The sign-on URL has no query of its own, so the first "?" is the one the builder added.
    const std::string query = url.substr(url.find('?') + 1);
    for (const char c : query) {
      const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                   (c >= '0' && c <= '9');
      // "%" opens an escape, "&" parts the parameters and "=" follows a name. A raw "+" must not
      // appear, since form decoding would turn it into a space.
      ASSERT_TRUE(letter_or_digit || c == '%' || c == '&' || c == '=') << query;
    }
    // Punctuation that a URL may carry bare is encoded too: "-" is %2D, "_" is %5F, "." is %2E and
    // "~" is %7E. The umlaut is encoded by its two UTF-8 bytes, C3 and BC.
    EXPECT_NE(url.find("&RelayState=a%2Db%5Fc%2Ed%7Ee%2F%C3%BC"), std::string::npos) << url;
    all_values += read_saml_redirect(url).value().params.at("SAMLRequest");
  }
  // Shows that the loop met the characters it is about; without them in the decoded values its
  // checks would prove little.
  for (const char c : {'+', '/', '='}) EXPECT_NE(all_values.find(c), std::string::npos) << c;
}

TEST(AuthnRequestTest, TheSeparatorAndTheEscapingFollowTheUrlAsGiven) {
  struct Case {
    std::string sso_url, starts_with, destination;
  };
  const std::vector<Case> cases = {
      {"https://idp.example.com/sso?tenant=a&x=<1>", "https://idp.example.com/sso?tenant=a&x=<1>&SAMLRequest=",
       "Destination=\"https://idp.example.com/sso?tenant=a&amp;x=&lt;1&gt;\""},
      // A "?" anywhere counts, even in the fragment, and the text is never normalised.
      {"HTTPS://IdP.Example.com:443/sso#frag?", "HTTPS://IdP.Example.com:443/sso#frag?&SAMLRequest=",
       "Destination=\"HTTPS://IdP.Example.com:443/sso#frag?\""},
      {"http://127.0.0.1:8080/sso", "http://127.0.0.1:8080/sso?SAMLRequest=",
       "Destination=\"http://127.0.0.1:8080/sso\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sso_url);
    const std::string url = redirect(c.sso_url);
    // Searching backwards from position 0 can match at the start alone, so 0 means that the URL
    // begins with the given text.
    EXPECT_EQ(url.rfind(c.starts_with, 0), 0u) << url;
    const auto read = read_saml_redirect(url);
    ASSERT_TRUE(read && read->request);
    // The same address appears in two forms: raw at the front of the URL, and XML-escaped inside
    // the Destination attribute.
    EXPECT_NE(read->request->find(c.destination), std::string::npos) << *read->request;
  }

  const auto read = read_saml_redirect(redirect("https://idp.example.com/sso", R"(sp'"&<x>)"));
  ASSERT_TRUE(read && read->request);
  EXPECT_NE(read->request->find("<saml:Issuer>sp&apos;&quot;&amp;&lt;x&gt;</saml:Issuer>"),
            std::string::npos)
      << *read->request;
}

TEST(AuthnRequestTest, ASingleSignOnUrlThatIsNoAbsoluteUrlFailsAsMetadata) {
  for (const std::string sso_url : {"/saml/sso", "idp.example.com/sso", "", "https://"}) {
    SCOPED_TRACE(sso_url);
    // Called directly, because redirect() would report the missing URL as a failure.
    const auto url = logic::build_saml_authn_redirect(sso_url, kRequestId, kInstant,
                                                      "https://sp/acs", "sp", "state");
    ASSERT_FALSE(url.has_value()) << *url;
    EXPECT_EQ(url.error(), SamlError::with(SamlErrorKind::Metadata, "IdP SSO URL is not a valid URL"));
    EXPECT_EQ(logic::format_saml_error(url.error()),
              "SAML metadata is invalid: IdP SSO URL is not a valid URL");
  }
}

}  // namespace
}  // namespace quorvel::testing::authn_request_test
