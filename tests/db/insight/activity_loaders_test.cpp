// The live stream's activity, growth and approval loaders called directly over a test database:
// each one's checks in their order with their texts, the paging it applies, the document it
// answers, and the failure texts of its reads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/approval.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "logic/insight/activity_item_reads.hpp"
#include "logic/targeting/environment.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "support/log_capture.hpp"

namespace quorvel::activity_loaders_test {
namespace {

using nlohmann::json;
using rest::stream::LoadOutcome;
using rest::stream::StreamQuery;

// Calls the stream loaders directly, with no HTTP layer, against an AppState wired by hand over
// the test database. Each test starts with one team, one environment and one feature, adds the
// records it needs, then checks the LoadOutcome: JSON text on success, or the refusal or failure
// text on error. The approval tests further down derive from this fixture and reuse its app_ and
// rows.
class ActivityLoadersTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Default member initializers run before this body, so the team, environment and feature rows
  // already exist when the services are wired.
  ActivityLoadersTest() {
    app_.pool = pool_;
    app_.activities = std::make_shared<const db::ActivityLogRepository>(pool_);
    app_.features = std::shared_ptr<const logic::FeatureLogic>(make_feature_logic());
    app_.environments = std::make_shared<const logic::EnvironmentLogic>(
        std::make_unique<db::EnvironmentRepository>(pool_), db::ActivityLogRepository(pool_));
    // Dereferences the features and environments pointers assigned just above, so those two
    // assignments have to come first.
    app_.activity_items = std::make_shared<const logic::ActivityItemReads>(
        db::ActivityLogRepository(pool_), *app_.features, *app_.environments);
    app_.approval_requests = std::make_shared<const logic::ApprovalRequestReads>(
        std::make_unique<db::ApprovalRepository>(pool_),
        std::make_unique<db::AiJudgmentRepository>(pool_));
  }

  // Writes one activity without an actor, so a filter on any actorId matches none of these
  // records. The ASSERT needs a void function and, when it fails, leaves only this helper, not the
  // calling test.
  void log(std::string activity_type, std::string entity_type, std::string entity_id,
           std::optional<json> metadata = std::nullopt) {
    auto written = app_.activities->log_activity(db::NewActivity{
        .activity_type = std::move(activity_type),
        .entity_type = std::move(entity_type),
        .entity_id = std::move(entity_id),
        .actor_id = std::nullopt,
        .actor_name = std::nullopt,
        .description = "changed",
        .metadata = std::move(metadata),
    });
    ASSERT_TRUE(written) << written.error().debug();
  }

  // Turns a successful outcome into parsed JSON, so comparisons ignore key order and spacing. It
  // returns a value, which rules out ASSERT; a failed load is reported with its error text and
  // yields a null document.
  static json document(const LoadOutcome& outcome) {
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? json::parse(*outcome) : json();
  }

