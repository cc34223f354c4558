// Reading the plain bodies SDKs and providers send without building a document first. Only what
// the JSON reader would read the same way is taken; anything else is left to it (the reader
// says no), so a body's refusals are always the JSON reader's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace quorvel::rest {

// A cursor over a body in the plain shapes SDKs send: each step either reads what it expects or
// says no, and then the whole body goes to the JSON reader.
class PlainJsonCursor {
 public:
  explicit PlainJsonCursor(std::string_view text) : text_(text) {}

  // After any JSON white space, `c`.
  bool take(char c) {
    skip_space();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // After any JSON white space, the word (true, false, null); the character after it is
  // checked by whatever must follow.
  bool take_word(std::string_view word) {
    skip_space();
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  // A text of printable ASCII without escapes.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x7f) return std::nullopt;
    }
    return std::nullopt;
  }

  // A context value: a text, true, false, null, or an integer as the JSON reader stores it
  // (unsigned when not negative).
  std::optional<json::Json> scalar() {
    skip_space();
    if (at_ == text_.size()) return std::nullopt;
    const char first = text_[at_];
    if (first == '"') {
      auto value = text();
      if (!value) return std::nullopt;
      return json::Json(std::string(*value));
    }
    if (take_word("true")) return json::Json(true);
    if (take_word("false")) return json::Json(false);
    if (take_word("null")) return json::Json(nullptr);
    const bool negative = first == '-';
    const std::size_t start = at_ + (negative ? 1 : 0);
    std::size_t end = start;
    std::uint64_t magnitude = 0;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[end] - '0');
      ++end;
    }
    // Fractions and exponents are left to the JSON reader, and so are leading zeros (which it
    // refuses) and numbers long enough to need its choice of type.
    const std::size_t digits = end - start;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) {
      return std::nullopt;
    }
    at_ = end;
    if (negative) return json::Json(-static_cast<std::int64_t>(magnitude));
    return json::Json(magnitude);
  }

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// An object of attributes at the cursor: `{`, then members under names that differ whose values
// are scalars as PlainJsonCursor::scalar reads them, then `}`; added to `out`, which is empty.
// False for anything else (a repeated name keeps its last value in the JSON reader's reading,
// which is left to it).
inline bool read_plain_attributes(PlainJsonCursor& in, json::Json::object_t& out) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  do {
    const auto name = in.text();
    if (!name || !in.take(':')) return false;
    auto value = in.scalar();
    if (!value || !out.try_emplace(std::string(*name), std::move(*value)).second) return false;
  } while (in.take(','));
  return in.take('}');
}

}  // namespace quorvel::rest
