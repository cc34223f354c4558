// The evaluation and system-totals documents of the live stream, loaded over the real schema
// with the services wired as start-up wires them: each kind's checks in their order with their
// exact texts, the documents the dashboard receives, the per-flag paging and its 30-day limit,
// yesterday ending before today's midnight, and the texts of failed loads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "startup/wiring.hpp"

namespace quorvel::evaluation_loaders_test {
namespace {

using namespace std::chrono;
using rest::stream::LoadOutcome;
using rest::stream::StreamQuery;

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// The instant every run below reads as its current time.
const Timestamp kNow = at("2026-03-02T10:30:00.123456Z");

// Gives each test two teams, each with a production environment and an SDK client, plus an
// AppState for calling the loaders directly. Tests write rows through the store and then compare a
// loader's whole answer as text, so a change in field order or number format fails them too.
class EvaluationLoadersTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  EvaluationLoadersTest() {
    // The rows created by the member initializers below already exist when this body runs. The
    // three wiring calls fill wiring_ step by step, and services and evaluation are dereferenced
    // right after, so the copies into app_ must stay last.
    wiring_ = startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
    startup::wire_services(wiring_);
    startup::wire_evaluation(wiring_);
    app_.pool = pool_;
    app_.features = wiring_.services->features;
    app_.clients = wiring_.services->clients;
    app_.feature_evaluations = wiring_.evaluation->feature_evaluations;
  }

  // Built with designated initializers, which must follow the declaration order here: key, at,
  // success, prior, user, client. Moving a field breaks the calls that name the moved fields. A
  // call that leaves out user stores an evaluation that adds nothing to uniqueUsers.
  struct Evaluation {
    std::string key = "checkout";
    Timestamp at;
    bool success = true;
    bool prior = false;
    std::optional<std::string> user;
    std::optional<Uuid> client;  // the team's client when absent
  };

  // ASSERT_TRUE leaves only this helper: after a failed insert the test is marked failed but runs
  // on, so later count mismatches may just be a consequence. Everything is stored under
  // "production", which is why a filter on another environment finds nothing.
  void add(const Evaluation& e) {
    db::NewFeatureEvaluation evaluation =
        testing::reported_evaluation(e.key, "production", e.client.value_or(client_), e.at, e.user);
    evaluation.evaluation_success = e.success;
    // This flag is what the documents count as cachedEvaluations and priorAssignmentCount, and
    // what cacheHitRate is taken from.
    evaluation.prior_assignment = e.prior;
    ASSERT_TRUE(store_.insert_evaluation(evaluation).has_value());
  }

  // Three evaluations of the team in the quarter hours 10:00 and 10:15, one of another team.
  void add_morning() {
    // With 15-minute buckets, 10:07 and 10:14 fall into 10:00, while 10:15 opens the next bucket.
    // For checkout this gives 3 evaluations, 2 successes, 1 prior assignment and 2 distinct users,
    // since u1 appears twice. The expected documents below build on these numbers.
    add({.at = at("2026-03-02T10:07:00Z"), .prior = true, .user = "u1"});
    add({.at = at("2026-03-02T10:14:00Z"), .success = false, .user = "u2"});
    add({.at = at("2026-03-02T10:15:00Z"), .user = "u1"});
    // Belongs to the other team and lies before 09:30, so it shows up only where neither a team
    // filter nor a one-hour window applies.
    add({.key = "search", .at = at("2026-03-02T09:00:00Z"), .client = other_client_});
  }

  StreamQuery query(std::string stream) {
    StreamQuery q;
    q.stream = std::move(stream);
    return q;
  }

  std::string team_text() const { return team_.to_string(); }

