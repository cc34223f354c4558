// The posted SAMLResponse field to the Response text: wrapped Base64 read as unwrapped, the
// three size limits at their boundaries, strict Base64, and UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "logic/identity/saml/saml_acs.hpp"

namespace quorvel::testing::saml_acs_decode_test {
namespace {

using logic::SamlError;
using logic::SamlErrorKind;

// Base64 of `bytes` bytes of "<", cut into lines of `line` characters ended by `end`.
std::string wrapped(std::size_t bytes, std::size_t line = 0, const std::string& end = "\r\n") {
  const std::string encoded = crypto::base64_encode(std::string(bytes, '<'));
  if (line == 0) return encoded;
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += line) out += encoded.substr(at, line) + end;
  return out;
}

TEST(SamlAcsDecodeTest, WrappedBase64DecodesAsIfUnwrapped) {
  const std::string xml = "<samlp:Response ID=\"_1\">caf\xC3\xA9</samlp:Response>";
  const std::string encoded = crypto::base64_encode(xml);
  std::string spaced;
  for (const char c : encoded) (spaced += c) += ' ';
  for (const std::string& text : std::vector<std::string>{
           encoded, "\t" + encoded + "\n", spaced, encoded.substr(0, 8) + "\f\r\n" + encoded.substr(8)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(logic::decode_saml_response(text).value(), xml);
  }
  EXPECT_EQ(logic::decode_saml_response(wrapped(3000, 76)).value(), std::string(3000, '<'));
}

TEST(SamlAcsDecodeTest, EachLimitHoldsAtItsBoundary) {
  const auto too_large = SamlError::of(SamlErrorKind::TooLarge);
  // 1,048,576 decoded bytes are 1,398,104 Base64 characters.
  const std::string at_limit = wrapped(1'048'576);
  ASSERT_EQ(at_limit.size(), logic::kSamlResponseBase64Limit);
  EXPECT_EQ(logic::decode_saml_response(at_limit).value().size(), 1'048'576u);
  // One byte more decodes to more than 1 MiB, and its Base64 is over the text limit too.
  EXPECT_EQ(logic::decode_saml_response(wrapped(1'048'577)).error(), too_large);
  // White space does not count against the Base64 limit, only against the field's.
  std::string padded = at_limit + std::string(logic::kSamlResponseFieldLimit - at_limit.size(), ' ');
  EXPECT_EQ(logic::decode_saml_response(padded).value().size(), 1'048'576u);
  padded += ' ';
  EXPECT_EQ(logic::decode_saml_response(padded).error(), too_large);
  // 1,398,105 characters left after removing white space: refused before decoding.
  EXPECT_EQ(logic::decode_saml_response(at_limit + "A").error(), too_large);
}

TEST(SamlAcsDecodeTest, OnlyCanonicalBase64OfUtf8TextIsAResponse) {
  const auto base64 = SamlError::of(SamlErrorKind::Base64);
  const std::string encoded = crypto::base64_encode("<a>x</a>");  // ends in "="
  ASSERT_EQ(encoded.back(), '=');
  std::string url_safe = crypto::base64_encode("\xFB\xFF\xBF");  // "+/+/"
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  struct Case {
    std::string name, text;
    SamlError error;
  };
  for (const auto& c : std::vector<Case>{
           {"without its padding", encoded.substr(0, encoded.size() - 1), base64},
           {"vertical tab", encoded.substr(0, 4) + "\v" + encoded.substr(4), base64},
           {"URL-safe alphabet", url_safe, base64},
           {"not UTF-8", crypto::base64_encode("<a>\xFF</a>"),
            SamlError::with(SamlErrorKind::Xml, "response is not UTF-8")},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logic::decode_saml_response(c.text).error(), c.error);
  }
}

}  // namespace
}  // namespace quorvel::testing::saml_acs_decode_test
