#include "core/json_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace quorvel::json {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
int read_hex4(std::string_view text, std::size_t at) {
  if (text.size() - at < 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The body of a string the reader accepted (between its quotes), unescaped.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at];
    if (c != '\\') {
      out += c;
      ++at;
      continue;
    }
    const char kind = body[at + 1];
    at += 2;
    switch (kind) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t code_point = static_cast<std::uint32_t>(read_hex4(body, at));
        at += 4;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          const auto low = static_cast<std::uint32_t>(read_hex4(body, at + 2));
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        append_utf8(out, code_point);
        break;
      }
      default:  // '"', '\\', '/'
        out += kind;
    }
  }
  return out;
}

std::optional<double> read_double(std::string_view token) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Out of range either way: too large the tree refuses, too small it reads as zero or a
  // subnormal that is not worth telling apart here.
  if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Reads the whole text in one pass without recursion, so nesting costs no stack.
class TextDocument::Reader {
 public:
  explicit Reader(TextDocument& document) : document_(document), text_(document.text_) {}

  bool read() {
    if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    document_.values_.reserve(text_.size() / 8 + 1);
    skip_space();
    while (true) {
      const Step step = read_value();
      if (step == Step::Failed) return false;
      if (step == Step::Opened) continue;
      // After a value: close the containers it ends, or go on to the next member or element.
      while (true) {
        if (open_.empty()) {
          skip_space();
          return at_ == text_.size();
        }
        skip_space();
        if (at_ == text_.size()) return false;
        const Open& open = open_.back();
        const char c = text_[at_];
        if (c == ',') {
          ++at_;
          skip_space();
          if (open.object && !read_key()) return false;
          break;
        }
        if (c != (open.object ? '}' : ']')) return false;
        ++at_;
        if (!close()) return false;
      }
    }
  }

 private:
  // What reading one value left: a container opened (its first member or element comes
  // next), a whole value, or a text that is refused.
  enum class Step { Opened, Read, Failed };

