// The recent activity page and the flag growth series over HTTP: every parameter checked before
// the caller, the caller held to the team it names (only administrators read every team), the
// applied paging with offsets past the end and beyond 32 bits, the activity type filter's
// splitting, sign-in addresses shown to administrators only, and the growth window's rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::dashboard_activity_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Tests count rows without a team filter and leave renamed tables renamed, so they depend on the
// app of one test sharing no data with another's. GoogleTest builds a new fixture object for each
// test, and with it a new `app_`, two teams, an administrator's token and the token of a member of
// Payments.
class DashboardActivityTest : public ::testing::Test {
 protected:
  // C++ initialises members in the order of their declarations, not of this list. `app_` has to
  // come first because every other initialiser calls into it, and `team_` has to precede
  // `member_`, whose token is made for that team.
  DashboardActivityTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)) {}

  // A record of `team` (none: no team), `seconds` after a fixed instant.
  void add_activity(std::string_view type, std::optional<Uuid> team, int seconds,
                    std::string_view metadata = "NULL", std::string_view entity_type = "team",
                    std::string_view entity_id = "e-1") {
    // The values are spliced into the SQL text without escaping. `type`, `entity_type` and
    // `entity_id` are put between quotes here, so they may not contain a quote themselves, while
    // `metadata` goes in raw: a caller passes NULL or a literal with its own quotes. No actor is
    // written, which is why the items tested below have a null `actorId`.
    app_.execute(fmt::format(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "team_id, created_at) VALUES ('{}', '{}', '{}', 'changed', {}, {}, "
        "'2025-03-01T00:00:00Z'::timestamptz + interval '{} seconds')",
        type, entity_type, entity_id, metadata, team ? quoted(*team) : "NULL", seconds));
  }

  // `query` is empty or brings its own leading "?". An absent token means the administrator's, so
  // a request without credentials can't be made through this helper; the 401 check calls
  // `app_.request` directly.
  HttpReply recent(std::string_view query, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/activity/recent" + std::string(query),
                        token.value_or(admin_));
  }

  // For requests that should succeed. It uses EXPECT because the ASSERT macros need a function
  // returning void; after a failed status the caller gets a null document instead of a parsed
  // error body.
  json page(std::string_view query, std::optional<std::string> token = std::nullopt) {
    auto reply = recent(query, std::move(token));
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
    return reply.status == 200 ? reply.json() : json();
  }

  // Keeps the order of the answer, so comparing the result with an expected list checks the
  // sorting as well as the selection.
  std::vector<std::string> types_of(const json& answer) {
    std::vector<std::string> types;
    for (const auto& item : answer["items"]) types.push_back(item["activityType"]);
    return types;
  }

  // Follows the same conventions as `recent`: the query carries its own "?", and an absent token
  // stands for the administrator.
  HttpReply growth(std::string_view query, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/metrics/feature-growth" + std::string(query),
                        token.value_or(admin_));
  }

  // The key is built from the first eight characters of the new id: an id starting 3f2a91c0 gives
  // flag-3f2a91c0. Tests rebuild the key from the returned id in the same way, so a change of this
  // form has to be made there too.
  Uuid add_flag(const Uuid& team, std::string_view created_at) {
    const Uuid id = Uuid::v4();
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, created_at) "
                    "VALUES ({}, 'flag-{}', 'Simple', {}, '{}')",
                    quoted(id), id.to_string().substr(0, 8), quoted(team), created_at));
    return id;
  }

  // Declared before the members whose initialisers use it; it is also destroyed after them.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  std::string admin_;
  std::string member_;
};

