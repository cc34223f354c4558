// The constant-time comparison reads sixteen bytes at a time, then a word, then single bytes: a
// difference anywhere, in any of those parts, must be seen.
#include <gtest/gtest.h>

#include <string>

#include "crypto/hash.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::same_secret_test {
namespace {

TEST(SameSecretTest, SeesADifferenceAtEveryPlaceOfEveryLength) {
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string a(length, 'k');
    for (std::size_t i = 0; i < length; ++i) a[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(same_secret(a, std::string(a))) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const unsigned char flip : {0x01, 0x80, 0xff}) {
        std::string b = a;
        b[at] = static_cast<char>(static_cast<unsigned char>(b[at]) ^ flip);
        EXPECT_FALSE(same_secret(a, b)) << "length " << length << ", at " << at;
        EXPECT_FALSE(same_secret(b, a)) << "length " << length << ", at " << at;
      }
    }
    // A text is never the same as one a byte longer, whatever they share.
    EXPECT_FALSE(same_secret(a, a + "k")) << length;
  }
}

}  // namespace
}  // namespace quorvel::crypto::same_secret_test
