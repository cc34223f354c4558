// The rules of Jira write-back and of a move to another Jira site, without a database: the
// origin that decides whether two base URLs name one site, the base URL write-back sends to, the
// account e-mail and auth kinds, the columns an integration update lists as changed, and the
// request bodies of the two changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logic/integrations/jira/jira_integration_update.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_settings.hpp"
#include "logic/link_url.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/integrations/jira_writeback.hpp"

namespace quorvel::jira_writeback_rules_test {
namespace {

using nlohmann::json;

// The refusal's text, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  // A table row can thus hold either "ok" or the exact words of a refusal, and a change to the
  // wording of an error fails the row as surely as a changed verdict.
  return result ? "ok" : result.error().text();
}

std::string origin(const std::optional<std::string>& url) {
  return logic::url_origin_text(url).value_or("<nothing>");
}

// A port is weighed against the default of its own scheme, which is why the rows cross the two:
// 443 drops out under https but stays under http, and 80 the other way round. A port that does not
// fit in 16 bits spoils the whole URL, so 65536 gives no origin at all and not one without a port.
TEST(JiraUrlOriginTest, IsTheSchemeHostAndAPortThatIsNotTheDefault) {
  struct Case {
    std::optional<std::string> url;
    std::string origin;
  };
  // Percent escapes in the host are decoded before the name is lowered: "ex%41mple.com" becomes
  // "exAmple.com" and then "example.com". In the same way "b%C3%BCcher" becomes "bücher" first and
  // only then punycode, so four spellings of that host end in one origin.
  const std::vector<Case> cases = {
      {"https://jira.example.com", "https://jira.example.com"},
      {"https://jira.example.com/secure/Dashboard.jspa", "https://jira.example.com"},
      // The default port is left out, also when written with leading zeros.
      {"https://jira.example.com:443/jira", "https://jira.example.com"},
      {"https://jira.example.com:0443", "https://jira.example.com"},
      {"http://jira.example.com:80", "http://jira.example.com"},
      {"https://jira.example.com:8443", "https://jira.example.com:8443"},
      {"http://jira.example.com:443", "http://jira.example.com:443"},
      {"https://jira.example.com:80", "https://jira.example.com:80"},
      {"ws://jira.example.com:80", "ws://jira.example.com"},
      {"wss://jira.example.com:443", "wss://jira.example.com"},
      {"ftp://jira.example.com:21", "ftp://jira.example.com"},
      // Scheme and host in lower case, as parsing writes them.
      {"HTTPS://Jira.Example.COM/Path", "https://jira.example.com"},
      {"https://ex%41mple.com", "https://example.com"},
      // International names in punycode, whatever their case.
      {"https://bücher.example/x", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://b%C3%BCcher.example", "https://xn--bcher-kva.example"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      // User, path, query and fragment are no part of the origin.
      {"https://admin:pw@jira.example.com/a?b#c", "https://jira.example.com"},
      {"  https://jira.example.com  ", "https://jira.example.com"},
      // Schemes whose origin is opaque.
      {"mailto:jira@example.com", "null"},
      {"file:///srv/jira", "null"},
      {"jira://site/x", "null"},
      // No URL at all.
      {std::nullopt, "<nothing>"},
      {"", "<nothing>"},
      {"jira.example.com", "<nothing>"},
      {"https://", "<nothing>"},
      {"https://jira.example.com:65536", "<nothing>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin(c.url), c.origin) << c.url.value_or("<none>");
  }
}

// Path, letter case, a written default port and the spelling of an international name do not make
// another site; scheme, port and host do. Going from no URL to a URL, or back, counts as a move
// too.
TEST(JiraUrlOriginTest, TellsOneSiteFromAnother) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> sent;
    bool same_site;
  };
  const std::vector<Case> cases = {
      {"https://jira.example.com/a", "https://JIRA.example.com/b", true},
      {"https://jira.example.com", "https://jira.example.com:443", true},
      {"https://bücher.example", "https://xn--bcher-kva.example/x", true},
      {std::nullopt, std::nullopt, true},
      {"https://jira.example.com", "http://jira.example.com", false},
      {"https://jira.example.com", "https://jira.example.com:8443", false},
      {"https://jira.example.com", "https://jira.example.org", false},
      {"https://jira.example.com", std::nullopt, false},
      {std::nullopt, "https://jira.example.com", false},
  };
  for (const auto& c : cases) {
    // The optionals themselves are compared, not the marker texts of the helper above. Two empty
    // optionals are equal, which makes the row without any URL the same site, and an empty one
    // never equals one that holds a value.
    EXPECT_EQ(logic::url_origin_text(c.stored) == logic::url_origin_text(c.sent), c.same_site)
        << c.stored.value_or("<none>") << " / " << c.sent.value_or("<none>");
  }
}

// The rows also fix the order of the checks: a missing URL, then one that does not parse, then
// credentials, query or fragment, and the scheme last. An empty part still counts as present, so
// "/?" and a bare "#" are refused, and so is a password without a user name.
TEST(JiraWritebackBaseUrlTest, MustBeAnHttpsSiteWithoutCredentialsQueryOrFragment) {
  const std::string required = "jira base URL is required while write-back is enabled";
  const std::string invalid = "jira base URL must be a valid URL";
  // This text begins with a capital letter and the others do not. The comparison is of whole
  // texts, so the difference matters here.
  const std::string components =
      "Jira base URL must not contain credentials, a query or a fragment";
  // The same text answers ftp and mailto even where plain http is allowed: the switch lets in http
  // and no other scheme of the table.
  const std::string https = "jira base URL must be an https URL";
  struct Case {
    std::optional<std::string> url;
    bool allow_insecure_http;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"https://jira.example.com", false, "ok"},
      {"https://jira.example.com:8443/jira", false, "ok"},
      {"HTTPS://JIRA.EXAMPLE.COM", false, "ok"},
      {"http://jira.internal", false, https},
      {"http://jira.internal", true, "ok"},
      {"ftp://jira.example.com", true, https},
      {"mailto:jira@example.com", true, https},
      {std::nullopt, false, required},
      {std::nullopt, true, required},
      {"jira.example.com", false, invalid},
      {"https://admin@jira.example.com", false, components},
      {"https://:pw@jira.example.com", false, components},
      {"https://jira.example.com/?", false, components},
      {"https://jira.example.com#", false, components},
      // The components are judged before the scheme.
      {"http://admin@jira.internal", false, components},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(logic::validate_writeback_base_url(c.url, c.allow_insecure_http)), c.outcome)
        << c.url.value_or("<none>") << " insecure " << c.allow_insecure_http;
  }
}

