// The claims of a validated assertion over a table of attribute sets and provider settings: where
// each claim comes from (configured attribute, then the conventional names, then for the e-mail
// an e-mail NameID), and the raw claims the login transaction and the group sync read.
#include "logic/identity/saml/saml_claims.hpp"

#include <gtest/gtest.h>

#include <string>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_claims_test {
namespace {

using logic::OidcUserClaims;
using logic::saml::into_pending_claims;
using logic::saml::map_saml_claims;
using logic::saml::PendingClaims;
using logic::saml::SamlAttributes;
using logic::saml::ValidatedSamlAssertion;
using nlohmann::json;

// The NameID becomes an e-mail claim by its declared format alone. The cases below pair each
// format with a NameID of the same shape to show that the text itself is not examined.
constexpr const char* kEmailFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
constexpr const char* kPersistent = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";

// The default format is persistent so that a case passing nothing but attributes cannot pick up an
// e-mail from its NameID. Pass std::nullopt for a NameID sent without a Format.
ValidatedSamlAssertion assertion(SamlAttributes attributes,
                                 std::optional<std::string> format = kPersistent,
                                 std::string name_id = "alice-id") {
  // expires_at stays value-initialized because no expectation on the mapped claims depends on it.
  return ValidatedSamlAssertion{.assertion_id = "A1",
                                .name_id = std::move(name_id),
                                .name_id_format = std::move(format),
                                .attributes = std::move(attributes),
                                .expires_at = {}};
}

// The baseline takes the subject from the NameID and configures no attribute names, so a case that
// uses it unchanged exercises the conventional names and the NameID fallback.
db::SamlSettingsRow settings() {
  db::SamlSettingsRow row;
  row.subject_source = "name_id";
  row.assume_email_verified = false;
  return row;
}

// One row of the table: the two inputs of map_saml_claims and the claims they must give. The name
// is shown through SCOPED_TRACE when a comparison fails.
struct ClaimsCase {
  const char* name;
  ValidatedSamlAssertion assertion;
  db::SamlSettingsRow settings;
  // The fields the case is about; the others are checked to be as `expected` says too.
  OidcUserClaims expected;
};

// Sets just these three fields and leaves the rest at their defaults. A case that expects a given
// name, family name, display name or verified flag has to assign it afterwards; otherwise the
// comparison demands that it be absent or false.
OidcUserClaims claims(std::string sub, std::optional<std::string> email, json raw) {
  OidcUserClaims c;
  c.sub = std::move(sub);
  c.email = std::move(email);
  c.id_token_claims = std::move(raw);
  return c;
}

TEST(SamlClaimsTest, EachClaimComesFromTheFirstSourceFound) {
  // Each call starts from a fresh baseline row, so a change made for one case cannot leak into the
  // next.
  auto configured = [](auto change) {
    db::SamlSettingsRow row = settings();
    change(row);
    return row;
  };
  std::vector<ClaimsCase> cases;
  cases.push_back({"NameID subject, nothing else", assertion({}), settings(),
                   claims("alice-id", std::nullopt, {{"name_id", "alice-id"}})});
  // " \t" trims to nothing and is passed over, " 42 " becomes the subject "42", and "43" is
  // ignored for the subject. The raw claims keep both remaining values, trimmed, as an array.
  cases.push_back(
      {"subject from an attribute: the first non-empty trimmed value",
       assertion({{"employeeNumber", {" \t", " 42 ", "43"}}}),
       configured([](auto& row) { row.subject_source = "employeeNumber"; }),
       claims("42", std::nullopt,
              {{"employeeNumber", json::array({"42", "43"})}, {"name_id", "alice-id"}})});
  // A configured name that the assertion does not carry does not end the search. The address found
  // under "mail" is also added to the raw claims as "email", so readers of the raw claims find it
  // under one fixed key.
  cases.push_back(
      {"configured e-mail attribute not sent: the fall-back mail",
       assertion({{"mail", {"a@example.com"}}}),
       configured([](auto& row) { row.email_attribute = "corpMail"; }),
       claims("alice-id", "a@example.com",
              {{"mail", "a@example.com"}, {"email", "a@example.com"}, {"name_id", "alice-id"}})});
  cases.push_back(
      {"configured e-mail attribute wins over email",
       assertion({{"corpMail", {"c@example.com"}}, {"email", {"e@example.com"}}}),
       configured([](auto& row) { row.email_attribute = "corpMail"; }),
       // The assertion's own "email" keeps its value in the raw claims.
       claims(
           "alice-id", "c@example.com",
           {{"corpMail", "c@example.com"}, {"email", "e@example.com"}, {"name_id", "alice-id"}})});
  // A blank "email" counts as not sent, both for the search and for the raw claims. Since the key
  // is therefore free, the raw "email" is filled with the address taken from "mail".
  cases.push_back(
      {"blank email, mail with a value",
       assertion({{"email", {"  "}}, {"mail", {"m@example.com"}}}), settings(),
       claims("alice-id", "m@example.com",
              {{"mail", "m@example.com"}, {"email", "m@example.com"}, {"name_id", "alice-id"}})});
  // Attribute names are compared byte for byte, so neither "Email" nor the upper-case scheme is
  // recognised. Both attributes still reach the raw claims under the names they came with, and no
  // "email" key is added.
  cases.push_back({"names differing in case are other attributes",
                   assertion({{"Email", {"x@example.com"}},
                              {"HTTP://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                               {"y@example.com"}}}),
                   settings(),
                   claims("alice-id", std::nullopt,
                          {{"Email", "x@example.com"},
                           {"HTTP://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                            "y@example.com"},
                           {"name_id", "alice-id"}})});
  // The claim URI works as a conventional name without any configuration. The raw claims then hold
  // the address twice, under the URI and under "email".
  cases.push_back({"claim URI of the e-mail",
                   assertion({{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                               {"u@example.com"}}}),
                   settings(),
                   claims("alice-id", "u@example.com",
                          {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                            "u@example.com"},
                           {"email", "u@example.com"},
                           {"name_id", "alice-id"}})});
  // The address is taken over with its letter case intact, as subject, as e-mail and in the raw
  // claims.
  cases.push_back({"e-mail NameID without e-mail attributes",
                   assertion({}, kEmailFormat, "Alice@Example.com"), settings(),
                   claims("Alice@Example.com", "Alice@Example.com",
                          {{"email", "Alice@Example.com"}, {"name_id", "Alice@Example.com"}})});
  // The same text with the e-mail format would give an e-mail claim; with the persistent format it
  // remains an opaque identifier.
  cases.push_back({"persistent NameID that looks like an e-mail",
                   assertion({}, kPersistent, "alice@example.com"), settings(),
                   claims("alice@example.com", std::nullopt, {{"name_id", "alice@example.com"}})});
  // A missing format is not read as the e-mail format, however much the value looks like an
  // address.
  cases.push_back({"NameID without a format", assertion({}, std::nullopt, "alice@example.com"),
                   settings(),
                   claims("alice@example.com", std::nullopt, {{"name_id", "alice@example.com"}})});
  // An empty value list and a list of blanks are treated alike: the key is left out altogether
  // instead of appearing with an empty array or string.
  cases.push_back({"attributes without values stay out of the raw claims",
                   assertion({{"groups", {}}, {"team", {"", " "}}}), settings(),
                   claims("alice-id", std::nullopt, {{"name_id", "alice-id"}})});
  // Only the raw "name_id" is taken from the attribute. The subject is still "alice-id", so code
  // that needs the real NameID must not read it from the raw claims.
  cases.push_back({"an attribute named name_id shadows the NameID",
                   assertion({{"name_id", {"from-attribute"}}}), settings(),
                   claims("alice-id", std::nullopt, {{"name_id", "from-attribute"}})});
  {
    // givenName is preferred to firstName, and sn to lastName. The names that lose, "Anna" and
    // "Smyth", are still kept in the raw claims.
    OidcUserClaims expected = claims("alice-id", std::nullopt,
                                     {{"givenName", "Ann"},
                                      {"firstName", "Anna"},
                                      {"sn", "Smith"},
                                      {"lastName", "Smyth"},
                                      {"displayName", "Ann Smith"},
                                      {"name_id", "alice-id"}});
    expected.given_name = "Ann";
    expected.family_name = "Smith";
    expected.name = "Ann Smith";
    cases.push_back({"names from the first conventional attribute of each",
                     assertion({{"givenName", {"Ann"}},
                                {"firstName", {"Anna"}},
                                {"sn", {"Smith"}},
                                {"lastName", {"Smyth"}},
                                {"displayName", {"Ann Smith"}}}),
                     settings(), expected});
  }
  {
    OidcUserClaims expected =
        claims("alice-id", std::nullopt,
               {{"fn", " Bob "},
                {"ln", "Builder"},
                {"givenName", "Robert"},
                {"http://schemas.microsoft.com/identity/claims/displayname", "Bob B."},
                {"name_id", "alice-id"}});
    // The list above spells the value as it was sent; this line replaces it with the trimmed form,
    // because raw claims hold trimmed values.
    expected.id_token_claims["fn"] = "Bob";
    expected.given_name = "Bob";
    expected.family_name = "Builder";
    expected.name = "Bob B.";
    // The configured "fn" beats the conventional givenName, so the result is "Bob" and not
    // "Robert". No display name attribute is configured here, and the claim URI supplies it.
    cases.push_back(
        {"configured name attributes, display name from its claim URI",
         assertion({{"fn", {" Bob "}},
                    {"ln", {"Builder"}},
                    {"givenName", {"Robert"}},
                    {"http://schemas.microsoft.com/identity/claims/displayname", {"Bob B."}}}),
         configured([](auto& row) {
           row.first_name_attribute = "fn";
           row.last_name_attribute = "ln";
         }),
         expected});
  }
  {
    // The display name is never pieced together from the other two.
    OidcUserClaims expected =
        claims("alice-id", std::nullopt,
               {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname", "Cy"},
                {"surname", "Young"},
                {"name_id", "alice-id"}});
    expected.given_name = "Cy";
    expected.family_name = "Young";
    cases.push_back(
        {"given and family names, no display name",
         assertion({{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname", {"Cy"}},
                    {"surname", {"Young"}}}),
         settings(), expected});
  }
  {
    OidcUserClaims expected = claims("alice-id", std::nullopt, {{"name_id", "alice-id"}});
    // The flag is copied from the provider setting whether or not an address was found, so it says
    // nothing about the presence of an e-mail.
    expected.email_verified = true;
    cases.push_back({"verified e-mail assumed without an e-mail", assertion({}),
                     configured([](auto& row) { row.assume_email_verified = true; }), expected});
  }
  // The blank between the two groups disappears without disturbing their order. Several values
  // become an array and a single one, such as "core", a plain string, so readers of the raw claims
  // have to accept both shapes.
  cases.push_back(
      {"group values in document order, blanks dropped",
       assertion({{"groups", {"first group", "  ", "second group"}}, {"team", {"core"}}}),
       settings(),
       claims("alice-id", std::nullopt,
              {{"groups", json::array({"first group", "second group"})},
               {"team", "core"},
               {"name_id", "alice-id"}})});

  // The fields are compared with EXPECT, so one mismatch does not hide the others of the same case
  // or stop the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OidcUserClaims got = map_saml_claims(c.assertion, c.settings);
    EXPECT_EQ(got.sub, c.expected.sub);
    EXPECT_EQ(got.email, c.expected.email);
    EXPECT_EQ(got.email_verified, c.expected.email_verified);
    EXPECT_EQ(got.given_name, c.expected.given_name);
    EXPECT_EQ(got.family_name, c.expected.family_name);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.id_token_claims, c.expected.id_token_claims) << got.id_token_claims.dump();
    // These two are checked against fixed values and not against the case, since no SAML source
    // fills them in any row of the table.
    EXPECT_EQ(got.preferred_username, std::nullopt);
    EXPECT_EQ(got.userinfo_claims, std::nullopt);
  }
}

// The claims go through both steps in the order a login would need, mapping first and then the
// reduction to pending claims. The address arrives through the "mail" fallback, with no e-mail
// attribute configured.
TEST(SamlClaimsTest, PendingClaimsKeepTheSevenFields) {
  db::SamlSettingsRow row = settings();
  row.assume_email_verified = true;
  const OidcUserClaims mapped = map_saml_claims(assertion({{"mail", {"m@example.com"}},
                                                           {"givenName", {"Ann"}},
                                                           {"sn", {"Smith"}},
                                                           {"displayName", {"Ann Smith"}}}),
                                                row);
  // raw is compared with the mapped claims themselves, so this shows that they are handed on
  // unchanged; their content is covered by the table above.
  EXPECT_EQ(into_pending_claims(mapped), (PendingClaims{.subject = "alice-id",
                                                        .email = "m@example.com",
                                                        .email_verified = true,
                                                        .given_name = "Ann",
                                                        .family_name = "Smith",
                                                        .name = "Ann Smith",
                                                        .raw = mapped.id_token_claims}));
}

}  // namespace
}  // namespace quorvel::testing::saml_claims_test
