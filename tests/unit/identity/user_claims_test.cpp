// How a claim is found by a possibly dotted name.
#include "logic/identity/oidc/user_claims.hpp"

#include <gtest/gtest.h>

namespace quorvel::testing::user_claims_test {
namespace {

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
      EXPECT_EQ(*found, nlohmann::json::parse(c.expected)) << c.name;
    }
  }
  auto without_literal = claims;
  without_literal.erase("realm_access.roles");
  EXPECT_EQ(*logic::lookup_claim_path(without_literal, "realm_access.roles"),
            nlohmann::json::parse(R"(["nested"])"));
  EXPECT_EQ(logic::lookup_claim_path(nlohmann::json::array(), "groups"), nullptr);
}

}  // namespace
}  // namespace quorvel::testing::user_claims_test
