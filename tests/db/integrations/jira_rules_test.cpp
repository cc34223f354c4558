// A Jira status change turned into flag changes: the values read from the issue's fields, the
// environments they name through the aliases and the team's names, the flags linked to the issue
// or named by the feature-key field, which rules act and in what order, and what every attempt
// leaves as a result, refusals and failures included.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/flags/feature_repository.hpp"
#include "database/integrations/external_link.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/targeting/environment.hpp"
#include "db/integrations/external_change_fixture.hpp"
#include "logic/integrations/jira/external_change.hpp"
#include "logic/integrations/jira/jira_rules.hpp"
#include "support/log_capture.hpp"

namespace quorvel::logic {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// RuleResult, not in that of the tests. A failed comparison then shows the result as JSON rather
// than as raw bytes.
void PrintTo(const RuleResult& result, std::ostream* out) { *out << to_json(result).dump(); }

}  // namespace quorvel::logic

namespace quorvel::jira_rules_test {
namespace {

using logic::RuleOutcome;
using logic::RuleResult;
using nlohmann::json;

constexpr std::string_view kEnvironmentField = "customfield_10042";
// make_integration leaves this one out. A test that wants flags named by the issue must first
// assign it to integration_.feature_key_field.
constexpr std::string_view kFeatureField = "customfield_10043";
// The issue of each event() and the default of link(), so a flag linked without naming an issue is
// one that the event reaches.
constexpr std::string_view kIssue = "PAY-42";

// --- Field values ------------------------------------------------------------------------------

struct FieldCase {
  std::string name;
  // The whole fields object rather than the value of one field, so that a case can also leave the
  // field out, spell its key differently or pass something that is no object.
  json fields;
  std::vector<std::string> values;
};

// Test listings and failures show the case's name in place of a dump of its JSON.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class JiraFieldValuesTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(JiraFieldValuesTest, YieldsTheTextsOfTheField) {
  EXPECT_EQ(logic::jira_field_values(GetParam().fields, kEnvironmentField), GetParam().values);
}

// Wraps a value as an issue with just the environment field. nlohmann::json turns a braced list
// into an object when each element is a pair that starts with a string; the key is therefore made
// a std::string first.
json field(json value) { return json{{std::string(kEnvironmentField), std::move(value)}}; }

// Text, an object's "value" or its "name", and arrays of these yield texts. The presence of
// "value" settles the matter: {"value": 3, "name": "prod"} yields nothing, because "name" counts
// only where "value" is absent. Arrays are read one level deep, so the inner ["x"] is skipped, and
// repeats survive here because dropping them is left to the engine. The names become test name
// suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, JiraFieldValuesTest,
    ::testing::Values(
        FieldCase{"string_trimmed", field("  prod\t"), {"prod"}},
        FieldCase{"select_value", field({{"value", " Staging "}, {"id", "10001"}}), {"Staging"}},
        FieldCase{"name_without_value", field({{"name", "prod"}}), {"prod"}},
        FieldCase{"value_wins_over_name", field({{"value", "a"}, {"name", "b"}}), {"a"}},
        FieldCase{"non_string_value_yields_nothing_despite_name",
                  field({{"value", 3}, {"name", "prod"}}),
                  {}},
        FieldCase{"null_value_yields_nothing_despite_name",
                  field({{"value", nullptr}, {"name", "prod"}}),
                  {}},
        FieldCase{"array_in_order",
                  field(json::array({"b", {{"value", "a"}}, {{"name", "c"}}})),
                  {"b", "a", "c"}},
        FieldCase{"array_skips_what_yields_nothing",
                  field(json::array({1,
                                     true,
                                     nullptr,
                                     "  ",
                                     json::array({"x"}),
                                     json::object(),
                                     {{"value", false}},
                                     "prod"})),
                  {"prod"}},
        FieldCase{"array_keeps_repeats", field(json::array({"prod", "prod"})), {"prod", "prod"}},
        FieldCase{"number", field(42), {}}, FieldCase{"boolean", field(true), {}},
        FieldCase{"null", field(nullptr), {}}, FieldCase{"blank", field("   "), {}},
        FieldCase{"unicode_space_trimmed", field("\u00a0prod\u3000"), {"prod"}},
        FieldCase{"absent", json{{"summary", "prod"}}, {}},
        FieldCase{"name_is_case_sensitive", json{{"CUSTOMFIELD_10042", "prod"}}, {}},
        FieldCase{"fields_not_an_object", json::array({"prod"}), {}}),
    [](const auto& info) { return info.param.name; });

// --- Results as JSON ---------------------------------------------------------------------------

