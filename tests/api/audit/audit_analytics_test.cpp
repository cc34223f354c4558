// A team's audit dashboard over HTTP: what counts (the team, the window, the filters, never the
// access decisions), the groupings and their keys, the approval figures, the time form, and
// the order of the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::audit_analytics_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// Gives each test its own application with a team, one flag named checkout and a user alice. Tests
// write rows straight into the tables with chosen ages, then read the dashboard over HTTP and
// compare the figures.
class AuditAnalyticsTest : public ::testing::Test {
 protected:
  // The member initialisers below run before this body, so the team and the flag id already exist
  // when the row is inserted. They run in the order of declaration: app_ has to stay first,
  // because the token, the team and alice are all made through it.
  AuditAnalyticsTest() : admin_(app_.admin_token()) {
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, 'checkout', 'Simple', {}, 'active')",
                    quoted(checkout_), quoted(team_)));
  }

  // One activity record of `team`, `age` ago (an SQL interval).
  void record(std::string_view type, std::string_view entity_type, std::string_view entity_id,
              std::string_view age, std::optional<std::string> actor_name = std::nullopt,
              std::optional<Uuid> actor_id = std::nullopt, std::string_view description = "did",
              std::string_view metadata = "{}", std::optional<Uuid> team = std::nullopt) {
    // Texts are placed between single quotes as they are, so callers pass none that holds a quote.
    // An absent actor id or name becomes a bare NULL, and an absent team means the fixture's own.
    // The age is subtracted from the database's clock, not the test's, so "3 days" is exact by the
    // clock that stamps the row.
    app_.execute(fmt::format(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, actor_name, "
        "description, metadata, created_at, team_id) VALUES ('{}', '{}', '{}', {}, {}, '{}', "
        "'{}', now() - interval '{}', {})",
        type, entity_type, entity_id, actor_id ? quoted(*actor_id) : "NULL",
        actor_name ? "'" + *actor_name + "'" : "NULL", description, metadata, age,
        quoted(team.value_or(team_))));
  }

  // The query is appended as it stands, so callers percent-encode it themselves. The team is text
  // and not a Uuid so that a malformed one can be sent too. Leaving out the token means asking as
  // the admin.
  HttpReply analytics(std::string_view query = "", std::optional<std::string> token = {},
                      std::optional<std::string> team = {}) {
    std::string target = "/api/v1/teams/" + team.value_or(team_.to_string()) + "/audit-analytics";
    if (!query.empty()) target += "?" + std::string(query);
    return app_.request("GET", target, token.value_or(admin_));
  }

  // The status is checked with EXPECT because the fatal ASSERT forms can only be used in functions
  // that return void. On another status the test therefore goes on with whatever body came back.
  json answer(std::string_view query = "") {
    const auto reply = analytics(query);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  }

  // Collecting the rows in a set leaves their order out of the comparison. A key split over two
  // rows would still show, as {"bob", 1} and {"bob", 2} do not equal {"bob", 3}.
  static std::set<std::pair<std::string, long>> breakdown(const json& rows) {
    std::set<std::pair<std::string, long>> out;
    for (const auto& row : rows) out.emplace(row["key"], row["count"]);
    return out;
  }

  TestApp app_;
  std::string admin_;
  Uuid team_ = team_member_fixture::add_team(app_, "Payments");
  Uuid checkout_ = Uuid::v4();
  Uuid alice_ = app_.create_user("alice", "alice-password-1").id;
};

// The fraction is either absent or exactly 3, 6 or 9 digits long, and the zone is a literal Z:
// "12:00:05.250Z" fits at the end of a time, "12:00:05.25Z" and "12:00:05+00:00" do not.
// regex_match needs the whole text to fit, so nothing may precede or follow the time.
const std::regex kUtcTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");

