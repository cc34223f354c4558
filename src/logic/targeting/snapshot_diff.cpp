#include "logic/targeting/snapshot_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace quorvel::logic {
namespace {

using json::Json;

constexpr std::string_view kDiffEntryRecord = "struct FeatureVersionDiffEntry";
constexpr std::size_t kDiffEntryFields = 4;

// Scalars of one kind with one value. Integers compare by value whichever of the two integer
// forms holds them (the parser keeps non-negative ones unsigned, code may build them signed);
// an integer and a floating-point number never compare equal.
bool diff_scalars_equal(const Json& before, const Json& after) {
  if (before.is_number_integer() && after.is_number_integer()) {
    const bool before_negative = !before.is_number_unsigned() && before.get<std::int64_t>() < 0;
    const bool after_negative = !after.is_number_unsigned() && after.get<std::int64_t>() < 0;
    if (before_negative != after_negative) return false;
    if (before_negative) return before.get<std::int64_t>() == after.get<std::int64_t>();
    return before.get<std::uint64_t>() == after.get<std::uint64_t>();
  }
  if (before.is_number_float() && after.is_number_float()) {
    return before.get<double>() == after.get<double>();
  }
  if (before.is_number() || after.is_number()) return false;
  // Null, boolean and string compare by kind and value (strings byte for byte).
  return before == after;
}

void append_path_index(std::string& path, std::size_t index) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  path.push_back('[');
  path.append(digits, end);
  path.push_back(']');
}

void append_path_key(std::string& path, std::string_view key) {
  if (!path.empty()) path.push_back('.');
  path.append(key);
}

// One walk keeps one path buffer: each level appends its segment and cuts it off again, so a
// document of any size costs no allocation per member it passes over unchanged.
class DiffWalk {
 public:
  DiffWalk(std::string_view root, std::vector<FeatureVersionDiffEntry>& out)
      : path_(root), out_(out) {}

  void compare(const Json& before, const Json& after) {
    if (before.is_array() && after.is_array()) {
      compare_arrays(before.get_ref<const Json::array_t&>(),
                     after.get_ref<const Json::array_t&>());
    } else if (before.is_object() && after.is_object()) {
      compare_objects(before.get_ref<const Json::object_t&>(),
                      after.get_ref<const Json::object_t&>());
    } else if (before.is_structured() || after.is_structured() ||
               !diff_scalars_equal(before, after)) {
      record(path_.empty() ? std::string("$") : path_, kDiffChanged, before, after);
    }
  }

 private:
  void compare_arrays(const Json::array_t& before, const Json::array_t& after) {
    const std::size_t parent = path_.size();
    const std::size_t count = std::max(before.size(), after.size());
    for (std::size_t i = 0; i < count; ++i) {
      append_index(i);
      if (i < before.size() && i < after.size()) {
        compare(before[i], after[i]);
      } else if (i < before.size()) {
        record(path_, kDiffRemoved, before[i], std::nullopt);
      } else {
        record(path_, kDiffAdded, std::nullopt, after[i]);
      }
      path_.resize(parent);
    }
  }

  // Both maps iterate in byte order of their keys, so one merge pass visits the union in order.
  void compare_objects(const Json::object_t& before, const Json::object_t& after) {
    const std::size_t parent = path_.size();
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
      const int order = b == before.end() ? 1 : a == after.end() ? -1 : b->first.compare(a->first);
      const bool take_before = order <= 0;
      const bool take_after = order >= 0;
      append_key(take_before ? b->first : a->first);
      if (take_before && take_after) {
        compare(b->second, a->second);
      } else if (take_before) {
        record(path_, kDiffRemoved, b->second, std::nullopt);
      } else {
        record(path_, kDiffAdded, std::nullopt, a->second);
      }
      if (take_before) ++b;
      if (take_after) ++a;
      path_.resize(parent);
    }
  }

  void append_index(std::size_t index) { append_path_index(path_, index); }
  void append_key(std::string_view key) { append_path_key(path_, key); }

  void record(std::string path, std::string_view change_type, std::optional<Json> before,
              std::optional<Json> after) {
    out_.push_back(FeatureVersionDiffEntry{.path = std::move(path),
                                           .change_type = std::string(change_type),
                                           .before = std::move(before),
                                           .after = std::move(after)});
  }

  std::string path_;
  std::vector<FeatureVersionDiffEntry>& out_;
};

// The walk of DiffWalk over two documents. Equal texts mean equal trees, so they are passed
// over; containers of one kind on both sides are walked as DiffWalk walks them (an object's
// members come in the byte order of their keys, as in the tree); any other pair is left to
// DiffWalk on the two values' trees, which knows when two numbers or strings of different texts
// are still the same value.
class DocumentDiffWalk {
 public:
  using Document = json::TextDocument;
  using Node = Document::Node;

  DocumentDiffWalk(std::string_view root, const Document& before, const Document& after,
                   std::vector<FeatureVersionDiffEntry>& out)
      : path_(root), before_(before), after_(after), out_(out) {}

  void compare(Node before, Node after) {
    if (before_.source(before) == after_.source(after)) return;
    if (before_.is_array(before) && after_.is_array(after)) {
      compare_arrays(before, after);
    } else if (before_.is_object(before) && after_.is_object(after)) {
      compare_objects(before, after);
    } else {
      DiffWalk(path_, out_).compare(before_.tree(before), after_.tree(after));
    }
  }

