/*
 * Validates the body of a SCIM group and folds the operations of a PATCH into one GroupPatch,
 * which resolve_group_patch then applies to a group's current state. Each operation's path, or
 * each key of its value when it has no path, becomes a GroupPatchPath and changes the patch in
 * request order. The patch keeps its added and removed members apart, so that a later operation on
 * a member overrides an earlier one. One member count runs through the whole request and is
 * checked after each change. The first error ends the parse and no patch is returned.
 */
#include "logic/identity/scim/scim_group_body.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quorvel::logic {
namespace {

// The trailing colon belongs to the prefix, so what remains after removing it is the bare
// attribute name.
constexpr std::string_view kGroupSchemaPrefix = "urn:ietf:params:scim:schemas:core:2.0:group:";
// Must stay lower-case, as it is compared with the lower-cased path.
constexpr std::string_view kMemberFilterOpen = "members[";

ScimError group_body_invalid_value(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidValue, std::move(detail));
}
ScimError group_body_invalid_path(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidPath, std::move(detail));
}
ScimError group_body_too_many() {
  return ScimError::bad_request(scim_type::kTooMany,
                                "a group takes at most 1000 members per request");
}

// The pointer refers into `object` and is valid only as long as that is. A member that is JSON
// null gives a pointer and not nullptr, so callers test for null themselves where it matters.
const json::Json* group_body_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Where the first White_Space character of `text` at or after `from` starts and ends; npos for
// both when there is none.
std::pair<std::size_t, std::size_t> group_body_next_blank(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = text::decode_code_point(text, pos);
    if (!cp) {
      ++pos;  // a malformed byte is no blank
      continue;
    }
    if (text::is_white_space(*cp)) return {start, pos};
  }
  return {std::string_view::npos, std::string_view::npos};
}

// The member of `value eq "<member>"` between the brackets of a value filter; none for any
// other shape. Exactly one blank between "value" and "eq", at least one after it.
std::optional<ScimResult<std::string>> group_body_filter_member(std::string_view inside) {
  // In value eq "42" the first blank spans bytes 5 to 6 and the second 8 to 9, which leaves "42"
  // in quotes as the rest.
  const auto condition = text::trim(inside);
  const auto [first_start, first_end] = group_body_next_blank(condition, 0);
  if (first_start == std::string_view::npos) return std::nullopt;
  if (!text::iequals_ascii(condition.substr(0, first_start), "value")) return std::nullopt;
  const auto [second_start, second_end] = group_body_next_blank(condition, first_end);
  if (second_start == std::string_view::npos) return std::nullopt;
  // With two blanks after "value" the second starts where the first ends, so the operator is empty
  // and the shape is refused.
  if (!text::iequals_ascii(condition.substr(first_end, second_start - first_end), "eq")) {
    return std::nullopt;
  }
  const auto quoted = text::trim(condition.substr(second_end));
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  // Taken literally: a filter value carries no escapes.
  return parse_member_value(quoted.substr(1, quoted.size() - 2));
}

ScimResult<void> group_body_check_count(std::uint64_t count) {
  // Exactly 1000 members pass; the 1001st is refused.
  if (count > kMostScimMembersPerRequest) return std::unexpected(group_body_too_many());
  return {};
}

// The member values an add or replace of "members" requires; null counts as missing.
ScimResult<std::vector<std::string>> group_body_required_members(const json::Json* value) {
  if (!value || value->is_null()) {
    return std::unexpected(group_body_invalid_value("members needs a value"));
  }
  return parse_scim_members(*value);
}

// Removing the value from `added` is what lets this removal win: resolve_group_patch inserts the
// added members last, so a value left there would come back.
void group_body_take_out(GroupPatch& patch, const std::string& value) {
  patch.added.erase(value);
  if (patch.replace_members) patch.replacement.erase(value);
  patch.removed.insert(value);
}

// The mirror of group_body_take_out. Adding a, removing it and adding it again leaves a in `added`
// alone.
void group_body_put_in(GroupPatch& patch, const std::string& value) {
  patch.removed.erase(value);
  if (patch.replace_members) patch.replacement.insert(value);
  patch.added.insert(value);
}

