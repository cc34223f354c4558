// Strict reading of JSON input over nlohmann::json: parsing that refuses duplicate keys,
// typed readers of single values, and field access that tells an absent key from a null one.
//
// Messages use the wording clients already know from the decoders of earlier versions:
//   invalid type: integer `5`, expected a string
//   invalid value: integer `3000000000`, expected i32
//   missing field `name`
//   duplicate field `name`
//   unknown field `colour`, expected one of `name`, `color`
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::json {

using Json = nlohmann::json;

template <class T>
using Decoded = std::expected<T, std::string>;

// Containers may nest this deep; deeper input is refused so that nothing recursive (writing,
// comparing, copying) can exhaust the stack on hostile input.
inline constexpr int kMaxDepth = 128;

struct StrictOptions {
  // A member of the top-level object in whose value (at any depth) a key given twice is no
  // fault: the last value is kept, as when a map is read from the object. Empty for none.
  std::string_view repeats_kept_in;
};

// Parses one JSON text. Refused: malformed text and numbers too large for a double (the
// parser's message), a key given twice in one object ("duplicate field `<key>`") unless the
// options keep the last, and nesting deeper than kMaxDepth ("recursion limit exceeded").
Decoded<Json> parse_json_strict(std::string_view text, StrictOptions options = {});

// Why parse_json_nested refused a text.
enum class NestedJsonRefusal { Malformed, TooDeep };

// Parses JSON carried inside other input (a text field of a protobuf message) as the library
// does, repeated keys included (the last one wins), but refuses nesting deeper than kMaxDepth,
// so that the value can be written, compared and hashed without running out of stack. Cheap to
// refuse: the parse stops at the first container past the bound.
std::expected<Json, NestedJsonRefusal> parse_json_nested(std::string_view text);

// The place of the first string (member name or value) that holds a NUL character, which no
// stored text can hold (PostgreSQL refuses it): the path of member names and array indexes that
// leads to it ("members[2].name"), or "the body" for the document itself.
// `text` is the document's source: the parser refuses a raw control character, so only the
// escape can put a NUL in, and a text without it is not walked.
std::optional<std::string> nul_position(std::string_view text, const Json& value);

// --- messages ------------------------------------------------------------------------------

// The found value as messages name it: "unit value" (null), "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`,
// `c`" / "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> allowed);
// "unknown variant `x`, expected one of `A`, `B`", the words in declared order (one word:
// "expected `A`"), for enumeration words.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> allowed);

// --- single values -------------------------------------------------------------------------

Decoded<std::string> read_string(const Json& value);
Decoded<bool> read_bool(const Json& value);
// A UUID in any form Uuid::parse accepts; a malformed text fails with
// "UUID parsing failed: " and the parser's reason.
Decoded<Uuid> read_uuid(const Json& value);
// An RFC 3339 text with its offset; a malformed text fails with the date parser's reason.
Decoded<Timestamp> read_timestamp(const Json& value);
// The value itself when it is an array / object; the expectation names the caller's type.
Decoded<const Json::array_t*> read_array(const Json& value,
                                         std::string_view expected = "a sequence");
Decoded<const Json::object_t*> read_object(const Json& value, std::string_view expected = "a map");

namespace detail {
// Rust-style names of integer types ("i32", "u64"), which is how messages name them.
template <std::integral I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A JSON integer within the range of I. A number written with a fraction or an exponent is a
// type failure even when its value is whole; an integer outside the range is a value failure.
template <std::integral I>
requires(!std::same_as<I, bool>) Decoded<I> read_integer(const Json& value) {
  constexpr auto name = detail::integer_name<I>();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return std::unexpected(invalid_value(value, name));
    }
    return static_cast<I>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (!std::in_range<I>(n)) return std::unexpected(invalid_value(value, name));
    return static_cast<I>(n);
  }
  return std::unexpected(invalid_type(value, name));
}