RuleResult sample_result() {
  // Sets every optional except the reason, so a test can clear just those it is about. The spaces
  // in " Done " show that a rule's status passes through writing and reading untrimmed.
  return RuleResult{
      .feature_id = Uuid::parse("0b8f6e0e-6a1c-4c39-9d8e-1f2a3b4c5d6e").value(),
      .feature_key = "checkout",
      .environment_id = Uuid::parse("1c9a7f1f-7b2d-4d4a-8e9f-2a3b4c5d6e7f").value(),
      .environment = "prod",
      .rule_id = Uuid::parse("2dab8a2a-8c3e-4e5b-9fa0-3b4c5d6e7f80").value(),
      .rule_status = " Done ",
      .action = "approve",
      .outcome = RuleOutcome::Applied,
      .from = "NOT_DEPLOYED",
      .to = "DEPLOYMENT_APPROVED",
      .reason = std::nullopt,
      .approval_request_id = Uuid::parse("3ebc9b3b-9d4f-4f6c-a0b1-4c5d6e7f8091").value(),
  };
}

// Comparing the dumped text pins the key order as well as the values. A plain nlohmann::json sorts
// its keys and would put "action" first, so to_json has to return something that keeps insertion
// order.
TEST(JiraRuleResultJson, KeysInOrderWithAbsentValuesAsNull) {
  RuleResult refused = sample_result();
  refused.outcome = RuleOutcome::Refused;
  refused.from.reset();
  refused.to.reset();
  refused.approval_request_id.reset();
  refused.reason = "environment not approved by Jira";

  EXPECT_EQ(logic::to_json(std::vector{sample_result(), refused}).dump(),
            R"([{"featureId":"0b8f6e0e-6a1c-4c39-9d8e-1f2a3b4c5d6e","featureKey":"checkout",)"
            R"("environmentId":"1c9a7f1f-7b2d-4d4a-8e9f-2a3b4c5d6e7f","environment":"prod",)"
            R"("ruleId":"2dab8a2a-8c3e-4e5b-9fa0-3b4c5d6e7f80","ruleStatus":" Done ",)"
            R"("action":"approve","outcome":"applied","from":"NOT_DEPLOYED",)"
            R"("to":"DEPLOYMENT_APPROVED","reason":null,)"
            R"("approvalRequestId":"3ebc9b3b-9d4f-4f6c-a0b1-4c5d6e7f8091"},)"
            R"({"featureId":"0b8f6e0e-6a1c-4c39-9d8e-1f2a3b4c5d6e","featureKey":"checkout",)"
            R"("environmentId":"1c9a7f1f-7b2d-4d4a-8e9f-2a3b4c5d6e7f","environment":"prod",)"
            R"("ruleId":"2dab8a2a-8c3e-4e5b-9fa0-3b4c5d6e7f80","ruleStatus":" Done ",)"
            R"("action":"approve","outcome":"refused","from":null,"to":null,)"
            R"("reason":"environment not approved by Jira","approvalRequestId":null}])");
}

TEST(JiraRuleResultJson, EveryOutcomeReadsBackAsWritten) {
  std::vector<RuleResult> results;
  for (RuleOutcome outcome :
       {RuleOutcome::Applied, RuleOutcome::NoOp, RuleOutcome::Refused, RuleOutcome::Error}) {
    RuleResult result = sample_result();
    result.outcome = outcome;
    results.push_back(result);
  }
  // Going through text into a plain json sorts the keys, so the reader has to find them by name
  // and cannot lean on the order in which they were written.
  const json stored = json::parse(logic::to_json(results).dump());
  EXPECT_EQ(logic::read_rule_results(stored), results);
}

// A missing key and an explicit null mean the same for an optional: "from" is erased and "to" is
// null, and both read back as nullopt. Unknown keys do not spoil a result, which lets stored
// results carry more than the reader knows.
TEST(JiraRuleResultJson, OptionalKeysMayBeMissingAndOthersAreIgnored) {
  json stored = json::parse(logic::to_json(sample_result()).dump());
  stored.erase("from");
  stored.erase("approvalRequestId");
  stored["to"] = nullptr;
  stored["extra"] = {1, 2};

  RuleResult expected = sample_result();
  expected.from.reset();
  expected.to.reset();
  expected.approval_request_id.reset();
  EXPECT_EQ(logic::read_rule_results(json::array({stored})), std::vector{expected});
}

