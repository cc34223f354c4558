// The evaluation dashboards over HTTP: each endpoint's checks in their order before the caller
// check, the windows (yesterday ending before today's midnight), the per-flag page with its
// bounded paging, 64-bit offsets and the count of all matching flags, the documents' exact form,
// and who may ask for which team.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/insight/metric_rows_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::dashboard_evaluations_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Start of the current UTC day, as SQL.
constexpr std::string_view kTodaySql =
    "(date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC')";

// One row for `add`. Tests name just the fields that matter, and designated initialisers have to
// follow the order of declaration, so moving a field can break their calls. `at_sql` has no usable
// default: left empty, it makes the INSERT invalid. As it is spliced in as SQL, a fixed time needs
// its own quotes, as in "'2026-01-10T10:00:00Z'".
struct Evaluation {
  std::string feature_key = "checkout";
  std::string at_sql;  // an SQL expression of the evaluation time
  bool success = true;
  bool prior = false;
  // Absent means NULL in the row. The figures for unique users count the distinct values of this
  // text.
  std::optional<std::string> user;
  // The environment text as reported; the client's environment is its reference unless the
  // text names another one.
  std::string environment = "production";
  std::optional<Uuid> client;  // none: a client of no table, so no environment reference
};

// Both teams have an environment named production and an enabled client in it, so the name alone
// doesn't separate their evaluations; a team filter has to do that.
class DashboardEvaluationsTest : public ::testing::Test {
 protected:
  // `add_client` is a member function called while the object is still being built. That works
  // because `app_`, the teams and the environments are declared before the clients and so already
  // exist when it runs.
  DashboardEvaluationsTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        prod_(metric_rows_fixture::add_environment(app_, team_, "production")),
        other_prod_(metric_rows_fixture::add_environment(app_, other_team_, "production")),
        client_(add_client(team_, prod_, "web", true)),
        other_client_(add_client(other_team_, other_prod_, "search-web", true)),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)) {}

  // The hash text contains the new id, so no two clients share one. `enabled` is formatted as true
  // or false, which SQL reads as a boolean.
  Uuid add_client(const Uuid& team, const Uuid& environment, std::string_view name, bool enabled) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id, "
        "enabled) VALUES ({}, {}, '{}', 'Backend', 'hash-{}', {}, {})",
        quoted(id), quoted(team), name, id.to_string(), quoted(environment), enabled));
    return id;
  }

  // Needed just for the system totals, which count flags. The other tests add evaluations by key
  // without a row in `features`, and still expect them in the answers.
  void add_flag(const Uuid& team, std::string_view key) {
    app_.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES ({}, '{}', "
        "'Simple', {}, 'active')",
        quoted(Uuid::v4()), key, quoted(team)));
  }

  // An evaluation without a client gets a random id that matches no row in `clients`. That is how
  // a test makes an evaluation without an environment reference. `evaluation_result` is TRUE in
  // every row; success and prior assignment are what the tests vary. The texts aren't escaped, so
  // none may contain a quote.
  void add(const Evaluation& e) {
    const Uuid client = e.client.value_or(Uuid::v4());
    app_.execute(fmt::format(
        "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
        "evaluation_result, evaluation_success, prior_assignment, user_context) "
        "VALUES ('{}', '{}', {}, {}, TRUE, {}, {}, {})",
        e.feature_key, e.environment, quoted(client), e.at_sql, e.success, e.prior,
        e.user ? "'" + *e.user + "'" : "NULL"));
  }

  // `count` evaluations of `key` by the team's client, one minute ago.
  void add_many(std::string_view key, int count) {
    // One minute back keeps the rows inside windows that end at the present.
    for (int i = 0; i < count; ++i) {
      add({.feature_key = std::string(key),
           .at_sql = "now() - interval '1 minute'",
           .client = client_});
    }
  }

  // `target` is the endpoint's name with its query and no leading slash. An absent token means the
  // administrator's, so the 401 check has to bypass this helper.
  HttpReply get(std::string_view target, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/metrics/evaluations/" + std::string(target),
                        token.value_or(admin_));
  }

  // An instant `expression` (SQL, relative to now()) as RFC 3339 text with "Z", percent-encoded
  // for a query string.
  std::string instant(std::string_view expression) {
    // The database's clock is read, the same one that evaluates `at_sql`, so both agree on the
    // present. Microseconds are kept, which lets a bound match a stored time exactly. Each call is
    // a statement of its own: two calls with now() give two different instants.
    return app_
        .scalar(fmt::format("SELECT to_char(({}) AT TIME ZONE 'UTC', "
                            "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')",
                            expression))
        .value();
  }

  // Has to stay the first member, since the initialisers of all the others use it.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  Uuid prod_;
  Uuid other_prod_;
  Uuid client_;
  Uuid other_client_;
  std::string admin_;
  std::string member_;
};

