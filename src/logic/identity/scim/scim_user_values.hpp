// The values of one SCIM user as the identity provider sends them, read from a whole User
// resource (create, replace) or from a PatchOp applied to the stored values (patch). Lenient
// where providers differ (letter case of paths, booleans as strings, attributes this server
// does not keep), strict about what it stores. Every refusal is a 400 before anything is
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "logic/identity/scim/scim_error.hpp"

namespace quorvel::logic {

struct ScimEmail {
  std::string value;  // trimmed, never empty
  std::optional<std::string> type;
  bool primary = false;
  bool operator==(const ScimEmail&) const = default;
};

struct ScimUserValues {
  std::string user_name;
  std::optional<std::string> external_id;
  std::optional<std::string> display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::vector<ScimEmail> emails;
  bool active = true;
  bool operator==(const ScimUserValues&) const = default;
};

// The first entry marked primary, else the first; none without entries.
const ScimEmail* chosen_email(const ScimUserValues& values);

// A string trimmed (blank counts as absent), null absent; any other type is invalidValue
// "<path> must be a string".
ScimResult<std::optional<std::string>> expect_string_value(const json::Json& value,
                                                           std::string_view path);

// JSON true/false or the strings "true"/"false" in any letter case; else invalidValue
// "<name> must be a boolean".
ScimResult<bool> parse_scim_boolean(const json::Json& value, std::string_view name);

// null: none; an array of entries (those without a value dropped); one object as one entry.
ScimResult<std::vector<ScimEmail>> parse_scim_emails(const json::Json& value);

// A whole User resource; "active" absent or null takes `default_active`.
ScimResult<ScimUserValues> validate_scim_user_body(const json::Json& body, bool default_active);

// --- PatchOp -----------------------------------------------------------------------------

enum class PatchOpKind { Add, Replace, Remove };

// The "Operations" of a PatchOp envelope, whose "schemas" must name the PatchOp message.
ScimResult<const json::Json*> parse_patch_op(const json::Json& body);

// The "op" of one operation: add, replace or remove in any letter case.
ScimResult<PatchOpKind> parse_patch_op_kind(const json::Json& operation);

enum class UserPatchPath {
  Active,
  UserName,
  ExternalId,
  DisplayName,
  Name,
  GivenName,
  FamilyName,
  Emails,
  WorkEmailValue,     // emails[type eq "work"].value
  PrimaryEmailValue,  // emails[primary eq true].value
  Ignored,            // an attribute of users this server does not keep
};

// invalidPath "unsupported path: <path as sent>" for anything else.
ScimResult<UserPatchPath> parse_user_patch_path(std::string_view path);

// One operation on the values; `value` null when the operation has none.
ScimResult<void> apply_user_patch(ScimUserValues& values, PatchOpKind op, UserPatchPath path,
                                  const json::Json* value);

// The values after every operation of the PatchOp, applied in order to a copy of `current`.
ScimResult<ScimUserValues> parse_scim_user_ops(const json::Json& body,
                                               const ScimUserValues& current);

}  // namespace quorvel::logic
