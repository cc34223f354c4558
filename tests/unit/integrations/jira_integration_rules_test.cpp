// The rules every Jira integration setting passes, without a database: the name, the base URL
// (as a link and as a Jira site without credentials, query or fragment), Jira field ids, the
// alias map and the environment ids checked against the team's environments.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logic/integrations/jira/jira_integration.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"
#include "logic/link_url.hpp"

namespace quorvel::jira_integration_rules_test {
namespace {

const Uuid kProduction = Uuid::parse("6f1c1f4e-8a7b-4c55-9d0e-1a2b3c4d5e6f").value();
const Uuid kStaging = Uuid::parse("0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d").value();
const Uuid kOtherTeam = Uuid::parse("11111111-2222-4333-8444-555555555555").value();

const logic::TeamEnvironmentIds kTeam = {kProduction, kStaging};

// The refusal's text, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().text();
}

TEST(JiraIntegrationNameTest, IsTrimmedAndCountedInCharacters) {
  EXPECT_EQ(logic::validate_integration_name("  Payments Jira \t").value(), "Payments Jira");
  EXPECT_EQ(logic::validate_integration_name(std::string(100, 'n')).value(), std::string(100, 'n'));
  // 100 two-byte characters are 100 characters.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";
  EXPECT_TRUE(logic::validate_integration_name(accented));
  for (const std::string& refused :
       {std::string(), std::string("   \u3000 "), std::string(101, 'n'), accented + "é"}) {
    EXPECT_EQ(outcome(logic::validate_integration_name(refused)),
              "name must be 1 to 100 characters")
        << refused;
  }
}

TEST(JiraLinkUrlTest, AcceptsHttpAndHttpsUrlsAsGiven) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stored;  // none: nothing stored
    std::string answer;
  };
  const std::string long_path = "https://jira.example.com/" + std::string(2048 - 25, 'a');
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "ok"},
      {"", std::nullopt, "ok"},
      {"   ", std::nullopt, "ok"},
      {" https://Jira.Example.com/a ", "https://Jira.Example.com/a", "ok"},
      {"http://jira.internal:8080", "http://jira.internal:8080", "ok"},
      {long_path, long_path, "ok"},
      {long_path + "a", std::nullopt, "url must be at most 2048 characters"},
      {"not a url", std::nullopt, "url must be a valid URL"},
      {"jira.example.com", std::nullopt, "url must be a valid URL"},
      {"https://", std::nullopt, "url must be a valid URL"},
      {"ftp://files.example.com/x", std::nullopt, "url must be an http or https URL"},
      {"mailto:someone@example.com", std::nullopt, "url must be an http or https URL"},
      {"file:///etc/passwd", std::nullopt, "url must be an http or https URL"},
  };
  for (const auto& c : cases) {
    const auto result = logic::validate_link_url(c.text);
    EXPECT_EQ(outcome(result), c.answer) << c.text.value_or("<none>");
    if (result) {
      EXPECT_EQ(*result, c.stored) << c.text.value_or("<none>");
    }
  }
}

TEST(JiraBaseUrlComponentsTest, RefusesCredentialsQueryAndFragment) {
  constexpr std::string_view kRefused =
      "Jira base URL must not contain credentials, a query or a fragment";
  struct Case {
    std::optional<std::string> text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"https://jira.example.com", true},
      {"https://jira.example.com/path/to/jira/", true},
      {"https://jira.example.com:8443/x%3Fy", true},
      // No URL at all is the link rules' business.
      {"not a url", true},
      {"https://admin@jira.example.com", false},
      {"https://admin:secret@jira.example.com", false},
      {"https://:secret@jira.example.com", false},
      {"https://jira.example.com/?token=abc", false},
      {"https://jira.example.com/#frag", false},
      {"https://jira.example.com/?", false},
      {"https://jira.example.com#", false},
      {"https://jira.example.com/path?#", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(logic::validate_base_url_components(c.text)),
              c.accepted ? "ok" : std::string(kRefused))
        << c.text.value_or("<none>");
  }
}

TEST(JiraFieldIdTest, AcceptsLabelsCustomFieldIdsAndSystemNames) {
  const std::string refusal =
      "environmentField must be 'labels', a custom field id such as 'customfield_10042' or a "
      "system field name made of a-z and _";
  struct Case {
    std::string text;
    std::optional<std::string> accepted;  // none: refused
  };
  const std::vector<Case> cases = {
      {"labels", "labels"},
      {"  labels  ", "labels"},
      {"customfield_10042", "customfield_10042"},
      {"fix_versions", "fix_versions"},
      {"_", "_"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::nullopt},
      {"", std::nullopt},
      {"customfield_", std::nullopt},
      {"customfield_1a", std::nullopt},
      {"customfield", std::nullopt},
      {"customfield_x", std::nullopt},
      {"customfields", std::nullopt},
      {"Labels", std::nullopt},
      {"fix versions", std::nullopt},
      {"fix-versions", std::nullopt},
      {"label5", std::nullopt},
      {"labels\n", "labels"},
  };
  for (const auto& c : cases) {
    const auto result = logic::validate_jira_field_id("environmentField", c.text);
    if (c.accepted) {
      EXPECT_EQ(result.value_or("<refused>"), *c.accepted) << c.text;
    } else {
      EXPECT_EQ(outcome(result), refusal) << c.text;
    }
  }
}