// The first three cases carry two faults each, and the expected message names the one that is
// checked first: a bad `actorId` wins over a bad `teamId`, that over `fromDate`, and that over
// `toDate`.
TEST_F(DashboardActivityTest, ParametersAreCheckedInOrderBeforeTheCaller) {
  const struct {
    std::string query;
    std::string message;
  } cases[] = {
      {"?actorId=abc&teamId=x", "invalid actor_id"},
      {"?teamId=x&fromDate=y", "invalid team_id"},
      {"?fromDate=y&toDate=z", "invalid fromDate"},
      {"?fromDate=2025-03-01T00:00:00Z&toDate=z", "invalid toDate"},
      // An unencoded "+" arrives as a space.
      {"?fromDate=2025-03-01T00:00:00+02:00", "invalid fromDate"},
  };
  for (const auto& c : cases) {
    // The member would be refused for reading every team; the parameters answer first.
    expect_error(recent(c.query, member_), 400, "invalid_input", c.message);
  }
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds; the paging test
  // below shows that one less is accepted. An empty number and a repeated parameter are refused as
  // well. The wording of these refusals is left open: the status and the error code are compared,
  // not the message.
  for (const std::string query : {"?limit=", "?limit=ten", "?offset=1.5",
                                  "?offset=9223372036854775808", "?limit=1&limit=2"}) {
    auto reply = recent(query, member_);
    EXPECT_EQ(reply.status, 400) << query << ": " << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << query;
  }
}

TEST_F(DashboardActivityTest, CallersReadTheirOwnTeamOnlyAndAdministratorsEveryTeam) {
  // One record for each kind of owner: the member's team, another team, and no team at all. The
  // totals at the end of the test tell these three apart.
  add_activity("team_updated", team_, 1);
  add_activity("team_updated", other_team_, 2);
  add_activity("team_updated", std::nullopt, 3);
  EXPECT_EQ(recent("?teamId=" + team_.to_string(), member_).status, 200);
  EXPECT_EQ(recent("?teamId=" + other_team_.to_string(), member_).status, 403);
  EXPECT_EQ(recent("", member_).status, 403);
  // Sent without a token, which has to give 401 and not the 403 of a known caller lacking the
  // right.
  EXPECT_EQ(app_.request("GET", "/api/v1/activity/recent").status, 401);

  // The member's total is 1 because the other team's record and the one without a team are left
  // out of the count, not just off the page.
  EXPECT_EQ(
      page("?activityTypes=team_updated&teamId=" + team_.to_string(), member_)["meta"]["total"], 1);
  EXPECT_EQ(page("?activityTypes=team_updated")["meta"]["total"], 3)
      << "without a team an administrator reads every team's records and those of none";
}

TEST_F(DashboardActivityTest, PagesNewestFirstWithTheAppliedBoundsAndTheTrueTotal) {
  // The records lie at seconds 0 to 4, so no two share a time and the newest-first order is
  // unambiguous.
  for (int i = 0; i < 5; ++i) add_activity("team_updated", team_, i);
  const std::string team = "&teamId=" + team_.to_string();
  // `offset` and `limit` are the values the answer has to report after bounding, not those asked
  // for. A limit of 0 or -3 becomes 1, 1000 becomes 200, and an offset of -5 becomes 0. With five
  // records, offset 3 leaves two items. 2147483648 is 2^31, the first value past a signed 32-bit
  // integer.
  const struct {
    std::string query;
    std::int64_t offset;
    std::int64_t limit;
    std::size_t items;
  } cases[] = {
      {"", 0, 50, 5},
      {"?limit=0", 0, 1, 1},
      {"?limit=-3", 0, 1, 1},
      {"?limit=1000", 0, 200, 5},
      {"?offset=-5&limit=2", 0, 2, 2},
      {"?offset=%2B3", 3, 50, 2},
      {"?offset=5", 5, 50, 0},
      {"?offset=2147483648", 2147483648, 50, 0},
      {"?offset=9223372036854775807&limit=200", 9223372036854775807, 200, 0},
  };
  for (const auto& c : cases) {
    // `team` starts with "&". An empty case query therefore becomes "?teamId=...", while
    // "?limit=0" becomes "?limit=0&teamId=...".
    const std::string query = (c.query.empty() ? "?" : c.query + "&") + team.substr(1);
    const json answer = page(query, member_);
    // The total stays 5 even where the offset lies past the end and no item comes back, so a
    // client can still find its way to a page that has records.
    EXPECT_EQ(answer["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", 5}}))
        << query;
    EXPECT_EQ(answer["items"].size(), c.items) << query;
  }
  const json newest = page("?limit=2" + team, member_);
  EXPECT_EQ(newest["items"][0]["createdAt"], "2025-03-01T00:00:04Z");
  EXPECT_EQ(newest["items"][1]["createdAt"], "2025-03-01T00:00:03Z");
}

