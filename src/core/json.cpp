#include "core/json.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace quorvel::json {
namespace {

// Which open containers may repeat a key: the value of the top-level member the options name,
// and everything inside it.
class RepeatScope {
 public:
  explicit RepeatScope(std::string_view member) : member_(member) {}

  // A key of the top-level object (depth 1) names the member whose value comes next.
  void key(std::size_t depth, std::string_view key) {
    if (depth != 1 || member_.empty()) return;
    value_of_member_ = key == member_;
  }
  void open(std::size_t depth) {
    open_.push_back((!open_.empty() && open_.back()) || (depth == 1 && value_of_member_));
  }
  void close() { open_.pop_back(); }
  // Whether the innermost open container may repeat a key.
  bool repeats_kept() const { return open_.back(); }

 private:
  std::string_view member_;
  bool value_of_member_ = false;
  std::vector<bool> open_;
};

// How a key given twice in one object is taken.
enum class Repeats {
  // Refused, except inside the member that the options name.
  RefusedOutsideScope,
  // The last value is kept everywhere, as the library does.
  Kept,
};

// Builds the document from the parser's events. The library's own builder with a callback
// walks every element of a container each time one of its objects ends, which makes a long list
// of objects cost the square of its length; this one does the checks as it goes at no such
// cost. Every fault stops the parse where it is met, so a text with several faults is refused
// for the first of them.
class DocumentBuilder {
 public:
  enum class Fault { None, Malformed, TooDeep, RepeatedKey };

  DocumentBuilder(Json& root, Repeats repeats, StrictOptions options)
      : root_(root), repeats_(repeats), scope_(options.repeats_kept_in) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    scope_.key(open_.size(), key);
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [slot, fresh] = members.try_emplace(std::move(key));
    if (!fresh && repeats_ == Repeats::RefusedOutsideScope && !scope_.repeats_kept()) {
      return refuse(Fault::RepeatedKey, duplicate_field(slot->first));
    }
    member_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the "[json.exception.parse_error.101] " prefix, which only means something to
    // readers of the library's source.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return refuse(Fault::Malformed, std::string(what));
  }

  Fault fault() const { return fault_; }
  std::string& message() { return message_; }

 private:
  // Places a value where the parse stands: the document itself, the next element of the open
  // array, or the member whose key came last. Always goes on.
  bool put(Json&& value) {
    placed(std::move(value));
    return true;
  }
  Json* placed(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (auto& parent = *open_.back(); parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    // Refused before it is read any further, so that nothing recursive (writing, comparing,
    // copying) can exhaust the stack on hostile input.
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      return refuse(Fault::TooDeep, "recursion limit exceeded");
    }
    scope_.open(open_.size());
    open_.push_back(placed(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    scope_.close();
    return true;
  }

  bool refuse(Fault fault, std::string message) {
    fault_ = fault;
    message_ = std::move(message);
    return false;
  }

  Json& root_;
  Repeats repeats_;
  RepeatScope scope_;
  // The containers being filled, outermost first; a vector's elements stay where they are
  // while the elements of an inner container grow.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  Fault fault_ = Fault::None;
  std::string message_;
};

DocumentBuilder::Fault build_document(std::string_view text, Json& root, Repeats repeats,
                                      StrictOptions options, std::string* message) {
  DocumentBuilder builder(root, repeats, options);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return DocumentBuilder::Fault::None;
  if (message != nullptr) *message = std::move(builder.message());
  return builder.fault();
}
std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// "`a`, `b`, `c`"
std::string word_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  return "one of " + word_list(names);
}

bool holds_nul_character(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::optional<std::string> nul_position_at(const Json& value, const std::string& path) {
  const auto here = [&] { return path.empty() ? std::string("the body") : path; };
  if (value.is_string()) {
    if (holds_nul_character(value.get_ref<const std::string&>())) return here();
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (holds_nul_character(key)) return "a member name in " + here();
      if (auto found = nul_position_at(member, path.empty() ? key : path + "." + key)) {
        return found;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = nul_position_at(value[i], fmt::format("{}[{}]", path, i))) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

Decoded<Json> parse_json_strict(std::string_view text, StrictOptions options) {
  Json document;
  std::string message;
  if (build_document(text, document, Repeats::RefusedOutsideScope, options, &message) !=
      DocumentBuilder::Fault::None) {
    return std::unexpected(std::move(message));
  }
  return document;
}

std::expected<Json, NestedJsonRefusal> parse_json_nested(std::string_view text) {
  Json document;
  switch (build_document(text, document, Repeats::Kept, {}, nullptr)) {
    case DocumentBuilder::Fault::None:
      return document;
    case DocumentBuilder::Fault::TooDeep:
      return std::unexpected(NestedJsonRefusal::TooDeep);
    default:
      return std::unexpected(NestedJsonRefusal::Malformed);
  }
}

std::optional<std::string> nul_position(std::string_view text, const Json& value) {
  if (text.find("\\u0000") == std::string_view::npos) return std::nullopt;
  return nul_position_at(value, "");
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + text::debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> allowed) {
  if (allowed.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(allowed));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> allowed) {
  if (allowed.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  // Enumerations name their words as a list in declared order, whatever their count.
  if (allowed.size() == 1)
    return fmt::format("unknown variant `{}`, expected `{}`", word, allowed[0]);
  return fmt::format("unknown variant `{}`, expected one of {}", word, word_list(allowed));
}

Decoded<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Decoded<Uuid> read_uuid(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a UUID string"));
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

Decoded<Timestamp> read_timestamp(const Json& value) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type(value, "an RFC 3339 formatted date and time string"));
  }
  return parse_rfc3339(value.get_ref<const std::string&>());
}

Decoded<const Json::array_t*> read_array(const Json& value, std::string_view expected) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  return &value.get_ref<const Json::array_t&>();
}

Decoded<const Json::object_t*> read_object(const Json& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
  return &value.get_ref<const Json::object_t&>();
}

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

Decoded<const Json*> find_aliased(const Json& object, std::string_view key,
                                  std::string_view alias) {
  const Json* value = find(object, key);
  const Json* aliased = find(object, alias);
  if (value != nullptr && aliased != nullptr) return std::unexpected(duplicate_field(key));
  return value != nullptr ? value : aliased;
}

Decoded<std::vector<const Json*>> record_fields(const Json& value, std::string_view record,
                                                std::span<const std::string_view> keys,
                                                std::size_t optional_tail) {
  std::vector<const Json*> fields(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) fields[i] = find(value, keys[i]);
    return fields;
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    if (given < keys.size() - optional_tail) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         given, record, keys.size()));
    }
    if (given > keys.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", given));
    }
    for (std::size_t i = 0; i < given; ++i) fields[i] = &value[i];
    return fields;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
}

Decoded<void> reject_unknown_keys(const Json& object, std::span<const std::string_view> allowed) {
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) {
      return std::unexpected(unknown_field(key, allowed));
    }
  }
  return {};
}

Decoded<void> reject_unknown_keys(const Json& object,
                                  std::initializer_list<std::string_view> allowed) {
  return reject_unknown_keys(object,
                             std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

}  // namespace quorvel::json