// A query that passes every check of its endpoint, to which a case adds or changes one thing.
struct Refusal {
  std::string target;
  std::string message;
  // The evaluation records' own refusal, met after the caller check.
  bool after_caller = false;
};

TEST_F(DashboardEvaluationsTest, QueriesAreCheckedInOrderBeforeTheCaller) {
  using std::chrono::days;
  using std::chrono::hours;
  // The present is read once and the bounds below are derived from it, so their distances are
  // exact: `from` and `to` lie one hour apart however long the test takes.
  const Timestamp now_at = parse_rfc3339(instant("now()")).value();
  const auto text = [](Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); };
  const std::string from = text(now_at - hours(1));
  const std::string to = text(now_at);
  const std::string window = "fromTime=" + from + "&toTime=" + to;
  // One day over the limit of `count`, which is seven days; the next window is one day over the 30
  // days of `by-feature`.
  const std::string eight_days = "fromTime=" + text(now_at - days(8)) + "&toTime=" + to;
  const std::string thirty_one_days = "fromTime=" + text(now_at - days(31)) + "&toTime=" + to;
  const std::string future =
      "fromTime=" + text(now_at + hours(1)) + "&toTime=" + text(now_at + hours(2));
  // Where a target has several faults, the expected message is that of the check that runs first:
  // `count` with swapped ends and a bad client complains about the ends. For the intervals past 32
  // bits, 4294967301 is 2^32 + 5 and -4294967291 is -2^32 + 5, so cutting either to 32 bits would
  // give an acceptable 5. An empty `clientId` or `teamId` is refused, not ignored.
  const std::vector<Refusal> cases = {
      // count
      {"count?toTime=" + to, "Failed to deserialize query string: missing field `fromTime`"},
      {"count?fromTime=" + from, "Failed to deserialize query string: missing field `toTime`"},
      {"count?fromTime=yesterday&toTime=nonsense", "invalid fromTime"},
      {"count?fromTime=" + from + "&toTime=nonsense", "invalid toTime"},
      // An unencoded "+" of an offset reads as a space.
      {"count?fromTime=2025-03-01T10:00:00+02:00&toTime=" + to, "invalid fromTime"},
      {"count?fromTime=" + to + "&toTime=" + from + "&clientId=x", "toTime must be >= fromTime"},
      {"count?" + window + "&clientId=&teamId=", "invalid client_id"},
      {"count?" + window + "&teamId=", "invalid team_id"},
      {"count?" + eight_days, "Time range cannot exceed 7 days", true},
      {"count?fromTime=" + instant("now() + interval '1 hour'") +
           "&toTime=" + instant("now() + interval '2 hours'"),
       "From date cannot be in the future", true},
      // by-feature
      {"by-feature?" + window + "&limit=ten",
       "Failed to deserialize query string: limit: invalid "
       "digit found in string"},
      {"by-feature?fromTime=x&toTime=" + to, "invalid fromTime"},
      {"by-feature?fromTime=" + to + "&toTime=" + from, "toTime must be >= fromTime"},
      {"by-feature?fromTime=" + from + "&toTime=later&clientId=nope", "invalid toTime"},
      {"by-feature?fromTime=" + to + "&toTime=" + from + "&clientId=nope&teamId=nope",
       "toTime must be >= fromTime"},
      {"by-feature?" + window + "&clientId=nope&teamId=nope", "invalid client_id"},
      {"by-feature?" + window + "&clientId=nope", "invalid client_id"},
      {"by-feature?" + window + "&teamId=nope", "invalid team_id"},
      {"by-feature?" + thirty_one_days, "Time range cannot exceed 30 days", true},
      // rates
      {"rates?intervalMinutes=5", "Failed to deserialize query string: missing field `period`"},
      {"rates?period=7D", "Failed to deserialize query string: missing field `intervalMinutes`"},
      {"rates?period=7D&intervalMinutes=five",
       "Failed to deserialize query string: intervalMinutes: invalid digit found in string"},
      {"rates?period=bad&intervalMinutes=0", "intervalMinutes must be between 1 and 60"},
      {"rates?period=bad&intervalMinutes=61", "intervalMinutes must be between 1 and 60"},
      // Past 32 bits it is still out of range, not the few minutes its low bits would read.
      {"rates?period=7D&intervalMinutes=4294967301", "intervalMinutes must be between 1 and 60"},
      {"rates?period=7D&intervalMinutes=-4294967291", "intervalMinutes must be between 1 and 60"},
      {"rates?period=7days&intervalMinutes=5&clientId=nope",
       "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {"rates?period=%207D&intervalMinutes=60",
       "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {"rates?period=7d&intervalMinutes=1&clientId=&teamId=nope", "invalid client_id"},
      {"rates?period=7d&intervalMinutes=1&teamId=nope", "invalid team_id"},
      // summary
      {"summary?featureKey=checkout", "Failed to deserialize query string: missing field `period`"},
      {"summary?period=PERIOD_1H", "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {"summary?period=1D&clientId=nope&teamId=nope",
       "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {"summary?period=d7&clientId=1", "invalid client_id"},
      {"summary?period=d7&teamId=1", "invalid team_id"},
      // system
      {"system?teamId=nope", "invalid team_id"},
  };
  for (const Refusal& c : cases) {
    // Adds the target to a failure's message, as all cases share the same check.
    SCOPED_TRACE(c.target);
    // The member without a team would be refused by the caller check: the query's refusals
    // come first, the service's after it.
    expect_error(get(c.target, c.after_caller ? admin_ : member_), 400, "invalid_input", c.message);
    // The administrator has just received the 400. A 403 for the member on the same target shows
    // that the caller check stands before the range check.
    if (c.after_caller) {
      expect_error(get(c.target, member_), 403, "forbidden", "team_scope_not_resolved");
    }
  }
}

TEST_F(DashboardEvaluationsTest, EachEndpointAsksTheCallerForTheTeam) {
  const std::string window =
      "fromTime=" + instant("now() - interval '1 hour'") + "&toTime=" + instant("now()");
  // The loop appends "&teamId=", so each entry needs a query already. `system` has no required
  // parameter and therefore gets an unknown one, which the endpoint ignores.
  const std::vector<std::string> queries = {
      "system?x=1",           "count?" + window,
      "by-feature?" + window, "rates?period=24h&intervalMinutes=5",
      "summary?period=24h",
  };
  // A member of Search who will ask for Payments, so that naming a foreign team can be told apart
  // from naming none.
  const std::string outsider =
      team_member_fixture::member_token(app_, "outsider", other_team_, false);
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const std::string in_team = query + "&teamId=" + team_.to_string();
    const auto refused = get(query, member_);
    // Naming no team and naming someone else's are both 403, but with different messages: this one
    // says that no team could be determined, the outsider's that membership is missing.
    expect_error(refused, 403, "forbidden", "team_scope_not_resolved");
    EXPECT_EQ(refused.json()["code"], "policy_denied");
    expect_error(get(in_team, outsider), 403, "forbidden", "team_membership_required");
    EXPECT_EQ(get(in_team, member_).status, 200u);
    EXPECT_EQ(get(query).status, 200u) << "an administrator sees all teams";
    // Requested directly, because `get` would fill in the administrator's token.
    EXPECT_EQ(app_.request("GET", "/api/v1/metrics/evaluations/" + query).status, 401u);
  }
}