TEST(JiraFeatureKeyFieldTest, BlankMeansNoneAtCreationAndClearInAnUpdate) {
  using Kind = logic::FeatureKeyFieldChange::Kind;
  EXPECT_EQ(logic::validate_feature_key_field(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(logic::validate_feature_key_field("  ").value(), std::nullopt);
  EXPECT_EQ(logic::validate_feature_key_field(" customfield_7 ").value(), "customfield_7");
  EXPECT_EQ(outcome(logic::validate_feature_key_field("Key")),
            "featureKeyField must be 'labels', a custom field id such as 'customfield_10042' or "
            "a system field name made of a-z and _");

  EXPECT_EQ(logic::validate_feature_key_field_update(std::nullopt).value().kind, Kind::Keep);
  EXPECT_EQ(logic::validate_feature_key_field_update("").value().kind, Kind::Clear);
  const auto set = logic::validate_feature_key_field_update(" summary ").value();
  EXPECT_EQ(set.kind, Kind::Set);
  EXPECT_EQ(set.value, "summary");
  EXPECT_FALSE(logic::validate_feature_key_field_update("customfield"));
}

TEST(JiraEnvironmentIdsTest, AcceptOnlyTheTeamsEnvironments) {
  const auto field = "jiraApprovedEnvironmentIds";
  const auto padded_upper = "  " + [] {
    std::string text = kProduction.to_string();
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }() + " ";
  // Repeats are one id; the first occurrence keeps its place.
  EXPECT_EQ(logic::parse_environment_ids({kStaging.to_string(), padded_upper, kStaging.to_string()},
                                         kTeam, field)
                .value(),
            (std::vector<Uuid>{kStaging, kProduction}));
  EXPECT_EQ(logic::parse_environment_ids({}, {}, field).value(), std::vector<Uuid>{});

  struct Case {
    std::vector<std::string> texts;
    logic::TeamEnvironmentIds team;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{kOtherTeam.to_string()},
       kTeam,
       "jiraApprovedEnvironmentIds: '" + kOtherTeam.to_string() +
           "' is not an environment of this team"},
      {{" not-a-uuid "},
       kTeam,
       "jiraApprovedEnvironmentIds: ' not-a-uuid ' is not an environment of this team"},
      {{kProduction.to_string()},
       {},
       "jiraApprovedEnvironmentIds: '" + kProduction.to_string() +
           "' is not an environment of this team"},
      // The first failing text is the one named.
      {{kProduction.to_string(), "x", "y"},
       kTeam,
       "jiraApprovedEnvironmentIds: 'x' is not an environment of this team"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(logic::parse_environment_ids(c.texts, c.team, field)), c.refusal);
  }
}

TEST(JiraEnvironmentAliasesTest, KeysAreTrimmedAndUniqueIgnoringCase) {
  const auto production = kProduction.to_string();
  const auto accepted = logic::validate_environment_aliases(
      {{" Production ", production}, {"QA", " " + kStaging.to_string()}}, kTeam);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, (db::JiraEnvironmentAliases{{"Production", kProduction}, {"QA", kStaging}}));
  EXPECT_TRUE(logic::validate_environment_aliases({}, {}).value().empty());

  struct Case {
    std::map<std::string, std::string> aliases;
    logic::TeamEnvironmentIds team;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{{"   ", production}}, kTeam, "environmentAliases keys must be 1 to 100 characters"},
      {{{std::string(101, 'k'), production}},
       kTeam,
       "environmentAliases keys must be 1 to 100 characters"},
      // "Prod" sorts before "prod ", which is reported trimmed.
      {{{"Prod", production}, {"prod ", production}},
       kTeam,
       "environmentAliases has 'prod' more than once (keys are compared ignoring case)"},
      // Full Unicode lower-casing: "É" and "é" are one key.
      {{{"ÉTÉ", production}, {"été", production}},
       kTeam,
       "environmentAliases has 'été' more than once (keys are compared ignoring case)"},
      {{{"Production", kOtherTeam.to_string()}},
       kTeam,
       "environmentAliases: '" + kOtherTeam.to_string() + "' is not an environment of this team"},
      {{{"Production", production}},
       {},
       "environmentAliases: '" + production + "' is not an environment of this team"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(logic::validate_environment_aliases(c.aliases, c.team)), c.refusal);
  }
}

}  // namespace
}  // namespace quorvel::jira_integration_rules_test