// Reading is all or nothing: in [good, 1] the good result is dropped along with the number, so a
// caller gets a complete list or an empty one, not a part.
TEST(JiraRuleResultJson, AnythingButAnArrayOfResultsReadsAsNone) {
  const json good = json::parse(logic::to_json(sample_result()).dump());
  // Both helpers change a copy, so each case differs from the good result in one key and fails for
  // that reason alone.
  auto with = [&](std::string_view key, json value) {
    json changed = good;
    changed[std::string(key)] = std::move(value);
    return changed;
  };
  auto without = [&](std::string_view key) {
    json changed = good;
    changed.erase(std::string(key));
    return changed;
  };
  // Some cases are near misses: "[]" is a JSON string and not an empty array, and "Applied"
  // differs from the written "applied" only by its capital, so outcomes are matched exactly.
  const std::vector<std::pair<std::string, json>> cases{
      {"an object", good},
      {"a string", "[]"},
      {"null", nullptr},
      {"a number in the array", json::array({good, 1})},
      {"a required key missing", json::array({good, without("ruleStatus")})},
      {"a required key null", json::array({with("featureKey", nullptr)})},
      {"an id that is no UUID", json::array({with("environmentId", "prod")})},
      {"an unknown outcome", json::array({with("outcome", "Applied")})},
      {"an optional key of the wrong type", json::array({with("reason", 7)})},
      {"a request id that is no UUID", json::array({with("approvalRequestId", "r-1")})},
  };
  for (const auto& [name, stored] : cases) {
    EXPECT_TRUE(logic::read_rule_results(stored).empty()) << name;
  }
  // An empty array is valid input with the same answer, so the return value does not tell "no
  // results" from "unreadable".
  EXPECT_TRUE(logic::read_rule_results(json::array()).empty());
}

// --- The engine --------------------------------------------------------------------------------

class JiraRulesTest : public testing::ExternalChangeDatabaseTest {
 protected:
  // Only builds the struct, without storing it; the engine gets it as an argument. Aliases,
  // approved environments and the feature-key field stay unset, and a test fills in what it needs
  // before the run.
  db::JiraIntegration make_integration() {
    db::JiraIntegration integration;
    integration.id = Uuid::v4();
    integration.team_id = team_;
    integration.name = "Payments Jira";
    integration.environment_field = std::string(kEnvironmentField);
    integration.actor_user_id = shadow_user_;
    return integration;
  }

  Uuid add_inactive_environment(const Uuid& team, const std::string& name) {
    const Uuid id = add_environment(team, name);
    run("UPDATE environments SET active = FALSE WHERE id = $1", id);
    return id;
  }

  // Links any flag to any issue without looking at the flag's team, which lets a test tie another
  // team's flag to the same issue.
  void link(const Uuid& feature, std::string_view issue = kIssue) {
    run("INSERT INTO feature_external_links (feature_id, system, external_key) "
        "VALUES ($1, 'jira', $2)",
        feature, issue);
  }

  // Without an environments argument the rule is unlimited, whereas an empty vector allows it
  // nowhere. Each call makes a new id, so a result can be traced to the rule behind it even when
  // two rules look alike.
  db::JiraStatusRule rule(std::string status, std::string action, std::int32_t position = 0,
                          std::optional<std::vector<Uuid>> environments = std::nullopt,
                          bool enabled = true) {
    return db::JiraStatusRule{.id = Uuid::v4(),
                              .integration_id = integration_.id,
                              .jira_status = std::move(status),
                              .action = std::move(action),
                              .environment_ids = std::move(environments),
                              .enabled = enabled,
                              .position = position};
  }

  // Passing nullopt as the status gives an event that carries none. The actor set here turns up
  // again in the approver stored with an approval request.
  logic::JiraInboundEvent event(json fields, std::optional<std::string> status = "Done") const {
    return logic::JiraInboundEvent{
        .issue_key = std::string(kIssue),
        .status = std::move(status),
        .actor = {.account_id = "5b10ac8d", .display_name = "Ada Lovelace"},
        .fields = std::move(fields),
    };
  }

  json environments_named(json value) const {
    return json{{std::string(kEnvironmentField), std::move(value)}};
  }

  // Reads integration_ at the time of the call, so changes made earlier in the test count. A
  // failed run is recorded and replaced by an empty one, since ASSERT macros cannot be used in a
  // function that returns a value. A test that expects the run to fail has to call engine_.run
  // itself.
  logic::JiraRuleRun run_rules(const std::vector<db::JiraStatusRule>& rules,
                               const logic::JiraInboundEvent& inbound) {
    auto outcome = engine_.run(integration_, rules, inbound);
    // The macro evaluates the streamed part only when the expectation fails, so error() is not
    // read on a successful outcome.
    EXPECT_TRUE(outcome) << outcome.error().debug();
    return outcome ? std::move(*outcome) : logic::JiraRuleRun{};
  }

  // Reads the status from the table, which checks what was really stored against what the result
  // claims.
  std::string stage_status(const Uuid& stage) {
    return scalar("SELECT status FROM features_pipeline_stages WHERE id = $1", stage);
  }