TEST_F(AuditAnalyticsTest, AQuietTeamAnswersZerosAndEmptyLists) {
  // This record belongs to the team but lies outside the default window, so the zeros below also
  // prove that the window is applied.
  record("feature_updated", "feature", checkout_.to_string(), "40 days");
  const auto body = answer();
  EXPECT_EQ(body["totalEvents"], 0);
  EXPECT_EQ(body["emergencyActions"], 0);
  EXPECT_EQ(body["rollbackEvents"], 0);
  EXPECT_EQ(body["rejectionRate"], 0.0);
  EXPECT_EQ(body["approvalLeadTimeHours"], 0.0);
  for (const char* list :
       {"topChangedFeatures", "actionBreakdown", "actorBreakdown", "recentEvents"}) {
    EXPECT_EQ(body[list], json::array()) << list;
  }
  EXPECT_TRUE(std::regex_match(body["generatedAt"].get<std::string>(), kUtcTime))
      << body["generatedAt"];
  // nlohmann::json sorts its keys; the raw text keeps the answer's own order.
  const auto raw = analytics().body;
  // Each name has to be found further on than the one before it. Starting from 0 works for the
  // first name too, since the opening brace comes ahead of it. The lists are empty here, so no
  // nested name can be mistaken for a top-level one.
  std::size_t last = 0;
  for (const char* key : {"totalEvents", "emergencyActions", "rollbackEvents", "rejectionRate",
                          "approvalLeadTimeHours", "topChangedFeatures", "actionBreakdown",
                          "actorBreakdown", "recentEvents", "generatedAt"}) {
    const auto at = raw.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(AuditAnalyticsTest, CountsGroupsAndListsTheRecordsInScope) {
  // Neither of these ids has a row in the features table, so the key shown for them cannot come
  // from there. One has a record whose metadata names a key, the other has none.
  const Uuid gone = Uuid::v4();
  const Uuid gone_without_key = Uuid::v4();
  const Uuid other_team = team_member_fixture::add_team(app_, "Other");
  const std::string id = checkout_.to_string();
  record("feature_updated", "feature", id, "3 days", "alice", alice_);
  record("kill_switch_activated", "feature", id, "2 days", "alice", alice_);
  // The actor has an id but no name here, and the word rollback occurs only in the description,
  // not in the type.
  record("stage_change_requested", "feature", id, "1 day", std::nullopt, alice_,
         "Rollback requested");
  record("feature_deleted", "feature", gone.to_string(), "5 days", "bob", std::nullopt, "did",
         R"({"feature_key": "old-flag"})");
  record("feature_deleted", "feature", gone.to_string(), "4 days", "bob");
  record("feature_updated", "feature", gone_without_key.to_string(), "6 hours");
  record("feature_updated", "feature", "not-a-uuid", "7 days", "bob");
  // Never counted: access decisions, another team's records, records older than the window.
  record("policy_allow", "feature", id, "1 hour", "alice", alice_);
  record("policy_deny", "feature", id, "1 hour", "alice", alice_);
  record("feature_updated", "feature", id, "1 hour", "alice", alice_, "did", "{}", other_team);
  record("feature_updated", "feature", id, "31 days", "alice", alice_);

  // Seven records are in scope: three of checkout, two of the first missing flag, one of the
  // second and one whose entity id is not a UUID.
  const auto body = answer();
  EXPECT_EQ(body["totalEvents"], 7);
  EXPECT_EQ(body["emergencyActions"], 1);
  EXPECT_EQ(body["rollbackEvents"], 1);

  // Most records first, ties by the latest change; the flag id shaped entries only.
  EXPECT_EQ(body["topChangedFeatures"].size(), 3u);
  const auto& top = body["topChangedFeatures"];
  // The counts are 3, 2 and 1. The key comes from the flag's row for checkout, and from the
  // metadata for the deleted flag, although only the older of its two records carries one. With
  // neither source, the id itself stands in as the key.
  EXPECT_EQ(top[0]["featureId"], id);
  EXPECT_EQ(top[0]["featureKey"], "checkout");
  EXPECT_EQ(top[0]["changeCount"], 3);
  EXPECT_TRUE(std::regex_match(top[0]["lastChangedAt"].get<std::string>(), kUtcTime));
  EXPECT_EQ(top[1]["featureId"], gone.to_string());
  EXPECT_EQ(top[1]["featureKey"], "old-flag");
  EXPECT_EQ(top[1]["changeCount"], 2);
  EXPECT_EQ(top[2]["featureKey"], gone_without_key.to_string());

  EXPECT_EQ(breakdown(body["actionBreakdown"]),
            (std::set<std::pair<std::string, long>>{{"feature_updated", 3},
                                                    {"kill_switch_activated", 1},
                                                    {"stage_change_requested", 1},
                                                    {"feature_deleted", 2}}));
  // An actor is keyed by name, else by id, else as "System". Alice's three records therefore split
  // into two under her name and one under her id, and the record with neither falls to "System".
  EXPECT_EQ(breakdown(body["actorBreakdown"]),
            (std::set<std::pair<std::string, long>>{
                {"alice", 2}, {"bob", 3}, {alice_.to_string(), 1}, {"System", 1}}));

  const auto& recent = body["recentEvents"];
  // A fatal check, since the lines below index up to 6 and reading past the end of a const JSON
  // array is undefined. The newest record comes first: 6 hours, 1 day, and so on to 7 days.
  ASSERT_EQ(recent.size(), 7u);
  EXPECT_EQ(recent[0]["entityId"], gone_without_key.to_string());
  // The "System" label belongs to the breakdown only; the event itself keeps a null name.
  EXPECT_TRUE(recent[0]["actorName"].is_null());
  EXPECT_EQ(recent[1]["activityType"], "stage_change_requested");
  EXPECT_EQ(recent[1]["description"], "Rollback requested");
  EXPECT_EQ(recent[1]["entityType"], "feature");
  EXPECT_EQ(recent[6]["entityId"], "not-a-uuid");
  EXPECT_TRUE(std::regex_match(recent[1]["createdAt"].get<std::string>(), kUtcTime));
  EXPECT_EQ(recent[1]["id"], app_.scalar("SELECT id::text FROM activity_log WHERE activity_type "
                                         "= 'stage_change_requested'"));
}

TEST_F(AuditAnalyticsTest, FiltersAndWindowsNarrowTheRecords) {
  const std::string id = checkout_.to_string();
  // The ages of the four records, 2 hours, 3, 100 and 400 days, are spaced so that each window in
  // the table below takes in a different number of them.
  record("feature_updated", "feature", id, "2 hours", "alice", alice_, "did",
         R"({"environment_id": "env-1"})");
  record("kill_switch_activated", "feature", id, "3 days", "bob", std::nullopt, "did",
         R"({"environment_id": "env-2"})");
  record("feature_updated", "feature", id, "100 days", "alice", alice_);
  record("feature_updated", "feature", id, "400 days", "alice", alice_);

  struct Case {
    std::string query;
    long total;
  };
  // Without a window the first two records count. Zero and negative windows give 1, the same as a
  // single day, so they are neither refused nor taken as unlimited. Filters combine: env-2 belongs
  // to the kill switch record, so asking for feature_updated as well leaves 0. In the last case
  // the unknown parameter is ignored and alice has two records within 200 days.
  const std::vector<Case> cases = {
      {"", 2},
      {"windowDays=0", 1},
      {"windowDays=-5", 1},
      {"windowDays=1", 1},
      {"windowDays=200", 3},
      {"windowDays=1000", 3},  // at most a year
      {"actorId=" + alice_.to_string(), 1},
      {"actorId=%20%20", 2},  // blanks alone filter nothing
      {"action=kill_switch_activated", 1},
      {"action=", 2},
      {"action=KILL_SWITCH_ACTIVATED", 0},  // compared exactly
      {"environmentId=env-2", 1},
      {"environmentId=", 2},
      {"environmentId=env-2&action=feature_updated", 0},
      {"unknown=1&windowDays=200&actorId=" + alice_.to_string(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto body = answer(c.query);
    EXPECT_EQ(body["totalEvents"], c.total);
    EXPECT_EQ(body["recentEvents"].size(), static_cast<std::size_t>(c.total));
  }
}

TEST_F(AuditAnalyticsTest, ApprovalFiguresCoverTheTeamsRequestsInTheWindow) {
  const Uuid policy = Uuid::v4();
  const Uuid other_team = team_member_fixture::add_team(app_, "Other");
  const Uuid foreign_policy = Uuid::v4();
  // A request carries no team of its own, only a policy and a flag. The foreign request below
  // names this team's flag, so only its policy can keep it out of the figures.
  for (const auto& [id, team] : {std::pair{policy, team_}, std::pair{foreign_policy, other_team}}) {
    app_.execute(fmt::format(
        "INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
        "VALUES ({}, {}, 'all changes', 'all', '{{}}')",
        quoted(id), quoted(team)));
  }
  const auto requester = app_.scalar("SELECT id::text FROM users WHERE username = 'admin'");
  // Hours from creation to execution, else to the last update: 2, 4, 6 and 0.
  auto request = [&](const Uuid& on, std::string_view status, std::string_view created,
                     std::string_view executed, std::string_view updated) {
    // The execution time is passed as a whole SQL expression because it may be NULL, while the
    // other two are plain intervals. now() does not change within a statement, so the gaps between
    // a row's times are exact.
    app_.execute(fmt::format(
        "INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
        "requested_by, status, created_at, executed_at, updated_at) VALUES ({}, {}, 'stage', "
        "'{{}}', '{}', '{}', now() - interval '{}', {}, now() - interval '{}')",
        quoted(on), quoted(checkout_), *requester, status, created, executed, updated));
  };
  // One of the four requests in scope is rejected, which gives 0.25, so pending and cancelled ones
  // count in the divisor. The lead time is (2 + 4 + 6 + 0) / 4 = 3 hours. Counting the 40 days old
  // request as well would give 0.4 and 2.4.
  request(policy, "approved", "10 hours", "now() - interval '8 hours'", "1 hour");
  request(policy, "pending", "10 hours", "NULL", "6 hours");
  request(policy, "rejected", "7 hours", "now() - interval '1 hour'", "1 hour");
  request(policy, "cancelled", "3 hours", "NULL", "3 hours");
  request(policy, "rejected", "40 days", "NULL", "40 days");        // outside the window
  request(foreign_policy, "rejected", "1 hour", "NULL", "1 hour");  // another team

  // The second query filters by an actor who made none of the requests and by an action that fits
  // none. The same figures are expected, as these filters narrow the activity records and not the
  // approval requests.
  for (const std::string& query :
       std::vector<std::string>{"", "actorId=" + alice_.to_string() + "&action=x"}) {
    SCOPED_TRACE(query);
    const auto body = answer(query);
    EXPECT_DOUBLE_EQ(body["rejectionRate"].get<double>(), 0.25);
    EXPECT_NEAR(body["approvalLeadTimeHours"].get<double>(), 3.0, 1e-6);
  }
}

TEST_F(AuditAnalyticsTest, RefusesInTheDocumentedOrder) {
  using team_member_fixture::expect_error;
  const Uuid other_team = team_member_fixture::add_team(app_, "Other");
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team, false);
  const auto member = team_member_fixture::member_token(app_, "member", team_, false);

  // A malformed team is refused before anyone's access is looked at.
  expect_error(analytics("", outsider, "payments"), 400, "invalid_input", "invalid team_id");
  // The same outsider with a well-formed team id now gets as far as the access check and is
  // refused there.
  const auto denied = analytics("", outsider);
  EXPECT_EQ(denied.status, 403u) << denied.body;
  EXPECT_EQ(denied.json()["code"], "policy_denied");
  EXPECT_EQ(denied.json()["message"], "team_membership_required");
  EXPECT_EQ(analytics("", std::string("not-a-token")).status, 401u);

  EXPECT_EQ(analytics("", member).status, 200u);
  // Blanks around an id are not forgiven.
  expect_error(analytics("actorId=%20" + alice_.to_string() + "%20", member), 400, "invalid_input",
               "invalid actor_id");
  expect_error(analytics("actorId=someone", member), 400, "invalid_input", "invalid actor_id");
  // Text, a fraction and a repeated parameter are refused outright, unlike whole numbers out of
  // range, which the window test above sees accepted.
  for (const char* query : {"windowDays=ten", "windowDays=1.5", "windowDays=1&windowDays=2"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(analytics(query, member).status, 400u);
  }
}

}  // namespace
}  // namespace quorvel::testing::audit_analytics_test
