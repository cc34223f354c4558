/*
 * Builds the text forms of parameters that take more than one step: arrays, timestamps, dates and
 * LIKE patterns. The list overloads turn each element into text and leave quoting to ArrayLiteral,
 * while the timestamp and date forms rewrite years before 1 AD into PostgreSQL's "BC" notation.
 */
#include "database/params.hpp"

#include "database/array_literal.hpp"

#include <fmt/format.h>

namespace quorvel::db {

Param array_literal(const std::vector<std::string>& items) {
  ArrayLiteral literal;
  for (const auto& item : items) literal.add(item);
  return std::move(literal).finish();
}

Param array_literal(const std::vector<std::optional<std::string>>& items) {
  ArrayLiteral literal;
  for (const auto& item : items) literal.add(item);
  return std::move(literal).finish();
}

Param to_param(Timestamp at) {
  std::string text = format_rfc3339(at, Rfc3339Style::PlusZero, Rfc3339Fraction::Micros);
  // Years past 9999 come with a sign that PostgreSQL does not read.
  if (text.starts_with('+')) return text.substr(1);
  const bool negative = text.starts_with('-');
  // The search starts after a leading minus, or it would find the sign instead of the end of the
  // year. For "-0043-03-15..." the year reads as 43 and becomes 44 BC, giving "0044-03-15... BC";
  // year 0000 becomes 0001 BC.
  const auto year_end = text.find('-', negative ? 1 : 0);
  std::int64_t year = 0;
  for (std::size_t i = negative ? 1 : 0; i < year_end; ++i) year = year * 10 + (text[i] - '0');
  if (!negative && year > 0) return text;
  const std::int64_t year_bc = negative ? year + 1 : 1;
  return fmt::format("{:04}{} BC", year_bc, std::string_view(text).substr(year_end));
}

std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day_of_month = static_cast<unsigned>(date.day());
  // As in the timestamp form: the proleptic year 0 is 1 BC, and later years need no sign.
  if (year > 0) return fmt::format("{:04}-{:02}-{:02}", year, month, day_of_month);
  return fmt::format("{:04}-{:02}-{:02} BC", 1 - year, month, day_of_month);
}

std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    // The text "5%_a" becomes "%5\%\_a%". An empty text gives "%%", which matches every string
    // that is not NULL.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Param to_param(const std::vector<std::string>& items) { return array_literal(items); }

Param to_param(const std::vector<std::optional<std::string>>& items) {
  return array_literal(items);
}

Param to_param(const std::vector<std::optional<Uuid>>& items) {
  ArrayLiteral literal;
  // An absent id converts to an empty Param, which the literal takes as a NULL element, so
  // positions in the list are kept.
  for (const auto& id : items) literal.add(to_param(id));
  return std::move(literal).finish();
}

Param to_param(const std::vector<bool>& items) {
  ArrayLiteral literal;
  for (bool item : items) literal.add(item ? "true" : "false");
  return std::move(literal).finish();
}

Param to_param(const std::vector<Uuid>& items) {
  ArrayLiteral literal;
  for (const auto& id : items) literal.add(id.to_string());
  return std::move(literal).finish();
}

}  // namespace quorvel::db
