#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::base64_test {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_decode(v.text), v.bytes);
    EXPECT_EQ(base64_encoded_size(v.bytes.size()), v.text.size());
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEveryPaddingLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t cut : {all.size(), all.size() - 1, all.size() - 2}) {
    std::string bytes = all.substr(0, cut);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), bytes) << "length " << cut;
  }
}

TEST(Base64, RefusesEveryNonCanonicalSpelling) {
  const std::string refused[] = {
      "Zg",         // unpadded
      "Zm8",        // unpadded
      "Zg=",        // padding cut short
      "Zh==",       // unused bits set before "=="
      "Zm9=",       // unused bits set before "="
      "-_8=",       // URL-safe alphabet
      "Zm9v Zg==",  // blank inside
      "Zm9v\n",     // line break
      " Zm9v",      // blank around (callers trim first where that is allowed)
      "Zg==Zm9v",   // padding in the middle
      "Zm=v",       // "=" followed by data
      "Z===",       // too much padding
      "====",       // padding only
      "Zm9v====",   // a whole group of padding
      "\xc3\xa9"
      "AA",  // non-ASCII
      std::string("Zm\0v", 4),
  };
  for (const auto& text : refused) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard Base64
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
}

TEST(Base64Url, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length < 6; ++length) {
    const std::string part = bytes.substr(256 - length);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), part);
  }
  EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
}

TEST(Base64Url, RefusesEveryNonCanonicalSpelling) {
  const std::string refused[] = {
      "Zg==",   // padded
      "Zm8=",   // padded
      "Z",      // a lone character holds no byte
      "Zh",     // unused bits set
      "Zm9",    // unused bits set
      "+/8",    // standard alphabet
      "Zm 9v",  // blank inside
      "Zm9v.",  // separator
      std::string("Zm\0v", 4),
  };
  for (const auto& text : refused) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quorvel::crypto::base64_test
