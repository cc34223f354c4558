/*
 * Turns PostgreSQL's text output into typed values and throws when a field does not fit.
 * Timestamps, UUIDs and text each have an optional reader, which maps SQL NULL to nothing, and a
 * required one built on it, which also refuses NULL. The timestamp parser works through the text
 * from left to right and returns its error as a value; the reader turns that into an exception
 * naming the column. UUID arrays are read as text arrays first, then converted element by element.
 */
#include "database/columns.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <pqxx/array>
#include <pqxx/except>
#include <pqxx/field>
#include <tuple>
#include <utility>

namespace quorvel::db {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// A forward-only position in text it does not own. A failed accept() consumes nothing, so
// alternatives can be tried in turn; a failed digits() may already have moved on, so its callers
// give up at that point.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool accept(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool accept(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  // Between `min_digits` and `max_digits` decimal digits; nothing when fewer are there.
  std::optional<std::int64_t> digits(std::size_t min_digits, std::size_t max_digits,
                                     std::size_t* count = nullptr) {
    std::int64_t value = 0;
    std::size_t n = 0;
    while (n < max_digits && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    if (count != nullptr) *count = n;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// An empty optional can only mean NULL here, because the optional readers throw on malformed text
// before this is called.
template <class T>
T checked_value(const pqxx::field& field, std::optional<T> value) {
  if (!value) {
    throw pqxx::conversion_error(fmt::format("unexpected NULL in column {}", field.name()));
  }
  return std::move(*value);
}

std::string_view view(const pqxx::field& field) { return {field.c_str(), field.size()}; }

// PostgreSQL's type oid of uuid[].
constexpr pqxx::oid kUuidArrayOid = 2951;

}  // namespace

std::expected<Timestamp, std::string> parse_timestamptz(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format("invalid timestamp text \"{}\"", text));
  };
  Reader in(text);
  // The words infinity and -infinity fail here, as they do not start with digits.
  const auto year = in.digits(4, 6);
  if (!year || !in.accept('-')) return invalid();
  const auto month = in.digits(2, 2);
  if (!month || *month < 1 || *month > 12 || !in.accept('-')) return invalid();
  // Only the day's shape is checked here. The length of February depends on the year, which is not
  // settled until a BC suffix has been looked for.
  const auto day = in.digits(2, 2);
  if (!day || !in.accept(' ')) return invalid();
  const auto hour = in.digits(2, 2);
  if (!hour || *hour > 23 || !in.accept(':')) return invalid();
  const auto minute = in.digits(2, 2);
  if (!minute || *minute > 59 || !in.accept(':')) return invalid();
  const auto second = in.digits(2, 2);
  if (!second || *second > 59) return invalid();

  std::int64_t fraction = 0;
  if (in.accept('.')) {
    std::size_t count = 0;
    const auto digits = in.digits(1, 6, &count);
    if (!digits) return invalid();
    fraction = *digits;
    // Scales the digits to microseconds: ".5" reads as 5 with count 1 and becomes 500000 after
    // five multiplications, while ".000123" stays 123.
    for (; count < 6; ++count) fraction *= 10;
  }

  int sign = 0;
  if (in.accept('+')) {
    sign = 1;
  } else if (in.accept('-')) {
    sign = -1;
  } else {
    return invalid();
  }
  const auto offset_hours = in.digits(2, 2);
  if (!offset_hours) return invalid();
  std::int64_t offset = *offset_hours * 3600;
  if (in.accept(':')) {
    const auto offset_minutes = in.digits(2, 2);
    if (!offset_minutes || *offset_minutes > 59) return invalid();
    offset += *offset_minutes * 60;
    if (in.accept(':')) {
      const auto offset_seconds = in.digits(2, 2);
      if (!offset_seconds || *offset_seconds > 59) return invalid();
      offset += *offset_seconds;
    }
  }

  // PostgreSQL counts years before 1 AD as "1 BC", "2 BC", ...; there is no year zero.
  std::int64_t astronomical_year = *year;
  // 1 BC becomes year 0 and 44 BC becomes -43, which keeps year arithmetic continuous across the
  // era.
  if (in.accept(" BC")) astronomical_year = 1 - *year;
  if (*year == 0 || !in.at_end()) return invalid();
  const int m = static_cast<int>(*month);
  if (*day < 1 || *day > days_in_month(astronomical_year, m)) return invalid();