  // (feature key, environment name) of every result, in order.
  static std::vector<std::pair<std::string, std::string>> places(
      const std::vector<RuleResult>& results) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& result : results) seen.emplace_back(result.feature_key, result.environment);
    return seen;
  }

  static std::vector<std::string> environments_of(const std::vector<RuleResult>& results) {
    std::vector<std::string> names;
    for (const auto& result : results) names.push_back(result.environment);
    return names;
  }

  // Members are initialised in the order of their declaration, and the order matters: the
  // environments and the flag need team_, and make_integration reads team_ and shadow_user_.
  // Moving integration_ above them would copy ids that are not set yet. GoogleTest builds a new
  // fixture for each test, so these rows are added anew each time.
  Uuid team_ = add_team("payments");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid shadow_user_ = add_user("jira-integration-1");
  // Without stages every attempt is refused with "feature has no stage in this environment":
  // enough to see where the engine acted.
  Uuid checkout_ = add_feature(team_, "checkout");
  db::JiraIntegration integration_ = make_integration();
  // The engine owns its repositories, but they share the fixture's pool with the helpers above, so
  // it works on the same database that the tests fill.
  logic::JiraRuleEngine engine_{std::make_unique<db::EnvironmentRepository>(pool_),
                                std::make_unique<db::ExternalLinkRepository>(pool_),
                                std::make_unique<db::FeatureRepository>(pool_),
                                make_external_changes(updates_.sender())};
};

// --- Environments ------------------------------------------------------------------------------

