#include "logic/identity/scim/scim_user_values.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
constexpr std::string_view kCoreUserPrefix = "urn:ietf:params:scim:schemas:core:2.0:user:";
constexpr std::string_view kEnterpriseUser =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:user";

ScimError invalid_value(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidValue, std::move(detail));
}
ScimError invalid_path(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidPath, std::move(detail));
}
ScimError invalid_syntax(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidSyntax, std::move(detail));
}

// The member, or none when the object lacks it.
const json::Json* member(const json::Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

ScimResult<std::optional<ScimEmail>> parse_scim_email_entry(const json::Json& element) {
  if (!element.is_object()) return std::unexpected(invalid_value("emails entries must be objects"));
  std::optional<std::string> value;
  if (const auto* given = member(element, "value")) {
    auto read = expect_string_value(*given, "emails.value");
    if (!read) return std::unexpected(std::move(read.error()));
    value = std::move(*read);
  }
  std::optional<std::string> type;
  if (const auto* given = member(element, "type")) {
    auto read = expect_string_value(*given, "emails.type");
    if (!read) return std::unexpected(std::move(read.error()));
    type = std::move(*read);
  }
  bool primary = false;
  if (const auto* given = member(element, "primary"); given && !given->is_null()) {
    auto read = parse_scim_boolean(*given, "primary");
    if (!read) return std::unexpected(std::move(read.error()));
    primary = *read;
  }
  if (!value) return std::optional<ScimEmail>();
  return std::optional<ScimEmail>(
      ScimEmail{.value = std::move(*value), .type = std::move(type), .primary = primary});
}

ScimResult<std::optional<std::string>> read_string_member(const json::Json& object,
                                                          std::string_view key,
                                                          std::string_view path) {
  const auto* given = member(object, key);
  if (!given) return std::optional<std::string>();
  return expect_string_value(*given, path);
}

// Of the entries from `first_new` on, the last marked primary becomes the only primary one.
void keep_last_new_primary(std::vector<ScimEmail>& emails, std::size_t first_new) {
  for (std::size_t i = emails.size(); i > first_new; --i) {
    if (!emails[i - 1].primary) continue;
    for (std::size_t j = 0; j < emails.size(); ++j) emails[j].primary = j == i - 1;
    return;
  }
}

bool is_work(const ScimEmail& email) {
  return email.type && text::iequals_ascii(*email.type, "work");
}

// "" or "." and at least one more character.
bool is_empty_or_sub_attribute(std::string_view rest) {
  return rest.empty() || (rest.size() > 1 && rest.front() == '.');
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

std::optional<UserPatchPath> parse_emails_filter_path(std::string_view remainder) {
  // remainder: "[filter]rest"
  const auto close = remainder.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto words = split_blank(remainder.substr(1, close - 1));
  const auto rest = remainder.substr(close + 1);
  if (words.size() != 3 || words[1] != "eq") return std::nullopt;
  if (words[0] == "type") {
    std::string_view type = words[2];
    if (type.size() >= 2 && type.front() == '"' && type.back() == '"') {
      type = type.substr(1, type.size() - 2);
    }
    if (type == "work") {
      if (rest == ".value") return UserPatchPath::WorkEmailValue;
      return std::nullopt;
    }
    if (is_empty_or_sub_attribute(rest)) return UserPatchPath::Ignored;
    return std::nullopt;
  }
  if (words[0] == "primary" && words[2] == "true" && rest == ".value") {
    return UserPatchPath::PrimaryEmailValue;
  }
  return std::nullopt;
}

std::optional<UserPatchPath> classify_patch_path(std::string lowered) {
  std::string_view path = lowered;
  if (path.starts_with(kCoreUserPrefix)) path.remove_prefix(kCoreUserPrefix.size());
  if (path == kEnterpriseUser ||
      (path.starts_with(kEnterpriseUser) && path[kEnterpriseUser.size()] == ':')) {
    return UserPatchPath::Ignored;
  }
  if (is_one_of(path, {"name.formatted", "name.middlename", "name.honorificprefix",
                       "name.honorificsuffix"})) {
    return UserPatchPath::Ignored;
  }
  const auto split = path.find_first_of("[.");
  const auto attribute = path.substr(0, split);
  const auto remainder = split == std::string_view::npos ? std::string_view() : path.substr(split);
  if (is_one_of(attribute, {"employeenumber", "costcenter", "organization", "division",
                            "department", "manager"})) {
    return UserPatchPath::Ignored;
  }
  if (is_one_of(attribute, {"nickname", "profileurl", "title", "usertype", "preferredlanguage",
                            "locale", "timezone", "ims", "photos", "addresses", "phonenumbers",
                            "groups", "entitlements", "roles", "x509certificates"})) {
    if (is_empty_or_sub_attribute(remainder)) return UserPatchPath::Ignored;
    if (remainder.front() == '[') {
      const auto close = remainder.find(']');
      if (close != std::string_view::npos &&
          is_empty_or_sub_attribute(remainder.substr(close + 1))) {
        return UserPatchPath::Ignored;
      }
    }
    return std::nullopt;
  }
  if (attribute == "emails" && remainder.starts_with('[')) {
    return parse_emails_filter_path(remainder);
  }
  static constexpr std::pair<std::string_view, UserPatchPath> kPlain[] = {
      {"active", UserPatchPath::Active},
      {"username", UserPatchPath::UserName},
      {"externalid", UserPatchPath::ExternalId},
      {"displayname", UserPatchPath::DisplayName},
      {"name", UserPatchPath::Name},
      {"name.givenname", UserPatchPath::GivenName},
      {"name.familyname", UserPatchPath::FamilyName},
      {"emails", UserPatchPath::Emails},
  };
  for (const auto& [word, kind] : kPlain) {
    if (path == word) return kind;
  }
  return std::nullopt;
}

// Sets the value of the first entry `matches` selects, or appends a work entry.
void set_email_value(std::vector<ScimEmail>& emails, std::string value, bool (*matches)(const ScimEmail&),
                     bool new_primary) {
  for (auto& email : emails) {
    if (matches(email)) {
      email.value = std::move(value);
      return;
    }
  }
  emails.push_back(ScimEmail{.value = std::move(value), .type = "work", .primary = new_primary});
}

bool is_primary(const ScimEmail& email) { return email.primary; }

ScimResult<void> set_optional_text(std::optional<std::string>& field, PatchOpKind op,
                                   const json::Json* value, std::string_view path) {
  if (op == PatchOpKind::Remove) {
    field.reset();
    return {};
  }
  if (!value) return std::unexpected(invalid_value(std::string(path) + " needs a value"));
  auto read = expect_string_value(*value, path);
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

}  // namespace

const ScimEmail* chosen_email(const ScimUserValues& values) {
  for (const auto& email : values.emails) {
    if (email.primary) return &email;
  }
  return values.emails.empty() ? nullptr : &values.emails.front();
}

ScimResult<std::optional<std::string>> expect_string_value(const json::Json& value,
                                                           std::string_view path) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return std::unexpected(invalid_value(std::string(path) + " must be a string"));
  }
  const auto trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

ScimResult<bool> parse_scim_boolean(const json::Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    if (text::iequals_ascii(word, "true")) return true;
    if (text::iequals_ascii(word, "false")) return false;
  }
  return std::unexpected(invalid_value(std::string(name) + " must be a boolean"));
}

