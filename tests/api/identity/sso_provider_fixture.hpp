// What the provider administration tests share: the application with a chosen public base URL
// and encryption key, and the check of an error answer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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
