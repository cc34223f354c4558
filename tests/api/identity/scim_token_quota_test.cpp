// The identity provider's SCIM client and a guesser behind one address (a shared NAT, or a proxy
// the server does not trust): the guesses spend the address's quota, the provider's own token
// meets only its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scim_token_quota_test {
namespace {

using nlohmann::json;

constexpr std::string_view kUsers = "/api/v1/scim/v2/Users";

class ScimTokenQuotaTest : public ::testing::Test {
 protected:
  ScimTokenQuotaTest() {
    const std::string admin = app_.admin_token();
    const std::string provider = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + provider + "', 'corp', 'corp', 'https://idp.example.com', 'c')");
    auto reply = app_.request("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens", admin,
                              json{{"name", "idp"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    token_ = reply.json()["token"];
  }

  unsigned list_users(const std::string& token) {
    return app_.client().request("GET", kUsers, {{"Authorization", "Bearer " + token}}, "").status;
  }

  TestApp app_;
  std::string token_;
};

TEST_F(ScimTokenQuotaTest, GuessesFromTheProvidersAddressDoNotStopItsValidToken) {
  // All requests come from the loopback address; the default quota admits 30 guesses at once.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(list_users("qvscim_guess" + std::to_string(i)), 401u) << i;
  }
  EXPECT_EQ(list_users(token_), 200u);
  // The address quota still stops the guessing, and the valid token took nothing from it.
  EXPECT_EQ(list_users("qvscim_guess-after"), 429u);
  EXPECT_EQ(list_users(token_), 200u);
}

}  // namespace
}  // namespace quorvel::testing::scim_token_quota_test