ScimResult<void> group_body_apply_members(GroupPatch& patch, PatchOpKind kind,
                                          const json::Json* value, std::uint64_t& count) {
  // A remove without a value empties the group: it becomes a replacement by nothing, earlier
  // additions and removals are dropped, and the count stays as it was.
  if (kind == PatchOpKind::Remove && (!value || value->is_null())) {
    patch.replace_members = true;
    patch.replacement.clear();
    patch.added.clear();
    patch.removed.clear();
    return {};
  }
  // A remove gets here only with a value that is present and not null, so it can be dereferenced
  // without another check.
  auto values =
      kind == PatchOpKind::Remove ? parse_scim_members(*value) : group_body_required_members(value);
  if (!values) return std::unexpected(std::move(values.error()));
  // Counts the values as sent, duplicates included, although the sets below hold each one once.
  count += values->size();
  switch (kind) {
    case PatchOpKind::Add:
      for (const auto& member : *values) group_body_put_in(patch, member);
      break;
    case PatchOpKind::Replace:
      // A replacement overrides all earlier member operations, so their traces are cleared. Later
      // ones change the replacement itself.
      patch.replace_members = true;
      patch.replacement = std::set<std::string>(values->begin(), values->end());
      patch.added.clear();
      patch.removed.clear();
      break;
    case PatchOpKind::Remove:
      for (const auto& member : *values) group_body_take_out(patch, member);
      break;
  }
  return {};
}

ScimResult<void> group_body_apply(GroupPatch& patch, PatchOpKind kind, const GroupPatchPath& path,
                                  const json::Json* value, std::uint64_t& count) {
  switch (path.target) {
    case GroupPatchTarget::DisplayName: {
      if (kind == PatchOpKind::Remove) {
        return std::unexpected(
            group_body_invalid_value("displayName is required and cannot be removed"));
      }
      // Only an absent value is caught here. One that is present, even JSON null, is judged by
      // parse_group_display_name.
      if (!value) return std::unexpected(group_body_invalid_value("displayName needs a value"));
      auto name = parse_group_display_name(*value);
      if (!name) return std::unexpected(std::move(name.error()));
      patch.display_name = std::move(*name);
      return {};
    }
    case GroupPatchTarget::ExternalId: {
      if (kind == PatchOpKind::Remove) {
        patch.external_id = {ExternalIdChange::Kind::Removed, {}};
        return {};
      }
      if (!value) return std::unexpected(group_body_invalid_value("externalId needs a value"));
      auto text = expect_string_value(*value, "externalId");
      if (!text) return std::unexpected(std::move(text.error()));
      // When expect_string_value succeeds without a text, the external id is cleared, just as by a
      // remove.
      patch.external_id = *text ? ExternalIdChange{ExternalIdChange::Kind::Set, std::move(**text)}
                                : ExternalIdChange{ExternalIdChange::Kind::Removed, {}};
      return {};
    }
    case GroupPatchTarget::Members:
      return group_body_apply_members(patch, kind, value, count);
    case GroupPatchTarget::MemberFilter:
      if (kind != PatchOpKind::Remove) {
        return std::unexpected(
            group_body_invalid_path("members[value eq ...] only supports remove"));
      }
      // The filter names one member and counts as one towards the limit. A value sent with the
      // operation is not read.
      count += 1;
      group_body_take_out(patch, path.member);
      return {};
  }
  return {};
}

}  // namespace

ScimResult<std::string> parse_member_value(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) {
    return std::unexpected(group_body_invalid_value("members.value must not be empty"));
  }
  // A text that reads as a UUID is written back in the form Uuid gives it, so different spellings
  // of one id meet as equal strings in the patch's sets. Other text is only trimmed.
  if (auto id = Uuid::parse(trimmed)) return id->to_string();
  return std::string(trimmed);
}

