/*
 * Writes JSON numbers as text and reads decimal text as doubles, two directions that share no
 * state. Integers become their plain digits; a finite double is reduced to its shortest round-trip
 * digits and an exponent, from which a fixed or an exponent layout is chosen. Text has to pass a
 * hand-written grammar check before std::from_chars converts it, and only a result outside the
 * double range is scanned again, to choose between infinity and zero. Input that has no number
 * text, or is no decimal, gives nullopt.
 */
#include "evaluation/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/text.hpp"

namespace quorvel::evaluation {

namespace {

bool number_text_digit(char c) { return c >= '0' && c <= '9'; }

// Writes `digits` (no point) with the decimal point after `point` digits, in the layout of
// json_number_text. `point` may lie left of, inside or right of the digits.
char* lay_out_decimal(char* out, std::string_view digits, int point) {
  const int count = static_cast<int>(digits.size());
  // The limit of 16 decides the form: 1e15 (one digit, point 16) becomes 1000000000000000.0, while
  // 1e16 (point 17) falls through to 1e16. The added .0 keeps a double apart from an integer,
  // which is written without a point.
  if (point >= count && point <= 16) {
    // Integral: 1234e7 -> 12340000000.0
    out = std::copy(digits.begin(), digits.end(), out);
    out = std::fill_n(out, point - count, '0');
    return std::copy_n(".0", 2, out);
  }
  if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    out = std::copy_n(digits.begin(), point, out);
    *out++ = '.';
    return std::copy(digits.begin() + point, digits.end(), out);
  }
  // At most four zeros follow the point: 1e-5 (point -4) gives 0.00001, 1e-6 (point -5) takes the
  // exponent form.
  if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -point, '0');
    return std::copy(digits.begin(), digits.end(), out);
  }
  // 1e30, 1.234e33, 1.5e-7
  *out++ = digits.front();
  if (count > 1) {
    *out++ = '.';
    out = std::copy(digits.begin() + 1, digits.end(), out);
  }
  *out++ = 'e';
  // One digit stands before the point, hence point - 1. An integer's to_chars writes neither plus
  // sign nor padding, and eight characters hold even -324.
  return std::to_chars(out, out + 8, point - 1).ptr;
}

// The returned view lies in `buffer` and is valid only as long as it. The longest text has 24
// characters: a sign, 17 digits, a point and an exponent such as e-308.
std::optional<std::string_view> float_text(double value, NumberTextBuffer& buffer) {
  if (!std::isfinite(value)) return std::nullopt;
  char* out = buffer.data();
  // The sign bit, unlike a test for < 0, also catches negative zero, which is written -0.0.
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    out = std::copy_n("0.0", 3, out);
    return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
  }
  // The shortest round-trip digits, as "d.ddde+XX".
  std::array<char, 32> scientific{};
  const auto written =
      std::to_chars(scientific.data(), scientific.data() + scientific.size(), value,
                    std::chars_format::scientific);
  const std::string_view text(scientific.data(),
                              static_cast<std::size_t>(written.ptr - scientific.data()));
  const std::size_t e = text.find('e');
  std::array<char, 20> digits{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  int exponent = 0;
  const char* exponent_begin = text.data() + e + 1;
  // from_chars accepts no plus sign; left in place, it would make the parse fail and the exponent
  // stay 0.
  if (*exponent_begin == '+') ++exponent_begin;
  std::from_chars(exponent_begin, text.data() + text.size(), exponent);
  // The scientific form has its point after one digit, hence + 1: 12.5 arrives as 1.25e+01, so
  // digits 125 with point 2 give 12.5 again.
  out = lay_out_decimal(out, std::string_view(digits.data(), count), exponent + 1);
  return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
}

// For a decimal text that from_chars found out of the double range: whether its magnitude lies
// above it (infinity) rather than below it (zero). The two are hundreds of decades apart, so
// the position of the first significant digit settles it.
bool decimal_overflows(std::string_view digits_and_exponent) {
  std::int64_t scale = 0;  // decimal exponent of the first significant digit, roughly
  bool significant = false;
  std::size_t i = 0;
  for (; i < digits_and_exponent.size() && number_text_digit(digits_and_exponent[i]); ++i) {
    if (significant || digits_and_exponent[i] != '0') {
      significant = true;
      ++scale;
    }
  }
  if (i < digits_and_exponent.size() && digits_and_exponent[i] == '.') {
    for (++i; i < digits_and_exponent.size() && number_text_digit(digits_and_exponent[i]); ++i) {
      if (significant) continue;
      if (digits_and_exponent[i] != '0') {
        significant = true;
      } else {
        --scale;
      }
    }
  }
  if (!significant) return false;
  if (i < digits_and_exponent.size()) {
    ++i;  // e or E
    bool negative = false;
    if (digits_and_exponent[i] == '+' || digits_and_exponent[i] == '-') {
      negative = digits_and_exponent[i] == '-';
      ++i;
    }
    std::int64_t exponent = 0;
    // Capping at each step keeps exponent * 10 within 64 bits however many digits the exponent
    // has.
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    for (; i < digits_and_exponent.size(); ++i) {
      exponent = std::min(kSaturated, exponent * 10 + (digits_and_exponent[i] - '0'));
    }
    scale += negative ? -exponent : exponent;
  }
  return scale > 0;
}

}  // namespace

std::optional<std::string_view> json_number_text(const json::Json& value,
                                                 NumberTextBuffer& buffer) {
  char* const begin = buffer.data();
  char* const end = begin + buffer.size();
  switch (value.type()) {
    case json::Json::value_t::number_integer: {
      const auto written = std::to_chars(begin, end, value.get<std::int64_t>());
      return std::string_view(begin, static_cast<std::size_t>(written.ptr - begin));
    }
    case json::Json::value_t::number_unsigned: {
      const auto written = std::to_chars(begin, end, value.get<std::uint64_t>());
      return std::string_view(begin, static_cast<std::size_t>(written.ptr - begin));
    }
    case json::Json::value_t::number_float:
      return float_text(value.get<double>(), buffer);
    default:
      return std::nullopt;
  }
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // from_chars takes no leading plus, so the sign is removed here and applied to the result.
  const std::string_view body = text.substr(i);
  if (text::iequals_ascii(body, "inf") || text::iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (text::iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t j = 0;
  std::size_t mantissa_digits = 0;
  while (j < body.size() && number_text_digit(body[j])) ++j, ++mantissa_digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && number_text_digit(body[j])) ++j, ++mantissa_digits;
  }
  // Accepts 5. and .5, but neither a lone point nor empty text.
  if (mantissa_digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t exponent_begin = j;
    while (j < body.size() && number_text_digit(body[j])) ++j;
    // from_chars would read 1e as 1 and stop before the e; here the whole text is refused.
    if (j == exponent_begin) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;

  double magnitude = 0;
  const auto parsed = std::from_chars(body.data(), body.data() + body.size(), magnitude,
                                      std::chars_format::general);
  if (parsed.ec == std::errc::result_out_of_range) {
    // from_chars leaves magnitude unchanged when out of range and reports overflow and underflow
    // with the same error.
    magnitude = decimal_overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (parsed.ec != std::errc() || parsed.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace quorvel::evaluation