  // Members are initialized in declaration order, and each of these rows needs the ids above it:
  // environments need their team, clients need both. Reordering them would pass ids that are not
  // set yet.
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
  Uuid prod_ = add_environment(team_, "production");
  Uuid other_prod_ = add_environment(other_team_, "production");
  Uuid client_ = add_sdk_client(team_, prod_, "web");
  Uuid other_client_ = add_sdk_client(other_team_, other_prod_, "search-web");
  startup::Wiring wiring_;
  app::AppState app_;
};

using Loader = std::function<LoadOutcome(const app::AppState&, const StreamQuery&)>;

// Fixes the current time at kNow, so that loaders with the same signature fit one table of cases.
// The system metrics loader takes a team instead of a query and is therefore called directly.
Loader with_now(LoadOutcome (*load)(const app::AppState&, const StreamQuery&, Timestamp)) {
  return [load](const app::AppState& app, const StreamQuery& q) { return load(app, q, kNow); };
}

// Where a case sets several bad values, the expected text belongs to the check that must run
// first. Cases with only one bad value show that the values set beside it are accepted.
TEST_F(EvaluationLoadersTest, EachKindChecksItsFiltersInOrder) {
  const Loader summary = with_now(rest::stream::load_stream_evaluation_summary);
  const Loader rates = with_now(rest::stream::load_stream_evaluation_rates);
  const Loader by_feature = with_now(rest::stream::load_stream_evaluations_by_feature);
  const Loader dashboard = with_now(rest::stream::load_stream_evaluation_dashboard);
  // Captured by value in a case below, where a well-formed client id lets the check go on to the
  // team id.
  const std::string client_text = client_.to_string();
  struct Case {
    const char* name;
    Loader load;
    // Applied to a fresh query for each case, so no filter carries over from one case to the next.
    std::function<void(StreamQuery&)> set;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"summary without period", summary, [](StreamQuery& q) { q.clientId = "x"; },
       "period is required"},
      {"summary period in lower case", summary, [](StreamQuery& q) { q.period = "7d"; },
       "invalid period"},
      {"summary period with a blank", summary, [](StreamQuery& q) { q.period = " 7D"; },
       "invalid period"},
      {"summary empty period", summary, [](StreamQuery& q) { q.period = ""; }, "invalid period"},
      {"summary both ids malformed", summary,
       [](StreamQuery& q) {
         // D7 is a valid spelling of the period, so the ids are reached; with both malformed, the
         // client is reported before the team.
         q.period = "D7";
         q.clientId = "nope";
         q.teamId = "nope";
       },
       "invalid clientId"},
      {"summary empty team", summary,
       [](StreamQuery& q) {
         q.period = "PERIOD_7D";
         q.teamId = "";
       },
       "invalid teamId"},
      {"rates without interval", rates, [](StreamQuery& q) { q.period = "bad"; },
       "intervalMinutes is required"},
      {"rates interval -1", rates,
       [](StreamQuery& q) {
         // The period is bad as well, but the interval's range is checked first.
         q.intervalMinutes = -1;
         q.period = "bad";
       },
       "intervalMinutes must be between 1 and 60"},
      {"rates interval 0", rates, [](StreamQuery& q) { q.intervalMinutes = 0; },
       "intervalMinutes must be between 1 and 60"},
      {"rates interval 61", rates, [](StreamQuery& q) { q.intervalMinutes = 61; },
       "intervalMinutes must be between 1 and 60"},
      {"rates without period", rates, [](StreamQuery& q) { q.intervalMinutes = 60; },
       "period is required"},
      {"rates bad period", rates,
       [](StreamQuery& q) {
         // An interval of 1 passes here and one of 60 passes in the bad team case, so both ends of
         // the range are allowed.
         q.intervalMinutes = 1;
         q.period = "24h";
       },
       "invalid period"},
      {"rates period before the ids", rates,
       [](StreamQuery& q) {
         // The prefix does not make the spelling lenient: the lower-case d is still refused, and
         // before either id is looked at.
         q.intervalMinutes = 1;
         q.period = "PERIOD_7d";
         q.clientId = "nope";
         q.teamId = "nope";
       },
       "invalid period"},
      {"rates bad team", rates,
       [](StreamQuery& q) {
         q.intervalMinutes = 60;
         q.period = "30D";
         q.teamId = "nope";
       },
       "invalid teamId"},
      {"rates bad client", rates,
       [](StreamQuery& q) {
         q.intervalMinutes = 1;
         q.period = "24H";
         q.clientId = "";
       },
       "invalid clientId"},
      {"by-feature bad from", by_feature,
       [](StreamQuery& q) {
         // All three values are bad. When both instants are given they are parsed even though a
         // period is present, and fromTime comes first.
         q.fromTime = "yesterday";
         q.toTime = "today";
         q.period = "bad";
       },
       "invalid fromTime"},
      {"by-feature bad to", by_feature,
       [](StreamQuery& q) {
         q.fromTime = "2026-03-01T00:00:00Z";
         q.toTime = "today";
       },
       "invalid toTime"},
      {"by-feature from alone", by_feature,
       [](StreamQuery& q) { q.fromTime = "2026-03-01T00:00:00Z"; },
       "fromTime/toTime or period is required"},
      {"by-feature bad period", by_feature,
       [](StreamQuery& q) {
         // A lone toTime does not make a window, so the period decides, and its lower-case
         // spelling is what gets reported.
         q.toTime = "2026-03-01T00:00:00Z";
         q.period = "7d";
       },
       "invalid period"},
      {"by-feature backwards", by_feature,
       [](StreamQuery& q) {
         // Backwards by a single microsecond. Equal ends are allowed, as the 10:07 to 10:07 window
         // in a later test shows. The order of the instants is checked before the ids.
         q.fromTime = "2026-03-01T00:00:00.000001Z";
         q.toTime = "2026-03-01T00:00:00Z";
         q.clientId = "nope";
       },
       "toTime must be >= fromTime"},
      {"by-feature period before the ids", by_feature,
       [](StreamQuery& q) {
         q.period = "bad";
         q.clientId = "nope";
       },
       "invalid period"},
      {"by-feature bad client", by_feature,
       [](StreamQuery& q) {
         q.period = "30D";
         q.clientId = "nope";
         q.teamId = "nope";
       },
       "invalid clientId"},
      {"by-feature bad team", by_feature,
       [](StreamQuery& q) {
         q.period = "30D";
         q.teamId = "nope";
       },
       "invalid teamId"},
      {"dashboard without interval", dashboard, [](StreamQuery& q) { q.durationHours = 0; },
       "intervalMinutes is required"},
      {"dashboard interval 61", dashboard, [](StreamQuery& q) { q.intervalMinutes = 61; },
       "intervalMinutes must be between 1 and 60"},
      {"dashboard without duration", dashboard, [](StreamQuery& q) { q.intervalMinutes = 5; },
       "durationHours is required"},
      {"dashboard duration 0", dashboard,
       [](StreamQuery& q) {
         q.intervalMinutes = 5;
         q.durationHours = 0;
       },
       "durationHours must be between 1 and 24"},
      {"dashboard duration 25", dashboard,
       [](StreamQuery& q) {
         q.intervalMinutes = 5;
         q.durationHours = 25;
       },
       "durationHours must be between 1 and 24"},
      {"dashboard duration -3", dashboard,
       [](StreamQuery& q) {
         q.intervalMinutes = 5;
         q.durationHours = -3;
       },
       "durationHours must be between 1 and 24"},
      {"dashboard duration before the ids", dashboard,
       [](StreamQuery& q) {
         q.intervalMinutes = 5;
         q.durationHours = 25;
         q.clientId = "nope";
       },
       "durationHours must be between 1 and 24"},
      {"dashboard bad team", dashboard,
       [client_text](StreamQuery& q) {
         // The largest interval and the shortest duration are both accepted, so the failure can
         // only come from the ids.
         q.intervalMinutes = 60;
         q.durationHours = 1;
         q.clientId = client_text;
         q.teamId = "";
       },
       "invalid teamId"},
      {"dashboard bad client", dashboard,
       [](StreamQuery& q) {
         // A duration of 24 is still allowed. Braces are an accepted way to write a UUID, but what
         // they enclose must be one.
         q.intervalMinutes = 5;
         q.durationHours = 24;
         q.clientId = "{nope}";
       },
       "invalid clientId"},
  };
  for (const Case& c : cases) {
    StreamQuery q = query("any");
    c.set(q);
    const LoadOutcome outcome = c.load(app_, q);
    // Ends the test at the first case that loads, because there would be no error to read below.
    // The dereference in the message is evaluated only when the assertion fails, which is exactly
    // when a document exists.
    ASSERT_FALSE(outcome.has_value()) << c.name << ": " << *outcome;
    EXPECT_EQ(outcome.error(), c.failure) << c.name;
  }
}

