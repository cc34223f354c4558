// The checks of a SAML provider's entity IDs and of the identity provider's sign-in URL: the
// first rule a value breaks names it, and what passes comes back as given.
#include "logic/identity/saml/saml_settings_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_settings_check_test {
namespace {

using logic::saml::validate_idp_sso_url;
using logic::saml::validate_text_field;

// Folds a result into one string so that a table can list successes and refusals side by side. The
// "ok: " prefix keeps an accepted value from being mistaken for an error text, and each refusal is
// also checked to be InvalidInput.
std::string outcome(const Result<std::string>& checked) {
  if (checked) return "ok: " + *checked;
  EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
  return checked.error().text();
}

// The piece may be longer than one byte, so the result has times * piece.size() bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SamlSettingsCheckTest, EntityIdsAreCheckedForPresenceLengthInCharactersAndWhiteSpace) {
  // Twice the limit in bytes but exactly at it in characters, so a check that counted bytes would
  // refuse it.
  const std::string umlauts_1024 = repeated("\u00e4", 1024);  // 2048 bytes
  struct Case {
    std::string name;
    std::string value;
    std::string outcome;
  };
  // The length rule comes before the white space rule: 1024 letters and a space are 1025
  // characters and are reported as too long. White space is refused and not trimmed, even at the
  // ends, and the Unicode spaces count as well.
  const std::vector<Case> cases = {
      {"empty", "", "idpEntityId is required"},
      {"a URN", "urn:example:idp", "ok: urn:example:idp"},
      {"1024 characters of two bytes", umlauts_1024, "ok: " + umlauts_1024},
      {"1025 characters", repeated("a", 1025), "idpEntityId must be at most 1024 characters"},
      {"1025 characters with a space", repeated("a", 1024) + " ",
       "idpEntityId must be at most 1024 characters"},
      {"a leading space", " urn:x", "idpEntityId must not contain whitespace"},
      {"a trailing line feed", "urn:x\n", "idpEntityId must not contain whitespace"},
      {"a tab inside", "urn:\tx", "idpEntityId must not contain whitespace"},
      {"a no-break space", "urn:\u00a0x", "idpEntityId must not contain whitespace"},
      {"an ideographic space", "urn:\u3000x", "idpEntityId must not contain whitespace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_text_field("idpEntityId", c.value)), c.outcome) << c.name;
  }
  // The field name is a parameter that ends up in the message, so both entity IDs share these
  // rules.
  EXPECT_EQ(outcome(validate_text_field("spEntityId", "")), "spEntityId is required");
}

TEST(SamlSettingsCheckTest, TheSignInUrlIsTrimmedAndMustBeATlsUrlWithAHostAndNothingHidden) {
  // The prefix has 24 characters, so the whole is exactly 2048 long and still allowed; the case
  // with one more "b" is over the limit.
  const std::string long_path = "https://idp.example.com/" + repeated("a", 2048 - 24);
  struct Case {
    std::string value;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"  https://IdP.Example.com/sso?x=1 \n", "ok: https://IdP.Example.com/sso?x=1"},
      {" \t ", "idpSsoUrl is required"},
      {long_path, "ok: " + long_path},
      {long_path + "b", "idpSsoUrl must be at most 2048 characters"},
      {"idp.example.com/sso", "idpSsoUrl must be a valid URL"},
      {"https://", "idpSsoUrl must be a valid URL"},
      {"urn:example:idp", "idpSsoUrl must have a host"},
      {"http://idp.example.com/sso", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"ftp://idp.example.com/sso", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"ftp://localhost/sso", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"http://LocalHost:8080/sso", "ok: http://LocalHost:8080/sso"},
      {"http://127.0.0.1/sso", "ok: http://127.0.0.1/sso"},
      {"http://127.200.3.4/sso", "ok: http://127.200.3.4/sso"},
      {"http://[::1]:9000/sso", "ok: http://[::1]:9000/sso"},
      {"http://128.0.0.1/sso", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"http://[::2]/sso", "idpSsoUrl must be an https URL (http only for localhost)"},
      {"http://localhost.example.com/sso",
       "idpSsoUrl must be an https URL (http only for localhost)"},
      {"https://admin@idp.example.com/sso", "idpSsoUrl must not contain credentials"},
      {"https://:secret@idp.example.com/sso", "idpSsoUrl must not contain credentials"},
      {"https://admin:@idp.example.com/sso", "idpSsoUrl must not contain credentials"},
      {"https://idp.example.com/sso#", "idpSsoUrl must not contain a fragment"},
      {"https://idp.example.com/sso#top", "idpSsoUrl must not contain a fragment"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_idp_sso_url(c.value)), c.outcome) << c.value;
}

}  // namespace
}  // namespace quorvel::testing::saml_settings_check_test
