// The body of a SCIM group write read into typed values before the database is asked anything:
// a whole Group resource (create, replace) or a PatchOp folded into one change (patch). Every
// refusal is a 400 with its SCIM error type; the first one ends the read. Members are only
// syntax here: whether they are users of the calling provider is the transaction's question.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_user_values.hpp"

namespace quorvel::logic {

// At most this many member values in one request, over all its operations; it bounds the work
// of one request, not the size of a group.
inline constexpr std::uint64_t kMostScimMembersPerRequest = 1000;
inline constexpr std::size_t kMostScimGroupNameChars = 255;

struct ScimGroupBody {
  std::string display_name;                // trimmed, 1..255 characters
  std::optional<std::string> external_id;  // none when missing, null or blank
  // Member values in body order, repetitions kept; none when missing or null.
  std::optional<std::vector<std::string>> members;
  bool operator==(const ScimGroupBody&) const = default;
};

// The editable part of a group: what a replace or patch compares as a whole.
struct ScimGroupState {
  std::string display_name;
  std::optional<std::string> external_id;
  std::set<std::string> members;  // member values
  bool operator==(const ScimGroupState&) const = default;
};

enum class GroupPatchTarget { DisplayName, ExternalId, Members, MemberFilter };

struct GroupPatchPath {
  GroupPatchTarget target = GroupPatchTarget::DisplayName;
  std::string member;  // the value of members[value eq "..."] only
  bool operator==(const GroupPatchPath&) const = default;
};

struct ExternalIdChange {
  enum class Kind { Untouched, Removed, Set };
  Kind kind = Kind::Untouched;
  std::string text;  // of Set only
  bool operator==(const ExternalIdChange&) const = default;
};

// Every operation of a PatchOp folded in order. A value is never both in `added` and in
// `removed`; while `replace_members` holds, `replacement` holds every value of `added` and none
// of `removed`, so that applying the three sets gives what the operations gave one by one.
struct GroupPatch {
  bool replace_members = false;
  std::set<std::string> replacement;
  std::set<std::string> added;
  std::set<std::string> removed;
  std::optional<std::string> display_name;  // none: unchanged
  ExternalIdChange external_id;
  bool operator==(const GroupPatch&) const = default;
};

// A trimmed member text, never empty ("members.value must not be empty"); a UUID in any of its
// four forms becomes its lower-case hyphenated text, so that it equals a stored member's id.
ScimResult<std::string> parse_member_value(std::string_view text);

// One object or an array of at most 1000 objects (counted before any is looked at), each with a
// string "value"; other keys of an element are ignored.
ScimResult<std::vector<std::string>> parse_scim_members(const json::Json& value);

// A string trimmed to 1..255 characters.
ScimResult<std::string> parse_group_display_name(const json::Json& value);

// The body of POST and PUT: "displayName" required, "externalId" and "members" optional, every
// other key ignored.
ScimResult<ScimGroupBody> validate_scim_group_body(const json::Json& body);

// "displayName", "externalId", "members" (any letter case, optionally behind the Group schema's
// URN) or members[value eq "<member>"]; else invalidPath "unsupported path: <path as sent>".
ScimResult<GroupPatchPath> parse_group_patch_path(std::string_view path);

// One operation folded into `patch`; `value` is null when the operation has no "value" key.
// `count` counts the member values the request named; above 1000 the request is refused.
ScimResult<void> apply_group_patch(GroupPatch& patch, PatchOpKind kind, const GroupPatchPath& path,
                                   const json::Json* value, std::uint64_t& count);

// The operations of a PatchOp, in order; an empty list changes nothing.
ScimResult<GroupPatch> parse_scim_group_ops(const json::Json& body);

// The state `patch` makes of `current`.
ScimGroupState resolve_group_patch(const ScimGroupState& current, const GroupPatch& patch);

// Whether the two states are equal byte for byte in name, external id and members.
bool same_group_state(const ScimGroupState& a, const ScimGroupState& b);

}  // namespace quorvel::logic
