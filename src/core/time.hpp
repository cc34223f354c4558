// UTC timestamps at microsecond precision, the precision PostgreSQL stores. A nanosecond
// time point would overflow in 2262 while callers may send later dates, so none is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The system clock, truncated to whole microseconds.
Timestamp now();

enum class Rfc3339Style {
  PlusZero,  // "2024-01-02T03:04:05+00:00"
  Z,         // "2024-01-02T03:04:05Z"
};

enum class Rfc3339Fraction {
  // No fraction when the sub-second part is zero, otherwise the fewest of 3 or 6 digits that
  // hold it exactly ("…:05.250", "…:05.000001").
  Auto,
  // Always six digits ("…:05.000000").
  Micros,
};

// Years 0 to 9999 are written with four digits; others (only reachable from arithmetic, never
// from parsing) get a sign and as many digits as they need.
std::string format_rfc3339(Timestamp at, Rfc3339Style style,
                           Rfc3339Fraction fraction = Rfc3339Fraction::Auto);

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)" and applies the offset.
// Fraction digits beyond the sixth are dropped (truncated, not rounded). Second 60 (a leap
// second) counts as the first second of the next minute. The error is one of
// "premature end of input", "input contains invalid characters", "input is out of range" or
// "trailing input".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t to_unix_seconds(Timestamp at);
std::int64_t to_unix_micros(Timestamp at);

// Nothing when the seconds do not fit the microsecond range (about 292,000 years either way).
std::optional<Timestamp> from_unix_seconds(std::int64_t seconds);
Timestamp from_unix_micros(std::int64_t micros);

// `at + delta`, or nothing when the result leaves the representable range.
std::optional<Timestamp> checked_add(Timestamp at, std::chrono::microseconds delta);

// `at + delta`, or `limit` when that is earlier or the sum leaves the representable range.
Timestamp earlier_of_sum(Timestamp at, std::chrono::microseconds delta, Timestamp limit);

// Proleptic Gregorian calendar arithmetic, valid for every year an int64 can count
// (std::chrono::year stops at 32767; PostgreSQL's timestamps go on to year 294276): the day
// count since 1970-01-01 of a date, and the length of a month.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, int month);

}  // namespace quorvel