  app::AppState app_;
  // Declaration order matters: the environment and the feature are both created under team_, so it
  // must be initialized first.
  Uuid team_ = add_team("growth");
  Uuid production_ = add_environment(team_, "production");
  Uuid checkout_ = add_feature(team_, "checkout");
};

// Most rows carry two bad values, and the expected text shows which check runs first: actorId,
// then teamId, then fromDate, then toDate. For example, teamId "x" with actorId "y" answers
// "invalid actorId". An empty actorId counts as malformed, not as absent. Dates need a time and an
// offset: "2025-03-01" alone is refused, and so is a space where the sign of the offset belongs.
TEST_F(ActivityLoadersTest, RecentActivitiesRefusesItsFiltersInOrder) {
  const std::string id = Uuid::v4().to_string();
  const struct {
    StreamQuery query;
    std::string refusal;
  } cases[] = {
      {{.teamId = "x", .actorId = "y"}, "invalid actorId"},
      {{.actorId = ""}, "invalid actorId"},
      {{.teamId = "x", .fromDate = "z"}, "invalid teamId"},
      {{.teamId = id, .fromDate = "yesterday", .toDate = "z"}, "invalid fromDate"},
      {{.fromDate = "2025-03-01T00:00:00Z", .toDate = "2025-03-01"}, "invalid toDate"},
      {{.fromDate = "2025-03-01T00:00:00 02:00"}, "invalid fromDate"},
  };
  for (const auto& c : cases) {
    auto outcome = rest::stream::load_stream_recent_activities(app_, c.query, true);
    // Stops the test on an unexpected success, because error() is read right after and is
    // meaningful only for a failed outcome.
    ASSERT_FALSE(outcome) << c.refusal;
    EXPECT_EQ(outcome.error(), c.refusal);
  }
}

TEST_F(ActivityLoadersTest, RecentActivitiesPagesNewestFirstWithTheAppliedBounds) {
  for (int i = 0; i < 3; ++i) log("feature_updated", "feature", checkout_.to_string());
  // The applied values are what the loader must report after bounding the request: an absent
  // offset is 0 and a negative one becomes 0; an absent limit is 50 and others are held within 1
  // to 200. With three records, offset 1 and limit 1000 give limit 200 and 3 - 1 = 2 items. Offset
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits and return two items, so the empty page
  // shows that the full width is kept.
  const struct {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::int64_t applied_offset;
    std::int64_t applied_limit;
    std::size_t items;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 50, 3},
      {-5, 0, 0, 1, 1},
      {1, 1000, 1, 200, 2},
      {3, -3, 3, 1, 0},
      {4294967296, 2, 4294967296, 2, 0},
  };
  for (const auto& c : cases) {
    const json page = document(rest::stream::load_stream_recent_activities(
        app_, {.offset = c.offset, .limit = c.limit}, false));
    // The total stays 3 on every page, even one past the end, because it counts the matching
    // records and not the items sent.
    EXPECT_EQ(page["meta"],
              (json{{"offset", c.applied_offset}, {"limit", c.applied_limit}, {"total", 3}}));
    EXPECT_EQ(page["items"].size(), c.items);
  }
  const json page = document(rest::stream::load_stream_recent_activities(app_, {}, false));
  EXPECT_EQ(page["items"][0]["entityDetails"]["name"], "checkout");
  // Uses >= because records written in quick succession may share a timestamp; the first item only
  // has to be no older than the last.
  EXPECT_GE(page["items"][0]["createdAt"].get<std::string>(),
            page["items"][2]["createdAt"].get<std::string>());
}

TEST_F(ActivityLoadersTest, RecentActivitiesAppliesEveryFilterAndHidesAddressesFromMembers) {
  const json signed_in = {{"address", "203.0.113.9"}, {"name", "ada"}};
  log("user_logged_in", "user", "u-1", signed_in);
  log("feature_created", "feature", checkout_.to_string());
  log("feature_deleted", "feature", checkout_.to_string());

  // Loads with the flag that keeps addresses and returns the activity types sorted, so the
  // expected lists below are alphabetical and do not depend on the newest-first order.
  const auto types_of = [&](const StreamQuery& query) {
    std::vector<std::string> types;
    const json page = document(rest::stream::load_stream_recent_activities(app_, query, true));
    for (const auto& item : page["items"]) {
      types.push_back(item["activityType"]);
    }
    std::sort(types.begin(), types.end());
    return types;
  };
  EXPECT_EQ(
      types_of({.activityTypes = std::vector<std::string>{"feature_created", "user_logged_in"}}),
      (std::vector<std::string>{"feature_created", "user_logged_in"}));
  EXPECT_EQ(types_of({.excludeTypes = std::vector<std::string>{"user_logged_in"}}),
            (std::vector<std::string>{"feature_created", "feature_deleted"}));
  EXPECT_EQ(types_of({.entityType = "user"}), (std::vector<std::string>{"user_logged_in"}));
  // An empty entityType is still a filter, one that matches nothing; it is not treated as absent.
  EXPECT_EQ(types_of({.entityType = ""}), (std::vector<std::string>{}));
  EXPECT_EQ(types_of({.entityId = "u-1"}), (std::vector<std::string>{"user_logged_in"}));
  EXPECT_EQ(types_of({.actorId = Uuid::v4().to_string()}), (std::vector<std::string>{}));
  EXPECT_EQ(types_of({.fromDate = "2999-01-01T00:00:00Z"}), (std::vector<std::string>{}));
  // A window that ends before it starts is not refused here but gives an empty page, unlike in the
  // growth loader, which answers such a window with an error.
  EXPECT_EQ(types_of({.fromDate = "2000-01-01T00:00:00Z", .toDate = "1999-01-01T00:00:00Z"}),
            (std::vector<std::string>{}));
  // The sign-in record is about user "u-1" and belongs to no team, so a team filter leaves it out
  // and keeps the two records about the team's feature.
  EXPECT_EQ(types_of({.teamId = team_.to_string()}),
            (std::vector<std::string>{"feature_created", "feature_deleted"}));

  const StreamQuery sign_ins{.activityTypes = std::vector<std::string>{"user_logged_in"}};
  const json member = document(rest::stream::load_stream_recent_activities(app_, sign_ins, false));
  EXPECT_EQ(member["items"][0]["metadata"], (json{{"name", "ada"}}));
  // The metadata appears twice in an item, directly and under entityDetails, so the address has to
  // be removed from both copies when the last argument is false.
  EXPECT_EQ(member["items"][0]["entityDetails"]["details"], (json{{"name", "ada"}}));
  const json admin = document(rest::stream::load_stream_recent_activities(app_, sign_ins, true));
  EXPECT_EQ(admin["items"][0]["metadata"], signed_in);
}

