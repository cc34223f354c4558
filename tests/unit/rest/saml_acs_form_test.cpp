// The form of the SAML HTTP-POST binding as the assertion consumer service reads it, and the
// one word each refusal is logged with.
#include "rest/identity/saml/saml_acs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing::saml_acs_form_test {
namespace {

http::Request form_request(std::string body,
                           std::optional<std::string> type = "application/x-www-form-urlencoded") {
  http::Request request;
  request.method = "POST";
  if (type) request.headers.set("Content-Type", *type);
  request.body = std::move(body);
  return request;
}

TEST(SamlAcsFormTest, TheTwoFieldsAreDecodedAndOthersIgnored) {
  struct Case {
    std::string body;
    std::string type;
    std::string response;
    std::optional<std::string> relay;
  };
  for (const auto& c : std::vector<Case>{
           {"SAMLResponse=PHg%2B%0D%0A+Zm9v&RelayState=a+b%26c", "application/x-www-form-urlencoded",
            "PHg+\r\n Zm9v", "a b&c"},
           // Order, empty pairs, unknown fields and a name without "=" do not matter.
           {"&x=1&RelayState=&&SAMLResponse=QQ%3D%3D&flag", "Application/X-WWW-Form-Urlencoded; charset=\"UTF-8\"",
            "QQ==", ""},
           {"SAMLResponse=", "application/x-www-form-urlencoded;charset=utf-8", "", std::nullopt},
           // Names are exact: these are other fields.
           {"SAMLResponse=x&relaystate=y&SAMLResponse%20=z", "application/x-www-form-urlencoded",
            "x", std::nullopt},
       }) {
    SCOPED_TRACE(c.body);
    const auto form = rest::read_saml_acs_form(form_request(c.body, c.type));
    ASSERT_TRUE(form.has_value()) << form.error();
    EXPECT_EQ(form->saml_response, c.response);
    EXPECT_EQ(form->relay_state, c.relay);
  }
}

TEST(SamlAcsFormTest, EachRefusalHasItsWord) {
  struct Case {
    std::string name, body;
    std::optional<std::string> type;
    std::string word;
  };
  const std::string form_type = "application/x-www-form-urlencoded";
  for (const auto& c : std::vector<Case>{
           {"JSON", R"({"SAMLResponse":"x"})", "application/json", "content_type"},
           {"no type", "SAMLResponse=x", std::nullopt, "content_type"},
           {"multipart", "SAMLResponse=x", "multipart/form-data; boundary=b", "content_type"},
           {"Latin-1", "SAMLResponse=x", form_type + "; charset=iso-8859-1", "content_type"},
           {"no SAMLResponse", "RelayState=abc", form_type, "parse"},
           {"empty body", "", form_type, "parse"},
           {"SAMLResponse twice", "SAMLResponse=a&SAMLResponse=a", form_type, "parse"},
           {"RelayState twice", "SAMLResponse=a&RelayState=s&RelayState=s", form_type, "parse"},
           {"bad escape", "SAMLResponse=a%2&RelayState=s", form_type, "parse"},
           {"not UTF-8", "SAMLResponse=a&RelayState=%FF", form_type, "parse"},
       }) {
    SCOPED_TRACE(c.name);
    const auto form = rest::read_saml_acs_form(form_request(c.body, c.type));
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error(), c.word);
  }

  // Over the route's limit the frame keeps no body and marks the request.
  auto over = form_request("");
  over.body_over_limit = true;
  EXPECT_EQ(rest::read_saml_acs_form(over).error(), "too_large");
  // The body is read as sent: one in a content coding cannot be read as a form.
  auto coded = form_request("SAMLResponse=x");
  coded.headers.set("Content-Encoding", "gzip");
  EXPECT_EQ(rest::read_saml_acs_form(coded).error(), "invalid");
  coded.headers.set("Content-Encoding", "identity");
  EXPECT_TRUE(rest::read_saml_acs_form(coded).has_value());
}

}  // namespace
}  // namespace quorvel::testing::saml_acs_form_test