ScimResult<std::vector<std::string>> parse_scim_members(const json::Json& value) {
  // The size is checked before any element is read, so an oversized array costs neither parsing
  // nor the reservation below.
  if (value.is_array() && value.size() > kMostScimMembersPerRequest) {
    return std::unexpected(group_body_too_many());
  }
  if (!value.is_array() && !value.is_object()) {
    return std::unexpected(group_body_invalid_value("members must be an array"));
  }
  const auto read_one = [](const json::Json& element) -> ScimResult<std::string> {
    // An element that is no object yields nullptr here and gets the same error as one without a
    // "value".
    const auto* given = group_body_member(element, "value");
    if (!given || !given->is_string()) {
      return std::unexpected(group_body_invalid_value("members.value must be a string"));
    }
    return parse_member_value(given->get_ref<const std::string&>());
  };
  std::vector<std::string> members;
  // A single object is accepted as a list of one member.
  if (value.is_object()) {
    auto one = read_one(value);
    if (!one) return std::unexpected(std::move(one.error()));
    members.push_back(std::move(*one));
    return members;
  }
  members.reserve(value.size());
  for (const auto& element : value) {
    auto one = read_one(element);
    if (!one) return std::unexpected(std::move(one.error()));
    members.push_back(std::move(*one));
  }
  return members;
}

ScimResult<std::string> parse_group_display_name(const json::Json& value) {
  auto text = expect_string_value(value, "displayName");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(group_body_invalid_value("displayName is required"));
  // The limit is in characters, not bytes, so a name outside ASCII may take more bytes than the
  // limit says.
  if (text::char_count(**text) > kMostScimGroupNameChars) {
    return std::unexpected(group_body_invalid_value("displayName is too long"));
  }
  return std::move(**text);
}

ScimResult<ScimGroupBody> validate_scim_group_body(const json::Json& body) {
  if (!body.is_object()) {
    return std::unexpected(
        ScimError::bad_request(scim_type::kInvalidSyntax, "body must be a JSON object"));
  }
  ScimGroupBody parsed;
  const auto* display_name = group_body_member(body, "displayName");
  if (!display_name) return std::unexpected(group_body_invalid_value("displayName is required"));
  auto name = parse_group_display_name(*display_name);
  if (!name) return std::unexpected(std::move(name.error()));
  parsed.display_name = std::move(*name);
  if (const auto* external_id = group_body_member(body, "externalId")) {
    auto text = expect_string_value(*external_id, "externalId");
    if (!text) return std::unexpected(std::move(text.error()));
    parsed.external_id = std::move(*text);
  }
  // A null "members" is treated like an absent one and leaves the parsed field at its default,
  // whereas an empty array is stored as a list without members.
  if (const auto* members = group_body_member(body, "members"); members && !members->is_null()) {
    auto values = parse_scim_members(*members);
    if (!values) return std::unexpected(std::move(values.error()));
    parsed.members = std::move(*values);
  }
  return parsed;
}

ScimResult<GroupPatchPath> parse_group_patch_path(std::string_view path) {
  auto rest = text::trim(path);
  // The schema prefix is optional and matches in any letter case, so the full name of displayName
  // leads to the same target as the short one.
  if (rest.size() >= kGroupSchemaPrefix.size() &&
      text::iequals_ascii(rest.substr(0, kGroupSchemaPrefix.size()), kGroupSchemaPrefix)) {
    rest.remove_prefix(kGroupSchemaPrefix.size());
  }
  const auto lowered = text::to_lower_ascii(rest);
  if (lowered == "displayname") return GroupPatchPath{GroupPatchTarget::DisplayName, {}};
  if (lowered == "externalid") return GroupPatchPath{GroupPatchTarget::ExternalId, {}};
  if (lowered == "members") return GroupPatchPath{GroupPatchTarget::Members, {}};
  if (rest.size() > kMemberFilterOpen.size() && lowered.starts_with(kMemberFilterOpen) &&
      rest.back() == ']') {
    // Cut from `rest` and not from the lower-cased copy, so the member keeps its letter case. For
    // members[value eq "Ab"], 22 characters long, this takes 22 - 8 - 1 = 13 characters.
    const auto inside =
        rest.substr(kMemberFilterOpen.size(), rest.size() - kMemberFilterOpen.size() - 1);
    // There are two levels of failure. No result means another shape and falls through to the
    // unsupported path below; a result holding an error, as for an empty quoted value, is returned
    // as it is.
    if (auto member = group_body_filter_member(inside)) {
      if (!*member) return std::unexpected(std::move(member->error()));
      return GroupPatchPath{GroupPatchTarget::MemberFilter, std::move(**member)};
    }
  }
  return std::unexpected(group_body_invalid_path("unsupported path: " + std::string(path)));
}

