/*
 * Appends compact JSON to a caller's string, either piece by piece through Writer or by walking a
 * whole nlohmann tree. Writer's value calls put a comma first if one is due, append their text,
 * then record in after_value_ that a value now precedes. Strings and keys from both routes go
 * through append_quoted, so escaping is the same everywhere. Floating-point numbers are handed to
 * nlohmann's serializer.
 */
#include "core/json_text.hpp"

#include <charconv>

#include "core/text.hpp"

namespace quorvel::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters (-9223372036854775808 or 18446744073709551615),
  // so to_chars cannot run out of room. It writes no terminator, hence the explicit length.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Plain bytes are copied a run at a time.
  std::size_t run = 0;
  // `run` marks the first byte not yet copied. For a, newline, b: the newline at 1 flushes "a",
  // its escape is written, run becomes 2, and the append after the loop adds "b".
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      // A positive result is a valid sequence, which stays in the run; otherwise its negation is
      // the number of bytes one replacement stands for. It must not be 0, or `at` would never
      // advance.
      const int length = text::utf8_sequence_at(text, at);
      if (length > 0) {
        at += static_cast<std::size_t>(length);
        continue;
      }
      out.append(text.substr(run, at - run));
      out += kReplacement;
      at += static_cast<std::size_t>(-length);
      run = at;
      continue;
    }
    out.append(text.substr(run, at - run));
    append_escape(out, c);
    run = ++at;
  }
  out.append(text.substr(run));
  out += '"';
}

// One flag serves every nesting depth, because opening clears it and closing sets it, whatever the
// outer level held. Writing 1 and 2 in an array gives [1,2]: no comma after the bracket, one after
// the 1.
void Writer::separate() {
  if (after_value_) out_ += ',';
}

Writer& Writer::open(char bracket) {
  separate();
  out_ += bracket;
  after_value_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  // No separate() here, since a comma before the closing bracket would be invalid JSON.
  out_ += bracket;
  after_value_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += ':';
  // The member's value follows the colon directly, so it must not get a comma of its own.
  after_value_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_quoted(out_, text);
  after_value_ = true;
  return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

Writer& Writer::null() { return raw("null"); }

Writer& Writer::boolean(bool value) { return raw(value ? "true" : "false"); }

Writer& Writer::integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
  after_value_ = true;
  return *this;
}

namespace {

// nlohmann's own serializer, appending to the text instead of making one of its own.
template <class Document>
void dump_into(std::string& out, const Document& value) {
  nlohmann::detail::serializer<Document> serializer(nlohmann::detail::output_adapter<char>(out),
                                                    ' ', nlohmann::json::error_handler_t::replace);
  // The arguments turn off pretty printing and ASCII-only escaping, with no indentation.
  serializer.dump(value, false, false, 0);
}

// The compact dump of `value`, walked here so that text is copied a run at a time rather than
// byte by byte; only a floating-point number (whose shortest form is the library's own) is left
// to the library.
template <class Document>
void append_document(std::string& out, const Document& value) {
  // Members come out in the tree's own iteration order: sorted by key for json, as inserted for
  // ordered_json. Each nesting level costs one recursive call.
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, member.key());
        out += ':';
        append_document(out, *member);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_document(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_quoted(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    default:
      dump_into(out, value);
  }
}

}  // namespace

void append_float(std::string& out, double value) { dump_into(out, nlohmann::json(value)); }

Writer& Writer::value(const nlohmann::json& value) {
  separate();
  append_document(out_, value);
  after_value_ = true;
  return *this;
}

Writer& Writer::value(const nlohmann::ordered_json& value) {
  separate();
  append_document(out_, value);
  after_value_ = true;
  return *this;
}

Writer& Writer::value_or_null(const std::optional<nlohmann::json>& value) {
  // `this->` is needed because the parameter hides the member function of the same name.
  return value ? this->value(*value) : null();
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view text) {
  separate();
  out_ += text;
  after_value_ = true;
  return *this;
}

}  // namespace quorvel::json
