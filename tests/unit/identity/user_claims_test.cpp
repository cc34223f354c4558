// How a claim is found by a possibly dotted name.
#include "logic/identity/oidc/user_claims.hpp"

#include <gtest/gtest.h>

namespace quorvel::testing::user_claims_test {
namespace {

// The full name is tried as a member first, and only then is it split at the dots and followed
// through nested objects.
TEST(UserClaimsTest, ALiteralMemberComesBeforeTheNestedPath) {
  const auto claims = nlohmann::json::parse(R"({
    "groups": ["a"],
    "realm_access": {"roles": ["nested"], "deep": {"x": 1}},
    "realm_access.roles": ["literal"],
    "scalar": "text"
  })");
  struct Case {
    const char* name;
    const char* expected;  // JSON text, or nullptr for none
  };
  // An empty name or an empty part, as in "realm_access." and ".groups", finds nothing. The path
  // may end at a value of any type, but each step before the end must be an object.
  for (const auto& c : {
           Case{"groups", R"(["a"])"},
           Case{"realm_access.roles", R"(["literal"])"},
           Case{"realm_access.deep.x", "1"},
           Case{"realm_access", R"({"roles":["nested"],"deep":{"x":1}})"},
           Case{"", nullptr},
           Case{"missing", nullptr},
           Case{"realm_access.missing", nullptr},
           Case{"scalar.inner", nullptr},  // a non-object on the way
           Case{"realm_access.", nullptr},
           Case{".groups", nullptr},
       }) {
    const auto* found = logic::lookup_claim_path(claims, c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      // Both sides are compared as parsed JSON, so the spacing and member order of the expected
      // text do not matter.
      EXPECT_EQ(*found, nlohmann::json::parse(c.expected)) << c.name;
    }
  }
  auto without_literal = claims;
  // With the literal member gone, the same name now leads to the nested list.
  without_literal.erase("realm_access.roles");
  EXPECT_EQ(*logic::lookup_claim_path(without_literal, "realm_access.roles"),
            nlohmann::json::parse(R"(["nested"])"));
  // Claims that are not an object give no result and no exception.
  EXPECT_EQ(logic::lookup_claim_path(nlohmann::json::array(), "groups"), nullptr);
}

TEST(UserClaimsTest, TheRecordTakesOnlyNonEmptyTextsTrimmed) {
  const auto claims = nlohmann::json::parse(R"({
    "sub": " \u00a0user-7 ", "email": " a@example.com", "preferred_username": "   ",
    "given_name": 5, "family_name": null, "name": "Ann Example", "email_verified": "TRUE"
  })");
  // A text of the wrong type or one that is blank leaves its field empty without failing the
  // record: the number in given_name is simply passed over. Only the subject is required.
  const auto record = logic::claims_from_id_token(claims).value();
  EXPECT_EQ(record.sub, "user-7");
  EXPECT_EQ(record.email, "a@example.com");
  EXPECT_TRUE(record.email_verified);
  EXPECT_EQ(record.preferred_username, std::nullopt);
  EXPECT_EQ(record.given_name, std::nullopt);
  EXPECT_EQ(record.family_name, std::nullopt);
  EXPECT_EQ(record.name, "Ann Example");
  // The claims are kept whole and unchanged beside the trimmed fields, so later lookups can still
  // reach members that have no field.
  EXPECT_EQ(record.id_token_claims, claims);
  EXPECT_EQ(record.userinfo_claims, std::nullopt);

  for (const char* without_sub : {R"({"sub": "   "})", R"({"sub": 7})", R"({})", R"([])"})
    EXPECT_EQ(logic::claims_from_id_token(nlohmann::json::parse(without_sub)).error(),
              "missing sub")
        << without_sub;

  struct Case {
    const char* value;
    bool verified;
  };
  // Accepted are the boolean true and the text "true" in any mix of case. The text is not trimmed,
  // and a number does not count, so " true" and 1 are both unverified.
  for (const auto& c : {Case{"true", true}, Case{R"("true")", true}, Case{R"("True")", true},
                        Case{"false", false}, Case{R"("yes")", false}, Case{"1", false},
                        Case{R"(" true")", false}, Case{"null", false}}) {
    auto with = nlohmann::json{{"sub", "s"}};
    with["email_verified"] = nlohmann::json::parse(c.value);
    EXPECT_EQ(logic::email_verified_claim(with), c.verified) << c.value;
  }
  EXPECT_FALSE(logic::email_verified_claim(nlohmann::json{{"sub", "s"}}));
}

