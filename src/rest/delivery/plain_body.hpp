// Reading the plain bodies SDKs and providers send without building a document first. Only what
// the JSON reader would read the same way is taken; anything else is left to it (the reader
// says no), so a body's refusals are always the JSON reader's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json.hpp"
#include "core/plain_json_text.hpp"

namespace quorvel::rest {

// A context value as the plain reader takes it, before it becomes a JSON value in its place.
struct PlainScalar {
  enum class Kind { Text, True, False, Null, Unsigned, Negative };
  Kind kind = Kind::Null;
  std::string_view text;        // Kind::Text
  std::uint64_t magnitude = 0;  // Kind::Unsigned and Kind::Negative
};

// A cursor over a body in the plain shapes SDKs send: each step either reads what it expects or
// says no, and then the whole body goes to the JSON reader.
class PlainJsonCursor {
 public:
  explicit PlainJsonCursor(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}

  // After any JSON white space, `c`.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // After any JSON white space, the word (true, false, null); the character after it is
  // checked by whatever must follow.
  bool take_word(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // A text of printable ASCII without escapes, as a view of the body.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const char* start = at_;
    const char* stop = start + json::plain_json_run(start, end_);
    if (stop == end_ || *stop != '"') return std::nullopt;
    at_ = stop + 1;
    return std::string_view(start, static_cast<std::size_t>(stop - start));
  }

  // A context value: a text, true, false, null, or an integer of at most 18 digits (which the
  // JSON reader stores unsigned when not negative).
  bool scalar(PlainScalar& out) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        auto value = text();
        if (!value) return false;
        out.kind = PlainScalar::Kind::Text;
        out.text = *value;
        return true;
      }
      case 't':
        out.kind = PlainScalar::Kind::True;
        return take_word("true");
      case 'f':
        out.kind = PlainScalar::Kind::False;
        return take_word("false");
      case 'n':
        out.kind = PlainScalar::Kind::Null;
        return take_word("null");
      default:
        break;
    }
    const bool negative = *at_ == '-';
    const char* start = at_ + (negative ? 1 : 0);
    const char* end = start;
    std::uint64_t magnitude = 0;
    while (end != end_ && *end >= '0' && *end <= '9') {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*end - '0');
      ++end;
    }
    // Fractions and exponents are left to the JSON reader, and so are leading zeros (which it
    // refuses) and numbers long enough to need its choice of type.
    const std::ptrdiff_t digits = end - start;
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (end != end_ && (*end == '.' || *end == 'e' || *end == 'E')) return false;
    at_ = end;
    out.kind = negative ? PlainScalar::Kind::Negative : PlainScalar::Kind::Unsigned;
    out.magnitude = magnitude;
    return true;
  }

  bool at_end() {
    skip_space();
    return at_ == end_;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  const char* at_;
  const char* end_;
};

// The attribute `name` with `value`, built in its node before `hint`, where its name sorts.
inline void add_plain_attribute(json::Json::object_t& out,
                                json::Json::object_t::const_iterator hint, std::string_view name,
                                const PlainScalar& value) {
  const auto put = [&](auto&& json_value) {
    out.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(name),
                     std::forward_as_tuple(std::forward<decltype(json_value)>(json_value)));
  };
  switch (value.kind) {
    case PlainScalar::Kind::Text:
      return put(value.text);
    case PlainScalar::Kind::True:
      return put(true);
    case PlainScalar::Kind::False:
      return put(false);
    case PlainScalar::Kind::Null:
      return put(nullptr);
    case PlainScalar::Kind::Unsigned:
      return put(value.magnitude);
    case PlainScalar::Kind::Negative:
      return put(-static_cast<std::int64_t>(value.magnitude));
  }
}

// An object of attributes at the cursor: `{`, then members under names that differ whose values
// are scalars as PlainJsonCursor::scalar reads them, then `}`; added to `out`, which is empty.
// False for anything else (a repeated name keeps its last value in the JSON reader's reading,
// which is left to it).
inline bool read_plain_attributes(PlainJsonCursor& in, json::Json::object_t& out) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  PlainScalar value;
  do {
    const auto name = in.text();
    if (!name || !in.take(':') || !in.scalar(value)) return false;
    // A name that sorts after every name so far goes to the end after one comparison; any
    // other is looked up, and placed where the search ends.
    auto hint = out.cend();
    if (!out.empty() && std::string_view(out.crbegin()->first) >= *name) {
      hint = out.lower_bound(*name);
      if (hint->first == *name) return false;
    }
    add_plain_attribute(out, hint, *name, value);
  } while (in.take(','));
  return in.take('}');
}

}  // namespace quorvel::rest
