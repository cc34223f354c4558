// The token of a request, as the guard reads it from the Authorization header: only a header of
// visible ASCII, spaces and tabs holds one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "middleware/jwt_guard.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::middleware::bearer_token_test {
namespace {

std::optional<std::string> token_of(std::string header, std::string_view path = "/api/v1/x",
                                    std::string query = {}) {
  http::Request request;
  request.headers.add("Authorization", std::move(header));
  request.query = std::move(query);
  auto token = request_bearer_token(request, path);
  return token ? std::optional<std::string>(*token) : std::nullopt;
}

TEST(BearerTokenTest, OnlyAHeaderOfVisibleAsciiHoldsAToken) {
  // Long enough that every byte is read both in whole words and in the rest after them.
  const std::string token =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJlX29mX3RoZV90b2tlbg_-~ "
      "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}";
  EXPECT_EQ(token_of("Bearer " + token), token);
  EXPECT_EQ(token_of("Bearer a\tb"), "a\tb");
  EXPECT_EQ(token_of("Bearer "), "");
  EXPECT_EQ(token_of("bearer " + token), std::nullopt);
  EXPECT_EQ(token_of("Basic " + token), std::nullopt);

  // One byte that is not visible ASCII, at every place of the header, refuses it whole; a tab
  // anywhere does not.
  for (const char bad : {'\0', '\x01', '\x1f', '\x7f', '\x80', '\xc3', '\xff', '\t'}) {
    for (std::size_t at = 0; at < token.size(); ++at) {
      std::string header = "Bearer " + token;
      header[7 + at] = bad;
      SCOPED_TRACE(::testing::Message()
                   << "byte " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at);
      if (bad == '\t') {
        EXPECT_TRUE(token_of(header).has_value());
      } else {
        EXPECT_EQ(token_of(header), std::nullopt);
      }
    }
  }
}

// The token is the first field named "authorization" in any letter case: a name one byte
// away from it (a bit a careless fold would drop, or a neighbour) is some other field.
TEST(BearerTokenTest, TheTokenIsTheFirstFieldNamedAuthorizationInAnyCase) {
  const auto is_the_name = [](std::string_view name) {
    constexpr std::string_view kName = "authorization";
    return name.size() == kName.size() &&
           std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  std::vector<std::string> names = {"Authorization", "authorization", "AUTHORIZATION",
                                    "aUTHORIZATIOn", "Authorization ", "Authorizatio",
                                    "Authorizations", "X-Authorization", "", "Host"};
  for (std::size_t at = 0; at < std::string_view("authorization").size(); ++at) {
    for (const int flip : {0x01, 0x20, 0x40, 0x60, 0x80, 0xa0}) {
      std::string name = "authorization";
      name[at] = static_cast<char>(static_cast<unsigned char>(name[at]) ^ flip);
      names.push_back(name);
    }
  }
  for (const auto& other : names) {
    http::Request request;
    request.headers.add("Content-Type", "application/json");
    request.headers.add(other, "Bearer first");
    request.headers.add("Authorization", "Bearer second");
    SCOPED_TRACE(other);
    EXPECT_EQ(request_bearer_token(request, "/api/v1/teams"),
              is_the_name(other) ? "first" : "second");
  }
  http::Request none;
  none.headers.add("Content-Type", "application/json");
  EXPECT_EQ(request_bearer_token(none, "/api/v1/teams"), std::nullopt);
}

TEST(BearerTokenTest, TheUpdateSocketMayCarryItsTokenInTheQuery) {
  http::Request request;
  request.query = "a=1&token=abc&b=2";
  EXPECT_EQ(request_bearer_token(request, "/api/v1/ws"), "abc");
  EXPECT_EQ(request_bearer_token(request, "/api/v1/teams"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::middleware::bearer_token_test
