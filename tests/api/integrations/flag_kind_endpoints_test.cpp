// The flag-kind backfill and the feature suggestions over HTTP on a server without an AI
// client: who may call them (and how a refusal is audited), how their requests are checked, in
// which order, and the answers they degrade to.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::flag_kind_endpoints_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;

// Sends POST requests to the backfill and suggestion routes and compares statuses and bodies,
// mostly as exact text. The fixture's fields build the server, an administrator token, a team and
// a member token in that order. A backfill refusal is also read back from activity_log through
// ai_denials, so the audit row is proved along with the reply. For suggestions the tests pin a
// chain: the body's shape, the team id, the caller's access, then the key and tags. Changing a
// message, a key order or the place of a check breaks these tests.
constexpr std::string_view kAdminsOnly = "Only system administrators can manage AI settings";

std::string backfill_path(std::string_view team) {
  return fmt::format("/api/v1/teams/{}/ai/flag-kind/backfill", team);
}
std::string suggestions_path(std::string_view team) {
  return fmt::format("/api/v1/teams/{}/ai/feature-suggestions", team);
}

class FlagKindEndpointsTest : public ::testing::Test {
 protected:
  FlagKindEndpointsTest() : admin_(app_.admin_token()) {}

  // When the query gives no value the text <null> stands in for it, so a comparison fails with
  // readable output instead of throwing on an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // The argument is spliced in as SQL, so a caller passes a quoted id or the bare word NULL. IS
  // NOT DISTINCT FROM lets NULL match a record without a team; a plain equals sign would match no
  // row there and count 0.
  std::string ai_denials(std::string_view team_id_sql) {
    return value(
        fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
                    "metadata->>'action' = 'manage_ai_settings' AND metadata->>'reason' = "
                    "'admin_access_required' AND metadata->>'team_id' IS NOT DISTINCT FROM {}",
                    team_id_sql));
  }

  // Declaration order is construction order: admin_, team_ and member_ are initialised through
  // app_, and member_ also reads team_. Moving app_ or team_ below its users would read an object
  // that is not built yet.
  TestApp app_;
  std::string admin_;
  Uuid team_ = team_member_fixture::add_team(app_, "payments");
  std::string member_ = team_member_fixture::member_token(app_, "member", team_, true);
};

TEST_F(FlagKindEndpointsTest, BackfillIsForAdministratorsAndAuditsEveryOtherCaller) {
  const auto refused = app_.request("POST", backfill_path(team_.to_string()), member_);
  EXPECT_EQ(refused.status, 403u) << refused.body;
  // The whole text is compared, so the order of the keys and the two null members are fixed as
  // well. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(refused.body, fmt::format(R"({{"error":"forbidden","message":"{}","code":null,)"
                                      R"("details":null}})",
                                      kAdminsOnly));
  EXPECT_EQ(ai_denials("'" + team_.to_string() + "'"), "1");

  // The administrator check comes first: a malformed team is a 403 for the member, recorded
  // without a team, and a 400 for an administrator.
  const auto other = team_member_fixture::member_token(app_, "other", team_, false);
  expect_error(app_.request("POST", backfill_path("not-a-team"), other), 403, "forbidden",
               kAdminsOnly);
  // The first refusal was stored with its team, so only the malformed request matches NULL and the
  // count is 1, not 2.
  EXPECT_EQ(ai_denials("NULL"), "1");
  expect_error(app_.request("POST", backfill_path("not-a-team"), admin_), 400, "invalid_input",
               "Invalid team_id");
  // Without a caller the authentication guard answers before the handler.
  EXPECT_EQ(app_.request("POST", backfill_path(team_.to_string())).status, 401u);
}

TEST_F(FlagKindEndpointsTest, WithoutAnAiClientBackfillQueuesNothing) {
  // The team holds a feature, so a count of 0 is not merely the answer for an empty team.
  app_.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id) VALUES "
                  "('{}', 'unclassified', 'Simple', '{}')",
                  Uuid::v4().to_string(), team_.to_string()));
  // The 32-digit form names the team as well.
  std::string simple_form = team_.to_string();
  // Dropping the four hyphens turns the 36 characters of the usual form into 32.
  std::erase(simple_form, '-');
  for (const auto& team : {team_.to_string(), simple_form}) {
    const auto reply = app_.request("POST", backfill_path(team), admin_);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"queued":0})");
  }
  EXPECT_EQ(value("SELECT count(*) FROM ai_judgments"), "0");
}

