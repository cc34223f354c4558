// Differences between two JSON documents, as the version history of a flag records them: the
// change summary of a version lists where the snapshot after the change differs from the one
// before, and approval requests show the same list for their before and after images.
//
// The walk knows nothing of flags. Objects are compared key by key over the union of their
// keys in byte order (child path "parent.key", or "key" at the root), arrays position by
// position (child path "parent[i]"); a surplus member or element is one "added" or "removed"
// entry carrying the whole value, and any other difference (two scalars, or values of two
// kinds) is one "changed" entry, at path "$" for the root. Numbers differ when their forms
// differ: an integer never equals a floating-point number, so 1 and 1.0 are a change.
//
// Keys go into paths as they are: a key holding a full stop or a bracket reads like nesting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kDiffAdded = "added";
inline constexpr std::string_view kDiffRemoved = "removed";
inline constexpr std::string_view kDiffChanged = "changed";

// One difference. `before` is absent for an addition, `after` for a removal.
struct FeatureVersionDiffEntry {
  std::string path;
  std::string change_type;  // kDiffAdded, kDiffRemoved or kDiffChanged; a stored list may hold others
  std::optional<json::Json> before;
  std::optional<json::Json> after;

  bool operator==(const FeatureVersionDiffEntry&) const = default;
};

// Appends the differences found below `path` to `out`, depth first (the entries of a nested
// value at the position of its key or index). Callers start at the root: an empty path.
void diff_json_snapshots(std::string_view path, const json::Json& before,
                         const json::Json& after, std::vector<FeatureVersionDiffEntry>& out);

// The same differences between two values of documents read from text, as their trees would
// give them: a value whose text is the same on both sides is passed over without being read,
// and trees are built only of the values that differ.
void diff_json_snapshots(std::string_view path, const json::TextDocument& before_document,
                         json::TextDocument::Node before, const json::TextDocument& after_document,
                         json::TextDocument::Node after, std::vector<FeatureVersionDiffEntry>& out);

// Reads a stored list back: an array whose elements are objects (keys "path" and
// "change_type" required strings, "before" and "after" optional, null meaning absent, other
// keys passed over) or arrays of exactly those four values in that order. The first bad
// element fails the whole read with the decoder's message, for example "missing field
// `change_type`" or "invalid type: integer `5`, expected struct FeatureVersionDiffEntry".
json::Decoded<std::vector<FeatureVersionDiffEntry>> read_diff_entries(const json::Json& value);

}  // namespace quorvel::logic