// Yesterday's window ends just before today's midnight: an evaluation at exactly 00:00:00 counts
// in today only. With a team, evaluations without an environment reference do not count.
TEST_F(DashboardEvaluationsTest, SystemTotalsCountTodayYesterdayAndTheLastWeek) {
  // Two flags for the team and one for the other give 2 with a team and 3 without.
  add_flag(team_, "checkout");
  add_flag(team_, "search");
  add_flag(other_team_, "banner");
  // Counts among all clients but not among the active ones, hence 2 and 1 for the team.
  add_client(team_, prod_, "disabled", false);
  const std::string today(kTodaySql);
  add({.at_sql = today, .client = client_});
  // Exactly yesterday's midnight, the first instant that belongs to yesterday. It is also the one
  // failed evaluation of this test.
  add({.at_sql = today + " - interval '1 day'", .success = false, .client = client_});
  // The last instant of yesterday at the database's precision. With the row before it, it makes
  // yesterday's count 2.
  add({.at_sql = today + " - interval '1 microsecond'", .client = client_});
  // Has no `client`, and its environment text names none of the environments, so it has no
  // reference and is missing from the team's figures. Without a team it counts.
  add({.at_sql = today + " - interval '3 days'", .environment = "unreferenced"});

  const auto team = get("system?teamId=" + team_.to_string());
  ASSERT_EQ(team.status, 200u) << team.body;
  EXPECT_EQ(team.header("Content-Type"), "application/json");
  const json team_body = team.json();
  EXPECT_EQ(team_body["totalFeatures"], 2);
  EXPECT_EQ(team_body["activeClients"], 1);
  EXPECT_EQ(team_body["totalClients"], 2);
  EXPECT_EQ(team_body["evaluationsToday"], 1);
  EXPECT_EQ(team_body["evaluationsYesterday"], 2);
  // Two of the team's three evaluations in the week succeeded: 2 / 3 is 66.67 percent, rounded to
  // two places.
  EXPECT_EQ(team_body["successRate"], 66.67);
  EXPECT_EQ(team_body["totalEvaluations7d"], 3);
  EXPECT_EQ(team_body["successfulEvaluations7d"], 2);
  const std::string generated = team_body["generatedAt"];
  // This document writes UTC as "+00:00", unlike the per-flag items, which end in "Z".
  EXPECT_TRUE(generated.ends_with("+00:00")) << generated;

  // Every key in its order.
  const auto ordered = nlohmann::ordered_json::parse(team.body);
  // `ordered_json` keeps the keys as they were sent, while the plain `json` used above sorts them.
  std::vector<std::string> order;
  for (const auto& [key, value] : ordered.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"totalFeatures", "activeClients", "totalClients",
                                             "evaluationsToday", "evaluationsYesterday",
                                             "successRate", "totalEvaluations7d",
                                             "successfulEvaluations7d", "generatedAt"}));

  // Without a team the unreferenced evaluation joins in: three of four succeeded, which is 75.0.
  // The clients are now web, search-web and the disabled one, two of them active.
  const json all = get("system").json();
  EXPECT_EQ(all["totalFeatures"], 3);
  EXPECT_EQ(all["activeClients"], 2);
  EXPECT_EQ(all["totalClients"], 3);
  EXPECT_EQ(all["totalEvaluations7d"], 4);
  EXPECT_EQ(all["successRate"], 75.0);

  // A repeated teamId means its last value.
  const json last =
      get("system?teamId=" + other_team_.to_string() + "&teamId=" + team_.to_string()).json();
  // The other team has one flag and both together have three, so 2 can come from the last `teamId`
  // alone.
  EXPECT_EQ(last["totalFeatures"], 2);
}