TEST_F(DashboardActivityTest, FiltersSelectTheirRecords) {
  // The records are one second apart, so the expected lists below run backwards from the order of
  // insertion.
  add_activity("feature_created", team_, 1, "NULL", "feature", "f-1");
  add_activity("feature_updated", team_, 2, "NULL", "feature", "f-1");
  add_activity("feature_deleted", team_, 3, "NULL", "feature", "f-2");
  add_activity("team_updated", team_, 4);
  const std::string team = "&teamId=" + team_.to_string();
  // An empty type list, or one of commas alone, means no filter, whereas an empty `entityType` is
  // a value that matches nothing. Entity ids are compared with their case. Both ends of the date
  // window count: seconds 2 to 3 select two records. 02:00:03+02:00 is 00:00:03Z, so it selects
  // the records at seconds 3 and 4. A window that ends before it starts gives an empty page and no
  // error.
  const struct {
    std::string query;
    std::vector<std::string> types;
  } cases[] = {
      {"?activityTypes=%20feature_created%20,%20feature_updated%20",
       {"feature_updated", "feature_created"}},
      {"?activityTypes=+feature_deleted+", {"feature_deleted"}},
      // No-break and em spaces are white space too.
      {"?activityTypes=%C2%A0feature_deleted%E2%80%83,team_updated",
       {"team_updated", "feature_deleted"}},
      {"?activityTypes=",
       {"team_updated", "feature_deleted", "feature_updated", "feature_created"}},
      {"?activityTypes=,,",
       {"team_updated", "feature_deleted", "feature_updated", "feature_created"}},
      {"?entityType=feature&entityId=f-1", {"feature_updated", "feature_created"}},
      {"?entityType=", {}},
      {"?entityId=F-1", {}},
      {"?fromDate=2025-03-01T00:00:02Z&toDate=2025-03-01T00:00:03Z",
       {"feature_deleted", "feature_updated"}},
      {"?fromDate=2025-03-01T02:00:03%2B02:00", {"team_updated", "feature_deleted"}},
      {"?fromDate=2025-03-01T00:00:04Z&toDate=2025-03-01T00:00:01Z", {}},
      {"?actorId=" + Uuid::v4().to_string(), {}},
  };
  for (const auto& c : cases) {
    const json answer = page(c.query + team, member_);
    EXPECT_EQ(types_of(answer), c.types) << c.query;
    // The total counts the records left after filtering, not all four of the team.
    EXPECT_EQ(answer["meta"]["total"], c.types.size()) << c.query;
  }
}

TEST_F(DashboardActivityTest, SignInAddressesAreShownToAdministratorsOnly) {
  // The quotes around the JSON belong to the argument, since `add_activity` puts metadata into the
  // SQL as it is.
  add_activity("user_logged_in", team_, 1, R"('{"address": "203.0.113.9", "username": "dev"}')",
               "user", "u-1");
  const std::string query = "?activityTypes=user_logged_in&teamId=" + team_.to_string();
  const json for_member = page(query, member_);
  // The whole object is compared, so the address key has to be missing; an empty or masked value
  // would fail.
  EXPECT_EQ(for_member["items"][0]["metadata"], (json{{"username", "dev"}}));
  // The metadata appears a second time in the entity details, so the address has to be removed in
  // both places.
  EXPECT_EQ(for_member["items"][0]["entityDetails"]["details"], (json{{"username", "dev"}}));
  const json for_admin = page(query);
  EXPECT_EQ(for_admin["items"][0]["metadata"]["address"], "203.0.113.9");
}

