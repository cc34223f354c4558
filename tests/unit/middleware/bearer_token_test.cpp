// The token of a request, as the guard reads it from the Authorization header: only a header of
// visible ASCII, spaces and tabs holds one, and fields that name different tokens name none.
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
  const auto token = request_bearer_token(request, path);
  EXPECT_FALSE(token.conflicting);
  return token.value ? std::optional<std::string>(*token.value) : std::nullopt;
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

// The token is that of the fields named "authorization" in any letter case: a name one byte
// away from it (a bit a careless fold would drop, or a neighbour) is some other field, and two
// fields of the name with different tokens present no token at all.
TEST(BearerTokenTest, TheTokenIsThatOfTheFieldsNamedAuthorizationInAnyCase) {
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
    const auto token = request_bearer_token(request, "/api/v1/teams");
    EXPECT_EQ(token.conflicting, is_the_name(other));
    EXPECT_EQ(token.value, is_the_name(other) ? std::nullopt : std::optional("second"));
  }
  http::Request none;
  none.headers.add("Content-Type", "application/json");
  EXPECT_EQ(request_bearer_token(none, "/api/v1/teams").value, std::nullopt);
}

// A second field with the same token is the same token; with another, or with none (another
// scheme), it is a conflict wherever it stands, and a conflict is never mended from the query.
TEST(BearerTokenTest, FieldsThatDisagreeOnTheTokenConflict) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string> token;
    bool conflicting;
  };
  const std::vector<Case> cases = {
      {{"Bearer a", "Bearer a"}, "a", false},
      {{"Bearer a", "Bearer a", "Bearer a"}, "a", false},
      {{"Bearer a", "Bearer b"}, std::nullopt, true},
      {{"Bearer a", "Bearer a", "Bearer b"}, std::nullopt, true},
      {{"Bearer a", "Bearer a "}, std::nullopt, true},
      {{"Bearer a", "Basic a"}, std::nullopt, true},
      {{"Basic a", "Bearer a"}, std::nullopt, true},
      {{"Bearer a", "bearer a"}, std::nullopt, true},
      {{"Bearer ", "Bearer a"}, std::nullopt, true},
      // No field names a token: nothing to tell apart, and the query may still hold one.
      {{"Basic a", "Basic b"}, "q", false},
  };
  for (const auto& c : cases) {
    http::Request request;
    for (const auto& field : c.fields) request.headers.add("Authorization", field);
    request.query = "token=q";
    SCOPED_TRACE(::testing::Message() << c.fields.size() << " fields, first " << c.fields[0]
                                      << ", last " << c.fields.back());
    const auto token = request_bearer_token(request, "/api/v1/ws");
    EXPECT_EQ(token.conflicting, c.conflicting);
    EXPECT_EQ(token.value, c.token);
  }
}

TEST(BearerTokenTest, TheUpdateSocketMayCarryItsTokenInTheQuery) {
  http::Request request;
  request.query = "a=1&token=abc&b=2";
  EXPECT_EQ(request_bearer_token(request, "/api/v1/ws").value, "abc");
  EXPECT_EQ(request_bearer_token(request, "/api/v1/teams").value, std::nullopt);
}

}  // namespace
}  // namespace quorvel::middleware::bearer_token_test