TEST_F(FlagKindEndpointsTest, SuggestionsCheckTheRequestInOrder) {
  const auto team = team_.to_string();
  std::vector<json> fifty_one;
  // The loop makes tag-0 to tag-50, which is one distinct tag more than the 50 accepted.
  for (int i = 0; i < 51; ++i) fifty_one.push_back("tag-" + std::to_string(i));
  struct Case {
    const char* name;
    std::string team;
    json body;
    std::string message;
  };
  // The first case has two faults, a numeric key and a malformed team, and expects the message
  // about the key; that is what proves the order. The blank key and the 256 characters show that
  // length is measured after trimming: the latter arrives as 258 characters and is still refused
  // at 256.
  const Case cases[] = {
      {"a body that does not decode comes first", "not-a-team", json{{"key", 5}},
       "invalid type: integer `5`, expected a string"},
      {"missing key", team, json{{"tags", json::array()}}, "missing field `key`"},
      {"then the team", "not-a-team", json{{"key", "checkout"}}, "Invalid team_id"},
      {"a key of blanks", team, json{{"key", " \t "}}, "key must be 1 to 255 characters"},
      {"256 characters after trimming", team, json{{"key", " " + std::string(256, 'k') + " "}},
       "key must be 1 to 255 characters"},
      {"51 distinct tags", team, json{{"key", "checkout"}, {"tags", fifty_one}},
       "at most 50 tags are accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = app_.request("POST", suggestions_path(c.team), member_, c.body);
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << reply.body;
    // The expected wording is searched for within the message, so text around it does not fail the
    // case.
    EXPECT_NE(reply.json()["message"].get<std::string>().find(c.message), std::string::npos)
        << reply.body;
  }
}

TEST_F(FlagKindEndpointsTest, SuggestionsAreForThoseWhoWorkWithTheTeamsFlags) {
  // The outsider belongs to a team of their own, so the refusal comes from the wrong team and not
  // from having none.
  const auto outsider = team_member_fixture::member_token(
      app_, "outsider", team_member_fixture::add_team(app_, "search"), true);
  const auto refused =
      app_.request("POST", suggestions_path(team_.to_string()), outsider, json{{"key", "x"}});
  EXPECT_EQ(refused.status, 403u) << refused.body;
  // This refusal carries a code, unlike the backfill's, whose code is null.
  EXPECT_EQ(refused.json()["code"], "policy_denied") << refused.body;
  // Refused before the request's own checks could speak.
  const auto bad_key =
      app_.request("POST", suggestions_path(team_.to_string()), outsider, json{{"key", " "}});
  EXPECT_EQ(bad_key.status, 403u) << bad_key.body;

  for (const auto& token : {member_, admin_}) {
    const auto reply =
        app_.request("POST", suggestions_path(team_.to_string()), token, json{{"key", "x"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }
}

TEST_F(FlagKindEndpointsTest, WithoutAnAiClientSuggestionsAreUnavailable) {
  // Entry 50 is "  TAG-0", which folds to the "tag-0" of entry 0, and so on up to entry 59. The 60
  // entries therefore count as 50, just within the limit; counted as sent they would be refused
  // with a 400.
  std::vector<json> sixty;
  for (int i = 0; i < 60; ++i) {
    // Sixty tags, fifty once letter case and blanks are set aside.
    sixty.push_back(i < 50 ? "tag-" + std::to_string(i) : "  TAG-" + std::to_string(i - 50));
  }
  // These bodies pass the request checks and so reach the point where the missing client shows.
  // The last one is an array, whose values are read by position instead of by name.
  const json bodies[] = {
      json{{"key", "  ab  "}},
      // 255 characters of two bytes each.
      json{{"key",
            [] {
              // The key is 510 bytes long but 255 characters, so it passes only when the limit
              // counts characters and not bytes.
              std::string key;
              for (int i = 0; i < 255; ++i) key += "\xC3\xA9";
              return key;
            }()}},
      json{{"key", "checkout"}, {"description", nullptr}, {"tags", sixty}},
      json::array({"checkout", "A description", nullptr, json::array({"web"})}),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    const auto reply = app_.request("POST", suggestions_path(team_.to_string()), member_, body);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // A missing client is answered as a normal 200 with a flag, not as an error status, so a
    // caller has to read the body to learn that there are no suggestions.
    EXPECT_EQ(reply.body, R"({"available":false})");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace quorvel::testing::flag_kind_endpoints_test
