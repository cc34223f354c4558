// JSON text written by hand, where building a document only to write it would cost more than
// the text it makes.
//
// What is written here is byte for byte what the frame's compact dump of the same tree gives
// (nlohmann's, with text that is not UTF-8 replaced), so that an answer does not change with
// the way it was produced.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::json {

// A JSON string literal of `text`: quotes, backslashes and control characters escaped, every
// other character as it is. A byte sequence that is not UTF-8 is replaced by U+FFFD, one for
// each maximal piece of a sequence (a stray byte, or a lead byte with the continuation bytes
// that still fitted it).
void append_quoted(std::string& out, std::string_view text);

// A floating-point number in the library's shortest form that reads back the same ("1.0",
// "-0.0", "1e+308"); null when it is not finite.
void append_float(std::string& out, double value);

class TextDocument;

// Writes one document straight into `out`, members in the order they are given. The writer
// puts the commas and colons; the caller keeps objects and arrays balanced and writes a key
// before every member's value.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& string_or_null(const std::optional<std::string>& text);
  Writer& null();
  Writer& boolean(bool value);
  Writer& integer(std::int64_t value);
  // Any stored document, written as the frame would write it.
  Writer& value(const nlohmann::json& value);
  Writer& value(const nlohmann::ordered_json& value);
  Writer& value_or_null(const std::optional<nlohmann::json>& value);
  // A value of a document read from text (core/json_document.hpp).
  Writer& value(const TextDocument& document, std::uint32_t node);
  // A value already written as JSON text by this writer or the frame.
  Writer& raw(std::string_view text);

  // key() and the value in one call.
  template <class T>
  Writer& member(std::string_view name, const T& value) {
    key(name);
    return write(value);
  }
  Writer& member(std::string_view name, const char* text) { return key(name).string(text); }

  std::string& text() { return out_; }

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void separate();

  Writer& write(std::string_view text) { return string(text); }
  Writer& write(const std::string& text) { return string(text); }
  Writer& write(const std::optional<std::string>& text) { return string_or_null(text); }
  Writer& write(std::nullptr_t) { return null(); }
  Writer& write(bool value) { return boolean(value); }
  Writer& write(std::int32_t value) { return integer(value); }
  Writer& write(std::int64_t value) { return integer(value); }
  Writer& write(const nlohmann::json& value) { return this->value(value); }
  Writer& write(const nlohmann::ordered_json& value) { return this->value(value); }
  Writer& write(const std::optional<nlohmann::json>& value) { return value_or_null(value); }

  std::string& out_;
  // A value or a closed container was written last at this level: the next one needs a comma.
  bool after_value_ = false;
};

}  // namespace quorvel::json