TEST_F(EvaluationLoadersTest, SummaryAndRatesOfAPeriodWindow) {
  add_morning();
  add({.at = kNow - days(2)});  // within 7 days, not 24 hours

  StreamQuery summary = query("evaluationSummary");
  // Without a team filter all of the morning counts: three checkout evaluations and one search. 3
  // of 4 succeeded, giving 75.0, and 1 of 4 had a prior assignment, giving 25.0.
  summary.period = "24H";
  EXPECT_EQ(rest::stream::load_stream_evaluation_summary(app_, summary, kNow).value(),
            R"({"totalEvaluations":4,"successfulEvaluations":3,"cachedEvaluations":1,)"
            R"("uniqueUsers":2,"topFeatureKey":"checkout","successRate":75.0,)"
            R"("cacheHitRate":25.0})");
  // The expected text is the same as before but comes from other rows: the team filter drops the
  // search evaluation, and the longer window brings in the successful one from two days ago.
  summary.period = "PERIOD_7D";
  summary.teamId = team_text();
  // Any usual form of a UUID names the client.
  summary.clientId = "{" + client_.to_string() + "}";
  EXPECT_EQ(rest::stream::load_stream_evaluation_summary(app_, summary, kNow).value(),
            R"({"totalEvaluations":4,"successfulEvaluations":3,"cachedEvaluations":1,)"
            R"("uniqueUsers":2,"topFeatureKey":"checkout","successRate":75.0,)"
            R"("cacheHitRate":25.0})");
  // A filter that matches nothing is no failure: counts and rates read zero and the top key is
  // null.
  summary.featureKey = "missing";
  EXPECT_EQ(rest::stream::load_stream_evaluation_summary(app_, summary, kNow).value(),
            R"({"totalEvaluations":0,"successfulEvaluations":0,"cachedEvaluations":0,)"
            R"("uniqueUsers":0,"topFeatureKey":null,"successRate":0.0,"cacheHitRate":0.0})");

  StreamQuery rates = query("evaluationRates");
  // The day holds 96 quarter hours, yet only the two with evaluations are returned; empty buckets
  // are not filled with zeros. The 10:00 bucket has 1 success in 2, hence 50.0.
  rates.intervalMinutes = 15;
  rates.period = "H24";
  rates.teamId = team_text();
  EXPECT_EQ(rest::stream::load_stream_evaluation_rates(app_, rates, kNow).value(),
            R"([{"timeBucket":"2026-03-02T10:00:00+00:00","evaluationCount":2,"successCount":1,)"
            R"("priorAssignmentCount":1,"successRate":50.0,"cacheHitRate":50.0},)"
            R"({"timeBucket":"2026-03-02T10:15:00+00:00","evaluationCount":1,"successCount":1,)"
            R"("priorAssignmentCount":0,"successRate":100.0,"cacheHitRate":0.0}])");
  rates.environmentId = "staging";
  EXPECT_EQ(rest::stream::load_stream_evaluation_rates(app_, rates, kNow).value(), "[]");
}