TEST_F(DashboardActivityTest, ItemsDescribeTheirFlagInTheDocumentsKeyOrder) {
  const Uuid flag = add_flag(team_, "2025-03-01T00:00:00Z");
  // Derived exactly as `add_flag` derives it, since that helper returns the id and not the key.
  const std::string key = "flag-" + flag.to_string().substr(0, 8);
  add_activity("feature_updated", team_, 1, "NULL", "feature", flag.to_string());
  auto reply = recent("?teamId=" + team_.to_string(), member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The raw text is searched because `nlohmann::json` sorts its keys on parsing, which would hide
  // their order. The pattern begins with the closing quote of the preceding value, so it needn't
  // know a value that `add_activity` doesn't return.
  EXPECT_NE(
      reply.body.find(R"(","activityType":"feature_updated","entityType":"feature","entityId":")" +
                      flag.to_string() + R"(","entityDetails":{"id":")" + flag.to_string() +
                      R"(","name":")" + key +
                      R"(","entityType":"feature","details":{"description":null,"feature_id":")" +
                      flag.to_string() + R"(","feature_key":")" + key +
                      R"("}},"actorId":null,"actorName":null,"description":"changed",)"
                      R"("metadata":null,"createdAt":"2025-03-01T00:00:01Z"})"),
      std::string::npos)
      << reply.body;
}

TEST_F(DashboardActivityTest, AFailedSearchIsAnsweredWithoutItsCause) {
  // With the table gone under its usual name the query itself fails. The request is the
  // administrator's, so the caller check can't answer first.
  app_.execute("ALTER TABLE activity_log RENAME TO activity_log_elsewhere");
  expect_error(recent("?teamId=" + team_.to_string()), 500, "internal",
               "Failed to load recent activity");
}

TEST_F(DashboardActivityTest, AFailedGrowthSeriesIsAnsweredWithoutItsCause) {
  app_.execute("ALTER TABLE features RENAME TO features_elsewhere");
  auto reply = growth("?fromTime=2025-03-01T00:00:00Z&toTime=2025-03-02T00:00:00Z&interval=day");
  expect_error(reply, 500, "internal", "Internal server error");
  // A database error would normally name the relation it couldn't find, so the table's name in the
  // body would show that the cause had leaked.
  EXPECT_EQ(reply.body.find("features"), std::string::npos) << reply.body;
}

// The cases walk through the order `fromTime`, `toTime`, their relation, `interval`, `teamId`.
// "Day" together with a bad team shows that the interval is checked before the team and that its
// case matters; " day" shows that it isn't trimmed.
TEST_F(DashboardActivityTest, GrowthParametersAreCheckedInOrderBeforeTheCaller) {
  const std::string window = "fromTime=2025-03-01T00:00:00Z&toTime=2025-03-02T00:00:00Z";
  const struct {
    std::string query;
    std::string message;
  } cases[] = {
      {"?fromTime=x&toTime=y&interval=hour", "invalid fromTime"},
      {"?fromTime=2025-03-01T00:00:00Z&toTime=y&interval=hour", "invalid toTime"},
      {"?fromTime=2025-03-01T00:00:01Z&toTime=2025-03-01T00:00:00Z&interval=hour",
       "toTime must be >= fromTime"},
      {"?" + window + "&interval=Day&teamId=x", "interval must be 'day', 'week', or 'month'"},
      {"?" + window + "&interval=hour", "interval must be 'day', 'week', or 'month'"},
      {"?" + window + "&interval=%20day", "interval must be 'day', 'week', or 'month'"},
      {"?" + window + "&interval=day&teamId=x", "invalid team_id"},
  };
  for (const auto& c : cases) {
    expect_error(growth(c.query, member_), 400, "invalid_input", c.message);
  }
  // A missing parameter and a repeated one are both refused. As with paging on the activity page,
  // the exact message isn't fixed here.
  for (const std::string& query :
       std::vector<std::string>{"?toTime=2025-03-02T00:00:00Z&interval=day",
                                "?fromTime=2025-03-01T00:00:00Z&interval=day", "?" + window,
                                "?" + window + "&interval=day&interval=week"}) {
    auto reply = growth(query, member_);
    EXPECT_EQ(reply.status, 400) << query << ": " << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << query;
  }
  // The same member with valid parameters now reaches the caller check, which shows that the 400
  // answers above came before it.
  EXPECT_EQ(growth("?" + window + "&interval=day", member_).status, 403)
      << "without a team only administrators pass";
  EXPECT_EQ(
      growth("?" + window + "&interval=day&teamId=" + other_team_.to_string(), member_).status,
      403);
}