struct EnvironmentCase {
  std::string name;
  json value;  // of the environment field
  // Names of the environments acted on, in the order of the results and each listed once.
  std::vector<std::string> resolved;
  // The issue's own texts, trimmed but in their original case: "OLD" stays "OLD", and " nowhere "
  // becomes "nowhere".
  std::vector<std::string> unknown;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one the fixture already derives from.
class JiraRuleEnvironmentTest : public JiraRulesTest,
                                public ::testing::WithParamInterface<EnvironmentCase> {};

// One unlimited rule and one linked flag give one result per resolved environment, so the names in
// the results are the resolved list itself.
TEST_P(JiraRuleEnvironmentTest, ResolvesTheIssuesValues) {
  const Uuid legacy = add_inactive_environment(team_, "legacy");
  add_environment(team_, "Old");  // active, but the alias "old" decides first
  add_inactive_environment(team_, "dormant");
  // Two environments are called "sandbox", one in another team and one in this team. The alias
  // below points to the foreign one, so the case shows whether the alias or the team's own name is
  // followed.
  const Uuid foreign = add_environment(add_team("other"), "sandbox");
  add_environment(team_, "sandbox");
  // Keys are padded and capitalised on purpose, as matching trims and lower-cases both sides.
  // "Stage" and "stage " become the same text but lead to different environments, which makes the
  // choice between them visible.
  integration_.environment_aliases = {{"  PRODUCTION ", prod_}, {"live", prod_},
                                      {"old", legacy},          {"sandbox", foreign},
                                      {"Stage", staging_},      {"stage ", prod_}};
  link(checkout_);

  const auto done =
      run_rules({rule("Done", "request")}, event(environments_named(GetParam().value)));
  EXPECT_EQ(environments_of(done.results), GetParam().resolved);
  EXPECT_EQ(done.unknown_environments, GetParam().unknown);
  for (const auto& result : done.results) {
    // Holds because the cases resolve to prod and staging only. A case that resolves to a third
    // environment needs this line extended.
    EXPECT_EQ(result.environment_id, result.environment == "prod" ? prod_ : staging_);
  }
}

// Resolved environments are merged by where they lead, not by their text: "production", "
// Production\t" and "LIVE" are three values and two aliases but a single prod. Unknown values are
// not merged, so "nowhere" is reported twice. A matching alias is final: when its target is
// inactive or foreign, the value counts as unknown, and the names are not tried afterwards.
INSTANTIATE_TEST_SUITE_P(
    Values, JiraRuleEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"alias_in_any_case_and_spacing_once",
                        json::array({"production", " Production\t", "LIVE"}),
                        {"prod"},
                        {}},
        EnvironmentCase{"name_in_any_case_once", json::array({"PROD", " prod "}), {"prod"}, {}},
        EnvironmentCase{
            "issue_order_kept", json::array({"staging", "prod"}), {"staging", "prod"}, {}},
        EnvironmentCase{"alias_to_an_inactive_environment_is_unknown_despite_an_active_name",
                        "OLD",
                        {},
                        {"OLD"}},
        EnvironmentCase{"alias_to_another_teams_environment_is_unknown_despite_an_own_name",
                        "sandbox",
                        {},
                        {"sandbox"}},
        EnvironmentCase{"inactive_environment_by_name_is_unknown", "dormant", {}, {"dormant"}},
        EnvironmentCase{"unknown_values_keep_repeats_in_order",
                        json::array({"nowhere", "prod", {{"value", " nowhere "}}}),
                        {"prod"},
                        {"nowhere", "nowhere"}},
        EnvironmentCase{"select_objects",
                        json::array({{{"value", "Staging"}}, {{"name", "prod"}}}),
                        {"staging", "prod"},
                        {}},
        // "Stage" sorts before "stage " byte for byte, so its environment is taken.
        EnvironmentCase{"first_alias_key_in_byte_order_decides", " STAGE", {"staging"}, {}},
        EnvironmentCase{"field_null", nullptr, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(JiraRulesTest, NamesAreComparedInUnicodeLowerCase) {
  const Uuid doctors = add_environment(team_, "Ärzte");
  link(checkout_);

  const auto done = run_rules({rule("Done", "request")}, event(environments_named("ÄRZTE")));
  ASSERT_EQ(done.results.size(), 1U);
  EXPECT_EQ(done.results[0].environment_id, doctors);
  // The result carries the stored name of the environment, not the spelling used in the issue.
  EXPECT_EQ(done.results[0].environment, "Ärzte");
}

// --- Flags -------------------------------------------------------------------------------------

TEST_F(JiraRulesTest, LinkedFlagsAndTheFeatureKeyFieldEachCountOnce) {
  integration_.feature_key_field = std::string(kFeatureField);
  const Uuid ledger = add_feature(team_, "ledger");
  link(checkout_);
  // Neither of these two links may lead to a result: the first belongs to another issue, the
  // second to another team's flag.
  link(add_feature(team_, "refunds"), "PAY-43");
  link(add_feature(add_team("other"), "wallet"));  // the same issue, another team's flag

  // The link already supplies checkout, so its key in the field adds nothing. " ledger " is
  // trimmed and found, and the later "ledger" is a repeat. The other four entries match no flag of
  // the team and are reported in the order of the issue, repeats included.
  const auto done =
      run_rules({rule("Done", "request")},
                event({{std::string(kEnvironmentField), "prod"},
                       {std::string(kFeatureField), json::array({"checkout",
                                                                 "missing",
                                                                 {{"value", " ledger "}},
                                                                 "CHECKOUT",
                                                                 "ledger",
                                                                 "wallet",
                                                                 "missing"})}}));
  EXPECT_EQ(places(done.results), (std::vector<std::pair<std::string, std::string>>{
                                      {"checkout", "prod"}, {"ledger", "prod"}}));
  EXPECT_EQ(done.results[1].feature_id, ledger);
  // Keys match exactly: "CHECKOUT" is no flag of the team, and neither is the other team's.
  EXPECT_EQ(done.unknown_features,
            (std::vector<std::string>{"missing", "CHECKOUT", "wallet", "missing"}));
}

// checkout is not linked here, so the field would be the only way to reach it. The empty list of
// unknown features alone would not show that the field was ignored, as "checkout" exists; the
// empty results do.
TEST_F(JiraRulesTest, TheFeatureKeyFieldIsReadOnlyWhenTheIntegrationNamesOne) {
  const auto done = run_rules(
      {rule("Done", "request")},
      event({{std::string(kEnvironmentField), "prod"}, {std::string(kFeatureField), "checkout"}}));
  EXPECT_TRUE(done.results.empty());
  EXPECT_TRUE(done.unknown_features.empty());
}

TEST_F(JiraRulesTest, LookupsRunAndReportWhateverTheStatus) {
  integration_.feature_key_field = std::string(kFeatureField);
  link(checkout_);
  // Neither value can be resolved, so each lookup has something to report and no place is left to
  // act on.
  const json fields{{std::string(kEnvironmentField), "nowhere"},
                    {std::string(kFeatureField), "missing"}};

  for (const auto& status :
       {std::optional<std::string>("In Review"), std::optional<std::string>()}) {
    const auto done =
        run_rules({rule("Done", "request"), rule("", "request")}, event(fields, status));
    EXPECT_TRUE(done.results.empty());
    EXPECT_EQ(done.unknown_environments, std::vector<std::string>{"nowhere"});
    EXPECT_EQ(done.unknown_features, std::vector<std::string>{"missing"});
  }
}

// Without environments there is no place to act, even though checkout is linked. An absent field
// has no values, so it adds nothing to the unknown environments, and the flag lookup still runs.
TEST_F(JiraRulesTest, WithoutTheEnvironmentFieldNothingActsButUnknownKeysAreReported) {
  integration_.feature_key_field = std::string(kFeatureField);
  link(checkout_);

  const auto done =
      run_rules({rule("Done", "request")}, event({{std::string(kFeatureField), "missing"}}));
  EXPECT_TRUE(done.results.empty());
  EXPECT_TRUE(done.unknown_environments.empty());
  EXPECT_EQ(done.unknown_features, std::vector<std::string>{"missing"});
}

// --- Rules -------------------------------------------------------------------------------------

TEST_F(JiraRulesTest, ResultsRunByRulePositionThenFlagThenEnvironment) {
  integration_.feature_key_field = std::string(kFeatureField);
  add_feature(team_, "ledger");
  link(checkout_);
  // Shares position 2 with tied and comes before it in the list handed to the engine. Equal
  // positions must keep that order, so the sort by position has to be stable.
  const auto second = rule(" DONE ", "rollback", 2);
  const auto first = rule("done", "request", 1);
  const auto tied = rule("Done", "deploy", 2);

  // The disabled rule has the lowest position and would open the results if it were not left out.
  // Three rules on two flags in two environments remain, which makes 12 results.
  const auto done =
      run_rules({second, first, rule("Done", "approve", 0, std::nullopt, false), tied},
                event({{std::string(kEnvironmentField), json::array({"staging", "prod"})},
                       {std::string(kFeatureField), "ledger"}}));
  const std::vector<std::pair<std::string, std::string>> each_rule{
      {"checkout", "staging"}, {"checkout", "prod"}, {"ledger", "staging"}, {"ledger", "prod"}};
  ASSERT_EQ(done.results.size(), 12U);
  for (std::size_t index = 0; index < done.results.size(); ++index) {
    // Results 0 to 3 belong to first, 4 to 7 to second and 8 to 11 to tied, while index % 4 walks
    // flags and environments within a rule. Index 6, for example, is second acting on ledger in
    // staging.
    const auto& expected_rule = index < 4 ? first : index < 8 ? second : tied;
    EXPECT_EQ(done.results[index].rule_id, expected_rule.id) << index;
    // The status is quoted as the rule spells it, here " DONE ", and not as the event does.
    EXPECT_EQ(done.results[index].rule_status, expected_rule.jira_status) << index;
    EXPECT_EQ(done.results[index].action, expected_rule.action) << index;
    EXPECT_EQ((std::pair{done.results[index].feature_key, done.results[index].environment}),
              each_rule[index % 4])
        << index;
  }
}

TEST_F(JiraRulesTest, TwoLinkedFlagsInTwoEnvironmentsFollowTheLinkOrder) {
  const Uuid ledger = add_feature(team_, "ledger");
  link(checkout_);
  link(ledger);
  // Asks the repository for its order instead of assuming that links come back as inserted; the
  // expected places are built from this answer.
  auto linked = db::ExternalLinkRepository(pool_).find_linked_features(team_, "jira", kIssue);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 2U);

  const auto done = run_rules({rule("Done", "request")},
                              event(environments_named(json::array({"prod", "staging"}))));
  ASSERT_EQ(done.results.size(), 4U);
  // Each flag passes through all the environments before the next flag begins, and the
  // environments follow the issue, which names prod first.
  const std::vector<std::pair<Uuid, Uuid>> expected{{(*linked)[0], prod_},
                                                    {(*linked)[0], staging_},
                                                    {(*linked)[1], prod_},
                                                    {(*linked)[1], staging_}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ((std::pair{done.results[index].feature_id, done.results[index].environment_id}),
              expected[index])
        << index;
  }
}

TEST_F(JiraRulesTest, OnlyEnabledRulesOfTheStatusWithAKnownActionAct) {
  link(checkout_);
  const json fields = environments_named("prod");
  struct Case {
    std::string name;
    db::JiraStatusRule rule;
    std::string status;
    bool acts;
  };
  // Status and action are matched differently. Statuses are trimmed and compared without regard to
  // case, so "  ready FOR prod " meets "Ready for Prod". Actions must match exactly, so "Deploy"
  // and " deploy" do nothing and leave no result either.
  const std::vector<Case> cases{
      {"status in another case and spacing", rule("  ready FOR prod ", "request"), "Ready for Prod",
       true},
      {"status in Unicode case", rule("GEPRÜFT", "request"), "geprüft", true},
      {"another status", rule("Done", "request"), "Done!", false},
      {"disabled", rule("Done", "request", 0, std::nullopt, false), "Done", false},
      {"capitalised action", rule("Done", "Deploy"), "Done", false},
      {"padded action", rule("Done", " deploy"), "Done", false},
      {"unknown action", rule("Done", "merge"), "Done", false},
  };
  for (const auto& c : cases) {
    const auto done = run_rules({c.rule}, event(fields, c.status));
    EXPECT_EQ(done.results.size(), c.acts ? 1U : 0U) << c.name;
  }
}

TEST_F(JiraRulesTest, ARulesEnvironmentsLimitWhereItActs) {
  link(checkout_);
  const json fields = environments_named(json::array({"prod", "staging"}));
  const Uuid elsewhere = add_environment(team_, "qa");

  // The rule acts where its own list and the issue's environments overlap: {staging, qa} and
  // {prod, staging} share staging. Being listed in the rule does not bring qa in when the issue
  // does not name it.
  EXPECT_EQ(
      environments_of(
          run_rules({rule("Done", "request", 0, std::vector{staging_, elsewhere})}, event(fields))
              .results),
      std::vector<std::string>{"staging"});
  // An empty list allows no environment at all, unlike a missing list, which sets no limit.
  EXPECT_TRUE(
      run_rules({rule("Done", "request", 0, std::vector<Uuid>{})}, event(fields)).results.empty());
  EXPECT_TRUE(run_rules({rule("Done", "request", 0, std::vector{elsewhere})}, event(fields))
                  .results.empty());
}

// --- Outcomes ----------------------------------------------------------------------------------

TEST_F(JiraRulesTest, EachAnswerOfTheChangeBecomesItsResult) {
  // Only prod accepts Jira's approval. Staging is left out, so the same rule is applied in one
  // environment and refused in the other.
  integration_.jira_approved_environment_ids = {prod_};
  link(checkout_);
  const Uuid prod_stage = add_stage(checkout_, prod_, 0);
  const Uuid staging_stage = add_stage(checkout_, staging_, 1);
  const Uuid qa = add_environment(team_, "qa");  // no stage there

  const auto approve = rule("Done", "approve");
  // The approval runs in prod, staging and qa, then the request in staging alone: results 0 to 2
  // come from the first rule and result 3 from the second.
  const auto done = run_rules({approve, rule("Done", "request", 1, std::vector{staging_})},
                              event(environments_named(json::array({"prod", "staging", "qa"}))));
  ASSERT_EQ(done.results.size(), 4U);

  // Trusted: Jira's word approves the deployment it asked for.
  EXPECT_EQ(done.results[0].outcome, RuleOutcome::Applied);
  EXPECT_EQ(done.results[0].from, "NOT_DEPLOYED");
  EXPECT_EQ(done.results[0].to, "DEPLOYMENT_APPROVED");
  EXPECT_EQ(done.results[0].reason, std::nullopt);
  EXPECT_EQ(stage_status(prod_stage), "DEPLOYMENT_APPROVED");

  // Comparing the whole struct also checks what is not listed: a refusal has no from, no to and no
  // approval request.
  EXPECT_EQ(done.results[1], (RuleResult{.feature_id = checkout_,
                                         .feature_key = "checkout",
                                         .environment_id = staging_,
                                         .environment = "staging",
                                         .rule_id = approve.id,
                                         .rule_status = "Done",
                                         .action = "approve",
                                         .outcome = RuleOutcome::Refused,
                                         .reason = "environment not approved by Jira"}));
  EXPECT_EQ(done.results[2].environment_id, qa);
  EXPECT_EQ(done.results[2].outcome, RuleOutcome::Refused);
  // qa is not among the approved environments either, so a missing stage is reported ahead of the
  // missing approval.
  EXPECT_EQ(done.results[2].reason, "feature has no stage in this environment");

  // The second rule asks for a deployment in staging, which the refused approval left alone.
  EXPECT_EQ(done.results[3].outcome, RuleOutcome::Applied);
  EXPECT_EQ(done.results[3].environment, "staging");
  EXPECT_EQ(done.results[3].from, "NOT_DEPLOYED");
  EXPECT_EQ(stage_status(staging_stage), done.results[3].to);

  // The same delivery again finds nothing left to do in prod.
  const auto again = run_rules({approve}, event(environments_named("prod")));
  ASSERT_EQ(again.results.size(), 1U);
  EXPECT_EQ(again.results[0].outcome, RuleOutcome::NoOp);
  // A change with nothing to do gives the current status as both from and to, which sets it apart
  // from a refusal, where both are empty.
  EXPECT_EQ(again.results[0].from, "DEPLOYMENT_APPROVED");
  EXPECT_EQ(again.results[0].to, "DEPLOYMENT_APPROVED");
  EXPECT_EQ(again.results[0].reason, std::nullopt);
  EXPECT_EQ(again.results[0].approval_request_id, std::nullopt);
}

TEST_F(JiraRulesTest, TheChangeIsMadeInTheShadowUsersNameWithJirasStatusAndActor) {
  // The request then waits for Jira's approval.
  add_approval_policy(team_);
  integration_.jira_approved_environment_ids = {prod_};
  link(checkout_);
  add_stage(checkout_, prod_, 0);

  // The rule and the event spell the status differently on purpose: the stored reason and approver
  // below must quote the event's "Ready for Prod", not the rule's text.
  const auto done = run_rules({rule("ready for prod", "approve")},
                              event(environments_named("prod"), "Ready for Prod"));
  ASSERT_EQ(done.results.size(), 1U);
  ASSERT_EQ(done.results[0].outcome, RuleOutcome::Applied) << done.results[0].reason.value_or("");
  // The queries name no particular request, so they rely on this run having created the only one.
  const Uuid request = Uuid::parse(scalar("SELECT id FROM approval_requests")).value();
  EXPECT_EQ(done.results[0].approval_request_id, request);
  EXPECT_EQ(scalar("SELECT requested_by FROM approval_requests"), shadow_user_.to_string());
  EXPECT_EQ(scalar("SELECT external_ref FROM approval_requests"), kIssue);
  EXPECT_EQ(scalar("SELECT request_reason FROM approval_requests"), "Jira status 'Ready for Prod'");
  // Parsing the column before comparing makes the check independent of the key order and spacing
  // in the stored text.
  EXPECT_EQ(json::parse(scalar("SELECT external_approver::text FROM approval_requests")),
            (json{{"system", "jira"},
                  {"account_id", "5b10ac8d"},
                  {"display_name", "Ada Lovelace"},
                  {"issue_key", kIssue},
                  {"status", "Ready for Prod"}}));
}

TEST_F(JiraRulesTest, AFailedChangeBecomesAnErrorResultAndTheRunGoesOn) {
  run("CREATE FUNCTION refuse_stage_write() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'stage write refused'; END $$");
  // Only updates of prod's stages fail; inserting stages and updating staging still work. The id
  // is written into the statement because PostgreSQL takes no bind parameters in CREATE TRIGGER.
  run("CREATE TRIGGER refuse_stage_write BEFORE UPDATE ON features_pipeline_stages "
      "FOR EACH ROW WHEN (OLD.environment_id = '" +
      prod_.to_string() + "') EXECUTE FUNCTION refuse_stage_write()");
  link(checkout_);
  const Uuid prod_stage = add_stage(checkout_, prod_, 0);
  const Uuid staging_stage = add_stage(checkout_, staging_, 1);
  // Has to exist before the run so that the engine's warning is captured.
  testing::LogCapture logs;

  const auto done = run_rules({rule("Done", "request")},
                              event(environments_named(json::array({"prod", "staging"}))));
  ASSERT_EQ(done.results.size(), 2U);
  EXPECT_EQ(done.results[0].outcome, RuleOutcome::Error);
  // The reason is a general text. The trigger's own message, "stage write refused", does not reach
  // the result.
  EXPECT_EQ(done.results[0].reason, "Database error occurred");
  EXPECT_EQ(done.results[0].from, std::nullopt);
  EXPECT_EQ(done.results[0].to, std::nullopt);
  EXPECT_EQ(stage_status(prod_stage), "NOT_DEPLOYED");
  // PostgreSQL rejects further statements in a transaction after an error until it is rolled back,
  // so this success needs the failed attempt in prod to have been undone or kept separate first.
  EXPECT_EQ(done.results[1].outcome, RuleOutcome::Applied);
  EXPECT_EQ(stage_status(staging_stage), done.results[1].to);

  EXPECT_TRUE(
      logs.contains(spdlog::level::warn,
                    fmt::format("Jira integration {}: request on feature checkout in prod failed: "
                                "Database error occurred",
                                integration_.id)));
  for (const auto& record : logs.records()) {
    // Other components may log during the run as well, so only the engine's own messages are held
    // to its log target.
    if (record.message.starts_with("Jira integration")) {
      EXPECT_EQ(record.target, logic::kJiraRulesLogTarget);
    }
  }
}

TEST_F(JiraRulesTest, AFailedLookupEndsTheRunBeforeAnythingChanges) {
  integration_.feature_key_field = std::string(kFeatureField);
  add_feature(team_, "ledger");
  link(checkout_);
  const Uuid stage = add_stage(checkout_, prod_, 0);
  const json fields{{std::string(kEnvironmentField), "prod"},
                    {std::string(kFeatureField), "ledger"}};
  // Each lookup in turn loses its table; those before it still answer. The flag read by key is
  // the only one that reads the dependency edges.
  const std::vector<std::string> tables{"environments", "feature_external_links",
                                        "feature_dependencies"};
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    run(fmt::format("ALTER TABLE {0} RENAME TO {0}_gone", table));
    auto outcome = engine_.run(integration_, {rule("Done", "request")}, event(fields));
    // The table gets its name back before the assertions, because a failing ASSERT leaves the test
    // at once and would otherwise leave the table renamed for whatever runs next.
    run(fmt::format("ALTER TABLE {0}_gone RENAME TO {0}", table));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  }
  // checkout has a stage in prod, so a change made before a failing lookup would show up here.
  EXPECT_EQ(stage_status(stage), "NOT_DEPLOYED");
  // With every table back the same delivery acts.
  EXPECT_EQ(run_rules({rule("Done", "request")}, event(fields)).results.size(), 2U);
}

}  // namespace
}  // namespace quorvel::jira_rules_test