ScimResult<std::vector<ScimEmail>> parse_scim_emails(const json::Json& value) {
  std::vector<ScimEmail> emails;
  if (value.is_null()) return emails;
  if (value.is_object()) {
    auto entry = parse_scim_email_entry(value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) emails.push_back(std::move(**entry));
    return emails;
  }
  if (!value.is_array()) return std::unexpected(invalid_value("emails must be an array"));
  for (const auto& element : value) {
    auto entry = parse_scim_email_entry(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) emails.push_back(std::move(**entry));
  }
  return emails;
}

ScimResult<ScimUserValues> validate_scim_user_body(const json::Json& body, bool default_active) {
  if (!body.is_object()) return std::unexpected(invalid_syntax("body must be a JSON object"));
  ScimUserValues values;
  const auto* user_name = member(body, "userName");
  if (!user_name) return std::unexpected(invalid_value("userName is required"));
  auto name_read = expect_string_value(*user_name, "userName");
  if (!name_read) return std::unexpected(std::move(name_read.error()));
  if (!*name_read) return std::unexpected(invalid_value("userName is required"));
  values.user_name = std::move(**name_read);

  if (const auto* name = member(body, "name"); name && !name->is_null()) {
    if (!name->is_object()) return std::unexpected(invalid_value("name must be an object"));
    auto given = read_string_member(*name, "givenName", "name.givenName");
    if (!given) return std::unexpected(std::move(given.error()));
    auto family = read_string_member(*name, "familyName", "name.familyName");
    if (!family) return std::unexpected(std::move(family.error()));
    values.given_name = std::move(*given);
    values.family_name = std::move(*family);
  }
  if (const auto* emails = member(body, "emails")) {
    auto parsed = parse_scim_emails(*emails);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    values.emails = std::move(*parsed);
  }
  values.active = default_active;
  if (const auto* active = member(body, "active"); active && !active->is_null()) {
    auto parsed = parse_scim_boolean(*active, "active");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    values.active = *parsed;
  }
  auto external_id = read_string_member(body, "externalId", "externalId");
  if (!external_id) return std::unexpected(std::move(external_id.error()));
  auto display_name = read_string_member(body, "displayName", "displayName");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  values.external_id = std::move(*external_id);
  values.display_name = std::move(*display_name);
  return values;
}

