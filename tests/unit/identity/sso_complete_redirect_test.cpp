// The web UI's landing URL after a browser sign-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logic/identity/oidc/sso_login_tx.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_complete_redirect_test {
namespace {

TEST(SsoCompleteRedirectTest, CarriesTheCodeAndTheReturnPathFormEncoded) {
  EXPECT_EQ(logic::build_sso_complete_redirect("https://ui.example.com/", "abc-_1",
                                               std::string("/flags?x=1")),
            "https://ui.example.com/auth/sso/complete?code=abc-_1&redirect=%2Fflags%3Fx%3D1");
  EXPECT_EQ(logic::build_sso_complete_redirect("https://ui.example.com/app//", "abc", std::nullopt),
            "https://ui.example.com/app/auth/sso/complete?code=abc");
}

}  // namespace
}  // namespace quorvel::testing::sso_complete_redirect_test
