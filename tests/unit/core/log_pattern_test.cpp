// The default pattern's own formatter against spdlog's pattern formatter: the same bytes and the
// same colour range for every record.
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::log::log_pattern_test {
namespace {

struct Formatted {
  std::string text;
  std::size_t colour_start = 0;
  std::size_t colour_end = 0;
};

Formatted format_with(spdlog::formatter& formatter, const spdlog::details::log_msg& msg,
                      std::string_view before) {
  spdlog::memory_buf_t dest;
  dest.append(before.data(), before.data() + before.size());
  formatter.format(msg, dest);
  return {std::string(dest.data(), dest.size()), msg.color_range_start, msg.color_range_end};
}

TEST(DefaultPatternTest, WritesWhatSpdlogsPatternFormatterWrites) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  using Time = spdlog::log_clock::time_point;
  const auto at = [](long long secs, long long micros) {
    return Time(std::chrono::duration_cast<Time::duration>(seconds(secs) + microseconds(micros)));
  };
  // In the order a formatter meets them: a record at the epoch's first second (before any other,
  // where spdlog still shows its zeroed time), records within one second, across a second, a
  // day, a year and a leap day, the first and last microsecond, and nanoseconds below one.
  const std::vector<Time> times = {
      at(0, 0),
      at(0, 999999),
      at(1, 0),
      at(1766966400, 5),                       // 2025-12-29T00:00:00
      at(1766966400, 123456),
      at(1766966459, 999999),
      at(1766966460, 0),
      at(1767225599, 999999),                  // 2025-12-31T23:59:59
      at(1767225600, 0),                       // 2026-01-01T00:00:00
      at(1709164800, 1),                       // 2024-02-29T00:00:00
      at(7258118400, 42),                      // 2200-01-01T00:00:00, near the clock's last year
      Time(std::chrono::nanoseconds(1766966400123456789LL)),
      at(1766966400, 0),                       // back to an earlier second
  };
  const std::vector<spdlog::level::level_enum> levels = {
      spdlog::level::trace, spdlog::level::debug, spdlog::level::info,    spdlog::level::warn,
      spdlog::level::err,   spdlog::level::critical, spdlog::level::off};
  const std::string long_text(600, 'x');
  const std::vector<std::string> names = {"cindral_backend::middleware::access_log", "", long_text};
  const std::vector<std::string> payloads = {
      "POST /api/v1/evaluate -> 200 (0 ms) [127.0.0.1]", "", "caf\xc3\xa9 \x01\xff %v %n {}",
      long_text};

  const auto ours = make_pattern_formatter(std::string(kDefaultPattern));
  spdlog::pattern_formatter theirs(std::string(kDefaultPattern), spdlog::pattern_time_type::utc,
                                   "\n");
  const auto cloned = ours->clone();
  for (const auto& time : times) {
    for (const auto level : levels) {
      for (const auto& name : names) {
        for (const auto& payload : payloads) {
          for (const std::string_view before : {std::string_view(), std::string_view("held ")}) {
            const spdlog::details::log_msg msg(time, spdlog::source_loc{}, name, level, payload);
            const Formatted expected = format_with(theirs, msg, before);
            const spdlog::details::log_msg again(time, spdlog::source_loc{}, name, level, payload);
            const Formatted got = format_with(*ours, again, before);
            SCOPED_TRACE(expected.text);
            EXPECT_EQ(got.text, expected.text);
            EXPECT_EQ(got.colour_start, expected.colour_start);
            EXPECT_EQ(got.colour_end, expected.colour_end);
          }
        }
      }
    }
  }
  // A clone starts afresh and writes the same.
  const spdlog::details::log_msg msg(at(1766966400, 7), spdlog::source_loc{}, "t",
                                     spdlog::level::info, "m");
  EXPECT_EQ(format_with(*cloned, msg, {}).text, "2025-12-29T00:00:00.000007Z info    t - m\n");
}

TEST(DefaultPatternTest, OtherPatternsAreSpdlogsOwn) {
  const spdlog::details::log_msg msg(spdlog::log_clock::time_point(std::chrono::seconds(1766966400)),
                                     spdlog::source_loc{}, "target", spdlog::level::warn, "text");
  const auto formatter = make_pattern_formatter("%l|%n|%v|%Y");
  EXPECT_EQ(format_with(*formatter, msg, {}).text, "warning|target|text|2025\n");
}

}  // namespace
}  // namespace quorvel::log::log_pattern_test
