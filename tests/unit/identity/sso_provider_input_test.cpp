// The body of the provider administration and its field rules: what each rule stores, the
// message of each refusal, and which field a body with several faults is refused for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "logic/identity/sso/sso_provider_input.hpp"

namespace quorvel::logic::sso_provider_input_test {
namespace {

using Strings = std::vector<std::string>;

// The message of a refusal, or "ok:" and the stored value.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return result.error().text();
  // The choice is made at compile time because "ok:" + *result does not compile when the stored
  // value is a list.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok:" + *result;
  } else {
    std::string joined = "ok:";
    // A comma follows each item, the last one included. Two items give "ok:a,b," and an empty list
    // gives "ok:", which is why the expected texts of the list rules end in a comma.
    for (const auto& item : *result) joined += item + ",";
    return joined;
  }
}

// Takes a piece of text and not a char, so that a letter of several UTF-8 bytes such as "é" can be
// repeated whole.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The expected text is in the form outcome() produces: the refusal as it is, or "ok:" and the
// stored value.
struct TextCase {
  std::string input;
  std::string expected;
};

// The field name is passed in and opens the refusal, so one rule serves several fields. Trimming
// covers Unicode blanks such as the no-break space and the ideographic space, and a text that is
// blank after trimming is refused just like an empty one.
TEST(SsoProviderRulesTest, RequiredTextsAreTrimmedAndBounded) {
  const std::string at_limit(255, 'g');
  const std::vector<TextCase> cases = {
      {"  groups \t", "ok:groups"},
      {"\u00a0\u2003groups\u3000", "ok:groups"},
      {"   ", "groupsClaim is required"},
      {"", "groupsClaim is required"},
      {at_limit, "ok:" + at_limit},
      {at_limit + "g", "groupsClaim must be at most 255 characters"},
      // Characters, not bytes: 255 two-byte letters pass.
      {repeated("\u00e9", 255), "ok:" + repeated("\u00e9", 255)},
      {repeated("\u00e9", 256), "groupsClaim must be at most 255 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_required_text("groupsClaim", c.input)), c.expected) << c.input;
  }
}

TEST(SsoProviderRulesTest, TheDisplayNameFitsItsColumn) {
  const std::string at_limit(100, 'd');
  // The limit applies after trimming: the input has 102 characters, of which the 100 that remain
  // are accepted.
  EXPECT_EQ(outcome(validate_display_name(" " + at_limit + " ")), "ok:" + at_limit);
  EXPECT_EQ(outcome(validate_display_name(at_limit + "d")),
            "displayName must be at most 100 characters");
  EXPECT_EQ(outcome(validate_display_name("   ")), "displayName is required");
}

// What is stored is the trimmed input and not the parsed URL written back. The capitals in
// "IDP.example.com" and the slash at the end therefore survive.
TEST(SsoProviderRulesTest, IssuerUrls) {
  const std::vector<TextCase> cases = {
      {" https://idp.example.com/ ", "ok:https://idp.example.com/"},
      {"https://IDP.example.com/Realm", "ok:https://IDP.example.com/Realm"},
      {"http://localhost:8080/realms/a", "ok:http://localhost:8080/realms/a"},
      {"http://127.0.0.1:9000", "ok:http://127.0.0.1:9000"},
      {"http://127.5.6.7", "ok:http://127.5.6.7"},
      {"http://[::1]:9000", "ok:http://[::1]:9000"},
      {"", "issuerUrl is required"},
      {"not a url", "issuerUrl must be a valid URL"},
      {"/relative/path", "issuerUrl must be a valid URL"},
      {"ftp://idp.example.com", "issuerUrl must be an http or https URL"},
      {"mailto:someone@example.com", "issuerUrl must be an http or https URL"},
      // Plain http elsewhere would carry the keys and the client secret in clear.
      {"http://idp.example.com", "issuerUrl must be an https URL (http only for localhost)"},
      {"http://128.0.0.1", "issuerUrl must be an https URL (http only for localhost)"},
      {"http://localhost.example.com", "issuerUrl must be an https URL (http only for localhost)"},
      {"https://idp.example.com?", "issuerUrl must not contain a query or fragment"},
      {"https://idp.example.com#", "issuerUrl must not contain a query or fragment"},
      {"https://idp.example.com/?a=1", "issuerUrl must not contain a query or fragment"},
      // The query comes first.
      {"https://user@idp.example.com/?a=1", "issuerUrl must not contain a query or fragment"},
      {"https://user@idp.example.com", "issuerUrl must not contain credentials"},
      {"https://:secret@idp.example.com", "issuerUrl must not contain credentials"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_issuer_url(c.input)), c.expected) << c.input;
}

// The list form of TextCase, with the expected items joined by outcome().
struct ListCase {
  Strings input;
  std::string expected;
};

// Entries are trimmed before they are compared, and the first of several equal ones keeps its
// place: "openid", " openid ", "email" is stored as openid, email. The comparison respects case,
// so "OPENID" does not satisfy the requirement.
TEST(SsoProviderRulesTest, ScopesAreTrimmedDeduplicatedAndNeedOpenid) {
  // One message covers both an entry that is empty after trimming and one with a blank inside.
  // Blanks around an entry are only trimmed off, while a no-break space in the middle is refused
  // like an ordinary one.
  const std::string spaces = "scopes must be non-empty values without whitespace";
  const std::vector<ListCase> cases = {
      {{"openid", " openid ", "email"}, "ok:openid,email,"},
      {{"email", "openid"}, "ok:email,openid,"},
      {{"OPENID"}, "scopes must include openid"},
      {{}, "scopes must include openid"},
      {{"email", "profile"}, "scopes must include openid"},
      {{"openid", "read write"}, spaces},
      {{"openid", ""}, spaces},
      {{"openid", "  "}, spaces},
      {{"openid", "a\u00a0b"}, spaces},
      // The first bad entry decides, before the openid check.
      {{"", "email"}, spaces},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_scopes(c.input)), c.expected);
}

