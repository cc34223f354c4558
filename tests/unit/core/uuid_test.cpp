/*
 * Pins the accepted spellings of a UUID, the exact refusal messages, the bits of random
 * identifiers and their ordering. Accepted texts are compared through their printed form, so
 * different spellings must meet in one lower-case hyphenated text. Refusals are compared word for
 * word, including the positions they report. The generated identifiers are also parsed back, which
 * ties generation, printing and parsing together.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "core/text.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::uuid_test {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ParsesEveryAcceptedForm) {
  for (std::string_view text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
    EXPECT_EQ(id->to_string(), kCanonical) << text;
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(UuidTest, RefusesMalformedTextWithAReason) {
  // A character outside the allowed set is reported at its position counted from 1 over the whole
  // input, prefix included: the x is the 36th character after the nine of urn:uuid:, hence 45.
  // Groups, by contrast, are numbered from 0, so group 4 is the last one. Text without hyphens is
  // judged by its total length.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `x` at 45"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 1"},
  };
  for (const auto& [text, message] : cases) {
    auto id = Uuid::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error(), message) << text;
  }
  // Braces are accepted as a pair, so one without the other is refused.
  EXPECT_FALSE(Uuid::parse("{67e55044-10b1-426f-9247-bb680e5fe0c8").has_value());
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8}").has_value());
}

// Positions count from the start of the offending character, and a valid multi-byte character is
// quoted whole. An invalid or cut-off sequence is replaced by U+FFFD, since copying its raw bytes
// would make the message invalid UTF-8.
TEST(UuidTest, MessageShowsANonAsciiCharacterWhole) {
  // The message travels in JSON answers, so it must stay valid UTF-8 whatever the input was.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "found `\xc3\xa9` at 35"},
      {"\xf0\x9f\x98\x80", "found `\xf0\x9f\x98\x80` at 1"},
      {"ab\xff", "found `\xef\xbf\xbd` at 3"},
      {"ab\xc3", "found `\xef\xbf\xbd` at 3"},
      {"ab\x80zz", "found `\xef\xbf\xbd` at 3"},
  };
  for (const auto& [text, tail] : cases) {
    auto id = Uuid::parse(text);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().ends_with(tail)) << id.error();
    // Name lookup before :: ignores variables, so this still reaches the namespace although the
    // loop declares a variable called text.
    EXPECT_TRUE(text::is_valid_utf8(id.error())) << id.error();
  }
}

TEST(UuidTest, V4IsRandomWithVersionAndVariantBits) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::v4();
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
    // binary 10. The remaining bits are random.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    const std::string text = id.to_string();
    // Index 14 follows eight digits, a hyphen, four digits and a hyphen, so it shows the version
    // digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, OrdersByBytes) {
  // The last two bytes are 00 ff here and 01 00 below, so the earlier byte decides although the
  // final one is larger. Comparing from the other end would reverse the order.
  auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  auto c = *Uuid::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(fmt::format("{}", c), "01000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quorvel::uuid_test