TEST_F(DashboardEvaluationsTest, CountIsABareIntegerOverBothEndsOfItsWindow) {
  // The same text serves as the row's time and as the window's start, so the two are equal to the
  // microsecond and the test really meets the boundary.
  const std::string from = instant("now() - interval '2 hours'");
  add({.at_sql = "'" + from + "'", .client = client_});
  add({.at_sql = "now() - interval '1 hour'", .client = client_});
  add({.feature_key = "search", .at_sql = "now() - interval '1 hour'", .client = other_client_});
  // Read after the rows are added, so the window's end is later than all of them.
  const std::string to = instant("now()");
  const auto reply = get("count?fromTime=" + from + "&toTime=" + to);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Two evaluations of checkout and one of search by the other team. The answer is the number
  // itself, with no object around it.
  EXPECT_EQ(reply.body, "3");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(get("count?fromTime=" + from + "&toTime=" + to +
                "&featureKey=checkout&teamId=" + team_.to_string())
                .body,
            "2");
  // Equal ends pass, and the start itself counts; an offset arrives encoded as %2B.
  EXPECT_EQ(get("count?fromTime=" + from + "&toTime=" + from).body, "1");
  // The same instant written with another offset: 10:00:00Z becomes 12:00:00+02:00. The count
  // therefore has to stay at 3, including the row exactly at the start.
  std::string plus_two =
      format_rfc3339(parse_rfc3339(from).value() + std::chrono::hours(2), Rfc3339Style::Z);
  // Replaces the last character, which is the "Z" that `Rfc3339Style::Z` writes. The plus sign has
  // to be encoded, or it would arrive as a space.
  plus_two.replace(plus_two.size() - 1, 1, "%2B02:00");
  EXPECT_EQ(get("count?fromTime=" + plus_two + "&toTime=" + to).body, "3");
  // Seven days and 23 hours are still within the limit.
  EXPECT_EQ(get("count?fromTime=" + instant("now() - interval '7 days 23 hours'") + "&toTime=" + to)
                .status,
            200u);
}

