#include "core/json.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <set>

namespace quorvel::json {
namespace {

// Thrown from inside the parser callback (the only way to stop nlohmann's parser from there)
// and caught right around the parse call.
struct Refusal {
  std::string message;
};

// Which open containers may repeat a key: the value of the top-level member the options name,
// and everything inside it. Fed the parser's events alongside each callback's own stack.
class RepeatScope {
 public:
  explicit RepeatScope(std::string_view member) : member_(member) {}

  // A key of the top-level object (depth 1) names the member whose value comes next.
  void key(int depth, const Json& key) {
    if (depth != 1 || member_.empty()) return;
    value_of_member_ = key.get_ref<const std::string&>() == member_;
  }
  void open(int depth) {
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

// Tracks the keys of every open object so that a repeated key is seen when it is read.
class StrictCallback {
 public:
  explicit StrictCallback(StrictOptions options) : repeats_(options.repeats_kept_in) {}

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxDepth) throw Refusal{"recursion limit exceeded"};
        keys_.emplace_back();
        repeats_.open(depth);
        break;
      case Event::object_end:
      case Event::array_end:
        keys_.pop_back();
        repeats_.close();
        break;
      case Event::key: {
        repeats_.key(depth, parsed);
        if (repeats_.repeats_kept()) break;
        auto [it, inserted] = keys_.back().insert(parsed.get_ref<const std::string&>());
        if (!inserted) throw Refusal{duplicate_field(*it)};
        break;
      }
      case Event::value:
        break;
    }
    return true;
  }

 private:
  // Arrays get an (unused) entry too, so that the stack mirrors the nesting.
  std::vector<std::set<std::string, std::less<>>> keys_;
  RepeatScope repeats_;
};

// Thrown when an object ended with fewer members than keys were read for it.
struct RepeatedKey {};

// The quick check that comes first: counts the keys read for every open object. The parser keeps
// one member per key, so an object that ends with fewer members than keys repeated one; only
// then (or on any other refusal) does StrictCallback read the text again to name the fault. Saves a
// set of every object's keys on the way, which the bodies of hot routes would otherwise pay for on
// every request.
class KeyCountingCallback {
 public:
  explicit KeyCountingCallback(StrictOptions options) : repeats_(options.repeats_kept_in) {}

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxDepth) throw Refusal{"recursion limit exceeded"};
        counts_.push_back(0);
        repeats_.open(depth);
        break;
      case Event::object_end:
        // Where a repeat is kept the parser has already kept the last value.
        if (!repeats_.repeats_kept() && parsed.size() != counts_.back()) throw RepeatedKey{};
        counts_.pop_back();
        repeats_.close();
        break;
      case Event::array_end:
        counts_.pop_back();
        repeats_.close();
        break;
      case Event::key:
        repeats_.key(depth, parsed);
        ++counts_.back();
        break;
      case Event::value:
        break;
    }
    return true;
  }

 private:
  // Arrays get an (unused) entry too, so that the stack mirrors the nesting.
  std::vector<std::size_t> counts_;
  RepeatScope repeats_;
};

// Stops the parse at the first container past kMaxDepth; nothing else is refused.
struct DepthCallback {
  bool operator()(int depth, Json::parse_event_t event, Json&) const {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw Refusal{"recursion limit exceeded"};
    }
    return true;
  }
};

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
  // Whatever the quick pass refuses, the strict pass reads again, so that a text with several
  // faults is refused for the one the strict pass meets first, as it always was.
  try {
    return Json::parse(text.begin(), text.end(), KeyCountingCallback(options));
  } catch (const RepeatedKey&) {
  } catch (const Refusal&) {
  } catch (const Json::exception&) {
  }
  try {
    return Json::parse(text.begin(), text.end(), StrictCallback(options));
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.message);
  } catch (const Json::exception& e) {
    // Drop the "[json.exception.parse_error.101] " prefix, which only means something to
    // readers of the library's source.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(what));
  }
}

std::expected<Json, NestedJsonRefusal> parse_json_nested(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), DepthCallback());
  } catch (const Refusal&) {
    return std::unexpected(NestedJsonRefusal::TooDeep);
  } catch (const Json::exception&) {
    return std::unexpected(NestedJsonRefusal::Malformed);
  }
}

std::optional<std::string> nul_position(const Json& value) { return nul_position_at(value, ""); }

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
