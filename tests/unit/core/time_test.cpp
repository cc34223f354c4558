/*
 * Checks the RFC 3339 formatter and parser, the Unix time conversions and the overflow-checked
 * addition. Expected instants come from a small helper built on the standard calendar, so a
 * mistake in the library's own date arithmetic cannot cancel itself out. Formatting and parsing
 * are first pinned separately against literal tables, then joined in a round trip that compares
 * instants instead of texts. The remaining tests probe the edges of the signed 64-bit microsecond
 * count, where results must be exact or refused. No state is shared, so the tests can run in any
 * order.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::time_test {
namespace {

using namespace std::chrono;

// Builds expected instants with the standard calendar, independent of the code under test.
Timestamp at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
             std::int64_t us = 0) {
  // The date is not validated: with a valid month, a day past its end rolls into the next one, so
  // February 30 of 2024 would give March 1. The sum ends in microseconds, the finest unit that the
  // expected values use.
  return Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(hh) + minutes(mm) + seconds(ss) +
         microseconds(us);
}

TEST(TimeTest, FormatsBothStylesAndFractionForms) {
  struct Case {
    Timestamp when;
    Rfc3339Style style;
    Rfc3339Fraction fraction;
    std::string text;
  };
  const auto Plus = Rfc3339Style::PlusZero;
  const auto Z = Rfc3339Style::Z;
  // Auto picks the shortest of three forms: no fraction for zero microseconds, three digits for
  // whole milliseconds, six otherwise. Thus 250'000 gives .250, while 123'450 gives .123450 with
  // its last zero kept. Micros writes six digits even for zero.
  const auto Auto = Rfc3339Fraction::Auto;
  const auto Micros = Rfc3339Fraction::Micros;
  // Years outside 0000 to 9999 carry a sign, as in +10000 and -0001, while years inside that range
  // are padded to four digits without one.
  const Case cases[] = {
      {Timestamp{}, Plus, Auto, "1970-01-01T00:00:00+00:00"},
      {Timestamp{}, Z, Auto, "1970-01-01T00:00:00Z"},
      {Timestamp{}, Z, Micros, "1970-01-01T00:00:00.000000Z"},
      {at(2024, 3, 1, 12, 0, 5, 250'000), Plus, Auto, "2024-03-01T12:00:05.250+00:00"},
      {at(2024, 3, 1, 12, 0, 5, 120'000), Z, Auto, "2024-03-01T12:00:05.120Z"},
      {at(2024, 3, 1, 12, 0, 5, 1), Z, Auto, "2024-03-01T12:00:05.000001Z"},
      {at(2024, 3, 1, 12, 0, 5, 123'450), Z, Auto, "2024-03-01T12:00:05.123450Z"},
      {at(2024, 3, 1, 12, 0, 5, 250'000), Z, Micros, "2024-03-01T12:00:05.250000Z"},
      {at(2024, 2, 29, 23, 59, 59, 999'999), Z, Auto, "2024-02-29T23:59:59.999999Z"},
      // Before the epoch: the day and second must be floored, not truncated towards zero.
      {Timestamp(microseconds(-1)), Z, Auto, "1969-12-31T23:59:59.999999Z"},
      {at(1900, 1, 1, 6, 7, 8), Plus, Auto, "1900-01-01T06:07:08+00:00"},
      {at(0, 1, 1), Z, Auto, "0000-01-01T00:00:00Z"},
      // Past the end of a nanosecond clock.
      {at(2262, 4, 12), Z, Auto, "2262-04-12T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999), Z, Auto, "9999-12-31T23:59:59.999999Z"},
      {at(10000, 1, 1), Z, Auto, "+10000-01-01T00:00:00Z"},
      {at(-1, 12, 31, 23), Z, Auto, "-0001-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.when, c.style, c.fraction), c.text);
  }
}

// The lowest count, -9223372036854775808 microseconds, floors to second -9223372036855 and leaves
// 224192 microseconds, hence the positive fraction .224192. Truncating towards zero would leave a
// negative remainder instead. The highest count keeps its last six digits, 775807, as the
// fraction.
TEST(TimeTest, FormatsTheExtremesOfTheRange) {
  // Nothing may overflow while splitting the count into days and time of day.
  const auto lowest = Timestamp(microseconds(std::numeric_limits<std::int64_t>::min()));
  const auto highest = Timestamp(microseconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(format_rfc3339(lowest, Rfc3339Style::Z), "-290308-12-21T19:59:05.224192Z");
  EXPECT_EQ(format_rfc3339(highest, Rfc3339Style::Z), "+294247-01-10T04:00:54.775807Z");
}

TEST(TimeTest, ParsesValidTexts) {
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  // The offset is subtracted to reach UTC: 08:34:05 at +05:30 is 03:04:05, and 00:30 at +23:59
  // falls on the previous day at 00:31. The written year has four digits, yet the resulting
  // instant may leave that range, as the rows ending in year -1 and year 10000 show.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05+00:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05-00:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T08:34:05+05:30", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-01T19:04:05-08:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T00:30:00+23:59", at(2024, 1, 1, 0, 31)},
      {"2024-01-02T03:04:05.1Z", at(2024, 1, 2, 3, 4, 5, 100'000)},
      {"2024-01-02T03:04:05.123Z", at(2024, 1, 2, 3, 4, 5, 123'000)},
      {"2024-01-02T03:04:05.123456Z", at(2024, 1, 2, 3, 4, 5, 123'456)},
      // Digits past the microsecond are cut, not rounded.
      {"2024-01-02T03:04:05.123456789Z", at(2024, 1, 2, 3, 4, 5, 123'456)},
      {"2024-01-02T03:04:05.9999999999999Z", at(2024, 1, 2, 3, 4, 5, 999'999)},
      // A leap second is the first second of the next minute.
      {"2016-12-31T23:59:60Z", at(2017, 1, 1)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29)},
      {"0000-01-01T00:00:00Z", at(0, 1, 1)},
      {"0000-01-01T00:30:00+01:00", at(-1, 12, 31, 23, 30)},
      {"2262-04-12T00:00:00Z", at(2262, 4, 12)},
      {"3000-06-15T12:00:00Z", at(3000, 6, 15, 12)},
      {"9999-12-31T23:59:59.999999-23:59", at(10000, 1, 1, 23, 58, 59, 999'999)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // The assertion must come before the dereference below, as there is no instant to read after a
    // refusal. The streamed error is evaluated just when the assertion fails, so it is not read
    // from a successful result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimeTest, RefusesMalformedTextsWithTheReason) {
  const std::string_view kTooShort = "premature end of input";
  const std::string_view kInvalid = "input contains invalid characters";
  const std::string_view kOutOfRange = "input is out of range";
  const std::string_view kTrailing = "trailing input";
  // The reason depends on what stops the parser. Text that ends where more is needed is too short,
  // so "05." differs from "05.Z", where a wrong character follows the point. A well-formed number
  // outside its field is out of range, which includes February 29 of 1900, a century year not
  // divisible by 400. Second 60 is accepted elsewhere as a leap second, so the refusal starts at
  // 61.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", kTooShort},
      {"2024", kTooShort},
      {"2024-01-02", kTooShort},
      {"2024-01-02T03:04", kTooShort},
      {"2024-01-02T03:04:05", kTooShort},
      {"2024-01-02T03:04:05.", kTooShort},
      {"2024-01-02T03:04:05+05", kTooShort},
      {"2024-01-02T03:04:05+05:3", kTooShort},
      {"24-01-02T03:04:05Z", kInvalid},
      {"2024-1-02T03:04:05Z", kInvalid},
      {"2024/01/02T03:04:05Z", kInvalid},
      {"2024-01-02X03:04:05Z", kInvalid},
      {"2024-01-02T03:04:05.Z", kInvalid},
      {"2024-01-02T03:04:05+0530", kInvalid},
      {"2024-01-02T03:04:05 UTC", kInvalid},
      {"2024-01-02T03:04:05GMT", kInvalid},
      {"-2024-01-02T03:04:05Z", kInvalid},
      {"10000-01-02T03:04:05Z", kInvalid},
      {"\xef\xbc\x92"
       "024-01-02T03:04:05Z",
       kInvalid},
      {"2024-00-02T03:04:05Z", kOutOfRange},
      {"2024-13-02T03:04:05Z", kOutOfRange},
      {"2024-01-00T03:04:05Z", kOutOfRange},
      {"2024-01-32T03:04:05Z", kOutOfRange},
      {"2023-02-29T03:04:05Z", kOutOfRange},
      {"1900-02-29T03:04:05Z", kOutOfRange},
      {"2024-04-31T03:04:05Z", kOutOfRange},
      {"2024-01-02T24:00:00Z", kOutOfRange},
      {"2024-01-02T03:60:05Z", kOutOfRange},
      {"2024-01-02T03:04:61Z", kOutOfRange},
      {"2024-01-02T03:04:05+24:00", kOutOfRange},
      {"2024-01-02T03:04:05+05:60", kOutOfRange},
      {"2024-01-02T03:04:05Zjunk", kTrailing},
      {"2024-01-02T03:04:05+05:30 ", kTrailing},
      {"2024-01-02T03:04:05ZZ", kTrailing},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
}

TEST(TimeTest, FormattedTextsParseBackToTheSameInstant) {
  // The years stay within 0000 to 9999 because the parser refuses a minus sign and a five-digit
  // year. The 2262 entry lies just past the last instant that a signed 64-bit nanosecond count can
  // hold, 23:47:16.854775807 on that day.
  const Timestamp instants[] = {
      Timestamp{},
      Timestamp(microseconds(-1)),
      at(2024, 3, 1, 12, 0, 5, 250'000),
      at(2024, 3, 1, 12, 0, 5, 7),
      at(1999, 12, 31, 23, 59, 59, 999'999),
      at(2262, 4, 11, 23, 47, 16, 854'776),
      at(4000, 2, 29, 1, 2, 3, 456'000),
      at(0, 1, 1),
      at(9999, 12, 31, 23, 59, 59, 999'999),
  };
  for (Timestamp instant : instants) {
    // Both styles and both fraction forms must preserve the instant, so nine instants give 36
    // round trips. The texts differ between the forms, which is why the instants are compared.
    for (auto style : {Rfc3339Style::PlusZero, Rfc3339Style::Z}) {
      for (auto fraction : {Rfc3339Fraction::Auto, Rfc3339Fraction::Micros}) {
        const std::string text = format_rfc3339(instant, style, fraction);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, instant) << text;
      }
    }
  }
}

TEST(TimeTest, UnixConversionsFloorAndCheckTheRange) {
  // The 999'999 microseconds are dropped, not rounded up: the result stays at second 1704164645
  // while the microsecond count keeps them.
  EXPECT_EQ(to_unix_seconds(at(2024, 1, 2, 3, 4, 5, 999'999)), 1704164645);
  EXPECT_EQ(to_unix_micros(at(2024, 1, 2, 3, 4, 5, 999'999)), 1704164645999999);
  // Half a second before the epoch is in second -1.
  EXPECT_EQ(to_unix_seconds(Timestamp(microseconds(-500'000))), -1);

  EXPECT_EQ(from_unix_seconds(1704164645), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(from_unix_seconds(-1), Timestamp(seconds(-1)));
  EXPECT_EQ(from_unix_seconds(253402300800), at(10000, 1, 1));
  EXPECT_EQ(from_unix_micros(-1), Timestamp(microseconds(-1)));

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The largest whole second that fits is 9223372036854, and one more would overflow when
  // multiplied by 1'000'000. On the negative side the division truncates to -9223372036854, so
  // subtracting one gives the first second below the range.
  EXPECT_EQ(from_unix_seconds(kMax / 1'000'000), Timestamp(seconds(kMax / 1'000'000)));
  EXPECT_FALSE(from_unix_seconds(kMax / 1'000'000 + 1).has_value());
  EXPECT_FALSE(from_unix_seconds(kMin / 1'000'000 - 1).has_value());
  EXPECT_FALSE(from_unix_seconds(kMax).has_value());
  EXPECT_FALSE(from_unix_seconds(kMin).has_value());
}

TEST(TimeTest, CheckedAddRefusesOverflow) {
  const auto highest = Timestamp(microseconds(std::numeric_limits<std::int64_t>::max()));
  const auto lowest = Timestamp(microseconds(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(checked_add(at(2024, 1, 1), hours(24)), at(2024, 1, 2));
  EXPECT_EQ(checked_add(at(2024, 1, 1), -microseconds(1)), at(2023, 12, 31, 23, 59, 59, 999'999));
  // The limit itself is a valid result, so adding zero there must succeed and the check may not
  // refuse the boundary.
  EXPECT_EQ(checked_add(highest, microseconds(0)), highest);
  EXPECT_FALSE(checked_add(highest, microseconds(1)).has_value());
  EXPECT_FALSE(checked_add(lowest, microseconds(-1)).has_value());
  // Both operands are representable and just their sum is not, so the check has to look at the
  // addition, not at the size of the duration.
  EXPECT_FALSE(checked_add(at(2024, 1, 1), microseconds::max()).has_value());
}

}  // namespace
}  // namespace quorvel::time_test
