/*
 * Decodes the creation and update bodies of an integration and builds the answers that show one.
 * Each decoder lets json::record_fields sort the body into pointers in the order of one shared key
 * table, where a null pointer means the key was not given, then reads the values in that order and
 * returns the first failure. Nothing is assembled until every value has been read, so a request is
 * never half filled. The answer side builds one view, which the two respond functions wrap with or
 * without a secret.
 */
#include "rest/integrations/jira_integration_body.hpp"

#include <string_view>
#include <utility>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

// The position in this table is the index used as f[0] to f[6] in both decoders and the place of
// the value in the array form. Moving or inserting a name means changing those indexes and the
// optional tail of the creation, which counts from the end.
constexpr std::string_view kCreateJiraIntegrationFields[] = {"name",
                                                             "jiraBaseUrl",
                                                             "environmentField",
                                                             "environmentAliases",
                                                             "jiraApprovedEnvironmentIds",
                                                             "featureKeyField",
                                                             "enabled"};

// An object whose every value is a string; nullptr (not given) is the empty map.
json::Decoded<std::map<std::string, std::string>> read_jira_alias_map(const json::Json* value) {
  std::map<std::string, std::string> out;
  // Only a key that was not given ends here. A JSON null goes on to read_object, which is how the
  // creation refuses null where the update accepts it.
  if (value == nullptr) return out;
  auto object = json::read_object(*value);
  if (!object) return std::unexpected(std::move(object.error()));
  for (const auto& [key, member] : **object) {
    auto text = json::read_string(member);
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace(key, std::move(*text));
  }
  return out;
}

// Absent and null are both none.
json::Decoded<std::optional<std::map<std::string, std::string>>> read_optional_jira_alias_map(
    const json::Json* value) {
  // Null has to be caught before read_jira_alias_map, which would refuse it. An empty object still
  // gives a map that is present but empty, so {} stays distinct from a key left out.
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto aliases = read_jira_alias_map(value);
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  return std::optional<std::map<std::string, std::string>>(std::move(*aliases));
}

// The fallback covers only a key that was not given; a given null is left to json::read, so the
// choice of T decides its fate. With std::optional<bool> a null reads as none, while with a plain
// vector of strings it is an error.
template <class T>
json::Decoded<T> read_jira_field(const json::Json* value, T fallback = {}) {
  if (value == nullptr) return fallback;
  return json::read<T>(*value);
}

}  // namespace