TEST_F(EvaluationLoadersTest, DashboardHoldsRatesAndSummaryOfItsDuration) {
  add_morning();
  add({.at = kNow - hours(2)});  // outside the last hour
  StreamQuery q = query("evaluationDashboard");
  q.teamId = team_text();
  q.intervalMinutes = 15;
  // The window opens at 09:30:00.123456, which leaves just the three morning evaluations of the
  // team. 2 of 3 gives 66.67 and 1 of 3 gives 33.33, rounded to two decimals.
  q.durationHours = 1;
  // Other loaders would refuse this text as an invalid period; the dashboard takes its window from
  // durationHours alone.
  q.period = "not read";
  EXPECT_EQ(rest::stream::load_stream_evaluation_dashboard(app_, q, kNow).value(),
            R"({"generatedAt":"2026-03-02T10:30:00.123456+00:00","rates":[)"
            R"({"timeBucket":"2026-03-02T10:00:00+00:00","evaluationCount":2,"successCount":1,)"
            R"("priorAssignmentCount":1,"successRate":50.0,"cacheHitRate":50.0},)"
            R"({"timeBucket":"2026-03-02T10:15:00+00:00","evaluationCount":1,"successCount":1,)"
            R"("priorAssignmentCount":0,"successRate":100.0,"cacheHitRate":0.0}],)"
            R"("summary":{"totalEvaluations":3,"successfulEvaluations":2,"cachedEvaluations":1,)"
            R"("uniqueUsers":2,"topFeatureKey":"checkout","successRate":66.67,)"
            R"("cacheHitRate":33.33}})");
  q.featureKey = "missing";
  EXPECT_EQ(rest::stream::load_stream_evaluation_dashboard(app_, q, kNow).value(),
            R"({"generatedAt":"2026-03-02T10:30:00.123456+00:00","rates":[],)"
            R"("summary":{"totalEvaluations":0,"successfulEvaluations":0,"cachedEvaluations":0,)"
            R"("uniqueUsers":0,"topFeatureKey":null,"successRate":0.0,"cacheHitRate":0.0}})");
}