TEST_F(DashboardActivityTest, GrowthCountsEachTeamsFlagsPerBucketWithRunningTotals) {
  // Monday 3 March 2025: three flags; none on Tuesday; one on Wednesday.
  for (const auto* at : {"2025-03-03T08:00:00Z", "2025-03-03T09:00:00Z", "2025-03-03T23:59:59Z",
                         "2025-03-05T10:00:00Z"}) {
    add_flag(team_, at);
  }
  // Belongs to another team on the Tuesday, so it may neither add a row to the Payments series nor
  // raise its running total.
  add_flag(other_team_, "2025-03-04T10:00:00Z");
  // The running total starts inside the window: the first daily row says 3, and would say 4 if
  // this flag were counted.
  add_flag(team_, "2025-02-20T10:00:00Z");  // before the window
  const std::string team = team_.to_string();

  auto daily = growth(
      "?fromTime=2025-03-01T00:00:00Z&toTime=2025-03-31T00:00:00Z&interval=day"
      "&teamId=" +
          team,
      member_);
  ASSERT_EQ(daily.status, 200) << daily.body;
  EXPECT_EQ(daily.header("Content-Type").value_or(""), "application/json");
  // Tuesday has no row, since buckets without flags are left out. The total runs from 3 on Monday
  // to 3 + 1 = 4 on Wednesday. Comparing the text fixes the order of the keys too.
  EXPECT_EQ(daily.body, R"([{"timeBucket":"2025-03-03T00:00:00Z","teamId":")" + team +
                            R"(","teamName":"Payments","featureCount":3,"cumulativeCount":3},)"
                            R"({"timeBucket":"2025-03-05T00:00:00Z","teamId":")" +
                            team +
                            R"(","teamName":"Payments","featureCount":1,"cumulativeCount":4}])");

  // From a Wednesday: the first bucket starts the Monday before but counts from the Wednesday.
  auto weekly = growth(
      "?fromTime=2025-03-05T00:00:00Z&toTime=2025-03-05T23:00:00Z&interval=week"
      "&teamId=" +
          team,
      member_);
  ASSERT_EQ(weekly.status, 200) << weekly.body;
  // The bucket is labelled Monday 3 March, yet Monday's three flags lie before `fromTime` and stay
  // out, leaving the single flag of Wednesday.
  EXPECT_EQ(weekly.json(),
            json::parse(R"([{"timeBucket":"2025-03-03T00:00:00Z","teamId":")" + team +
                        R"(","teamName":"Payments","featureCount":1,)"
                        R"("cumulativeCount":1}])"));

  auto every_team =
      growth("?fromTime=2025-03-01T00:00:00Z&toTime=2025-03-31T00:00:00Z&interval=month");
  ASSERT_EQ(every_team.status, 200) << every_team.body;
  const json rows = every_team.json();
  // Both teams created flags in March, so a monthly series has one row for each. Their ids are
  // random, so the test compares the rows by id and doesn't expect a fixed team first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0]["teamId"].get<std::string>(), rows[1]["teamId"].get<std::string>());

  auto instant = growth(
      "?fromTime=2025-03-03T09:00:00Z&toTime=2025-03-03T09:00:00Z&interval=day"
      "&teamId=" +
          team,
      member_);
  ASSERT_EQ(instant.status, 200) << instant.body;
  // Both ends count, so a window of a single instant still finds the flag created exactly at
  // 09:00:00 and leaves out those of 08:00:00 and 23:59:59.
  EXPECT_EQ(instant.json()[0]["featureCount"], 1);
  auto empty = growth(
      "?fromTime=2026-01-01T00:00:00Z&toTime=2026-01-02T00:00:00Z&interval=day"
      "&teamId=" +
          team,
      member_);
  // A window without flags is an empty array, not null and not an error.
  EXPECT_EQ(empty.body, "[]");
}

}  // namespace
}  // namespace quorvel::testing::dashboard_activity_test