json::Decoded<logic::CreateJiraIntegrationRequest> decode_create_jira_integration(
    const json::Json& body) {
  // Seven names less a tail of four leaves three, so the array form needs at least name,
  // jiraBaseUrl and environmentField. An object may lack any key, which is why the two required
  // ones are still checked by hand below.
  auto fields =
      json::record_fields(body, "CreateJiraIntegrationRequest", kCreateJiraIntegrationFields,
                          /*optional_tail=*/4);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  // Both required keys are checked before any value is read, since f[0] and f[2] are dereferenced
  // below. A body of {"name": 5} is therefore answered with the missing environmentField, not with
  // the wrong type of name.
  if (f[0] == nullptr) return std::unexpected(json::missing_field("name"));
  if (f[2] == nullptr) return std::unexpected(json::missing_field("environmentField"));
  logic::CreateJiraIntegrationRequest request;
  auto name = json::read<std::string>(*f[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto base_url = read_jira_field<std::optional<std::string>>(f[1]);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto environment_field = json::read<std::string>(*f[2]);
  if (!environment_field) return std::unexpected(std::move(environment_field.error()));
  auto aliases = read_jira_alias_map(f[3]);
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  // A plain vector on purpose of the contract: a key left out gives an empty list, and null is
  // refused. The update reads the same key as an optional.
  auto approved = read_jira_field<std::vector<std::string>>(f[4]);
  if (!approved) return std::unexpected(std::move(approved.error()));
  auto feature_key_field = read_jira_field<std::optional<std::string>>(f[5]);
  if (!feature_key_field) return std::unexpected(std::move(feature_key_field.error()));
  auto enabled = read_jira_field<std::optional<bool>>(f[6]);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // The star on enabled unwraps the decoding result, not the optional inside it, so a key left out
  // is passed on as none and not as false.
  return logic::CreateJiraIntegrationRequest{.name = std::move(*name),
                                             .jira_base_url = std::move(*base_url),
                                             .environment_field = std::move(*environment_field),
                                             .environment_aliases = std::move(*aliases),
                                             .jira_approved_environment_ids = std::move(*approved),
                                             .feature_key_field = std::move(*feature_key_field),
                                             .enabled = *enabled};
}

// No key is checked for presence, because the tail spans all seven names; {} decodes to a request
// whose members are all none. Each pointer may thus be null and must go through a helper that
// accepts that, never straight to json::read.
json::Decoded<logic::UpdateJiraIntegrationRequest> decode_update_jira_integration(
    const json::Json& body) {
  // The same keys as a creation, every one of them optional here.
  auto fields =
      json::record_fields(body, "UpdateJiraIntegrationRequest", kCreateJiraIntegrationFields,
                          /*optional_tail=*/std::size(kCreateJiraIntegrationFields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  auto name = read_jira_field<std::optional<std::string>>(f[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto base_url = read_jira_field<std::optional<std::string>>(f[1]);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto environment_field = read_jira_field<std::optional<std::string>>(f[2]);
  if (!environment_field) return std::unexpected(std::move(environment_field.error()));
  auto aliases = read_optional_jira_alias_map(f[3]);
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  // An empty array gives a list that is present but empty, while a key left out or null gives
  // none, so the request can tell the two apart.
  auto approved = read_jira_field<std::optional<std::vector<std::string>>>(f[4]);
  if (!approved) return std::unexpected(std::move(approved.error()));
  auto feature_key_field = read_jira_field<std::optional<std::string>>(f[5]);
  if (!feature_key_field) return std::unexpected(std::move(feature_key_field.error()));
  auto enabled = read_jira_field<std::optional<bool>>(f[6]);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return logic::UpdateJiraIntegrationRequest{.name = std::move(*name),
                                             .jira_base_url = std::move(*base_url),
                                             .environment_field = std::move(*environment_field),
                                             .environment_aliases = std::move(*aliases),
                                             .jira_approved_environment_ids = std::move(*approved),
                                             .feature_key_field = std::move(*feature_key_field),
                                             .enabled = *enabled};
}

// Built field by field from the record, so a column added to it stays out of the answers until it
// is named here. The sealed values are touched only through has_value().
nlohmann::ordered_json jira_integration_response(const db::JiraIntegration& integration) {
  nlohmann::ordered_json writeback;
  writeback["enabled"] = integration.writeback_enabled;
  writeback["comments"] = integration.writeback_comments;
  writeback["remoteLink"] = integration.writeback_remote_link;
  writeback["authKind"] = json::or_null(integration.jira_auth_kind);
  writeback["accountEmail"] = json::or_null(integration.jira_account_email);
  writeback["hasCredential"] = integration.jira_credential_enc.has_value();
  writeback["pausedReason"] = json::or_null(integration.writeback_paused_reason);

  nlohmann::ordered_json view;
  view["id"] = integration.id.to_string();
  view["teamId"] = integration.team_id.to_string();
  view["name"] = integration.name;
  view["jiraBaseUrl"] = json::or_null(integration.jira_base_url);
  view["environmentField"] = integration.environment_field;
  // Members in ascending byte order of the keys, as the map holds them.
  view["environmentAliases"] =
      nlohmann::ordered_json(logic::environment_aliases_json(integration.environment_aliases));
  view["jiraApprovedEnvironmentIds"] = nlohmann::ordered_json(
      logic::environment_ids_json(integration.jira_approved_environment_ids));
  view["featureKeyField"] = json::or_null(integration.feature_key_field);
  view["actorUserId"] = integration.actor_user_id.to_string();
  view["enabled"] = integration.enabled;
  view["writeback"] = std::move(writeback);
  view["hasNativeWebhookSecret"] = integration.native_webhook_secret_enc.has_value();
  view["createdAt"] = format_rfc3339(integration.created_at, Rfc3339Style::Z);
  view["updatedAt"] = format_rfc3339(integration.updated_at, Rfc3339Style::Z);
  return view;
}

// Shared with the handlers of the event log and of the status rules, so that an absent integration
// reads the same from each of them.
ApiError jira_integration_not_found(const Uuid& id) {
  return ApiError::not_found("Jira integration " + id.to_string() + " not found");
}

http::Response respond_with_integration(unsigned status, nlohmann::ordered_json view) {
  return http::Response::json(status, view);
}

// The secret is placed beside the view, not inside it, so the view keeps one shape in both
// answers. It is written exactly as passed in, so the caller must hand over the text meant for the
// reader.
http::Response respond_with_integration_secret(unsigned status, nlohmann::ordered_json view,
                                               const std::string& secret) {
  nlohmann::ordered_json answer;
  answer["integration"] = std::move(view);
  answer["secret"] = secret;
  return http::Response::json(status, answer);
}

}  // namespace quorvel::rest