TEST_F(DashboardEvaluationsTest, PerFlagPagesAreBoundedAndCountEveryMatchingFlag) {
  // The three counts differ, so sorting by number of evaluations gives one possible order:
  // checkout, search, banner.
  add_many("checkout", 3);
  add_many("search", 2);
  add_many("banner", 1);
  // Belongs to the other team: missing from the pages asked for with a team, and the fourth flag
  // in the total without one.
  add({.feature_key = "elsewhere",
       .at_sql = "now() - interval '1 minute'",
       .client = other_client_});
  // Whole days are compared with the limit, so 30 days and 23 hours still pass, whereas the 31
  // days of the refusal test don't.
  const std::string window =
      "fromTime=" + instant("now() - interval '30 days 23 hours'") + "&toTime=" + instant("now()");
  struct Case {
    std::string paging;
    std::vector<std::string> keys;
    std::int64_t offset;
    std::int64_t limit;
    std::int64_t total;
  };
  // `offset` and `limit` are the bounded values the answer reports: a limit of 0 becomes 1, 500
  // becomes 200, and an offset of -3 becomes 0. Offset 3000000000 doesn't fit in 32 bits and has
  // to come back unchanged, with an empty page and the total still 3.
  const std::vector<Case> cases = {
      {"", {"checkout", "search", "banner"}, 0, 50, 3},
      {"&limit=2", {"checkout", "search"}, 0, 2, 3},
      {"&limit=0&offset=-3", {"checkout"}, 0, 1, 3},
      {"&limit=500&offset=1", {"search", "banner"}, 1, 200, 3},
      {"&offset=3000000000", {}, 3'000'000'000, 50, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paging);
    const auto reply = get("by-feature?" + window + "&teamId=" + team_.to_string() + c.paging);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json body = reply.json();
    std::vector<std::string> keys;
    for (const auto& item : body["items"]) keys.push_back(item["featureKey"]);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(body["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", c.total}}));
  }
  // Without a team every team's flags count.
  EXPECT_EQ(get("by-feature?" + window).json()["meta"]["total"], 4);
}