TEST_F(ActivityLoadersTest, RecentActivitiesFailureShowsNoDatabaseText) {
  // Renaming the table makes the query itself fail, while every filter check still passes. The
  // answer must carry only the generic text after the prefix, without the table name or the
  // server's message.
  run("ALTER TABLE activity_log RENAME TO activity_log_elsewhere");
  auto outcome = rest::stream::load_stream_recent_activities(app_, {}, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to load activities: Database error occurred");
}

// The rows pin the order fromTime, toTime, their relation, interval, teamId. A window ending at
// 23:59:59 on 1 March but starting at midnight on 2 March is refused for its order before the bad
// interval "hour" is looked at. Intervals are matched exactly: "Day" and " day" are both refused.
// A bad teamId is reported only once everything else is valid.
TEST_F(ActivityLoadersTest, FeatureGrowthRefusesItsFiltersInOrder) {
  const std::string from = "2025-03-01T00:00:00Z";
  const std::string to = "2025-03-02T00:00:00Z";
  const struct {
    StreamQuery query;
    std::string refusal;
  } cases[] = {
      {{.toTime = "x", .interval = "hour"}, "fromTime is required"},
      {{.fromTime = "x", .interval = "hour"}, "invalid fromTime"},
      {{.fromTime = from, .interval = "hour"}, "toTime is required"},
      {{.fromTime = from, .toTime = "", .interval = "hour"}, "invalid toTime"},
      {{.fromTime = to, .toTime = "2025-03-01T23:59:59Z", .interval = "hour"},
       "toTime must be >= fromTime"},
      {{.teamId = "x", .fromTime = from, .toTime = to}, "interval is required"},
      {{.teamId = "x", .fromTime = from, .toTime = to, .interval = "Day"},
       "interval must be day, week, or month"},
      {{.fromTime = from, .toTime = to, .interval = " day"},
       "interval must be day, week, or month"},
      {{.fromTime = from, .toTime = to, .interval = "hour"},
       "interval must be day, week, or month"},
      {{.teamId = "x", .fromTime = from, .toTime = to, .interval = "day"}, "invalid teamId"},
  };
  for (const auto& c : cases) {
    auto outcome = rest::stream::load_stream_feature_growth(app_, c.query);
    ASSERT_FALSE(outcome) << c.refusal;
    EXPECT_EQ(outcome.error(), c.refusal);
  }
}

TEST_F(ActivityLoadersTest, FeatureGrowthSendsTheSeriesOfTheWindow) {
  const Uuid other = add_team("billing");
  // Growth gets two features on 3 March and one on 5 March; billing gets one on 5 March. The
  // random part of each name keeps the features distinct.
  for (const auto& [team, at] : std::vector<std::pair<Uuid, std::string>>{
           {team_, "2025-03-03T09:00:00Z"},
           {team_, "2025-03-03T10:00:00Z"},
           {team_, "2025-03-05T10:00:00Z"},
           {other, "2025-03-05T11:00:00Z"},
       }) {
    const Uuid id = add_feature(team, "f-" + Uuid::v4().to_string());
    run("UPDATE features SET created_at = $2::timestamptz WHERE id = $1", id, at);
  }
  // Moves the fixture's feature to before the window. The first cumulativeCount expected below is
  // 2, not 3, so features created before fromTime do not count towards the running total.
  run("UPDATE features SET created_at = '2024-01-01T00:00:00Z' WHERE id = $1", checkout_);

  // The end time carries an offset: 02:00 at +02:00 is midnight UTC on 31 March. Buckets are still
  // reported in UTC.
  const StreamQuery of_team{.teamId = team_.to_string(),
                            .fromTime = "2025-03-01T00:00:00Z",
                            .toTime = "2025-03-31T02:00:00+02:00",
                            .interval = "day"};
  // Days without new features get no entry: 3 March has 2 (running total 2), 4 March is skipped,
  // and 5 March has 1 (running total 3). Billing's feature of 5 March is left out by the team
  // filter.
  EXPECT_EQ(document(rest::stream::load_stream_feature_growth(app_, of_team)),
            json::parse(R"([{"timeBucket":"2025-03-03T00:00:00Z","teamId":")" + team_.to_string() +
                        R"(","teamName":"growth","featureCount":2,"cumulativeCount":2},)"
                        R"({"timeBucket":"2025-03-05T00:00:00Z","teamId":")" +
                        team_.to_string() +
                        R"(","teamName":"growth","featureCount":1,"cumulativeCount":3}])"));

  StreamQuery every_team = of_team;
  every_team.teamId.reset();
  every_team.interval = "month";
  const json all = document(rest::stream::load_stream_feature_growth(app_, every_team));
  // Without a team the series holds one entry per team and bucket. All four features fall in
  // March, so the month interval gives two entries, one for growth and one for billing.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["timeBucket"], "2025-03-01T00:00:00Z");

  StreamQuery empty = of_team;
  // Equal bounds are allowed, since only an end before the start is refused. Comparing the raw
  // text shows that an empty series is sent as an empty array and not as null.
  empty.fromTime = empty.toTime = "2025-03-04T00:00:00Z";
  auto nothing = rest::stream::load_stream_feature_growth(app_, empty);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, "[]");
}