ScimResult<const json::Json*> parse_patch_op(const json::Json& body) {
  // A body that is no object names no schema either.
  const auto* schemas = body.is_object() ? member(body, "schemas") : nullptr;
  const bool names_patch_op =
      schemas && schemas->is_array() &&
      std::any_of(schemas->begin(), schemas->end(), [](const json::Json& schema) {
        return schema.is_string() &&
               text::iequals_ascii(schema.get_ref<const std::string&>(), kPatchOpSchema);
      });
  if (!names_patch_op) {
    return std::unexpected(invalid_syntax("schemas must contain the PatchOp schema"));
  }
  const auto* operations = member(body, "Operations");
  if (!operations || !operations->is_array()) {
    return std::unexpected(invalid_syntax("Operations must be an array"));
  }
  return operations;
}

ScimResult<PatchOpKind> parse_patch_op_kind(const json::Json& operation) {
  const json::Json* op = operation.is_object() ? member(operation, "op") : nullptr;
  if (op && op->is_string()) {
    const auto& word = op->get_ref<const std::string&>();
    if (text::iequals_ascii(word, "add")) return PatchOpKind::Add;
    if (text::iequals_ascii(word, "replace")) return PatchOpKind::Replace;
    if (text::iequals_ascii(word, "remove")) return PatchOpKind::Remove;
  }
  return std::unexpected(invalid_syntax("op must be add, replace or remove"));
}

ScimResult<UserPatchPath> parse_user_patch_path(std::string_view path) {
  auto kind = classify_patch_path(text::to_lower_ascii(text::trim(path)));
  if (!kind) return std::unexpected(invalid_path("unsupported path: " + std::string(path)));
  return *kind;
}

