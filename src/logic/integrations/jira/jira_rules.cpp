/*
 * Turns one Jira event into changes on features. The engine resolves the event's field values to
 * active environments of the team, gathers features from the issue's links and, if configured,
 * from a key field, and applies the matching enabled rules to each pair of feature and environment
 * they cover. A failed lookup ends the run with an error, but a failed change becomes a result of
 * its own and the run goes on. Results are also written to JSON and read back here, so the writer
 * and the reader must agree on key names and outcome words.
 */
#include "logic/integrations/jira/jira_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace quorvel::logic {
namespace {

// Used both to look up links and to name the actor's system in the change context, so that the two
// agree.
constexpr std::string_view kJiraSystem = "jira";

// Read in both directions: rule_outcome_text writes a word and parse_rule_outcome reads it back.
// Changing a word makes results stored with the old one unreadable, and a new outcome needs an
// entry here as well as a larger array size.
constexpr std::array<std::pair<RuleOutcome, std::string_view>, 4> kOutcomeWords{{
    {RuleOutcome::Applied, "applied"},
    {RuleOutcome::NoOp, "no_op"},
    {RuleOutcome::Refused, "refused"},
    {RuleOutcome::Error, "error"},
}};

std::optional<RuleOutcome> parse_rule_outcome(std::string_view text) {
  for (const auto& [outcome, word] : kOutcomeWords) {
    if (word == text) return outcome;
  }
  return std::nullopt;
}

// Issue values, alias keys, environment names and statuses are all compared this way.
std::string folded(std::string_view text) { return text::unicode_lower(text::trim(text)); }

// Reduces one field element to text: a string stands for itself, an object for its "value" or,
// without that key, its "name". A "value" that is present decides even when it is no text, so
// {"value": 3, "name": "Prod"} gives nothing. Numbers, null and blank text give nothing either.
std::optional<std::string> element_text(const nlohmann::json& element) {
  const nlohmann::json* text = nullptr;
  if (element.is_string()) {
    text = &element;
  } else if (element.is_object()) {
    if (auto value = element.find("value"); value != element.end()) {
      text = &*value;
    } else if (auto name = element.find("name"); name != element.end()) {
      text = &*name;
    }
  }
  if (text == nullptr || !text->is_string()) return std::nullopt;
  // get_ref refers to the string inside the JSON, so the trimmed view stays valid. A view of a
  // temporary copy would dangle.
  const std::string_view trimmed = text::trim(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Reading back: a required key must hold a string.
std::optional<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A missing key, a value that is no string and a text that is no UUID all answer empty. The caller
// cannot tell them apart.
std::optional<Uuid> required_uuid(const nlohmann::json& object, std::string_view key) {
  auto text = required_text(object, key);
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Absent and null are both no value; anything else must be a string. The outer optional is
// empty when the value is of the wrong type.
std::optional<std::optional<std::string>> optional_text_at(const nlohmann::json& object,
                                                           std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::nullopt;
  return std::optional<std::string>(found->get<std::string>());
}

// Reads back what to_json wrote, whole or not at all. Eight keys must hold strings, three of them
// UUIDs and one an outcome word; "from", "to", "reason" and "approvalRequestId" may be absent or
// null.
std::optional<RuleResult> read_rule_result(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto feature_id = required_uuid(object, "featureId");
  auto feature_key = required_text(object, "featureKey");
  auto environment_id = required_uuid(object, "environmentId");
  auto environment = required_text(object, "environment");
  auto rule_id = required_uuid(object, "ruleId");
  auto rule_status = required_text(object, "ruleStatus");
  auto action = required_text(object, "action");
  auto outcome_text = required_text(object, "outcome");
  if (!feature_id || !feature_key || !environment_id || !environment || !rule_id || !rule_status ||
      !action || !outcome_text) {
    return std::nullopt;
  }
  auto outcome = parse_rule_outcome(*outcome_text);
  auto from = optional_text_at(object, "from");
  auto to = optional_text_at(object, "to");
  auto reason = optional_text_at(object, "reason");
  auto request_text = optional_text_at(object, "approvalRequestId");
  // Only the outer optionals are tested here, as an empty inner one just means that there is no
  // value.
  if (!outcome || !from || !to || !reason || !request_text) return std::nullopt;
  std::optional<Uuid> request_id;
  // Now the inner optional is tested. No text leaves the request id empty, but a text that is no
  // UUID makes the whole result unreadable.
  if (*request_text) {
    auto parsed = Uuid::parse(**request_text);
    if (!parsed) return std::nullopt;
    request_id = *parsed;
  }
  return RuleResult{.feature_id = *feature_id,
                    .feature_key = std::move(*feature_key),
                    .environment_id = *environment_id,
                    .environment = std::move(*environment),
                    .rule_id = *rule_id,
                    .rule_status = std::move(*rule_status),
                    .action = std::move(*action),
                    .outcome = *outcome,
                    .from = std::move(*from),
                    .to = std::move(*to),
                    .reason = std::move(*reason),
                    .approval_request_id = request_id};
}

// An environment the event names, held once however many of its values lead there.
struct ResolvedEnvironment {
  std::string name;
  Uuid id;
};

// A feature the run acts on. The key is kept for the results and to spare a lookup when the key
// field names the same feature.
struct ListedFeature {
  Uuid id;
  std::string key;
};

// Searches linearly, so that the lists can stay vectors in the order of discovery, which is also
// the order in which changes are applied.
template <class Item>
bool has_id(const std::vector<Item>& items, const Uuid& id) {
  return std::ranges::any_of(items, [&](const Item& item) { return item.id == id; });
}

// The environment an issue value names: an alias key decides on its own (an alias to an
// environment that is not an active one of the team makes the value unknown, whatever the
// names); without a matching key the first active environment of that name.
const db::EnvironmentRow* environment_for(std::string_view value,
                                          const db::JiraEnvironmentAliases& aliases,
                                          const std::vector<db::EnvironmentRow>& active) {
  const std::string wanted = folded(value);
  for (const auto& [key, environment_id] : aliases) {
    // Keys are compared folded, so "Prod" matches "prod ". If two keys fold alike, the first in
    // the map's order decides.
    if (folded(key) != wanted) continue;
    auto found = std::ranges::find(active, environment_id, &db::EnvironmentRow::id);
    // The pointer leads into `active`, so it holds only while that vector lives and stays
    // unchanged.
    return found == active.end() ? nullptr : &*found;
  }
  auto found = std::ranges::find_if(
      active, [&](const db::EnvironmentRow& row) { return folded(row.name) == wanted; });
  return found == active.end() ? nullptr : &*found;
}

// Adds the answer to a result whose ids and names the caller has already set. Applied and NoOp
// fill from and to, Refused and an error fill the reason, and only Applied can bring an approval
// request id.
void fill_result(RuleResult& result, Result<ExternalChangeOutcome> answer) {
  if (!answer) {
    result.outcome = RuleOutcome::Error;
    result.reason = answer.error().message();
    return;
  }
  if (auto* applied = std::get_if<external_change::Applied>(&*answer)) {
    result.outcome = RuleOutcome::Applied;
    result.from = std::move(applied->from);
    result.to = std::move(applied->to);
    result.approval_request_id = applied->approval_request_id;
  } else if (auto* no_op = std::get_if<external_change::NoOp>(&*answer)) {
    result.outcome = RuleOutcome::NoOp;
    result.from = no_op->status;
    // The copy into `from` comes before this move. In the other order `from` would be taken from a
    // moved-out text.
    result.to = std::move(no_op->status);
  } else {
    result.outcome = RuleOutcome::Refused;
    // std::get throws for an alternative other than Refused, so a further kind of outcome needs
    // its own branch above.
    result.reason = std::move(std::get<external_change::Refused>(*answer).reason);
  }
}

}  // namespace

std::string_view rule_outcome_text(RuleOutcome outcome) {
  for (const auto& [candidate, word] : kOutcomeWords) {
    if (candidate == outcome) return word;
  }
  // Reached only by a value that the table lacks.
  return "error";
}

// An ordered object keeps the keys as inserted here. Missing values are written as null and not
// left out, which optional_text_at reads back as no value.
nlohmann::ordered_json to_json(const RuleResult& result) {
  nlohmann::ordered_json json;
  json["featureId"] = result.feature_id.to_string();
  json["featureKey"] = result.feature_key;
  json["environmentId"] = result.environment_id.to_string();
  json["environment"] = result.environment;
  json["ruleId"] = result.rule_id.to_string();
  json["ruleStatus"] = result.rule_status;
  json["action"] = result.action;
  json["outcome"] = rule_outcome_text(result.outcome);
  json["from"] = optional_text(result.from);
  json["to"] = optional_text(result.to);
  json["reason"] = optional_text(result.reason);
  json["approvalRequestId"] = result.approval_request_id
                                  ? nlohmann::json(result.approval_request_id->to_string())
                                  : nlohmann::json(nullptr);
  return json;
}

nlohmann::ordered_json to_json(const std::vector<RuleResult>& results) {
  auto json = nlohmann::ordered_json::array();
  for (const auto& result : results) json.push_back(to_json(result));
  return json;
}

// One unreadable element empties the whole answer: of three with a bad second, none is returned,
// not two. An empty answer can therefore mean no results, something that is no array, or a faulty
// element.
std::vector<RuleResult> read_rule_results(const nlohmann::json& stored) {
  if (!stored.is_array()) return {};
  std::vector<RuleResult> results;
  results.reserve(stored.size());
  for (const auto& element : stored) {
    auto result = read_rule_result(element);
    if (!result) return {};
    results.push_back(std::move(*result));
  }
  return results;
}

// Lets callers treat a single value and a list alike: "Prod" gives one value, and [{"value":
// "Prod"}, null, {"name": "Test"}] gives Prod and Test. A missing field gives none. Values are
// trimmed but keep their case, and repeats are left for the caller to drop.
std::vector<std::string> jira_field_values(const nlohmann::json& fields, std::string_view name) {
  std::vector<std::string> values;
  if (!fields.is_object()) return values;
  auto field = fields.find(name);
  if (field == fields.end()) return values;
  if (!field->is_array()) {
    if (auto text = element_text(*field)) values.push_back(std::move(*text));
    return values;
  }
  for (const auto& element : *field) {
    if (auto text = element_text(element)) values.push_back(std::move(*text));
  }
  return values;
}

JiraRuleEngine::JiraRuleEngine(std::unique_ptr<db::EnvironmentRepository> environments,
                               std::unique_ptr<db::ExternalLinkRepository> links,
                               std::unique_ptr<db::FeatureRepository> features,
                               std::unique_ptr<ExternalChangeLogic> changes)
    : environments_(std::move(environments)),
      links_(std::move(links)),
      features_(std::move(features)),
      changes_(std::move(changes)) {}

// Keeps its working state in local variables, so nothing is carried from one event to the next.
// Results come out by rule, then feature, then environment.
Result<JiraRuleRun> JiraRuleEngine::run(const db::JiraIntegration& integration,
                                        const std::vector<db::JiraStatusRule>& rules,
                                        const JiraInboundEvent& event) const {
  JiraRuleRun run;

  // Only active environments are asked for, so a value that names an inactive one is reported as
  // unknown.
  auto active = environments_->list_team_environments(integration.team_id,
                                                      db::EnvironmentFilter{.active = true});
  if (!active) return fail(std::move(active).error());
  std::vector<ResolvedEnvironment> environments;
  for (auto& value : jira_field_values(event.fields, integration.environment_field)) {
    const db::EnvironmentRow* environment =
        environment_for(value, integration.environment_aliases, *active);
    if (environment == nullptr) {
      run.unknown_environments.push_back(std::move(value));
    } else if (!has_id(environments, environment->id)) {
      // Two values can lead to one environment, say one by alias and one by name. Listing it once
      // keeps a rule from being applied to it twice.
      environments.push_back({environment->name, environment->id});
    }
  }

  std::vector<ListedFeature> features;
  // Linked features are gathered before those from the key field, and the changes follow that
  // order.
  auto linked = links_->find_linked_features(integration.team_id, kJiraSystem, event.issue_key);
  if (!linked) return fail(std::move(linked).error());
  for (const auto& feature_id : *linked) {
    auto feature = links_->get_feature_team_and_key(feature_id);
    if (!feature) return fail(std::move(feature).error());
    // Deleted since the link lookup.
    if (!*feature || has_id(features, feature_id)) continue;
    features.push_back({feature_id, std::move((*feature)->key)});
  }
  if (integration.feature_key_field) {
    for (auto& key : jira_field_values(event.fields, *integration.feature_key_field)) {
      // A key that is already listed needs no lookup. The has_id check below still guards against
      // a lookup that answers a listed feature under another key text.
      if (std::ranges::find(features, key, &ListedFeature::key) != features.end()) continue;
      auto feature = features_->get_feature_by_key(integration.team_id, key);
      if (!feature) return fail(std::move(feature).error());
      if (!*feature) {
        run.unknown_features.push_back(std::move(key));
      } else if (!has_id(features, (*feature)->id)) {
        // Takes the stored key and not the issue's text, so results show the feature's own key.
        features.push_back({(*feature)->id, std::move((*feature)->key)});
      }
    }
  }

  // Without a status no rule can be meant, not even one whose status is blank.
  if (!event.status) return run;
  // The unknown environments and features are on the run by now, so an event without a status
  // still reports them.
  const std::string status = folded(*event.status);
  // Holds pointers into the caller's `rules`, which sorts them without copying and leaves the
  // caller's order alone.
  std::vector<const db::JiraStatusRule*> matching;
  for (const auto& rule : rules) {
    if (rule.enabled && folded(rule.jira_status) == status) matching.push_back(&rule);
  }
  // Stable, so rules that share a position keep the order they were given in: A, B, C at positions
  // 2, 1, 1 run as B, C, A.
  std::ranges::stable_sort(matching, {},
                           [](const db::JiraStatusRule* rule) { return rule->position; });

  // One context serves every change of the run. It carries the status as Jira sent it, not the
  // folded form used for matching.
  JiraChangeContext context{
      .issue_key = event.issue_key,
      .jira_status = *event.status,
      .reason = fmt::format("Jira status '{}'", *event.status),
      .actor = {.system = std::string(kJiraSystem),
                .account_id = event.actor.account_id,
                .display_name = event.actor.display_name},
      .actor_user_id = integration.actor_user_id,
  };
  const auto& trusted = integration.jira_approved_environment_ids;
  for (const db::JiraStatusRule* rule : matching) {
    auto action = parse_jira_rule_action(rule->action);
    // A stored action that does not parse skips its rule and leaves no result for it.
    if (!action) continue;
    for (const auto& feature : features) {
      for (const auto& environment : environments) {
        // Without a list the rule covers all environments of the event. A list that is present but
        // empty covers none.
        if (rule->environment_ids && std::ranges::find(*rule->environment_ids, environment.id) ==
                                         rule->environment_ids->end()) {
          continue;
        }
        // Set anew for each pair because the context is reused. A value left over would carry one
        // environment's approval to the next.
        context.environment_trusted = std::ranges::find(trusted, environment.id) != trusted.end();
        // Filled before the change is tried, so that a failed one also shows its rule, feature and
        // environment.
        RuleResult result{.feature_id = feature.id,
                          .feature_key = feature.key,
                          .environment_id = environment.id,
                          .environment = environment.name,
                          .rule_id = rule->id,
                          .rule_status = rule->jira_status,
                          .action = rule->action};
        auto answer =
            changes_->apply_jira_status_change(feature.id, environment.id, *action, context);
        // Logged before fill_result, because the answer is moved away there. The loop then goes on
        // with the next pair.
        if (!answer) {
          log::get(kJiraRulesLogTarget)
              ->warn("Jira integration {}: {} on feature {} in {} failed: {}", integration.id,
                     rule->action, feature.key, environment.name, answer.error().message());
        }
        fill_result(result, std::move(answer));
        run.results.push_back(std::move(result));
      }
    }
  }
  return run;
}

}  // namespace quorvel::logic
