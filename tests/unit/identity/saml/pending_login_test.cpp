// The outcome stored with a pending SAML login: claims written with every member and read back
// into the login's claims record, error codes kept as written, and every other shape refused.
#include "logic/identity/saml/pending_login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::testing::pending_login_test {
namespace {

using logic::OidcUserClaims;
using nlohmann::json;

TEST(PendingLoginTest, ClaimsAreWrittenWithEveryMemberAndReadBackAsTheyWere) {
  OidcUserClaims claims;
  claims.sub = "user-1";
  claims.email = "ada@example.com";
  claims.email_verified = true;
  claims.family_name = "Lovelace";
  claims.id_token_claims = {{"name_id", "user-1"}, {"groups", {"a", "b"}}};

  const json written = logic::pending_claims_outcome(logic::saml::into_pending_claims(claims));
  EXPECT_EQ(written, json::parse(R"({"claims": {"subject": "user-1", "email": "ada@example.com",
      "email_verified": true, "given_name": null, "family_name": "Lovelace", "name": null,
      "raw": {"name_id": "user-1", "groups": ["a", "b"]}}})"));
  auto read = logic::read_pending_outcome(written).value();
  ASSERT_TRUE(std::holds_alternative<logic::saml::PendingClaims>(read));
  EXPECT_EQ(logic::claims_of_pending(std::get<logic::saml::PendingClaims>(std::move(read))), claims);

  EXPECT_EQ(logic::pending_error_outcome(logic::SsoLoginError::token_invalid("expired")),
            json::parse(R"({"error": "sso_token_invalid"})"));
  // A code is read back as written; judging it is the caller's.
  EXPECT_EQ(logic::read_pending_outcome(json::parse(R"({"error": "sso_nonsense"})")).value(),
            logic::PendingOutcome{std::string("sso_nonsense")});
}

TEST(PendingLoginTest, OnlySubjectVerificationAndRawAreNeeded) {
  const auto read = logic::read_pending_outcome(
      json::parse(R"({"claims": {"subject": "s", "email_verified": false, "raw": {}}})"));
  ASSERT_TRUE(read.has_value());
  const auto claims = logic::claims_of_pending(std::get<logic::saml::PendingClaims>(*read));
  EXPECT_EQ(claims.sub, "s");
  EXPECT_EQ(claims.email, std::nullopt);
  EXPECT_EQ(claims.name, std::nullopt);
  EXPECT_EQ(claims.preferred_username, std::nullopt);
  EXPECT_EQ(claims.userinfo_claims, std::nullopt);
}

TEST(PendingLoginTest, EveryOtherShapeIsUnreadable) {
  const std::string good = R"("subject": "s", "email_verified": true, "raw": {})";
  for (const std::string& text : std::vector<std::string>{
           R"({})",
           R"([])",
           R"("sso_token_invalid")",
           R"({"error": 1})",
           R"({"error": "sso_token_invalid", "claims": {)" + good + "}}",
           R"({"ok": {)" + good + "}}",
           R"({"claims": []})",
           R"({"claims": {"email_verified": true, "raw": {}}})",
           R"({"claims": {"subject": 1, "email_verified": true, "raw": {}}})",
           R"({"claims": {"subject": "s", "raw": {}}})",
           R"({"claims": {"subject": "s", "email_verified": "true", "raw": {}}})",
           R"({"claims": {"subject": "s", "email_verified": true}})",
           R"({"claims": {"subject": "s", "email_verified": true, "raw": []}})",
           R"({"claims": {)" + good + R"(, "email": 5}})",
           R"({"claims": {)" + good + R"(, "name": ["x"]}})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(logic::read_pending_outcome(json::parse(text)).has_value());
  }
}

}  // namespace
}  // namespace quorvel::testing::pending_login_test
