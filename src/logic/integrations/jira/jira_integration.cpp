/*
 * Checks the settings of a Jira integration and stores a new one inside a transaction that the
 * caller owns. The validators trim the texts as sent and hand back the form to store, or an error
 * that is passed on unchanged. Creation loads the team's environment ids first, because the alias
 * and approved-environment checks need them, then runs the validators one after another and stops
 * at the first error. Only after that does it make the secret, insert the integration and write
 * the activity record. Nothing here commits or rolls back, so after a late failure the undo is the
 * caller's.
 */
#include "logic/integrations/jira/jira_integration.hpp"

#include <re2/re2.h>

#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// Compiled on first use, then shared read-only by every thread.
const re2::RE2& custom_field_regex() {
  // At least one digit is required, so "customfield_" alone does not match.
  static const re2::RE2 pattern("^customfield_[0-9]+$");
  return pattern;
}
const re2::RE2& system_field_regex() {
  // This also matches "customfield_" and "customfield", which is why validate_jira_field_id tests
  // that prefix separately. Digits and capitals do not match, so "Labels" is refused.
  static const re2::RE2 pattern("^[a-z_]+$");
  return pattern;
}

}  // namespace

// The limit is applied after trimming and counts characters, not bytes, so 100 accented letters
// between spaces still pass.
Result<std::string> validate_integration_name(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty() || text::char_count(trimmed) > kJiraIntegrationNameMaxChars) {
    return fail(ServiceError::invalid_input("name must be 1 to 100 characters"));
  }
  return std::string(trimmed);
}

// The byte limit is tested before either pattern runs, and a text that is too long falls through
// to the same error as a malformed one. "customfield_10042" is accepted by the first pattern;
// "labels" fails that one and is accepted by the second; "customfield_" fails the first, matches
// the second and is then refused for its prefix.
Result<std::string> validate_jira_field_id(std::string_view key, std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.size() <= kJiraFieldIdMaxBytes) {
    // A view, not a copy: it must not be used after `trimmed` is gone.
    const re2::StringPiece candidate(trimmed.data(), trimmed.size());
    if (re2::RE2::FullMatch(candidate, custom_field_regex())) return std::string(trimmed);
    // Names that only look like a custom field id ("customfield", "customfields") are no
    // system field names either.
    if (re2::RE2::FullMatch(candidate, system_field_regex()) &&
        !trimmed.starts_with("customfield")) {
      return std::string(trimmed);
    }
  }
  return fail(ServiceError::invalid_input(
      std::string(key) +
      " must be 'labels', a custom field id such as 'customfield_10042' or a system field name "
      "made of a-z and _"));
}

// Two forms of each key are kept: `accepted` gets the trimmed key in the spelling sent, while
// `seen` holds the lower-cased form and serves only to find repeats.
Result<db::JiraEnvironmentAliases> validate_environment_aliases(
    const std::map<std::string, std::string>& aliases, const TeamEnvironmentIds& environments) {
  db::JiraEnvironmentAliases accepted;
  std::unordered_set<std::string> seen;
  for (const auto& [key, value] : aliases) {
    const auto trimmed = text::trim(key);
    if (trimmed.empty() || text::char_count(trimmed) > kJiraAliasMaxChars) {
      return fail(
          ServiceError::invalid_input("environmentAliases keys must be 1 to 100 characters"));
    }
    // The request map compares keys exactly, so " prod " and "Prod" can both be in it. The first
    // is trimmed and enters `seen` as "prod"; the second lower-cases to the same text, the insert
    // reports false, and the error names 'Prod'.
    if (!seen.insert(text::unicode_lower(trimmed)).second) {
      return fail(
          ServiceError::invalid_input("environmentAliases has '" + std::string(trimmed) +
                                      "' more than once (keys are compared ignoring case)"));
    }
    auto environment = parse_environment_id(value, environments, "environmentAliases");
    if (!environment) return std::unexpected(std::move(environment).error());
    // This never meets a key already present: two keys equal after trimming are also equal in
    // lower case, and the second was refused above.
    accepted.emplace(std::string(trimmed), *environment);
  }
  return accepted;
}

Result<std::optional<std::string>> validate_feature_key_field(
    const std::optional<std::string>& text) {
  // This is a success that holds no value, not an error, so callers must test the result and the
  // optional separately.
  if (!text || text::trim(*text).empty()) return std::nullopt;
  auto field = validate_jira_field_id("featureKeyField", *text);
  if (!field) return std::unexpected(std::move(field).error());
  return std::optional<std::string>(std::move(*field));
}