ScimResult<void> apply_group_patch(GroupPatch& patch, PatchOpKind kind, const GroupPatchPath& path,
                                   const json::Json* value, std::uint64_t& count) {
  // The limit is checked after the patch has changed, so on an error `patch` may already hold the
  // refused operation and has to be discarded, as parse_scim_group_ops does.
  if (auto applied = group_body_apply(patch, kind, path, value, count); !applied) return applied;
  return group_body_check_count(count);
}

ScimResult<GroupPatch> parse_scim_group_ops(const json::Json& body) {
  auto operations = parse_patch_op(body);
  if (!operations) return std::unexpected(std::move(operations.error()));
  GroupPatch patch;
  // Shared by all operations: two that add 600 members each bring it to 1200, and the second is
  // refused although neither is too large alone.
  std::uint64_t count = 0;
  for (const auto& operation : **operations) {
    auto kind = parse_patch_op_kind(operation);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const json::Json* value = group_body_member(operation, "value");
    const json::Json* path = group_body_member(operation, "path");
    if (path && path->is_string()) {
      auto parsed = parse_group_patch_path(path->get_ref<const std::string&>());
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (auto applied = apply_group_patch(patch, *kind, *parsed, value, count); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      continue;
    }
    // A null path counts as no path and falls through to the form without one; any other
    // non-string is refused.
    if (path && !path->is_null()) {
      return std::unexpected(group_body_invalid_path("path must be a string"));
    }
    if (*kind == PatchOpKind::Remove) {
      return std::unexpected(group_body_invalid_path("remove needs a path"));
    }
    if (!value || !value->is_object()) {
      return std::unexpected(
          group_body_invalid_value("an operation without path needs an object value"));
    }
    // nlohmann's objects keep their members in ascending byte order of the names.
    for (const auto& [key, entry] : value->items()) {
      // These names are passed over because parse_group_patch_path would refuse them as
      // unsupported paths, failing a request that sends a whole resource as its value.
      if (text::iequals_ascii(key, "id") || text::iequals_ascii(key, "meta") ||
          text::iequals_ascii(key, "schemas")) {
        continue;
      }
      // Keys go through the same parser as paths, so they too may carry the schema prefix and be
      // written in any letter case.
      auto parsed = parse_group_patch_path(key);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (auto applied = apply_group_patch(patch, *kind, *parsed, &entry, count); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    }
  }
  return patch;
}

ScimGroupState resolve_group_patch(const ScimGroupState& current, const GroupPatch& patch) {
  ScimGroupState next;
  next.display_name = patch.display_name.value_or(current.display_name);
  switch (patch.external_id.kind) {
    case ExternalIdChange::Kind::Untouched:
      next.external_id = current.external_id;
      break;
    // Nothing is copied, so the new state keeps the empty default of a fresh ScimGroupState.
    case ExternalIdChange::Kind::Removed:
      break;
    case ExternalIdChange::Kind::Set:
      next.external_id = patch.external_id.text;
      break;
  }
  // The order is base, removals, additions. From members a and b, removing a and adding c gives b
  // and c. After a replacement by x and an addition of y, the base already holds both, and
  // inserting y again changes nothing.
  next.members = patch.replace_members ? patch.replacement : current.members;
  // Erasing a member the group does not have does nothing, so removing an unknown one is no error.
  for (const auto& member : patch.removed) next.members.erase(member);
  next.members.insert(patch.added.begin(), patch.added.end());
  return next;
}

// Compared with the state it was resolved from, a patch that adds a member already there comes out
// equal.
bool same_group_state(const ScimGroupState& a, const ScimGroupState& b) { return a == b; }

}  // namespace quorvel::logic