  // Subtracting the signed offset gives UTC: 03:04:05+02 is 11045 seconds into the day, and less
  // 7200 that is 3845, or 01:04:05. With a minus sign the offset is added instead.
  const std::int64_t seconds =
      days_from_civil(astronomical_year, m, static_cast<int>(*day)) * 86400 + *hour * 3600 +
      *minute * 60 + *second - sign * offset;
  // The fraction counts forward even before 1970: half a second past second -1 is -1000000 +
  // 500000 = -500000 microseconds.
  return Timestamp(std::chrono::microseconds(seconds * kMicrosPerSecond + fraction));
}

Timestamp read_timestamp(const pqxx::field& field) {
  return checked_value(field, read_optional_timestamp(field));
}

std::optional<Timestamp> read_optional_timestamp(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  auto parsed = parse_timestamptz(view(field));
  if (!parsed) {
    throw pqxx::conversion_error(fmt::format("column {}: {}", field.name(), parsed.error()));
  }
  return *parsed;
}

Uuid read_uuid(const pqxx::field& field) { return checked_value(field, read_optional_uuid(field)); }

std::optional<Uuid> read_optional_uuid(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  auto parsed = Uuid::parse(view(field));
  if (!parsed) {
    throw pqxx::conversion_error(fmt::format("column {}: {}", field.name(), parsed.error()));
  }
  return *parsed;
}

std::string read_text(const pqxx::field& field) {
  return checked_value(field, read_optional_text(field));
}

std::optional<double> read_optional_double(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<double>();
}

std::optional<std::string> read_optional_text(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return std::string(view(field));
}

// Malformed text raises nlohmann's own parse_error, not a pqxx exception, so a caller has to catch
// std::exception to cover it.
std::optional<nlohmann::json> read_optional_json(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return nlohmann::json::parse(view(field));
}

json::StoredJson read_stored_json(const pqxx::field& field) {
  if (field.is_null()) {
    throw pqxx::conversion_error(fmt::format("unexpected NULL in column {}", field.name()));
  }
  return json::StoredJson::read(std::string(view(field)));
}

std::vector<std::string> read_text_array(const pqxx::field& field) {
  if (field.is_null()) {
    throw pqxx::conversion_error(fmt::format("unexpected NULL in column {}", field.name()));
  }
  std::vector<std::string> items;
  auto parser = field.as_array();
  int depth = 0;
  for (auto [juncture, value] = parser.get_next(); juncture != pqxx::array_parser::done;
       std::tie(juncture, value) = parser.get_next()) {
    switch (juncture) {
      case pqxx::array_parser::row_start:
        // {a,b} reaches depth 1, while {{a},{b}} reaches 2 at its second brace and is refused
        // instead of being flattened. An empty {} yields an empty list.
        if (++depth > 1) {
          throw pqxx::conversion_error(
              fmt::format("unexpected nested array in column {}", field.name()));
        }
        break;
      case pqxx::array_parser::row_end:
        --depth;
        break;
      case pqxx::array_parser::string_value:
        items.push_back(std::move(value));
        break;
      // The result holds plain strings, which cannot express NULL, and dropping the element would
      // shift the ones after it.
      case pqxx::array_parser::null_value:
        throw pqxx::conversion_error(
            fmt::format("unexpected NULL element in column {}", field.name()));
      default:
        break;
    }
  }
  return items;
}

// The first element that does not parse throws, so no partial list is returned.
std::vector<Uuid> read_uuid_array(const pqxx::field& field) {
  std::vector<Uuid> ids;
  for (const auto& text : read_text_array(field)) {
    auto id = Uuid::parse(text);
    if (!id) {
      throw pqxx::conversion_error(fmt::format("column {}: {}", field.name(), id.error()));
    }
    ids.push_back(*id);
  }
  return ids;
}

std::optional<std::vector<Uuid>> read_optional_uuid_array(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return read_uuid_array(field);
}

std::optional<std::vector<Uuid>> get_environment_ids_column(const pqxx::row& row) {
  const pqxx::field field = row["environment_ids"];
  // The type is checked before the value, so a column of the wrong type is refused even in a row
  // where it is NULL.
  if (field.type() != kUuidArrayOid) {
    throw pqxx::conversion_error(
        fmt::format("column {}: type {} is not uuid[]", field.name(), field.type()));
  }
  return read_optional_uuid_array(field);
}

}  // namespace quorvel::db