// An empty list is valid here, unlike for the scopes. Entries are trimmed and lower-cased before
// duplicates are dropped, so "Example.COM" and "example.com " leave one entry.
TEST(SsoProviderRulesTest, EmailDomainsAreLowerCasedAndDeduplicated) {
  // The same message answers an "@", an empty entry, a blank inside and a name of more than 255
  // characters.
  const std::string refused = "allowedEmailDomains must be domain names such as example.com";
  const std::vector<ListCase> cases = {
      {{"Example.COM", "example.com "}, "ok:example.com,"},
      {{}, "ok:"},
      {{"a.example", "b.example"}, "ok:a.example,b.example,"},
      // Only ASCII letters change case.
      {{"\u00c9cole.fr"}, "ok:\u00c9cole.fr,"},
      {{"user@example.com"}, refused},
      {{""}, refused},
      {{"  "}, refused},
      {{"exa mple.com"}, refused},
      {{std::string(255, 'a')}, "ok:" + std::string(255, 'a') + ","},
      {{std::string(256, 'a')}, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_email_domains(c.input)), c.expected);
}

// The words of a fixed set must match exactly, with neither case nor blanks forgiven: "Scim" and "
// off" are refused. The free texts for claims and SAML attributes are trimmed first, so " upn " is
// stored as "upn".
TEST(SsoProviderRulesTest, WordsAndClaims) {
  const std::string modes = "roleSyncMode must be one of authoritative, additive, off, scim";
  const std::string attributes = "scimLinkAttribute must be one of email, externalId, userName";
  const std::string claims = "scimLinkClaim must have 1 to 200 characters";
  // The rules run while this table is built, so a row holds the result and no longer the input.
  const std::vector<std::pair<Result<std::string>, std::string>> cases = {
      {validate_role_sync_mode("authoritative"), "ok:authoritative"},
      {validate_role_sync_mode("additive"), "ok:additive"},
      {validate_role_sync_mode("off"), "ok:off"},
      {validate_role_sync_mode("scim"), "ok:scim"},
      {validate_role_sync_mode("Scim"), modes},
      {validate_role_sync_mode(" off"), modes},
      {validate_scim_link_attribute("email"), "ok:email"},
      {validate_scim_link_attribute("externalId"), "ok:externalId"},
      {validate_scim_link_attribute("userName"), "ok:userName"},
      {validate_scim_link_attribute("externalid"), attributes},
      {validate_scim_link_claim(" upn "), "ok:upn"},
      {validate_scim_link_claim(std::string(200, 'c')), "ok:" + std::string(200, 'c')},
      {validate_scim_link_claim(std::string(201, 'c')), claims},
      {validate_scim_link_claim("   "), claims},
      {validate_saml_text("subjectSource", " uid "), "ok:uid"},
      {validate_saml_text("subjectSource", "  "), "subjectSource must not be empty"},
      {validate_saml_text("emailAttribute", std::string(256, 'e')),
       "emailAttribute must be at most 255 characters"},
  };
  // The loop counts because the position is all there is to identify a failing row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome(cases[i].first), cases[i].second) << "case " << i;
  }
}