 private:
  void compare_arrays(Node before, Node after) {
    const std::size_t parent = path_.size();
    const std::size_t before_count = before_.size(before);
    const std::size_t after_count = after_.size(after);
    for (std::size_t i = 0; i < std::max(before_count, after_count); ++i) {
      append_index(i);
      if (i < before_count && i < after_count) {
        compare(before_.child(before, i), after_.child(after, i));
      } else if (i < before_count) {
        record(kDiffRemoved, before_.tree(before_.child(before, i)), std::nullopt);
      } else {
        record(kDiffAdded, std::nullopt, after_.tree(after_.child(after, i)));
      }
      path_.resize(parent);
    }
  }

  void compare_objects(Node before, Node after) {
    const std::size_t parent = path_.size();
    const std::size_t before_count = before_.size(before);
    const std::size_t after_count = after_.size(after);
    std::size_t b = 0;
    std::size_t a = 0;
    while (b < before_count || a < after_count) {
      const Node before_member = b < before_count ? before_.child(before, b) : 0;
      const Node after_member = a < after_count ? after_.child(after, a) : 0;
      const int order = b == before_count ? 1
                        : a == after_count
                            ? -1
                            : before_.key(before_member).compare(after_.key(after_member));
      const bool take_before = order <= 0;
      const bool take_after = order >= 0;
      append_key(take_before ? before_.key(before_member) : after_.key(after_member));
      if (take_before && take_after) {
        compare(before_member, after_member);
      } else if (take_before) {
        record(kDiffRemoved, before_.tree(before_member), std::nullopt);
      } else {
        record(kDiffAdded, std::nullopt, after_.tree(after_member));
      }
      if (take_before) ++b;
      if (take_after) ++a;
      path_.resize(parent);
    }
  }

  void append_index(std::size_t index) { append_path_index(path_, index); }
  void append_key(std::string_view key) { append_path_key(path_, key); }

  void record(std::string_view change_type, std::optional<Json> before, std::optional<Json> after) {
    out_.push_back(FeatureVersionDiffEntry{.path = path_,
                                           .change_type = std::string(change_type),
                                           .before = std::move(before),
                                           .after = std::move(after)});
  }

  std::string path_;
  const Document& before_;
  const Document& after_;
  std::vector<FeatureVersionDiffEntry>& out_;
};

// A stored value of null reads as no value.
std::optional<Json> diff_optional_value(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

// The keyed form: type failures of present keys in key order first, then the first missing
// required key, as the decoder that wrote the lists before reported them.
// The change type may also be stored under its camel-case name, but not under both.
json::Decoded<FeatureVersionDiffEntry> read_diff_entry_object(const Json& element) {
  const Json* change_type = json::find(element, "change_type");
  if (const Json* camel = json::find(element, "changeType"); camel != nullptr) {
    if (change_type != nullptr) return std::unexpected(json::duplicate_field("change_type"));
    change_type = camel;
  }
  const Json* path = json::find(element, "path");
  if (change_type != nullptr && !change_type->is_string())
    return std::unexpected(json::invalid_type(*change_type, "a string"));
  if (path != nullptr && !path->is_string())
    return std::unexpected(json::invalid_type(*path, "a string"));
  if (path == nullptr) return std::unexpected(json::missing_field("path"));
  if (change_type == nullptr) return std::unexpected(json::missing_field("change_type"));
  return FeatureVersionDiffEntry{.path = path->get<std::string>(),
                                 .change_type = change_type->get<std::string>(),
                                 .before = diff_optional_value(json::find(element, "before")),
                                 .after = diff_optional_value(json::find(element, "after"))};
}

// The positional form: path, change type, before, after.
json::Decoded<FeatureVersionDiffEntry> read_diff_entry_array(const Json::array_t& fields) {
  FeatureVersionDiffEntry entry;
  for (std::size_t i = 0; i < kDiffEntryFields; ++i) {
    if (i >= fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         fields.size(), kDiffEntryRecord, kDiffEntryFields));
    }
    const Json& field = fields[i];
    if (i < 2) {
      if (!field.is_string()) return std::unexpected(json::invalid_type(field, "a string"));
      (i == 0 ? entry.path : entry.change_type) = field.get<std::string>();
    } else {
      (i == 2 ? entry.before : entry.after) = diff_optional_value(&field);
    }
  }
  if (fields.size() > kDiffEntryFields) {
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", fields.size()));
  }
  return entry;
}

json::Decoded<FeatureVersionDiffEntry> read_diff_entry(const Json& element) {
  if (element.is_object()) return read_diff_entry_object(element);
  if (element.is_array()) return read_diff_entry_array(element.get_ref<const Json::array_t&>());
  return std::unexpected(json::invalid_type(element, kDiffEntryRecord));
}

}  // namespace

void diff_json_snapshots(std::string_view path, const json::Json& before,
                         const json::Json& after, std::vector<FeatureVersionDiffEntry>& out) {
  DiffWalk(path, out).compare(before, after);
}

void diff_json_snapshots(std::string_view path, const json::TextDocument& before_document,
                         json::TextDocument::Node before, const json::TextDocument& after_document,
                         json::TextDocument::Node after,
                         std::vector<FeatureVersionDiffEntry>& out) {
  DocumentDiffWalk(path, before_document, after_document, out).compare(before, after);
}

json::Decoded<std::vector<FeatureVersionDiffEntry>> read_diff_entries(const json::Json& value) {
  auto elements = json::read_array(value);
  if (!elements) return std::unexpected(std::move(elements.error()));
  std::vector<FeatureVersionDiffEntry> entries;
  entries.reserve((*elements)->size());
  for (const Json& element : **elements) {
    auto entry = read_diff_entry(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace quorvel::logic
