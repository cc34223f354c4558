#include "database/params.hpp"

#include <fmt/format.h>

namespace quorvel::db {

Param array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param to_param(Timestamp at) {
  std::string text = format_rfc3339(at, Rfc3339Style::PlusZero, Rfc3339Fraction::Micros);
  // Years past 9999 come with a sign that PostgreSQL does not read.
  if (text.starts_with('+')) return text.substr(1);
  const bool negative = text.starts_with('-');
  const auto year_end = text.find('-', negative ? 1 : 0);
  std::int64_t year = 0;
  for (std::size_t i = negative ? 1 : 0; i < year_end; ++i) year = year * 10 + (text[i] - '0');
  if (!negative && year > 0) return text;
  const std::int64_t year_bc = negative ? year + 1 : 1;
  return fmt::format("{:04}{} BC", year_bc, std::string_view(text).substr(year_end));
}

std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Param to_param(const std::vector<std::string>& items) { return array_literal(items); }

Param to_param(const std::vector<Uuid>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& id : items) texts.push_back(id.to_string());
  return array_literal(texts);
}

}  // namespace quorvel::db