TEST_F(ActivityLoadersTest, FeatureGrowthFailureShowsTheErrorsDisplayText) {
  run("ALTER TABLE features RENAME TO features_elsewhere");
  // The filters are all valid, so the load gets past its checks and fails at the read.
  auto outcome = rest::stream::load_stream_feature_growth(
      app_,
      {.fromTime = "2025-03-01T00:00:00Z", .toTime = "2025-03-02T00:00:00Z", .interval = "week"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to load feature growth: Database error occurred");
}

Uuid testing_approver_role() { return Uuid::parse("00000000-0000-0000-0000-000000000001").value(); }

// Adds to the base fixture a requester and a policy of the same team needing one approver; every
// request made by add_request falls under this single policy.
class ApprovalLoaderTest : public ActivityLoadersTest {
 protected:
  // Inserts a request and then sets its status by SQL, so a test can have any status without going
  // through votes. The returned object is the one from the insert, taken before the update, so
  // read the status from the loaded page and not from it.
  db::ApprovalRequest add_request(std::string_view status) {
    auto request = store_.insert_request(db::NewApprovalRequest{
        .policy_id = policy_.id,
        .feature_id = checkout_,
        .environment_id = production_,
        .change_type = "stage_change",
        .change_payload = json::object(),
        .requested_by = requester_,
        .eligible_approver_ids = {},
    });
    EXPECT_TRUE(request) << request.error().debug();
    run("UPDATE approval_requests SET status = $2 WHERE id = $1", request->id, status);
    return *request;
  }

  std::vector<std::string> statuses_of(const json& page) {
    std::vector<std::string> statuses;
    for (const auto& item : page["items"]) statuses.push_back(item["status"]);
    std::sort(statuses.begin(), statuses.end());
    return statuses;
  }

  // Must stay above policy_, whose initializer inserts through this repository.
  db::ApprovalRepository store_{pool_};
  Uuid requester_ = add_user("requester");
  db::ApprovalPolicy policy_ =
      store_
          .insert_policy(db::NewApprovalPolicy{.team_id = team_,
                                               .name = "Production gate",
                                               .applies_to = "all",
                                               .required_approvers = 1,
                                               .approver_role_ids = {testing_approver_role()}})
          .value();
};

// The team is checked before the statuses, and an empty teamId is malformed rather than missing.
// The status list is split at commas without skipping empty pieces, so "pending," fails on the
// empty piece after the comma and the refusal ends right after the colon. Pieces are trimmed
// first: " maybe" is reported as "maybe".
TEST_F(ApprovalLoaderTest, RefusesAMissingOrMalformedTeamAndBadStatusPieces) {
  const std::string team = team_.to_string();
  const struct {
    StreamQuery query;
    std::string refusal;
  } cases[] = {
      {{.statuses = "bogus"}, "teamId is required"},
      {{.teamId = "", .statuses = "bogus"}, "invalid teamId"},
      {{.teamId = team, .statuses = "pending,"}, "invalid status: "},
      {{.teamId = team, .statuses = "pending,,approved"}, "invalid status: "},
      {{.teamId = team, .statuses = "pending, maybe"}, "invalid status: maybe"},
  };
  for (const auto& c : cases) {
    auto outcome = rest::stream::load_stream_approval_requests(app_, c.query);
    ASSERT_FALSE(outcome) << c.refusal;
    EXPECT_EQ(outcome.error(), c.refusal);
  }
}

TEST_F(ApprovalLoaderTest, FiltersByTheParsedStatusesAndPagesTheTeamsRequests) {
  add_request("pending");
  add_request("approved");
  add_request("auto_approved");
  add_request("rejected");
  const std::string team = team_.to_string();
  // Absent, empty and blank lists all mean no filter. Otherwise case and surrounding spaces are
  // ignored, and "AUTO-APPROVED" and "autoapproved" both read as auto_approved. Naming the same
  // status twice does not return its request twice.
  const struct {
    std::optional<std::string> statuses;
    std::vector<std::string> found;
  } cases[] = {
      {std::nullopt, {"approved", "auto_approved", "pending", "rejected"}},
      {"", {"approved", "auto_approved", "pending", "rejected"}},
      {"   ", {"approved", "auto_approved", "pending", "rejected"}},
      {"Pending, AUTO-APPROVED", {"auto_approved", "pending"}},
      {"autoapproved,auto_approved", {"auto_approved"}},
      {" REJECTED ", {"rejected"}},
  };
  for (const auto& c : cases) {
    const json page = document(rest::stream::load_stream_approval_requests(
        app_, {.teamId = team, .statuses = c.statuses}));
    EXPECT_EQ(statuses_of(page), c.found) << c.statuses.value_or("<absent>");
    EXPECT_EQ(page["meta"]["total"], c.found.size());
  }

  // Paging follows the same bounds as the activity loader: offset -5 becomes 0 and limit 0 becomes
  // 1, so one of the four requests is sent while the total stays 4.
  const json paged = document(rest::stream::load_stream_approval_requests(
      app_, {.teamId = team, .offset = -5, .limit = 0}));
  EXPECT_EQ(paged["meta"], (json{{"offset", 0}, {"limit", 1}, {"total", 4}}));
  EXPECT_EQ(paged["items"].size(), 1u);
  const json far = document(rest::stream::load_stream_approval_requests(
      app_, {.teamId = team, .offset = 4294967296, .limit = 1000}));
  EXPECT_EQ(far["meta"], (json{{"offset", 4294967296}, {"limit", 200}, {"total", 4}}));
  EXPECT_EQ(far["items"].size(), 0u);
  // A well-formed id that matches no team gives an empty page, not an error.
  const json other = document(
      rest::stream::load_stream_approval_requests(app_, {.teamId = Uuid::v4().to_string()}));
  EXPECT_EQ(other["meta"]["total"], 0);
}

TEST_F(ApprovalLoaderTest, RequestsOfAPolicyThatCannotBeReadAreSentWithoutIt) {
  const db::ApprovalRequest first = add_request("pending");
  add_request("approved");
  // The page's listing still reads; only the policy's own read fails.
  run("ALTER TABLE approval_policies RENAME COLUMN approver_user_ids TO approver_user_ids_gone");
  // Capturing starts after the setup, so the records searched below come from the load.
  testing::LogCapture logs;
  const json page =
      document(rest::stream::load_stream_approval_requests(app_, {.teamId = team_.to_string()}));
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["policy"], nullptr);
  EXPECT_EQ(page["items"][1]["policy"], nullptr);
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    // Matches only the start of the message, because the error text after the colon is not fixed
    // by this test.
    if (record.target == "cindral_backend::rest::approval" &&
        record.message.starts_with("Could not load approval policy " + first.policy_id.to_string() +
                                   ": ")) {
      ++warnings;
      EXPECT_EQ(record.level, spdlog::level::warn);
    }
  }
  // Both requests share one policy, so its failed read must be logged once and not once per
  // request.
  EXPECT_EQ(warnings, 1u) << "one warning per distinct policy";
}

TEST_F(ApprovalLoaderTest, ReadFailuresNameTheReadThatFailed) {
  add_request("pending");
  const StreamQuery query{.teamId = team_.to_string()};
  // The votes table goes first, while requests can still be read, so the votes failure is the one
  // that shows. With both tables gone the requests failure is reported instead, as that read comes
  // earlier. Renaming in the other order would hide the votes failure.
  run("ALTER TABLE approval_votes RENAME TO approval_votes_elsewhere");
  auto votes = rest::stream::load_stream_approval_requests(app_, query);
  ASSERT_FALSE(votes);
  EXPECT_EQ(votes.error(), "Failed to load approval votes: Database error occurred");

  run("ALTER TABLE approval_requests RENAME TO approval_requests_elsewhere");
  auto requests = rest::stream::load_stream_approval_requests(app_, query);
  ASSERT_FALSE(requests);
  EXPECT_EQ(requests.error(), "Failed to load approval requests: Database error occurred");
}

}  // namespace
}  // namespace quorvel::activity_loaders_test