TEST(UserClaimsTest, UserinfoIsAskedOnlyForWhatTheTokenLacks) {
  const auto record = [](const char* json) {
    return logic::claims_from_id_token(nlohmann::json::parse(json)).value();
  };
  struct Case {
    const char* claims;
    const char* role_sync;
    bool asked;
  };
  // There are two reasons to ask: the e-mail is missing or blank, or the groups are missing while
  // the role sync is authoritative or additive. An object in _claim_names that lists the groups
  // claim says they are held at another source, so asking is pointless; a _claim_names that is no
  // object is ignored.
  for (const auto& c : {
           Case{R"({"sub":"s","email":"a@x.io","groups":["g"]})", "authoritative", false},
           Case{R"({"sub":"s","email":"a@x.io"})", "authoritative", true},
           Case{R"({"sub":"s","email":"a@x.io"})", "additive", true},
           Case{R"({"sub":"s","email":"a@x.io"})", "off", false},
           Case{R"({"sub":"s","email":"a@x.io"})", "scim", false},
           Case{R"({"sub":"s","email":"a@x.io","_claim_names":{"groups":"src1"}})",
                "authoritative", false},
           Case{R"({"sub":"s","email":"a@x.io","_claim_names":"groups"})", "authoritative", true},
           Case{R"({"sub":"s","groups":["g"]})", "off", true},
           Case{R"({"sub":"s","email":"   ","groups":["g"]})", "authoritative", true},
       }) {
    EXPECT_EQ(logic::userinfo_could_help(record(c.claims), c.role_sync, "groups"), c.asked)
        << c.claims << " " << c.role_sync;
  }
  // The groups claim is looked up by its dotted path.
  EXPECT_FALSE(logic::userinfo_could_help(
      record(R"({"sub":"s","email":"a@x.io","realm_access":{"roles":["r"]}})"), "authoritative",
      "realm_access.roles"));
}

TEST(UserClaimsTest, AUserinfoAnswerFillsOnlyTheGapsOfItsOwnSubject) {
  auto token_only = logic::claims_from_id_token(
                        nlohmann::json::parse(R"({"sub":"s-1","name":"From Token"})"))
                        .value();
  const auto answer = nlohmann::json::parse(R"({
    "sub": "s-1", "email": "u@example.com", "email_verified": "true",
    "name": "From Userinfo", "given_name": "Given", "preferred_username": " pu "
  })");
  // A copy is merged because the loop at the end needs the record as it came from the token.
  auto merged = token_only;
  ASSERT_TRUE(logic::merge_userinfo_claims(merged, answer).has_value());
  EXPECT_EQ(merged.email, "u@example.com");
  // The e-mail came from userinfo, so its verification is taken from there too.
  EXPECT_TRUE(merged.email_verified);
  // A value from the token is never replaced; userinfo supplies only the fields that are empty.
  EXPECT_EQ(merged.name, "From Token");
  EXPECT_EQ(merged.given_name, "Given");
  EXPECT_EQ(merged.preferred_username, "pu");
  EXPECT_EQ(merged.family_name, std::nullopt);
  EXPECT_EQ(merged.userinfo_claims, answer);

  // An e-mail from the token keeps its own verification, whatever userinfo says.
  auto with_email = logic::claims_from_id_token(
                        nlohmann::json::parse(R"({"sub":"s-1","email":"t@example.com"})"))
                        .value();
  ASSERT_TRUE(logic::merge_userinfo_claims(with_email, answer).has_value());
  EXPECT_EQ(with_email.email, "t@example.com");
  EXPECT_FALSE(with_email.email_verified);

  // Someone else's answer, or none with a subject, changes nothing.
  for (const char* other : {R"({"sub":"s-2","email":"x@example.com"})",
                            R"({"sub":"S-1","email":"x@example.com"})",
                            R"({"email":"x@example.com"})", R"(["s-1"])"}) {
    auto untouched = token_only;
    // Subjects are compared exactly, so "S-1" is not "s-1".
    EXPECT_EQ(logic::merge_userinfo_claims(untouched, nlohmann::json::parse(other)).error(),
              "userinfo sub does not match id_token sub")
        << other;
    // The whole record is compared, which would expose a merge that filled in some fields before
    // refusing the answer.
    EXPECT_EQ(untouched, token_only);
  }
}

}  // namespace
}  // namespace quorvel::testing::user_claims_test
