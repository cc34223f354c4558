// Timestamp texts in the forms PostgreSQL reads and writes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/columns.hpp"
#include "database/params.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::database_columns_test {
namespace {

using namespace std::chrono;

// Years are astronomical, as std::chrono counts them: 0 is 1 BC and -4712 is 4713 BC. The time of
// day is added to midnight UTC, so a case with an offset must state the moment already converted
// to UTC.
Timestamp at(int y, unsigned m, unsigned d, microseconds time_of_day = {}) {
  return Timestamp(sys_days(year(y) / month(m) / day(d))) + time_of_day;
}

TEST(TimestamptzTextTest, ReadsEveryOffsetAndYearForm) {
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  // The offset is subtracted from the local time, and may carry the date over: 23:34:05-03:30 on 1
  // January is 03:04:05 on 2 January. Offsets can hold seconds too, so 00:19:32+00:19:32 is
  // exactly midnight.
  const Case cases[] = {
      {"2024-01-02 03:04:05+00", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5))},
      {"2024-01-02 03:04:05.5+00", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5) + 500ms)},
      {"2024-01-02 03:04:05.000001+00", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5) + 1us)},
      {"2024-01-02 08:34:05+05:30", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5))},
      {"2024-01-01 23:34:05-03:30", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5))},
      {"2024-01-01 22:04:05-05", at(2024, 1, 2, hours(3) + minutes(4) + seconds(5))},
      {"1900-01-01 00:19:32+00:19:32", at(1900, 1, 1)},
      {"0001-01-01 00:00:00+00 BC", at(0, 1, 1)},
      {"4713-11-24 00:00:00+00 BC", at(-4712, 11, 24)},
      {"10000-01-01 00:00:00+00", at(10000, 1, 1)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_timestamptz(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimestamptzTextTest, RefusesWhatIsNoFiniteTimestamp) {
  // Calendar and clock limits count as much as the shape: 2023 has no 29 February, hour 24 is
  // refused, and a seventh fraction digit is finer than a microsecond. Year 0000 is refused
  // because the text for that year is 0001 with BC.
  for (std::string_view text :
       {"infinity", "-infinity", "", "2024-01-02 03:04:05", "2024-01-02T03:04:05+00",
        "2024-02-30 00:00:00+00", "2023-02-29 00:00:00+00", "2024-13-01 00:00:00+00",
        "2024-01-02 24:00:00+00", "2024-01-02 03:04:05.1234567+00", "2024-01-02 03:04:05+00 AD",
        "0000-01-01 00:00:00+00", "24-01-02 03:04:05+00", "2024-01-02 03:04:05+0"}) {
    auto parsed = parse_timestamptz(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("invalid timestamp text"), std::string::npos);
  }
}

// A year y below 1 is written as 1 - y with BC at the very end, after the offset: -4712 gives
// 4713. These texts use the T separator, which parse_timestamptz refuses, so the two functions
// don't round-trip.
TEST(TimestampParamTest, WritesYearsPostgresqlReads) {
  EXPECT_EQ(to_param(at(2024, 1, 2, seconds(5) + 250ms)), "2024-01-02T00:00:05.250000+00:00");
  EXPECT_EQ(to_param(at(10000, 1, 1)), "10000-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(to_param(at(0, 3, 4)), "0001-03-04T00:00:00.000000+00:00 BC");
  EXPECT_EQ(to_param(at(-1, 3, 4)), "0002-03-04T00:00:00.000000+00:00 BC");
  EXPECT_EQ(to_param(at(-4712, 11, 24)), "4713-11-24T00:00:00.000000+00:00 BC");
}

TEST(TimestampParamTest, DateTextsInEveryYearForm) {
  const auto day = [](int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / d); };
  struct Case {
    sys_days day;
    std::string_view text;
  };
  // Padding to four digits is a minimum, so 10000 keeps all five, and BC follows the day directly.
  const Case cases[] = {
      {day(2026, 6, 1), "2026-06-01"},   {day(1, 1, 1), "0001-01-01"},
      {day(9999, 12, 31), "9999-12-31"}, {day(10000, 1, 1), "10000-01-01"},
      {day(0, 3, 4), "0001-03-04 BC"},   {day(-1, 12, 31), "0002-12-31 BC"},
  };
  for (const auto& [date, text] : cases) EXPECT_EQ(date_text(date), text) << text;
}

}  // namespace
}  // namespace quorvel::db::database_columns_test