// An address needs no more than an '@' and a length within the limit, so a lone "@" passes.
TEST(JiraWritebackAccountTest, EmailsAndAuthKinds) {
  const std::string refused = "accountEmail must contain '@' and be at most 254 characters";
  // 250 letters and the 4 characters of "@x.c" make 254, the longest address accepted; the row
  // that appends one "m" reaches 255 and is refused.
  const std::string at_254 = std::string(250, 'a') + "@x.c";
  // The limit counts characters and not bytes: 253 accented letters of 2 bytes and the '@' come to
  // 507 bytes, yet only 254 characters. A check of the byte size would refuse this address.
  std::string accented_254;  // 254 characters of 2 bytes each but one
  for (int i = 0; i < 253; ++i) accented_254 += "é";
  accented_254 += "@";
  struct Case {
    std::string email;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"dev@example.com", "ok"},
      {"@", "ok"},
      {at_254, "ok"},
      {accented_254, "ok"},
      {at_254 + "m", refused},
      {"example.com", refused},
      {"", refused},
  };
  for (const auto& c : cases) {
    // Only the size is printed, as the long addresses would fill the output. It is the size in
    // bytes, so the accented row shows as 507.
    EXPECT_EQ(outcome(logic::validate_account_email(c.email)), c.outcome) << c.email.size();
  }

  EXPECT_EQ(logic::parse_auth_kind("cloud_basic"), logic::JiraAuthKind::CloudBasic);
  EXPECT_EQ(logic::parse_auth_kind("dc_pat"), logic::JiraAuthKind::DcPat);
  // The two names are matched exactly, without trimming or folding case, so a leading space or a
  // capital letter already makes a kind unknown.
  for (const char* unknown : {"Cloud_Basic", "DC_PAT", " dc_pat", "basic", ""}) {
    EXPECT_EQ(logic::parse_auth_kind(unknown), std::nullopt) << unknown;
  }
  // On success the kind comes back as the text that was given, not as the enum value that parsing
  // yields.
  EXPECT_EQ(logic::require_auth_kind(std::string("dc_pat")).value(), "dc_pat");
  EXPECT_EQ(outcome(logic::require_auth_kind(std::nullopt)), "authKind is required for write-back");
}