ScimResult<void> apply_user_patch(ScimUserValues& values, PatchOpKind op, UserPatchPath path,
                                  const json::Json* value) {
  const bool remove = op == PatchOpKind::Remove;
  switch (path) {
    case UserPatchPath::Ignored:
      return {};
    case UserPatchPath::Active: {
      if (remove) return std::unexpected(invalid_value("active is required and cannot be removed"));
      if (!value) return std::unexpected(invalid_value("active needs a value"));
      auto parsed = parse_scim_boolean(*value, "active");
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      values.active = *parsed;
      return {};
    }
    case UserPatchPath::UserName: {
      if (remove) {
        return std::unexpected(invalid_value("userName is required and cannot be removed"));
      }
      if (!value) return std::unexpected(invalid_value("userName needs a value"));
      auto read = expect_string_value(*value, "userName");
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) return std::unexpected(invalid_value("userName is required"));
      values.user_name = std::move(**read);
      return {};
    }
    case UserPatchPath::ExternalId:
      return set_optional_text(values.external_id, op, value, "externalId");
    case UserPatchPath::DisplayName:
      return set_optional_text(values.display_name, op, value, "displayName");
    case UserPatchPath::GivenName:
      return set_optional_text(values.given_name, op, value, "name.givenName");
    case UserPatchPath::FamilyName:
      return set_optional_text(values.family_name, op, value, "name.familyName");
    case UserPatchPath::Name: {
      if (remove) {
        values.given_name.reset();
        values.family_name.reset();
        return {};
      }
      if (!value || !value->is_object()) {
        return std::unexpected(invalid_value("name must be an object"));
      }
      if (const auto* given = member(*value, "givenName")) {
        auto read = expect_string_value(*given, "name.givenName");
        if (!read) return std::unexpected(std::move(read.error()));
        values.given_name = std::move(*read);
      }
      if (const auto* family = member(*value, "familyName")) {
        auto read = expect_string_value(*family, "name.familyName");
        if (!read) return std::unexpected(std::move(read.error()));
        values.family_name = std::move(*read);
      }
      return {};
    }
    case UserPatchPath::Emails: {
      if (remove) {
        values.emails.clear();
        return {};
      }
      if (!value) return std::unexpected(invalid_value("emails needs a value"));
      auto parsed = parse_scim_emails(*value);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (op == PatchOpKind::Replace) values.emails.clear();
      const std::size_t first_new = values.emails.size();
      std::move(parsed->begin(), parsed->end(), std::back_inserter(values.emails));
      keep_last_new_primary(values.emails, first_new);
      return {};
    }
    case UserPatchPath::WorkEmailValue:
    case UserPatchPath::PrimaryEmailValue: {
      const auto matches = path == UserPatchPath::WorkEmailValue ? &is_work : &is_primary;
      std::optional<std::string> read;
      if (!remove) {
        if (!value) return std::unexpected(invalid_value("emails.value needs a value"));
        auto given = expect_string_value(*value, "emails.value");
        if (!given) return std::unexpected(std::move(given.error()));
        read = std::move(*given);
      }
      if (!read) {
        std::erase_if(values.emails, matches);
        return {};
      }
      const bool new_primary =
          path == UserPatchPath::PrimaryEmailValue || values.emails.empty();
      set_email_value(values.emails, std::move(*read), matches, new_primary);
      return {};
    }
  }
  return {};
}

ScimResult<ScimUserValues> parse_scim_user_ops(const json::Json& body,
                                               const ScimUserValues& current) {
  auto operations = parse_patch_op(body);
  if (!operations) return std::unexpected(std::move(operations.error()));
  ScimUserValues values = current;
  for (const auto& operation : **operations) {
    auto op = parse_patch_op_kind(operation);
    if (!op) return std::unexpected(std::move(op.error()));
    const json::Json* value = member(operation, "value");
    const json::Json* path = member(operation, "path");
    if (path && path->is_string()) {
      auto kind = parse_user_patch_path(path->get_ref<const std::string&>());
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (auto applied = apply_user_patch(values, *op, *kind, value); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      continue;
    }
    if (path && !path->is_null()) return std::unexpected(invalid_path("path must be a string"));
    if (*op == PatchOpKind::Remove) return std::unexpected(invalid_path("remove needs a path"));
    if (!value || !value->is_object()) {
      return std::unexpected(invalid_value("an operation without path needs an object value"));
    }
    // nlohmann's objects keep their members in ascending order of the names.
    for (const auto& [name, member_value] : value->items()) {
      auto kind = parse_user_patch_path(name);
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (auto applied = apply_user_patch(values, *op, *kind, &member_value); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    }
  }
  return values;
}

}  // namespace quorvel::logic
