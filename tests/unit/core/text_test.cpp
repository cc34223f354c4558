#include "core/text.hpp"

#include <gtest/gtest.h>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::text::text_test {
namespace {

TEST(TextTest, ValidatesUtf8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},       // 2 bytes
      {"\xe2\x82\xac", true},      // 3 bytes (euro sign)
      {"\xf0\x9f\x98\x80", true},  // 4 bytes
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc3", false},             // cut short at the end
      {"\xe2\x82", false},
      {"\x80", false},              // stray continuation byte
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
      {"\xff", false},
      {"ok\xc3(", false},  // lead byte followed by a non-continuation
  };
  for (const auto& [s, valid] : cases) EXPECT_EQ(is_valid_utf8(s), valid) << s;
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  name  ", "name"},
      {"\t\n\v\f\r name \r\n", "name"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},      // no-break space, ideographic space
      {"\xc2\x85name\xe2\x80\xa8", "name"},      // next line, line separator
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},  // zero-width space is not White_Space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},  // malformed bytes stay
      {" caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(TextTest, CountsCharactersNotBytes) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("caf\xc3\xa9"), 4u);
  EXPECT_EQ(char_count("\xf0\x9f\x98\x80\xe2\x82\xac"), 2u);
}

TEST(TextTest, TakesTheFirstCharactersWithoutSplittingOne) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view first;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"abc", 0, ""},
      {"", 1, ""},
      {"caf\xc3\xa9!", 4, "caf\xc3\xa9"},                       // the two bytes of one character
      {"\xf0\x9f\x98\x80\xe2\x82\xac", 1, "\xf0\x9f\x98\x80"},  // four bytes, then three
      {"\377ab", 2, "\377a"},                                   // a malformed byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.n), c.first) << c.text << " " << c.n;
}

TEST(TextTest, FindsWhiteSpaceAndControlCharacters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"clean-name_1", false},
      {"caf\xc3\xa9", false},
      {"a b", true},
      {"a\tb", true},
      {"a\x7f", true},
      {"a\xc2\x9f", true},  // C1 control
      {"a\xc2\xa0"
       "b",
       true},                  // no-break space
      {"\xe3\x80\x80", true},  // ideographic space
      {"a\xff", false},
      // A malformed byte must not hide what follows it.
      {"a\xff b", true},
      {"\xc3 x", true},
  };
  for (const auto& [s, expected] : cases) {
    EXPECT_EQ(contains_white_space_or_control(s), expected) << s;
  }
}

TEST(TextTest, SmallAsciiHelpers) {
  EXPECT_EQ(trim_trailing_slashes("https://x.test///"), "https://x.test");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(to_lower_ascii("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
}

// The check reads sixteen bytes at a time, a plain word at a time below sixteen and a byte at a
// time below eight: every edge byte at every place of every length up to past two vectors must
// get the verdict of a byte-by-byte reading.
TEST(TextTest, VisibleAsciiAgreesWithAByteByByteReading) {
  const auto visible_byte = [](unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  };
  const unsigned char edges[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x21, 0x41,
                                 0x5f, 0x60, 0x7e, 0x7f, 0x80, 0x81, 0x89, 0x9f, 0xa0, 0xdf,
                                 0xe0, 0xfe, 0xff};
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'x');
    EXPECT_TRUE(is_visible_ascii(plain)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const unsigned char edge : edges) {
        std::string text = plain;
        text[at] = static_cast<char>(edge);
        EXPECT_EQ(is_visible_ascii(text), visible_byte(edge))
            << "length " << length << ", byte " << int{edge} << " at " << at;
        // A second edge byte elsewhere: a verdict on one part must not hide the other's.
        text[length - 1 - at] = static_cast<char>(edge);
        EXPECT_EQ(is_visible_ascii(text), visible_byte(edge))
            << "length " << length << ", byte " << int{edge} << " at " << at << " and "
            << length - 1 - at;
      }
    }
  }
  // A tab is allowed among visible bytes, with every other control byte refused beside it.
  EXPECT_TRUE(is_visible_ascii("Bearer\tabc.def-ghi_jkl~mno\t"));
  EXPECT_FALSE(is_visible_ascii(std::string_view("Bearer abc.def\0ghi", 18)));
  EXPECT_FALSE(is_visible_ascii("Bearer abc.def.ghi\r\n"));
}

TEST(PercentDecode, DecodesEscapesAndRefusesTruncatedOnes) {
  EXPECT_EQ(percent_decode("a%2Fb%25%c3%A9+"), "a/b%\xc3\xa9+");
  EXPECT_EQ(percent_decode("a+b", /*plus_is_space=*/true), "a b");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  for (const char* raw : {"%", "%4", "abc%4", "%zz", "%4g"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(percent_decode(raw), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel::text::text_test