// A column is listed when the update carries it, whatever the value: false, an empty list and an
// explicit null are all changes. The stored row is not consulted, since the function is given
// nothing but the update.
TEST(JiraIntegrationChangedFieldsTest, ListsEachCarriedColumnInTheFixedOrder) {
  EXPECT_TRUE(logic::changed_integration_fields({}).empty());
  db::JiraIntegrationUpdate all;
  // The fields are set in the reverse of the expected order, to show that the list keeps an order
  // of its own. It starts with the name and ends with this switch.
  all.enabled = false;
  // This optional holds another optional: the outer one says that the column is carried, the inner
  // one is the value, here null. Assigning std::nullopt would empty the outer one instead, and the
  // column would drop out of the list. The base URL below is set the same way for the same reason.
  all.feature_key_field.emplace(std::nullopt);
  all.jira_approved_environment_ids.emplace();
  all.environment_aliases.emplace();
  all.environment_field = "labels";
  all.jira_base_url.emplace(std::nullopt);
  all.name = "Same";
  EXPECT_EQ(
      logic::changed_integration_fields(all),
      (std::vector<std::string>{"name", "jira_base_url", "environment_field", "environment_aliases",
                                "jira_approved_environment_ids", "feature_key_field", "enabled"}));
  // With two columns set, the base URL still comes before the switch, although it is assigned
  // after it.
  db::JiraIntegrationUpdate some;
  some.enabled = true;
  some.jira_base_url.emplace("https://jira.example.com");
  EXPECT_EQ(logic::changed_integration_fields(some),
            (std::vector<std::string>{"jira_base_url", "enabled"}));
}

