// What the log may show of an identity provider's error parameter.
#include "logic/identity/oidc/oidc_callback.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::testing::oidc_callback_test {
namespace {

// Runs provider error strings through sanitize_idp_error_code and expects ASCII letters, digits,
// underscores and hyphens kept, other bytes dropped, and at most 64 characters left.
TEST(OidcCallbackTest, AnIdentityProvidersErrorIsCutToASafeCode) {
  struct Case {
    std::string error;
    std::string kept;
  };
  // The last case shows that dropping comes before cutting: ten spaces go first, then 64 b's fill
  // the limit. Cutting first would leave 54.
  for (const auto& c : {Case{"access_denied", "access_denied"},
                        Case{"login-required_2", "login-required_2"},
                        Case{"access denied' OR \"1\"=\"1", "accessdeniedOR11"},
                        Case{"\r\nforged: line", "forgedline"},
                        Case{"caf\xc3\xa9", "caf"},
                        Case{"", ""},
                        Case{std::string(70, 'a'), std::string(64, 'a')},
                        Case{std::string(10, ' ') + std::string(64, 'b') + "c",
                             std::string(64, 'b')}}) {
    EXPECT_EQ(logic::sanitize_idp_error_code(c.error), c.kept) << c.error;
  }
}

}  // namespace
}  // namespace quorvel::testing::oidc_callback_test