TEST_F(EvaluationLoadersTest, PerFlagPagesEchoTheirPagingAndCountEveryFlag) {
  add_morning();
  // The half second checks the format of lastEvaluatedAt: a fraction is written as .500 and whole
  // seconds without any, both ending in Z, whereas timeBucket ends in +00:00. This row also ties
  // with search at one evaluation, and banner is listed first.
  add({.key = "banner", .at = at("2026-03-02T08:00:00.5Z")});
  StreamQuery q = query("evaluationsByFeature");
  q.fromTime = "2026-03-02T00:00:00Z";
  q.toTime = "2026-03-02T10:30:00Z";
  EXPECT_EQ(
      rest::stream::load_stream_evaluations_by_feature(app_, q, kNow).value(),
      R"({"items":[)"
      R"({"featureKey":"checkout","totalEvaluations":3,"successfulEvaluations":2,)"
      R"("cachedEvaluations":1,"uniqueUsers":2,"lastEvaluatedAt":"2026-03-02T10:15:00Z"},)"
      R"({"featureKey":"banner","totalEvaluations":1,"successfulEvaluations":1,)"
      R"("cachedEvaluations":0,"uniqueUsers":0,"lastEvaluatedAt":"2026-03-02T08:00:00.500Z"},)"
      R"({"featureKey":"search","totalEvaluations":1,"successfulEvaluations":1,)"
      R"("cachedEvaluations":0,"uniqueUsers":0,"lastEvaluatedAt":"2026-03-02T09:00:00Z"}],)"
      R"("meta":{"offset":0,"limit":50,"total":3}})");

  struct Case {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::string page;  // items and meta, as keys and their paging
  };
  // Out-of-range paging is corrected, not refused, and meta echoes the corrected values: limit 0
  // becomes 1, 1000 becomes 200, a missing one 50, and offset -5 becomes 0. The offset of three
  // billion does not fit in 32 bits; it must be echoed intact with an empty page, while total
  // still counts all three flags.
  const std::vector<Case> cases = {
      {{}, 0, R"(checkout|{"offset":0,"limit":1,"total":3})"},
      {-5, 1000, R"(checkout,banner,search|{"offset":0,"limit":200,"total":3})"},
      {2, {}, R"(search|{"offset":2,"limit":50,"total":3})"},
      {3'000'000'000, 10, R"(|{"offset":3000000000,"limit":10,"total":3})"},
  };
  for (const Case& c : cases) {
    q.offset = c.offset;
    q.limit = c.limit;
    const std::string frame =
        rest::stream::load_stream_evaluations_by_feature(app_, q, kNow).value();
    std::string keys;
    for (std::size_t pos = frame.find(R"("featureKey":")"); pos != std::string::npos;
         pos = frame.find(R"("featureKey":")", pos + 1)) {
      // The marker "featureKey":" is 14 characters long, quotes and colon included, so start is
      // the first character of the key and the next quote ends it.
      const std::size_t start = pos + 14;
      if (!keys.empty()) keys += ',';
      keys += frame.substr(start, frame.find('"', start) - start);
    }
    // Cuts out the meta object: "meta": is 7 characters, and the length leaves off one more for
    // the brace that closes the whole document. The first case thus compares as the key checkout,
    // a bar, and its paging.
    EXPECT_EQ(
        keys + "|" +
            frame.substr(frame.find(R"("meta":)") + 7, frame.size() - 8 - frame.find(R"("meta":)")),
        c.page);
  }
}

TEST_F(EvaluationLoadersTest, PerFlagWindowsComeFromInstantsOrThePeriod) {
  add_morning();
  StreamQuery q = query("evaluationsByFeature");
  q.teamId = team_text();
  // A lone fromTime is ignored when a period is given.
  q.fromTime = "not an instant";
  q.period = "D30";
  EXPECT_TRUE(rest::stream::load_stream_evaluations_by_feature(app_, q, kNow)
                  .value()
                  .ends_with(R"("meta":{"offset":0,"limit":50,"total":1}})"));
  // From here on the window can come only from the two instants.
  q.period.reset();

  struct Case {
    std::string from;
    std::string to;
    std::string outcome;  // the frame's meta, or the failure
  };
  // Both ends are inclusive: a window of zero length at 10:07 finds the evaluation made then. The
  // second window is 29 days and 23 hours long and ends before the team's first evaluation. The
  // limit works in whole days: 30 days and 23 hours still pass, while exactly 31 days fail.
  const std::vector<Case> cases = {
      {"2026-03-02T10:07:00Z", "2026-03-02T10:07:00Z", R"({"offset":0,"limit":50,"total":1})"},
      {"2026-01-31T10:00:00Z", "2026-03-02T09:00:00Z", R"({"offset":0,"limit":50,"total":0})"},
      // 30 days and 23 hours, the end given with an offset.
      {"2026-01-31T10:00:00Z", "2026-03-03T11:00:00+02:00", R"({"offset":0,"limit":50,"total":1})"},
      {"2026-01-30T10:00:00Z", "2026-03-02T10:00:00Z",
       "Failed to load evaluations by feature: Invalid input: Time range cannot exceed 30 days"},
  };
  for (const Case& c : cases) {
    q.fromTime = c.from;
    q.toTime = c.to;
    const LoadOutcome outcome = rest::stream::load_stream_evaluations_by_feature(app_, q, kNow);
    // Holds the meta object or the failure text, so one table can list both kinds of outcome.
    const std::string got = outcome
                                ? outcome->substr(outcome->find(R"("meta":)") + 7,
                                                  outcome->size() - 8 - outcome->find(R"("meta":)"))
                                : outcome.error();
    EXPECT_EQ(got, c.outcome) << c.from << " .. " << c.to;
  }
}

// Yesterday's window ends just before today's midnight: an evaluation at exactly 00:00:00 counts
// in today only.
TEST_F(EvaluationLoadersTest, SystemMetricsCountTodayYesterdayAndTheWeek) {
  add_feature(team_, "checkout");
  add_feature(team_, "search");
  add_feature(other_team_, "banner");
  const Uuid disabled = add_sdk_client(team_, prod_, "disabled");
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", disabled);
  // For the team, today has this row and yesterday the next two, including 2026-03-01T00:00:00Z
  // itself. The week adds 2026-02-28 and the instant exactly seven days back, making 5 with 4
  // successes, or 80.0; one microsecond earlier falls out.
  add({.at = at("2026-03-02T00:00:00Z")});
  add({.at = at("2026-03-01T23:59:59.999999Z"), .success = false});
  add({.at = at("2026-03-01T00:00:00Z")});
  add({.at = at("2026-02-28T23:59:59Z")});
  add({.at = at("2026-02-23T10:30:00.123456Z")});  // the first instant of the 7 days
  add({.at = at("2026-02-23T10:30:00.123455Z")});
  add({.at = at("2026-03-02T10:00:00Z"), .client = other_client_});

  EXPECT_EQ(rest::stream::load_stream_system_metrics(app_, team_, kNow).value(),
            R"({"totalFeatures":2,"activeClients":1,"totalClients":2,"evaluationsToday":1,)"
            R"("evaluationsYesterday":2,"successRate":80.0,"totalEvaluations7d":5,)"
            R"("successfulEvaluations7d":4,"generatedAt":"2026-03-02T10:30:00.123456+00:00"})");
  // No team means all teams: the other team adds one feature, one enabled client and one
  // successful evaluation today, so the week becomes 5 of 6, or 83.33.
  EXPECT_EQ(rest::stream::load_stream_system_metrics(app_, std::nullopt, kNow).value(),
            R"({"totalFeatures":3,"activeClients":2,"totalClients":3,"evaluationsToday":2,)"
            R"("evaluationsYesterday":2,"successRate":83.33,"totalEvaluations7d":6,)"
            R"("successfulEvaluations7d":5,"generatedAt":"2026-03-02T10:30:00.123456+00:00"})");
}

TEST_F(EvaluationLoadersTest, FailedLoadsNameTheirKind) {
  // Has to run before the rename, since inserts need the table under its own name.
  add_morning();
  // Without the evaluation records every query fails.
  run("ALTER TABLE feature_evaluations RENAME TO feature_evaluations_gone");
  // One query that passes the filter checks of all four loaders, so that each of them gets as far
  // as the database.
  StreamQuery q = query("any");
  q.period = "7D";
  q.intervalMinutes = 5;
  q.durationHours = 1;
  struct Case {
    const char* name;
    // Filled while the vector is being built, that is, while the table is renamed; the loop
    // further down only compares stored results.
    LoadOutcome outcome;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"summary", rest::stream::load_stream_evaluation_summary(app_, q, kNow),
       "Failed to load evaluation summary: Database error occurred"},
      {"rates", rest::stream::load_stream_evaluation_rates(app_, q, kNow),
       "Failed to load evaluation rates: Database error occurred"},
      {"by feature", rest::stream::load_stream_evaluations_by_feature(app_, q, kNow),
       "Failed to load evaluations by feature: Database error occurred"},
      // Both of its queries would fail: the rates are reported.
      {"dashboard", rest::stream::load_stream_evaluation_dashboard(app_, q, kNow),
       "Failed to load evaluation rates: Database error occurred"},
  };
  // The text may reach the dashboard: the database's own words stay in the log.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.name;
    // Compares the entire text, not just its beginning, so any database detail appended to it
    // would fail the test.
    EXPECT_EQ(c.outcome.error(), c.prefix) << c.name;
  }
  // Puts the evaluations back so that the missing clients table is the only cause of the next
  // failure.
  run("ALTER TABLE feature_evaluations_gone RENAME TO feature_evaluations");

  // One failing count is enough, and the cause is not told.
  run("ALTER TABLE clients RENAME TO clients_gone");
  const LoadOutcome system = rest::stream::load_stream_system_metrics(app_, team_, kNow);
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error(), "Failed to fetch system metrics");
}

}  // namespace
}  // namespace quorvel::evaluation_loaders_test