  struct Open {
    Node node;
    std::size_t first_pending;
    bool object;
  };

  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }

  Node add(Kind kind, std::size_t begin) {
    const auto node = static_cast<Node>(document_.values_.size());
    Value value{.kind = kind, .begin = static_cast<std::uint32_t>(begin)};
    if (!open_.empty() && open_.back().object) {
      value.key_escaped = key_escaped_;
      value.key_begin = key_begin_;
      value.key_length = key_length_;
    }
    document_.values_.push_back(value);
    if (!open_.empty()) pending_.push_back(node);
    return node;
  }

  void end_at(Node node, std::size_t end) {
    Value& value = document_.values_[node];
    value.length = static_cast<std::uint32_t>(end - value.begin);
  }

  // One value at `at_`; a container is only opened (its first key read, if any).
  Step read_value() {
    if (at_ == text_.size()) return Step::Failed;
    const std::size_t begin = at_;
    switch (text_[at_]) {
      case '{':
      case '[': {
        const bool object = text_[at_] == '{';
        const Node node = add(object ? Kind::Object : Kind::Array, begin);
        open_.push_back({node, pending_.size(), object});
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
          ++at_;
          return outcome(close());
        }
        if (object && !read_key()) return Step::Failed;
        return Step::Opened;
      }
      case '"': {
        bool escaped = false;
        if (!read_string(escaped)) return Step::Failed;
        const Node node = add(Kind::String, begin);
        document_.values_[node].escaped = escaped;
        end_at(node, at_);
        return Step::Read;
      }
      case 't':
        return outcome(read_literal("true", Kind::Boolean));
      case 'f':
        return outcome(read_literal("false", Kind::Boolean));
      case 'n':
        return outcome(read_literal("null", Kind::Null));
      default:
        return outcome(read_number());
    }
  }

  static Step outcome(bool read) { return read ? Step::Read : Step::Failed; }

  // A member's key and its colon, leaving `at_` at the value.
  bool read_key() {
    if (at_ == text_.size() || text_[at_] != '"') return false;
    const std::size_t begin = at_ + 1;
    bool escaped = false;
    if (!read_string(escaped)) return false;
    const std::string_view body = text_.substr(begin, at_ - 1 - begin);
    key_escaped_ = escaped;
    if (escaped) {
      key_begin_ = static_cast<std::uint32_t>(document_.keys_.size());
      document_.keys_ += unescape(body);
      key_length_ = static_cast<std::uint32_t>(document_.keys_.size() - key_begin_);
    } else {
      key_begin_ = static_cast<std::uint32_t>(begin);
      key_length_ = static_cast<std::uint32_t>(body.size());
    }
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') return false;
    ++at_;
    skip_space();
    return true;
  }

  // The string at `at_` (its opening quote), leaving `at_` past the closing one. Refuses what
  // the tree's parser refuses: control characters, bytes that are not UTF-8, unknown escapes
  // and surrogates that do not pair.
  bool read_string(bool& escaped) {
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const int length = text::utf8_sequence_at(text_, at_);
        if (length <= 0) return false;
        at_ += static_cast<std::size_t>(length);
        continue;
      }
      if (c == '\\') {
        escaped = true;
        if (!read_escape()) return false;
        continue;
      }
      ++at_;
    }
    return false;
  }

  bool read_escape() {
    if (text_.size() - at_ < 2) return false;
    switch (text_[at_ + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        at_ += 2;
        return true;
      case 'u': {
        const int unit = read_hex4(text_, at_ + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        at_ += 6;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
        const int low = read_hex4(text_, at_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        at_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  bool read_literal(std::string_view literal, Kind kind) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    const Node node = add(kind, at_);
    at_ += literal.size();
    end_at(node, at_);
    return true;
  }

  // A number as the tree reads it: an integer that fits 64 bits signed (negative) or unsigned,
  // else a double.
  bool read_number() {
    const std::size_t begin = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ == text_.size()) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else if (text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    } else {
      return false;
    }
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      if (!read_digits(++at_)) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!read_digits(at_)) return false;
    }
    const std::string_view token = text_.substr(begin, at_ - begin);
    Kind kind = Kind::Float;
    if (integral) {
      const char* const end = token.data() + token.size();
      if (token[0] == '-') {
        std::int64_t value = 0;
        if (std::from_chars(token.data(), end, value).ec == std::errc()) kind = Kind::Integer;
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(token.data(), end, value).ec == std::errc()) kind = Kind::Unsigned;
      }
    }
    if (kind == Kind::Float && !read_double(token)) return false;
    const Node node = add(kind, begin);
    end_at(node, at_);
    return true;
  }

  bool read_digits(std::size_t& at) {
    const std::size_t begin = at;
    while (at < text_.size() && is_digit(text_[at])) ++at;
    return at > begin;
  }

  // The container on top has just been closed at `at_`: its members or elements are put in
  // place, members in byte order of their keys; a key given twice refuses the text.
  bool close() {
    const Open open = open_.back();
    open_.pop_back();
    end_at(open.node, at_);
    auto& children = document_.children_;
    const auto first = children.size();
    children.insert(children.end(),
                    pending_.begin() + static_cast<std::ptrdiff_t>(open.first_pending),
                    pending_.end());
    pending_.resize(open.first_pending);
    Value& container = document_.values_[open.node];
    container.first = static_cast<std::uint32_t>(first);
    container.count = static_cast<std::uint32_t>(children.size() - first);
    if (!open.object) return true;
    const auto begin = children.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, children.end(),
              [&](Node a, Node b) { return document_.key(a) < document_.key(b); });
    return std::adjacent_find(begin, children.end(), [&](Node a, Node b) {
             return document_.key(a) == document_.key(b);
           }) == children.end();
  }

  TextDocument& document_;
  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  // The members and elements of the open containers, innermost last.
  std::vector<Node> pending_;
  // The key of the member whose value comes next.
  bool key_escaped_ = false;
  std::uint32_t key_begin_ = 0;
  std::uint32_t key_length_ = 0;
};

std::optional<TextDocument> TextDocument::read(std::string text) {
  TextDocument document;
  document.text_ = std::move(text);
  if (!Reader(document).read()) return std::nullopt;
  return document;
}

TextDocument TextDocument::of(const nlohmann::json& tree) {
  std::string text;
  Writer(text).value(tree);
  // A dump always reads back: its numbers are the shortest forms of finite doubles or integers
  // of 64 bits, its text is UTF-8 and its keys are unique. Should that ever fail, the value is
  // shown as null rather than the answer failing.
  if (auto document = read(std::move(text))) return std::move(*document);
  return *read("null");
}

std::string_view TextDocument::source(Node node) const {
  const Value& value = values_[node];
  return std::string_view(text_).substr(value.begin, value.length);
}

std::string_view TextDocument::key(Node member) const {
  const Value& value = values_[member];
  return std::string_view(value.key_escaped ? keys_ : text_)
      .substr(value.key_begin, value.key_length);
}

std::optional<TextDocument::Node> TextDocument::find(Node object, std::string_view key) const {
  if (!is_object(object)) return std::nullopt;
  const Value& value = values_[object];
  const auto begin = children_.begin() + value.first;
  const auto end = begin + value.count;
  const auto found = std::lower_bound(begin, end, key, [&](Node member, std::string_view wanted) {
    return this->key(member) < wanted;
  });
  if (found == end || this->key(*found) != key) return std::nullopt;
  return *found;
}

