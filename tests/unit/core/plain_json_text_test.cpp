// The word-at-a-time search for the end of a plain JSON text (and the test of a whole text that
// may read past its end) against a byte-by-byte one: every length around the word sizes, every
// place of the first byte that is not plain, every byte value there, and starts that are and
// are not at a word's offset.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/plain_json_text.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::plain_json_text_test {
namespace {

std::size_t plain_bytes_one_by_one(const char* begin, std::size_t length) {
  std::size_t at = 0;
  while (at < length && json::is_plain_json_byte(static_cast<unsigned char>(begin[at]))) ++at;
  return at;
}

TEST(PlainJsonTextTest, TheRunEndsAtTheFirstByteThatIsNotPlain) {
  for (const std::size_t offset : {0, 3}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      // All plain, from a mix of the bytes that border on those that are not.
      std::string text(offset, 'x');
      for (std::size_t i = 0; i < length; ++i) text += "! #[]~a~0"[i % 9];
      // Bytes that are not plain after the text, which the padded test may read but not count.
      text += std::string(json::kPlainJsonTextPadding, '"');
      char* begin = text.data() + offset;
      ASSERT_EQ(json::plain_json_run(begin, begin + length), length) << length;
      EXPECT_TRUE(json::is_plain_json_text(begin, length));
      EXPECT_TRUE(json::is_plain_json_text_padded(begin, length));
      for (std::size_t place = 0; place < length; ++place) {
        const char kept = begin[place];
        for (int byte = 0; byte < 256; ++byte) {
          begin[place] = static_cast<char>(byte);
          const std::size_t expected = plain_bytes_one_by_one(begin, length);
          ASSERT_EQ(json::plain_json_run(begin, begin + length), expected)
              << "offset " << offset << " length " << length << " place " << place << " byte "
              << byte;
          ASSERT_EQ(json::is_plain_json_text(begin, length), expected == length);
          ASSERT_EQ(json::is_plain_json_text_padded(begin, length), expected == length);
        }
        begin[place] = kept;
      }
    }
  }
}

// A second byte that is not plain, after the first, leaves the answer where the first is.
TEST(PlainJsonTextTest, OnlyTheFirstByteThatIsNotPlainCounts) {
  for (std::size_t length = 2; length <= 40; ++length) {
    for (std::size_t first = 0; first + 1 < length; ++first) {
      for (std::size_t second = first + 1; second < length; ++second) {
        for (const char byte : {'"', '\\', '\x01', '\x7f', '\xff', '\x80'}) {
          std::string text(length, 'a');
          text[first] = byte;
          text[second] = '"';
          ASSERT_EQ(json::plain_json_run(text.data(), text.data() + length), first)
              << length << " " << first << " " << second;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::plain_json_text_test