// An absent field and an empty one mean different things: absent leaves the stored value alone,
// while empty or blank text removes it.
TEST(SsoProviderRulesTest, OptionalSamlTextsLeaveClearOrSet) {
  using Action = OptionalSamlText::Action;
  EXPECT_EQ(validate_optional_saml_text("emailAttribute", std::nullopt)->action, Action::Unchanged);
  EXPECT_EQ(validate_optional_saml_text("emailAttribute", "")->action, Action::Clear);
  EXPECT_EQ(validate_optional_saml_text("emailAttribute", " \t ")->action, Action::Clear);
  const auto set = validate_optional_saml_text("emailAttribute", " mail ");
  // Stops the test before a refused result is dereferenced below.
  ASSERT_TRUE(set);
  EXPECT_EQ(set->action, Action::Set);
  EXPECT_EQ(set->value, "mail");
  EXPECT_EQ(validate_optional_saml_text("lastNameAttribute", std::string(256, 'x')).error().text(),
            "lastNameAttribute must be at most 255 characters");
}

// Both bounds are included, so 0 and 300 pass while -1 and 301 do not. The largest 32-bit value is
// refused by the same range check.
TEST(SsoProviderRulesTest, ClockSkewLiesWithinFiveMinutes) {
  for (const int accepted : {0, 60, 300}) EXPECT_EQ(validate_clock_skew_seconds(accepted), accepted);
  for (const int refused : {-1, 301, 2147483647}) {
    EXPECT_EQ(validate_clock_skew_seconds(refused).error().text(),
              "clockSkewSeconds must be between 0 and 300");
  }
}

// The body starts with three faults, set in the reverse of the order in which they are reported.
// Each step then mends the fault just named, so the next one shows: slug first, then scopes, then
// scimLinkAttribute.
TEST(SsoProviderRulesTest, TheFirstFailingFieldInRuleOrderIsNamed) {
  SsoProviderInput body;
  body.scim_link_attribute = "nope";
  body.scopes = Strings{"email"};
  body.slug = "Bad";
  EXPECT_EQ(validate_provider_fields(body).error().text(),
            "slug must match ^[a-z0-9][a-z0-9-]{0,48}$");
  body.slug = "good";
  EXPECT_EQ(validate_provider_fields(body).error().text(), "scopes must include openid");
  // A field that is not given is not checked, so removing the scopes mends them as well as a valid
  // list would.
  body.scopes = std::nullopt;
  EXPECT_EQ(validate_provider_fields(body).error().text(),
            "scimLinkAttribute must be one of email, externalId, userName");
}

TEST(SsoProviderRulesTest, ValidatedFieldsHoldOnlyWhatWasGiven) {
  // A body without any field passes: this function does not insist on fields being present, and a
  // caller that needs some must check for them itself.
  EXPECT_EQ(validate_provider_fields(SsoProviderInput{}), ValidatedProviderFields{});
  SsoProviderInput body;
  body.display_name = "  Acme  ";
  // An empty list and a false flag are values that were given. They must come out as such and not
  // as absent fields.
  body.allowed_email_domains = Strings{};
  body.enabled = false;
  body.scim_link_claim = " upn ";
  // The secret does not appear among the validated fields, so a caller has to take it from the
  // body.
  body.client_secret = "ignored here";
  const auto fields = validate_provider_fields(body);
  ASSERT_TRUE(fields) << fields.error().text();
  ValidatedProviderFields expected;
  expected.display_name = "Acme";
  expected.allowed_email_domains = Strings{};
  expected.enabled = false;
  expected.scim_link_claim = "upn";
  // Comparing the whole structure also catches a field that was filled without having been given.
  EXPECT_EQ(*fields, expected);
}