TEST_F(DashboardEvaluationsTest, PerFlagItemsCarryTheirFiguresAndLastEvaluationInZ) {
  // Fixed times instead of ones relative to now() make the whole answer predictable as text. The
  // two rows differ in success, prior assignment and user, so each figure below can be traced to
  // its rows.
  add({.at_sql = "'2026-01-10T10:00:00Z'", .prior = true, .user = "u1", .client = client_});
  add({.at_sql = "'2026-01-10T11:30:05.250Z'", .success = false, .user = "u2", .client = client_});
  const auto reply = get("by-feature?fromTime=2026-01-10T00:00:00Z&toTime=2026-01-11T00:00:00Z");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The prior assignment of the first row is the one cached evaluation. The last evaluation is the
  // later row although it failed, and its quarter second is kept as .250.
  EXPECT_EQ(
      reply.body,
      R"({"items":[{"featureKey":"checkout","totalEvaluations":2,"successfulEvaluations":1,)"
      R"("cachedEvaluations":1,"uniqueUsers":2,"lastEvaluatedAt":"2026-01-10T11:30:05.250Z"}],)"
      R"("meta":{"offset":0,"limit":50,"total":1}})");
}

TEST_F(DashboardEvaluationsTest, RatesAreBucketsOfTheirIntervalWithRoundedRates) {
  // Asked before any row exists: an empty store gives an empty array, not a list of buckets with
  // zeros.
  EXPECT_EQ(get("rates?period=PERIOD_24H&intervalMinutes=15").body, "[]");
  // A full hour is also the start of a quarter hour, so the bucket edges are known. Three hours
  // back lies well inside the 24 hours asked for.
  const std::string hour = "date_trunc('hour', now()) - interval '3 hours'";
  add({.at_sql = hour + " + interval '7 minutes'", .prior = true, .client = client_});
  add({.at_sql = hour + " + interval '14 minutes'", .success = false, .client = client_});
  add({.at_sql = hour + " + interval '14 minutes 30 seconds'", .client = client_});
  // Exactly on the edge, so it opens the second bucket; the row 30 seconds earlier still belongs
  // to the first.
  add({.at_sql = hour + " + interval '15 minutes'", .client = client_});
  const std::string start =
      app_.scalar(fmt::format(
                      "SELECT to_char(({}) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS')", hour))
          .value();
  const std::string quarter =
      app_.scalar(fmt::format("SELECT to_char(({} + interval '15 minutes') AT TIME ZONE 'UTC', "
                              "'YYYY-MM-DD\"T\"HH24:MI:SS')",
                              hour))
          .value();
  const auto reply = get("rates?period=24h&intervalMinutes=15&teamId=" + team_.to_string());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // In the first bucket two of three evaluations succeeded and one was a prior assignment: 66.67
  // and 33.33. The second holds one success, giving 100.0 and 0.0. The quarter hours without
  // evaluations have no entry.
  EXPECT_EQ(reply.body, R"([{"timeBucket":")" + start +
                            R"(+00:00","evaluationCount":3,"successCount":2,)"
                            R"("priorAssignmentCount":1,"successRate":66.67,"cacheHitRate":33.33},)"
                            R"({"timeBucket":")" +
                            quarter +
                            R"(+00:00","evaluationCount":1,"successCount":1,)"
                            R"("priorAssignmentCount":0,"successRate":100.0,"cacheHitRate":0.0}])");
}