// Reads any of: std::string, bool, integers, Uuid, Timestamp, Json (anything), std::optional<X>
// (null is nothing) and std::vector<X> (the first failing element fails the whole read).
// An array whose elements `read_element` decodes, in order; the first failing element fails
// the whole.
template <class T, class ReadElement>
Decoded<std::vector<T>> read_array_of(const Json& value, ReadElement&& read_element) {
  auto array = read_array(value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  out.reserve((*array)->size());
  for (const Json& element : **array) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
Decoded<T> read(const Json& value) {
  if constexpr (std::same_as<T, std::string>) {
    return read_string(value);
  } else if constexpr (std::same_as<T, bool>) {
    return read_bool(value);
  } else if constexpr (std::integral<T>) {
    return read_integer<T>(value);
  } else if constexpr (std::same_as<T, Uuid>) {
    return read_uuid(value);
  } else if constexpr (std::same_as<T, Timestamp>) {
    return read_timestamp(value);
  } else if constexpr (std::same_as<T, Json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (detail::IsVector<T>::value) {
    return read_array_of<typename T::value_type>(
        value, [](const Json& element) { return read<typename T::value_type>(element); });
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// --- fields of an object -------------------------------------------------------------------

// A key that may be absent, present as null, or present with a value: what a partial update
// needs to tell "leave unchanged" from "clear".
template <class T>
class Maybe {
 public:
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };

  Maybe() = default;  // absent
  static Maybe absent() { return Maybe(); }
  static Maybe null() { return Maybe(Null{}); }
  static Maybe of(T value) { return Maybe(std::move(value)); }

  bool is_absent() const { return std::holds_alternative<Absent>(state_); }
  bool is_null() const { return std::holds_alternative<Null>(state_); }
  bool has_value() const { return std::holds_alternative<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& value() { return std::get<T>(state_); }

  // Absent and null both as nothing, for keys where the two mean the same.
  std::optional<T> to_optional() const {
    return has_value() ? std::optional<T>(value()) : std::nullopt;
  }

  bool operator==(const Maybe&) const = default;

 private:
  explicit Maybe(Null) : state_(Null{}) {}
  explicit Maybe(T value) : state_(std::move(value)) {}

  std::variant<Absent, Null, T> state_;
};

// The member `key` of `object`, or nullptr when absent (or when `object` is not an object).
const Json* find(const Json& object, std::string_view key);

// A field that may come under its own key or under a second name: the member under either,
// nullptr when neither is there; both in one object are one field given twice ("duplicate
// field `key`").
Decoded<const Json*> find_aliased(const Json& object, std::string_view key, std::string_view alias);

// Absent: "missing field `key`". Null is read like any other value, so it fails unless T
// accepts null (std::optional, Json).
template <class T>
Decoded<T> required(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::unexpected(missing_field(key));
  return read<T>(*value);
}

// Absent or null: nothing.
template <class T>
Decoded<std::optional<T>> optional(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read_value = read<T>(*value);
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  return std::optional<T>(std::move(*read_value));
}

// Absent: `fallback`. Null is a type failure: a key with a default may be left out but not
// set to null.
template <class T>
Decoded<T> or_default(const Json& object, std::string_view key, T fallback) {
  const Json* value = find(object, key);
  if (value == nullptr) return fallback;
  return read<T>(*value);
}

// required and optional for a field with a second name (find_aliased).
template <class T>
Decoded<T> required_aliased(const Json& object, std::string_view key, std::string_view alias) {
  auto value = find_aliased(object, key, alias);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::unexpected(missing_field(key));
  return read<T>(**value);
}
template <class T>
Decoded<std::optional<T>> optional_aliased(const Json& object, std::string_view key,
                                           std::string_view alias) {
  auto value = find_aliased(object, key, alias);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto read_value = read<T>(**value);
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  return std::optional<T>(std::move(*read_value));
}

// Absent, null and value kept apart.
template <class T>
Decoded<Maybe<T>> maybe(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return Maybe<T>::absent();
  if (value->is_null()) return Maybe<T>::null();
  auto read_value = read<T>(*value);
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  return Maybe<T>::of(std::move(*read_value));
}

// The fields of a record by declaration position: members by name from an object, elements by
// position from an array holding the values in declaration order (of which the last
// `optional_tail` may be left out). nullptr stands for a field that was not given. Anything else
// fails with an invalid type naming "struct <record>"; a short array with "invalid length <n>,
// expected struct <record> with <k> elements".
Decoded<std::vector<const Json*>> record_fields(const Json& value, std::string_view record,
                                                std::span<const std::string_view> keys,
                                                std::size_t optional_tail = 0);

// Fails on the first key of `object` (in ascending key order) that `allowed` does not name.
// Anything but an object passes: its type is the caller's check.
Decoded<void> reject_unknown_keys(const Json& object, std::span<const std::string_view> allowed);
Decoded<void> reject_unknown_keys(const Json& object,
                                  std::initializer_list<std::string_view> allowed);

// --- writing ----------------------------------------------------------------------------

// The value as JSON, or null when there is none (answers keep their members in order).
template <class J = nlohmann::ordered_json, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// A number as JSON, or null when absent or not finite (JSON has no NaN or infinity).
template <class J = nlohmann::ordered_json>
J finite_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace quorvel::json
