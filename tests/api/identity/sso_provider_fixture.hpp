// What the provider administration tests share: the application with a chosen public base URL
// and encryption key, and the check of an error answer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::sso_provider_fixture {

inline constexpr std::string_view kProviders = "/api/v1/sso/providers";

inline void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                         std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

// Links `how_many` new users to the provider's subjects "sub0", "sub1", ...; `users` numbers
// their names across calls.
inline void link_identities(TestApp& app, const std::string& provider, int how_many, int& users) {
  for (int i = 0; i < how_many; ++i) {
    const auto user = app.create_user("linked" + std::to_string(users++), "linked-password");
    app.execute("INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ('" +
                Uuid::v4().to_string() + "', '" + user.id.to_string() + "', '" + provider +
                "', 'sub" + std::to_string(i) + "')");
  }
}

inline long identities_of(TestApp& app, const std::string& provider) {
  return std::stol(app.scalar("SELECT count(*) FROM user_identities WHERE provider_id = '" +
                              provider + "'")
                       .value_or("0"));
}

// Without `sso_key` no client secret can be sealed.
inline TestAppOptions provider_options(std::optional<std::string> public_base,
                                       bool sso_key = true) {
  TestAppOptions options;
  options.sso_secret_key = sso_key;
  options.configure = [public_base](config::Config& config) {
    config.public_base_url = public_base;
  };
  return options;
}

}  // namespace quorvel::testing::sso_provider_fixture