std::string TextDocument::string(Node node) const {
  const std::string_view body = source(node).substr(1, values_[node].length - 2);
  return values_[node].escaped ? unescape(body) : std::string(body);
}

// Built from what the reading found rather than parsed again: the same values in the same
// forms, without a lexer for every small value a comparison asks for.
nlohmann::json TextDocument::tree(Node node) const {
  const Value& value = values_[node];
  switch (value.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return source(node) == "true";
    case Kind::Integer: {
      std::int64_t number = 0;
      std::from_chars(text_.data() + value.begin, text_.data() + value.begin + value.length,
                      number);
      return number;
    }
    case Kind::Unsigned: {
      std::uint64_t number = 0;
      std::from_chars(text_.data() + value.begin, text_.data() + value.begin + value.length,
                      number);
      return number;
    }
    case Kind::Float:
      return *read_double(source(node));
    case Kind::String:
      return string(node);
    case Kind::Array: {
      nlohmann::json array = nlohmann::json::array();
      auto& elements = array.get_ref<nlohmann::json::array_t&>();
      elements.reserve(value.count);
      for (std::uint32_t i = 0; i < value.count; ++i)
        elements.push_back(tree(children_[value.first + i]));
      return array;
    }
    case Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      // In key order already: each member goes in at the end.
      for (std::uint32_t i = 0; i < value.count; ++i) {
        const Node member = children_[value.first + i];
        members.emplace_hint(members.end(), std::string(key(member)), tree(member));
      }
      return object;
    }
  }
  return nullptr;
}

void TextDocument::write_key(std::string& out, const Value& member) const {
  if (member.key_escaped) {
    append_quoted(out, std::string_view(keys_).substr(member.key_begin, member.key_length));
    return;
  }
  // Unescaped UTF-8 without control characters is quoted as it stands.
  out += '"';
  out.append(text_, member.key_begin, member.key_length);
  out += '"';
}

void TextDocument::write(std::string& out, Node node) const {
  const Value& value = values_[node];
  switch (value.kind) {
    case Kind::Integer:
      // The one integer whose text is not the tree's: a negative zero reads as 0.
      if (source(node) == "-0") {
        out += '0';
        return;
      }
      [[fallthrough]];
    case Kind::Null:
    case Kind::Boolean:
    case Kind::Unsigned:
      out += source(node);
      return;
    case Kind::Float:
      append_float(out, *read_double(source(node)));
      return;
    case Kind::String:
      if (value.escaped) {
        append_quoted(out, string(node));
      } else {
        out += source(node);
      }
      return;
    case Kind::Array:
      out += '[';
      for (std::uint32_t i = 0; i < value.count; ++i) {
        if (i > 0) out += ',';
        write(out, children_[value.first + i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::uint32_t i = 0; i < value.count; ++i) {
        if (i > 0) out += ',';
        const Node member = children_[value.first + i];
        write_key(out, values_[member]);
        out += ':';
        write(out, member);
      }
      out += '}';
      return;
  }
}

struct StoredJson::State {
  std::optional<TextDocument> document;
  std::once_flag document_built;
  nlohmann::json tree;
  std::once_flag tree_built;
  // Which of the two the value came with; the other is built once, when first asked for.
  bool read_from_text = false;
};

StoredJson::StoredJson() : StoredJson(nlohmann::json()) {}

StoredJson::StoredJson(nlohmann::json tree) : state_(std::make_shared<State>()) {
  state_->tree = std::move(tree);
}

StoredJson StoredJson::read(std::string text) {
  StoredJson stored;
  TextDocument document;
  document.text_ = std::move(text);
  if (TextDocument::Reader(document).read()) {
    stored.state_->document = std::move(document);
    stored.state_->read_from_text = true;
  } else {
    stored.state_->tree = nlohmann::json::parse(document.text_);
  }
  return stored;
}

const nlohmann::json& StoredJson::tree() const {
  State& state = *state_;
  if (state.read_from_text) {
    std::call_once(state.tree_built,
                   [&] { state.tree = state.document->tree(TextDocument::root()); });
  }
  return state.tree;
}

const TextDocument& StoredJson::document() const {
  State& state = *state_;
  if (!state.read_from_text) {
    std::call_once(state.document_built, [&] { state.document = TextDocument::of(state.tree); });
  }
  return *state.document;
}

Writer& Writer::value(const TextDocument& document, TextDocument::Node node) {
  separate();
  document.write(out_, node);
  after_value_ = true;
  return *this;
}

}  // namespace quorvel::json
