// Statement parameters: every value is sent in PostgreSQL's text form and bound to a `$n`
// placeholder, never spliced into the SQL text.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <optional>
#include <pqxx/strconv>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One parameter; an empty one binds NULL.
using Param = std::optional<std::string>;

inline Param to_param(std::nullopt_t) { return std::nullopt; }
inline Param to_param(std::string_view text) { return std::string(text); }
inline Param to_param(const std::string& text) { return text; }
inline Param to_param(const char* text) { return text ? Param(text) : std::nullopt; }
inline Param to_param(const Uuid& id) { return id.to_string(); }
inline Param to_param(bool value) { return value ? "true" : "false"; }
// A timestamptz in UTC with all six fraction digits; years before 1 AD in PostgreSQL's "BC"
// form, which has no year zero.
Param to_param(Timestamp at);
// A date in PostgreSQL's text form, for a `$n::date` placeholder: the date part of the
// timestamp's parameter text, years before 1 AD in the "BC" form too.
std::string date_text(std::chrono::sys_days day);

template <class T>
requires std::integral<T> || std::floating_point<T> Param to_param(T value) {
  return pqxx::to_string(value);
}

// A list binds as a PostgreSQL array literal; every element is quoted, so no element text can
// change the array's shape. Cast the placeholder in SQL ($1::uuid[], $2::text[]).
Param array_literal(const std::vector<std::string>& items);
// The same with NULL elements where an item is absent.
Param array_literal(const std::vector<std::optional<std::string>>& items);
Param to_param(const std::vector<std::string>& items);
Param to_param(const std::vector<std::optional<std::string>>& items);
Param to_param(const std::vector<Uuid>& items);
Param to_param(const std::vector<std::optional<Uuid>>& items);
Param to_param(const std::vector<bool>& items);

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Param to_param(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (T item : items) texts.push_back(pqxx::to_string(item));
  return array_literal(texts);
}

// A LIKE / ILIKE pattern that finds `text` anywhere: "%", "_" and the backslash in it
// are escaped, so a search matches them as the characters themselves (the backslash is the
// default escape character of LIKE).
std::string like_contains_pattern(std::string_view text);

// An absent value binds NULL.
template <class T>
Param to_param(const std::optional<T>& value) {
  return value ? to_param(*value) : Param();
}

template <class... Args>
std::array<Param, sizeof...(Args)> bind_params(const Args&... args) {
  return {to_param(args)...};
}

}  // namespace quorvel::db
