/*
 * Converts between UTC instants counted in microseconds from the Unix epoch and RFC 3339 text or
 * Unix counts, and adds durations with overflow checks. Parsing walks the text once with a
 * Scanner, stops at the first step that fails, and turns the fields into a day count through
 * days_from_civil. Formatting splits the count into days and time of day and goes back through
 * civil_from_days. These two day functions are inverses built on the same shifted calendar, so a
 * change to one needs the matching change in the other.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

using std::chrono::microseconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Scanner and parse return views of these literals, which live as long as the program, so an error
// can be handed up without a copy until parse_rfc3339 makes it a string.
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// Takes days since 1970-01-01. Adding 719468 moves the origin to 0000-03-01, so that years start
// in March and a leap day falls at the end of its year. Day 0 becomes 719468: era 4, day 135080 of
// the era, year 369 of it, day 306 of that year, mp 10, which gives January 1 and, with the year
// raised for months up to February, 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Reads the text left to right; every failure is the first problem met.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Needs at_end() to be false: the position is not checked here.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Reads exactly `digits` digits, and checks the range only once all are read, so "1x" is an
  // invalid character and "13" for a month is out of range.
  std::expected<int, std::string_view> number(int digits, int min, int max) {
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      if (at_end()) return std::unexpected(kTooShort);
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    if (value < min || value > max) return std::unexpected(kOutOfRange);
    return value;
  }

  std::expected<void, std::string_view> literal(char expected) {
    if (at_end()) return std::unexpected(kTooShort);
    if (text_[pos_] != expected) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }

  std::expected<void, std::string_view> one_of(std::string_view choices) {
    if (at_end()) return std::unexpected(kTooShort);
    if (choices.find(text_[pos_]) == std::string_view::npos) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }

  // Digits after the decimal point, as microseconds; digits past the sixth are dropped.
  std::expected<std::int64_t, std::string_view> fraction() {
    if (at_end()) return std::unexpected(kTooShort);
    std::int64_t micros = 0;
    int count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // Further digits are counted but not added, so a long fraction cannot overflow: "1234567"
      // gives 123456.
      if (count < 6) micros = micros * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::unexpected(kInvalid);
    // Scales a short fraction up to microseconds: "25" gives 25, then 250000.
    for (int i = count; i < 6; ++i) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<Timestamp, std::string_view> parse(std::string_view text) {
  Scanner in(text);
  auto year = in.number(4, 0, 9999);
  if (!year) return std::unexpected(year.error());
  if (auto ok = in.literal('-'); !ok) return std::unexpected(ok.error());
  auto month = in.number(2, 1, 12);
  if (!month) return std::unexpected(month.error());
  if (auto ok = in.literal('-'); !ok) return std::unexpected(ok.error());
  auto day = in.number(2, 1, 31);
  if (!day) return std::unexpected(day.error());
  if (auto ok = in.one_of("Tt "); !ok) return std::unexpected(ok.error());
  auto hour = in.number(2, 0, 23);
  if (!hour) return std::unexpected(hour.error());
  if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
  auto minute = in.number(2, 0, 59);
  if (!minute) return std::unexpected(minute.error());
  if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
  // Second 60 is taken at any minute and simply carries in the sum below: 23:59:60Z becomes
  // 00:00:00Z of the next day.
  auto second = in.number(2, 0, 60);
  if (!second) return std::unexpected(second.error());

  std::int64_t micros = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    auto fraction = in.fraction();
    if (!fraction) return std::unexpected(fraction.error());
    micros = *fraction;
  }

  // The zone is mandatory; a text that stops after the seconds or fraction is refused, not read as
  // UTC.
  if (in.at_end()) return std::unexpected(kTooShort);
  std::int64_t offset_seconds = 0;
  char sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.skip();
  } else if (sign == '+' || sign == '-') {
    in.skip();
    auto offset_hours = in.number(2, 0, 23);
    if (!offset_hours) return std::unexpected(offset_hours.error());
    if (auto ok = in.literal(':'); !ok) return std::unexpected(ok.error());
    auto offset_minutes = in.number(2, 0, 59);
    if (!offset_minutes) return std::unexpected(offset_minutes.error());
    offset_seconds = (*offset_hours * 60 + *offset_minutes) * 60;
    // The offset is later subtracted to reach UTC: "-05:30" gives -19800, which moves the instant
    // five and a half hours later.
    if (sign == '-') offset_seconds = -offset_seconds;
  } else {
    return std::unexpected(kInvalid);
  }
  if (!in.at_end()) return std::unexpected(kTooLong);

  // Checked after the whole text, so a syntax error further on is reported before a day such as
  // February 30. The month is already known to be 1 to 12, as days_in_month requires.
  if (*day > days_in_month(*year, *month)) return std::unexpected(kOutOfRange);

  // Years 0..9999 keep every sum below far within int64.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 +
                               *minute * 60 + *second - offset_seconds;
  return Timestamp(microseconds(seconds * kMicrosPerSecond + micros));
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which leaves the leap day
  // last.
  y -= m <= 2;
  // Rounds toward negative infinity, since plain division would put year -1 in era 0 and make yoe
  // negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1 to 12, as it indexes the table directly.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

Timestamp now() { return std::chrono::floor<microseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(Timestamp at, Rfc3339Style style, Rfc3339Fraction fraction) {
  const std::int64_t total = at.time_since_epoch().count();
  // Floor division without forming days * kMicrosPerDay, which overflows near the range ends.
  std::int64_t days = total / kMicrosPerDay;
  std::int64_t in_day = total % kMicrosPerDay;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1
  // becomes day -1 with 86399999999 microseconds, printed as 1969-12-31T23:59:59.999999.
  if (in_day < 0) {
    in_day += kMicrosPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const std::int64_t second_of_day = in_day / kMicrosPerSecond;
  const std::int64_t micros = in_day % kMicrosPerSecond;

  std::string out;
  // Years outside 0 to 9999 carry a sign, which parse_rfc3339 does not read back.
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    out = fmt::format("+{}", date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (fraction == Rfc3339Fraction::Micros) {
    fmt::format_to(std::back_inserter(out), ".{:06}", micros);
  } else if (micros % 1000 == 0 && micros != 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", micros / 1000);
  } else if (micros != 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", micros);
  }
  out += style == Rfc3339Style::Z ? "Z" : "+00:00";
  return out;
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

std::int64_t to_unix_seconds(Timestamp at) {
  // Floors rather than truncates, so one microsecond before the epoch is second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
}

std::int64_t to_unix_micros(Timestamp at) { return at.time_since_epoch().count(); }

// Nothing when the count in microseconds would not fit 64 bits.
std::optional<Timestamp> from_unix_seconds(std::int64_t seconds) {
  std::int64_t micros;
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return std::nullopt;
  return Timestamp(microseconds(micros));
}

Timestamp from_unix_micros(std::int64_t micros) { return Timestamp(microseconds(micros)); }

std::optional<Timestamp> checked_add(Timestamp at, microseconds delta) {
  std::int64_t sum;
  if (__builtin_add_overflow(at.time_since_epoch().count(), delta.count(), &sum)) {
    return std::nullopt;
  }
  return Timestamp(microseconds(sum));
}

// A sum that checked_add cannot represent also yields `limit`, so the result is never later than
// `limit`.
Timestamp earlier_of_sum(Timestamp at, microseconds delta, Timestamp limit) {
  auto sum = checked_add(at, delta);
  if (!sum || *sum > limit) return limit;
  return *sum;
}

}  // namespace quorvel
