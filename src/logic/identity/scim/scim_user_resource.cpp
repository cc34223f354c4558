/*
 * Translates between stored users and SCIM: build_scim_user_resource writes a record out as a User
 * resource, and parse_user_filter turns the tokens of a filter into conditions for the store. On
 * the way out the record passes through scim_values_from_record, and id, groups and meta are added
 * around those values. On the way in a cursor moves over the tokens, and each helper consumes the
 * ones it checks, so the order of the helper calls is the grammar.
 */
#include "logic/identity/scim/scim_user_resource.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kWorkEmailPrefixForm = "Only emails[type eq \"work\"].value is supported";

std::string meta_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

using Attribute = db::UserFilterAttribute;

// Compared with the lowercased word of the filter, so a name written here with capitals would
// never match. The short and the full name of manager lead to the same attribute.
constexpr std::pair<std::string_view, Attribute> kUserFilterAttributes[] = {
    {"username", Attribute::UserName},
    {"externalid", Attribute::ExternalId},
    {"id", Attribute::Id},
    {"emails.value", Attribute::Email},
    {"active", Attribute::Active},
    {"manager", Attribute::Manager},
    {"urn:ietf:params:scim:schemas:extension:enterprise:2.0:user:manager", Attribute::Manager},
};

bool is_word(const FilterToken* token, std::string_view word) {
  return token && token->kind == FilterToken::Kind::Word && text::iequals_ascii(token->text, word);
}

// After "emails[type": eq "work" ].value
ScimResult<void> expect_work_email_prefix(FilterCursor& cursor) {
  // All three tokens are taken before any is judged; a missing one is null and fails the same test
  // as a wrong one. The type must be a literal, so a bare word in place of "work" is refused.
  const FilterToken* eq = cursor.next();
  const FilterToken* type = cursor.next();
  const FilterToken* close = cursor.next();
  const bool work = type && type->kind == FilterToken::Kind::Literal &&
                    text::iequals_ascii(type->text, "work");
  if (!is_word(eq, "eq") || !work || !is_word(close, "].value")) {
    return std::unexpected(invalid_filter(std::string(kWorkEmailPrefixForm)));
  }
  return {};
}

// Takes bare words in any letter case: active eq True passes, while a quoted "true" is a literal
// and is refused.
ScimResult<bool> expect_active_value(FilterCursor& cursor) {
  const FilterToken* value = cursor.next();
  if (!value) return std::unexpected(invalid_filter("Expected a filter value"));
  if (is_word(value, "true")) return true;
  if (is_word(value, "false")) return false;
  return std::unexpected(invalid_filter("active expects true or false"));
}

}  // namespace

ScimUserValues scim_values_from_record(const db::ScimUserJoinedRow& record) {
  return ScimUserValues{
      .user_name = record.user_name,
      .external_id = record.external_id,
      .display_name = record.display_name,
      .given_name = record.first_name,
      .family_name = record.last_name,
      .emails = {ScimEmail{.value = record.email, .type = "work", .primary = true}},
      .active = record.active,
  };
}

// The record carries two update times and the later one counts: 10:00 for the SCIM side and 12:00
// for the user give 12:00.
Timestamp scim_user_last_modified(const db::ScimUserJoinedRow& record) {
  return std::max(record.scim_updated_at, record.updated_at);
}

json::Json build_scim_user_resource(const db::ScimUserJoinedRow& record,
                                    const std::vector<ScimGroupRef>& groups,
                                    std::string_view base_url, const ScimListQuery* projection) {
  const std::string base(text::trim_trailing_slashes(base_url));
  const std::string id = record.user_id.to_string();
  const ScimUserValues values = scim_values_from_record(record);
  json::Json resource = json::Json::object();
  resource["schemas"] = json::Json::array({kScimUserSchema});
  resource["id"] = id;
  if (values.external_id) resource["externalId"] = *values.external_id;
  resource["userName"] = values.user_name;
  // Absent values leave their key out instead of writing null, and name appears only when at least
  // one of its parts is there.
  if (values.given_name || values.family_name) {
    json::Json name = json::Json::object();
    if (values.given_name) name["givenName"] = *values.given_name;
    if (values.family_name) name["familyName"] = *values.family_name;
    resource["name"] = std::move(name);
  }
  if (values.display_name) resource["displayName"] = *values.display_name;
  json::Json emails = json::Json::array();
  for (const auto& email : values.emails) {
    json::Json entry = {{"value", email.value}, {"primary", email.primary}};
    if (email.type) entry["type"] = *email.type;
    emails.push_back(std::move(entry));
  }
  resource["emails"] = std::move(emails);
  resource["active"] = values.active;
  // Written even when empty, so a user read without groups looks the same here as a user who has
  // none.
  json::Json group_list = json::Json::array();
  for (const auto& group : groups) {
    const std::string group_id = group.id.to_string();
    group_list.push_back({{"value", group_id},
                          {"display", group.display_name},
                          {"$ref", base + "/Groups/" + group_id}});
  }
  resource["groups"] = std::move(group_list);
  resource["meta"] = {
      {"resourceType", "User"},
      {"created", meta_time(record.scim_created_at)},
      {"lastModified", meta_time(scim_user_last_modified(record))},
      {"location", base + "/Users/" + id},
  };
  // Runs last, on the finished resource; a null projection keeps it whole.
  if (projection) keep_requested_attributes(resource, *projection);
  return resource;
}

// Gathers the conditions in the order written: userName eq "x" and active eq true gives (UserName,
// "x"), then (Active, true). One bad comparison fails the whole filter and drops the conditions
// gathered so far.
ScimResult<std::vector<db::UserFilterCondition>> parse_user_filter(
    const std::vector<FilterToken>& tokens) {
  std::vector<db::UserFilterCondition> conditions;
  auto parsed = parse_conjunction(tokens, [&](FilterCursor& cursor) -> ScimResult<void> {
    const FilterToken* word = cursor.next();
    std::optional<Attribute> attribute;
    // The form emails[type eq "work"].value arrives as four tokens, of which this word is the
    // first, so it is matched apart from the table and its other three are consumed before the
    // operator.
    if (text::iequals_ascii(word->text, "emails[type")) {
      if (auto prefix = expect_work_email_prefix(cursor); !prefix) return prefix;
      attribute = Attribute::Email;
    } else {
      const auto lowered = text::to_lower_ascii(word->text);
      for (const auto& [name, code] : kUserFilterAttributes) {
        if (name == lowered) attribute = code;
      }
    }
    if (!attribute) {
      return std::unexpected(invalid_filter("Unsupported filter attribute: " + word->text));
    }
    if (auto op = expect_eq_operator(cursor); !op) return op;
    // This condition holds a bool where the others hold a string, so its value is read by its own
    // helper.
    if (*attribute == Attribute::Active) {
      auto flag = expect_active_value(cursor);
      if (!flag) return std::unexpected(std::move(flag.error()));
      conditions.emplace_back(*attribute, *flag);
      return {};
    }
    auto value = expect_literal_value(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    conditions.emplace_back(*attribute, std::move(*value));
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return conditions;
}

}  // namespace quorvel::logic