// The pattern allows one first character and up to 48 more, so 49 characters pass and 50 do not.
// The slug is not trimmed: " acme" is refused where a display name would have lost its blank.
TEST(SsoProviderRulesTest, SlugsAsSent) {
  SsoProviderInput body;
  for (const std::string& accepted : Strings{"a", "0-x", std::string(49, 'a')}) {
    body.slug = accepted;
    EXPECT_TRUE(validate_provider_fields(body)) << accepted;
  }
  for (const std::string& refused : Strings{"", "-a", "Acme", " acme", std::string(50, 'a'), "a_b"}) {
    body.slug = refused;
    EXPECT_FALSE(validate_provider_fields(body)) << refused;
  }
}

// Decoding checks shapes and not field rules. The clock skew of -1 is kept here, although
// validate_clock_skew_seconds refuses it. Unknown members are ignored, and a null reads like a
// missing member.
TEST(SsoProviderInputTest, ObjectsAndSequencesDecode) {
  const auto object = decode_sso_provider_input(nlohmann::json::parse(R"({
      "slug": "acme", "displayName": null, "clientSecret": "", "scopes": ["openid"],
      "unknown": {"anything": 1},
      "saml": {"clockSkewSeconds": -1, "certificates": ["pem"], "emailAttribute": null}})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->slug, "acme");
  EXPECT_EQ(object->display_name, std::nullopt);
  // An empty secret stays an empty text and does not turn into an absent one, so the two can still
  // be told apart after decoding.
  EXPECT_EQ(object->client_secret, "");
  ASSERT_TRUE(object->saml);
  EXPECT_EQ(object->saml->clock_skew_seconds, -1);
  EXPECT_EQ(object->saml->certificates, Strings{"pem"});
  EXPECT_EQ(object->saml->email_attribute, std::nullopt);

  // A body may also be an array that gives the fields by position: 16 in all, with the slug at 0,
  // enabled at 11 and saml at 15. Adding or moving a field shifts these positions.
  auto values = nlohmann::json::array();
  for (int i = 0; i < 16; ++i) values.push_back(nullptr);
  values[0] = "acme";
  values[11] = true;
  // The nested saml value follows the same scheme with 10 positions, the clock skew being at 8.
  auto saml = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) saml.push_back(nullptr);
  saml[8] = 30;
  values[15] = saml;
  const auto sequence = decode_sso_provider_input(values);
  ASSERT_TRUE(sequence) << sequence.error();
  EXPECT_EQ(sequence->slug, "acme");
  EXPECT_EQ(sequence->enabled, true);
  EXPECT_EQ(sequence->saml->clock_skew_seconds, 30);
}

TEST(SsoProviderInputTest, BodiesOfTheWrongShapeAreRefused) {
  // Values are not converted: the text "true" is no boolean, 1.5 is no integer, and 2147483648 is
  // one more than a 32-bit int can hold. Arrays with too few values are refused as well, even when
  // they hold only nulls.
  for (const std::string text : {
           R"({"jitProvisioning": "true"})",
           R"({"scopes": "openid"})",
           R"({"scopes": ["openid", 1]})",
           R"({"saml": {"clockSkewSeconds": 1.5}})",
           R"({"saml": {"clockSkewSeconds": 2147483648}})",
           R"({"saml": "x"})",
           R"({"saml": [1, 2]})",
           R"([null, null])",
           R"("acme")",
       }) {
    EXPECT_FALSE(decode_sso_provider_input(nlohmann::json::parse(text))) << text;
  }
  // Nulls are accepted in the 16-value array above, so the one value too many is the only reason
  // for this refusal.
  auto seventeen = nlohmann::json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(nullptr);
  EXPECT_FALSE(decode_sso_provider_input(seventeen));
}

}  // namespace
}  // namespace quorvel::logic::sso_provider_input_test