TEST_F(DashboardEvaluationsTest, SummaryOfAWindowWithItsTopFlag) {
  // With nothing to divide by, both rates are 0.0, and the top flag is null and not an empty
  // string.
  const std::string empty = get("summary?period=7D").body;
  EXPECT_EQ(empty, R"({"totalEvaluations":0,"successfulEvaluations":0,"cachedEvaluations":0,)"
                   R"("uniqueUsers":0,"topFeatureKey":null,"successRate":0.0,"cacheHitRate":0.0})");
  // The first pass alone fails and alone is a prior assignment, so 6 / 7 gives 85.71 and 1 / 7
  // gives 14.29. `i % 3` yields u0, u1 and u2, hence three unique users among seven rows.
  for (int i = 0; i < 7; ++i) {
    add({.at_sql = "now() - interval '2 days'",
         .success = i > 0,
         .prior = i == 0,
         .user = "u" + std::to_string(i % 3),
         .client = client_});
  }
  // The one row younger than 24 hours. It makes search the top flag of the short window, although
  // checkout leads over seven days.
  add({.feature_key = "search", .at_sql = "now() - interval '20 hours'", .client = client_});
  // Outside the 24 hours, inside the 7 days.
  const auto week = get("summary?period=D7&featureKey=checkout");
  ASSERT_EQ(week.status, 200u) << week.body;
  EXPECT_EQ(week.body, R"({"totalEvaluations":7,"successfulEvaluations":6,"cachedEvaluations":1,)"
                       R"("uniqueUsers":3,"topFeatureKey":"checkout","successRate":85.71,)"
                       R"("cacheHitRate":14.29})");
  EXPECT_EQ(get("summary?period=24h").json()["topFeatureKey"], "search");
  // The environment as a UUID matches the reference; as other text the reported text only.
  EXPECT_EQ(get("summary?period=7d&environmentId=" + prod_.to_string()).json()["totalEvaluations"],
            8);
  // Seven evaluations of checkout and one of search make 8. Both ways of naming the environment
  // find them all: by its id through the client, and by the text stored with each row.
  EXPECT_EQ(get("summary?period=7d&environmentId=production").json()["totalEvaluations"], 8);
  EXPECT_EQ(get("summary?period=7d&environmentId=staging").json()["totalEvaluations"], 0);
}

// A failing store is the generic 500: the database's words stay in the log.
TEST_F(DashboardEvaluationsTest, StoreFailuresAnswerTheGeneric500) {
  // Makes the queries of both endpoints fail. Their targets are valid and the caller is the
  // administrator, so no earlier check can answer instead.
  app_.execute("ALTER TABLE feature_evaluations RENAME TO feature_evaluations_gone");
  for (const std::string target : {"summary?period=7D", "rates?period=7D&intervalMinutes=5"}) {
    SCOPED_TRACE(target);
    const auto reply = get(target);
    expect_error(reply, 500, "internal", "Internal server error");
    // The table's name would come from the database's error text, so finding it in the body would
    // mean that the text had been passed on.
    EXPECT_EQ(reply.body.find("feature_evaluations"), std::string::npos) << reply.body;
  }
  // Put back before the next table is renamed, so that the failure of `system` below comes from
  // `clients` and not from this one.
  app_.execute("ALTER TABLE feature_evaluations_gone RENAME TO feature_evaluations");
  app_.execute("ALTER TABLE clients RENAME TO clients_gone");
  const auto system = get("system");
  expect_error(system, 500, "internal", "Internal server error");
  EXPECT_EQ(system.body.find("clients"), std::string::npos) << system.body;
}

}  // namespace
}  // namespace quorvel::testing::dashboard_evaluations_test