// Unlike at creation, a missing text and a blank one differ here: a missing field gives Keep, "  "
// gives Clear and "labels" gives Set with that value. Folding the first two together would wipe
// the stored field whenever a request leaves it out.
Result<FeatureKeyFieldChange> validate_feature_key_field_update(
    const std::optional<std::string>& text) {
  using Kind = FeatureKeyFieldChange::Kind;
  if (!text) return FeatureKeyFieldChange{.kind = Kind::Keep};
  if (text::trim(*text).empty()) return FeatureKeyFieldChange{.kind = Kind::Clear};
  auto field = validate_jira_field_id("featureKeyField", *text);
  if (!field) return std::unexpected(std::move(field).error());
  return FeatureKeyFieldChange{.kind = Kind::Set, .value = std::move(*field)};
}

Result<CreatedJiraIntegration> create_jira_integration_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const CreateJiraIntegrationRequest& request, const ActingUser& actor) {
  // Loading the ids first also fixes which error wins: an unknown team is reported even when the
  // name is bad too.
  auto environments = load_team_environment_ids(tx, team_id);
  if (!environments) return std::unexpected(std::move(environments).error());
  auto name = validate_integration_name(request.name);
  if (!name) return std::unexpected(std::move(name).error());
  // The optional is passed as it is, so validate_link_url decides what a missing URL means and its
  // error goes back unchanged.
  auto base_url = validate_link_url(request.jira_base_url);
  if (!base_url) return std::unexpected(std::move(base_url).error());
  // A user name or password in the base URL would be shown in every view and activity record,
  // and a query or fragment would be carried into every link built on it.
  if (auto components = validate_base_url_components(*base_url); !components) {
    return std::unexpected(std::move(components).error());
  }
  auto environment_field = validate_jira_field_id("environmentField", request.environment_field);
  if (!environment_field) return std::unexpected(std::move(environment_field).error());
  auto feature_key_field = validate_feature_key_field(request.feature_key_field);
  if (!feature_key_field) return std::unexpected(std::move(feature_key_field).error());
  auto aliases = validate_environment_aliases(request.environment_aliases, *environments);
  if (!aliases) return std::unexpected(std::move(aliases).error());
  auto approved = parse_environment_ids(request.jira_approved_environment_ids, *environments,
                                        "jiraApprovedEnvironmentIds");
  if (!approved) return std::unexpected(std::move(approved).error());

  // Made only once every check has passed. The store receives the hash, so this variable holds the
  // one clear copy; it is hashed first and moved into the answer at the end.
  std::string secret = crypto::generate_random_token();
  auto created = db::create_integration_in_tx(
      tx, db::NewJiraIntegration{.team_id = team_id,
                                 .name = std::move(*name),
                                 .jira_base_url = std::move(*base_url),
                                 .secret_hash = crypto::sha256_hex(secret),
                                 .environment_field = std::move(*environment_field),
                                 .environment_aliases = std::move(*aliases),
                                 .jira_approved_environment_ids = std::move(*approved),
                                 .feature_key_field = std::move(*feature_key_field),
                                 .enabled = request.enabled.value_or(true)});
  if (!created) return std::unexpected(std::move(created).error());
  // The description and the snapshot are built from the stored row, so this has to run before
  // `*created` is moved into the answer. If recording fails, the insert has already run on `tx`,
  // and the caller must not commit.
  if (auto recorded = log_jira_integration_activity(
          tx, activities, actor, *created, "jira_integration_created",
          "Created Jira integration '" + created->name + "'", jira_integration_snapshot(*created));
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return CreatedJiraIntegration{.integration = std::move(*created), .secret = std::move(secret)};
}

// An error means the read failed; a success with an empty optional means the id is unknown.
Result<std::optional<db::JiraIntegration>> get_jira_integration(
    const db::JiraIntegrationRepository& repository, const Uuid& id) {
  return repository.get_integration(id);
}

Result<std::vector<db::JiraIntegration>> list_jira_integrations(
    const db::JiraIntegrationRepository& repository, const Uuid& team_id) {
  return repository.list_team_integrations(team_id);
}

}  // namespace quorvel::logic