TEST(JiraIntegrationUpdateBodyTest, NullIsAbsentAndTheArrayFormHoldsTheValuesInOrder) {
  auto empty = rest::decode_update_jira_integration(json::object());
  ASSERT_TRUE(empty) << empty.error();
  // Each operand is an optional, so this asks whether a field was given and not what it holds; an
  // enabled field holding false would count as given as well.
  EXPECT_FALSE(empty->name || empty->jira_base_url || empty->environment_field ||
               empty->environment_aliases || empty->jira_approved_environment_ids ||
               empty->feature_key_field || empty->enabled);

  // A null reads like a missing key, so a body cannot say "clear this field" with null. The
  // unknown key is passed over without an error.
  auto nulls = rest::decode_update_jira_integration(json{{"name", nullptr},
                                                         {"jiraBaseUrl", nullptr},
                                                         {"environmentField", nullptr},
                                                         {"environmentAliases", nullptr},
                                                         {"jiraApprovedEnvironmentIds", nullptr},
                                                         {"featureKeyField", nullptr},
                                                         {"enabled", nullptr},
                                                         {"unknown", 1}});
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->name || nulls->jira_base_url || nulls->environment_field ||
               nulls->environment_aliases || nulls->jira_approved_environment_ids ||
               nulls->feature_key_field || nulls->enabled);

  // The positions follow the order in which changed columns are listed: name, base URL,
  // environment field, aliases, approved environments, feature key field, enabled.
  auto given = rest::decode_update_jira_integration(
      json::array({"Name", "", "labels", json::object(), json::array(), " ", false}));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->name, "Name");
  // Empty and blank values are kept as sent. An empty text, map or list is a given value and stays
  // distinct from absence, and the single space of the feature key field is not trimmed.
  EXPECT_EQ(given->jira_base_url, "");
  EXPECT_EQ(given->environment_field, "labels");
  EXPECT_EQ(given->environment_aliases, (std::map<std::string, std::string>{}));
  EXPECT_EQ(given->jira_approved_environment_ids, std::vector<std::string>{});
  EXPECT_EQ(given->feature_key_field, " ");
  EXPECT_EQ(given->enabled, false);
  // An array may stop early: the places past its end are absent, just as missing keys are in the
  // object form.
  auto prefix = rest::decode_update_jira_integration(json::array({"Only a name"}));
  ASSERT_TRUE(prefix) << prefix.error();
  EXPECT_EQ(prefix->name, "Only a name");
  EXPECT_FALSE(prefix->enabled);

  struct Refused {
    json body;
    std::string reason;
  };
  // The doubled braces build JSON objects: a list whose elements are all pairs starting with a
  // string becomes an object, so the aliases row is an object within an object.
  const std::vector<Refused> refused = {
      {{{"name", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"enabled", "no"}}, "invalid type: string \"no\", expected a boolean"},
      {{{"environmentAliases", {{"Prod", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"environmentAliases", json::array()}}, "expected a map"},
      {{{"jiraApprovedEnvironmentIds", "x"}}, "expected a sequence"},
      {json("text"), "expected struct UpdateJiraIntegrationRequest"},
  };
  for (const auto& r : refused) {
    auto decoded = rest::decode_update_jira_integration(r.body);
    ASSERT_FALSE(decoded) << r.body;
    // Only a part of the message is looked for, so the decoder may put more words around the
    // reason.
    EXPECT_NE(decoded.error().find(r.reason), std::string::npos) << decoded.error();
  }
}

TEST(JiraWritebackBodyTest, TheThreeSwitchesAreRequiredAndTheTextsMayBeNull) {
  // The switches have no default, so this is the smallest body that decodes; the three texts it
  // leaves out come back absent.
  auto minimal = rest::decode_update_jira_writeback(
      json{{"enabled", true}, {"comments", false}, {"remoteLink", true}});
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->comments);
  EXPECT_TRUE(minimal->remote_link);
  EXPECT_FALSE(minimal->auth_kind || minimal->account_email || minimal->credential);

  // A null text is absent, while an empty credential is kept as an empty text; the two must stay
  // distinct for whoever applies the settings. Unknown keys are ignored here as well.
  auto texts = rest::decode_update_jira_writeback(json{{"enabled", false},
                                                       {"comments", true},
                                                       {"remoteLink", false},
                                                       {"authKind", nullptr},
                                                       {"accountEmail", "a@b"},
                                                       {"credential", ""},
                                                       {"other", json::object()}});
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_FALSE(texts->auth_kind);
  EXPECT_EQ(texts->account_email, "a@b");
  EXPECT_EQ(texts->credential, "");

  struct Refused {
    json body;
    std::string reason;
  };
  // A null switch is not a missing one: the key is there, so its type is refused. The row with
  // only "comments" lacks two switches as well, yet the error names the wrong type.
  const std::vector<Refused> refused = {
      {{{"comments", true}, {"remoteLink", true}}, "missing field `enabled`"},
      {{{"enabled", true}, {"remoteLink", true}}, "missing field `comments`"},
      {{{"enabled", true}, {"comments", true}}, "missing field `remoteLink`"},
      {{{"enabled", nullptr}, {"comments", true}, {"remoteLink", true}},
       "invalid type: unit value, expected a boolean"},
      // A wrong type is named before a missing key.
      {{{"comments", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"enabled", true}, {"comments", true}, {"remoteLink", true}, {"credential", 7}},
       "invalid type: integer `7`, expected a string"},
      // The settings are named: an array of the values, however complete, is no such body.
      {json::array({false, true, true, "dc_pat"}),
       "invalid type: sequence, expected struct UpdateJiraWritebackRequest"},
      {json::array({true, true}), "invalid type: sequence, expected struct"},
      {json("off"), "expected struct UpdateJiraWritebackRequest"},
  };
  for (const auto& r : refused) {
    auto decoded = rest::decode_update_jira_writeback(r.body);
    ASSERT_FALSE(decoded) << r.body;
    EXPECT_NE(decoded.error().find(r.reason), std::string::npos) << decoded.error();
  }
}

}  // namespace
}  // namespace quorvel::jira_writeback_rules_test
