// The flag cleanup report over HTTP: its query checked in order before the caller is looked at,
// the window and the filter, the rows with their recommendations in the report's order, the
// coverage of the team's default branches, the deleted flags that code still names, and who may
// read it. Code-reference rows are written straight into their tables, as uploads leave them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::flag_cleanup_api_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;
using team_member_fixture::ordered_keys_at;
using team_member_fixture::quoted;

// Writes a team's flags, usage and code-reference rows with plain SQL.
class CleanupRows {
 public:
  // Holds a reference, so the app must outlive this object. The methods are const because they
  // change the database and nothing in the object.
  explicit CleanupRows(TestApp& app) : app_(app) {}

  // A flag created `age_days` days ago.
  Uuid flag(const Uuid& team, std::string_view key, std::string_view stage = "active",
            int age_days = 200, std::string_view kind = "release") const {
    // The id is made here so that it can be returned without reading the row back. The default age
    // of 200 days is older than the longest window, 90 days, so a flag is judged unless a test
    // makes it younger.
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage, flag_kind, "
        "created_at) VALUES ({}, '{}', 'Simple', {}, '{}', '{}', now() - interval '{} days')",
        quoted(id), key, quoted(team), stage, kind, age_days));
    return id;
  }

  // Today's usage of a flag.
  void usage(const Uuid& flag, long count, long bulk) const {
    // The count includes the bulk polls: 10 with 4 bulk is reported as 6 evaluations and 4 bulk
    // ones. The day is taken in UTC, so the row does not depend on the database session's time
    // zone.
    app_.execute(fmt::format(
        "INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
        "last_evaluated_at) VALUES ({}, (now() AT TIME ZONE 'UTC')::date, {}, {}, now())",
        quoted(flag), count, bulk));
  }

  Uuid repository(const Uuid& team, std::string_view name) const {
    const Uuid id = Uuid::v4();
    // The default branch is "main", the same name `branch` uses by default. A plain call of both
    // therefore gives a covered repository, while another branch name gives a side branch.
    app_.execute(
        fmt::format("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
                    "VALUES ({}, {}, '{}', 'main')",
                    quoted(id), quoted(team), name));
    return id;
  }

  // A branch scan `age` before now (an SQL interval).
  Uuid branch(const Uuid& repository, std::string_view name = "main",
              std::string_view age = "1 hour") const {
    // The default age of an hour is well inside the seven days that count as coverage. Scans near
    // or past that limit pass their own interval.
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanned_at, "
        "scanner_version) VALUES ({}, {}, '{}', 'abc', now() - interval '{}', '1')",
        quoted(id), quoted(repository), name, age));
    return id;
  }

  // A reference naming the flag, or only its key when `flag` is null.
  void reference(const Uuid& branch, const Uuid* flag, std::string_view key,
                 std::string_view path = "src/app.ts") const {
    // The line is 1 in each row, so two calls with the same branch and path write the same
    // reference twice: it counts as two references but one file. NULL must go in without quotes to
    // be an SQL null.
    app_.execute(fmt::format(
        "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "VALUES ({}, {}, '{}', '{}', 1, 'sdk_call')",
        quoted(branch), flag ? quoted(*flag) : "NULL", key, path));
  }

  // Takes an absolute time, unlike the ages above, so that a test can compare the reported text
  // exactly.
  void last_seen(const Uuid& flag, const Uuid& repository, std::string_view at) const {
    app_.execute(
        fmt::format("INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, "
                    "last_commit_sha) VALUES ({}, {}, '{}', 'abc')",
                    quoted(flag), quoted(repository), at));
  }

  // A deletion record as the flag deletion writes it, `age` before now.
  void deletion(const Uuid& team, std::string_view key, std::string_view age) const {
    // The key and the team are stored in the metadata alone, and no feature row is made for the
    // random id, just as after a real deletion. The id appears both as entity and in the metadata,
    // hence the numbered placeholders.
    app_.execute(fmt::format(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('feature_deleted', 'feature', '{0}', 'Deleted', "
        "jsonb_build_object('feature_id', '{0}', 'feature_key', '{1}', 'team_id', '{2}'), "
        "now() - interval '{3}')",
        Uuid::v4().to_string(), key, team.to_string(), age));
  }

 private:
  TestApp& app_;
};

// One app serves the whole suite, so rows written by one test stay for the next. Tests that check
// a report's contents therefore work in a team of their own; the shared teams serve the access
// checks and hold a foreign flag.
class FlagCleanupTest : public ::testing::Test {
 protected:
  // The app comes first because the teams and tokens are made through it. "dev" is a plain member
  // of Payments and "stranger" a Team Admin of Search, so neither belongs to the other's team.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    admin_ = new std::string(app_->admin_token());
    member_ = new std::string(team_member_fixture::member_token(*app_, "dev", *team_, false));
    outsider_ =
        new std::string(team_member_fixture::member_token(*app_, "stranger", *other_team_, true));
  }
  // Deletes in the reverse order of creation, with the app last.
  static void TearDownTestSuite() {
    delete outsider_;
    delete member_;
    delete admin_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // A team of its own for a test, with the suite's member in it.
  static Uuid fresh_team(std::string_view name) {
    // The member's token was issued before this team existed, so adding the row is enough only
    // because membership is looked up per request. The last access test relies on the same thing
    // in the other direction.
    const Uuid team = team_member_fixture::add_team(*app_, name);
    app_->execute(fmt::format(
        "INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users WHERE username = 'dev'",
        quoted(team)));
    return team;
  }

  // The team is plain text so that malformed ids can be sent too. An empty token sends the request
  // without credentials.
  static HttpReply report_at(std::string_view team, std::string_view query,
                             std::optional<std::string_view> token) {
    return app_->request("GET", fmt::format("/api/v1/teams/{}/flag-cleanup{}", team, query), token);
  }
  // Asks as the suite's member, so the team must be Payments or come from `fresh_team`; for
  // another team the status check fails.
  static json report(const Uuid& team, std::string_view query = "") {
    auto reply = report_at(team.to_string(), query, *member_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Key and recommendation of every row, in the answer's order.
  static std::vector<std::string> judged(const json& answer) {
    // Flattening each row to one string lets a single comparison check which flags are listed, how
    // they are judged and in what order. A missing field makes at() throw, which fails the test.
    std::vector<std::string> rows;
    for (const auto& row : answer.at("rows")) {
      rows.push_back(row.at("key").get<std::string>() + ": " +
                     row.at("recommendation").get<std::string>());
    }
    return rows;
  }

  static std::string client_token(const Uuid& team, std::string_view name,
                                  std::vector<std::string> scopes) {
    // The administrator creates the client, so the same helper works for either team. If creation
    // fails, the result is an empty string and the failed status check explains why.
    auto reply = app_->request(
        "POST", "/api/v1/teams/" + team.to_string() + "/system-clients", *admin_,
        json{{"name", name}, {"expiresAt", "2999-01-01T00:00:00Z"}, {"scopes", scopes}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("token", "");
  }

  // Static pointers leave creation and destruction to the suite's set-up and tear-down; plain
  // static objects would be built before main, ahead of the test framework.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static std::string* admin_;
  static std::string* member_;
  static std::string* outsider_;
  // Built anew for each test. Dereferencing the app here is sound because gtest runs
  // SetUpTestSuite before it constructs the first fixture.
  CleanupRows rows_{*app_};
};

TestApp* FlagCleanupTest::app_ = nullptr;
Uuid* FlagCleanupTest::team_ = nullptr;
Uuid* FlagCleanupTest::other_team_ = nullptr;
std::string* FlagCleanupTest::admin_ = nullptr;
std::string* FlagCleanupTest::member_ = nullptr;
std::string* FlagCleanupTest::outsider_ = nullptr;

// Asked by someone who may not read the team: every refusal of the query comes first, in the
// order the query string, the team, the window and the filter are read.
TEST_F(FlagCleanupTest, QueryRefusalsComeBeforeTheCallerAndInOrder) {
  const std::string team = team_->to_string();
  struct Case {
    std::string team;
    std::string query;
    std::string message;
  };
  // Each pair of mistakes fixes one step of the order. A bad team with `inactiveDays=x` fails on
  // the number, because the query string is parsed first; the same team with 0 fails on the team,
  // because the range is checked later; -5 with a bogus filter fails on the range.
  const std::vector<Case> cases{
      {"nope", "", "invalid team_id"},
      {"nope", "?inactiveDays=0&recommendation=Archive", "invalid team_id"},
      {"nope", "?inactiveDays=x",
       "Failed to deserialize query string: inactiveDays: invalid digit found in string"},
      {team, "?inactiveDays=7&inactiveDays=8",
       "Failed to deserialize query string: duplicate field `inactiveDays`"},
      {team, "?inactiveDays=1.5",
       "Failed to deserialize query string: inactiveDays: invalid digit found in string"},
      {team, "?inactiveDays=99999999999999999999",
       "Failed to deserialize query string: inactiveDays: invalid digit found in string"},
      {team, "?inactiveDays=0", "inactiveDays must be between 1 and 90, got 0"},
      {team, "?inactiveDays=91", "inactiveDays must be between 1 and 90, got 91"},
      {team, "?inactiveDays=-5&recommendation=bogus",
       "inactiveDays must be between 1 and 90, got -5"},
      {team, "?recommendation=Archive", "unknown recommendation 'Archive'"},
      {team, "?recommendation=archive,%20%20bogus%20,also", "unknown recommendation 'bogus'"},
  };
  // The caller belongs to another team, so if access were checked first, each case would answer
  // 403 and not 400.
  for (const auto& [path_team, query, message] : cases) {
    expect_error(report_at(path_team, query, *outsider_), 400, "invalid_input", message);
  }
  // The counterpart to the cases above: with a valid query the same caller is refused, so the 400s
  // did not come from a caller who was allowed in.
  const auto refused = report_at(team, "?inactiveDays=7", *outsider_);
  expect_error(refused, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(refused.json().value("code", ""), "policy_denied");
}

TEST_F(FlagCleanupTest, WindowAndFilterAsQueried) {
  const Uuid team = fresh_team("Window");
  // One repository with a fresh scan of its default branch means full coverage, so a flag without
  // references can be judged as absent from the code.
  const Uuid repository = rows_.repository(team, "web");
  const Uuid main = rows_.branch(repository);
  // Referenced but not evaluated gives remove_code. The next two flags have no references:
  // unevaluated gives archive, evaluated gives investigate, since something uses a flag the scans
  // cannot find.
  const Uuid dead = rows_.flag(team, "dead-code");
  rows_.reference(main, &dead, "dead-code");
  rows_.flag(team, "unused");
  const Uuid used = rows_.flag(team, "used");
  rows_.usage(used, 5, 0);
  // Created ten days ago: judged in a window of 7 days, too young for the default 30.
  rows_.flag(team, "recent", "active", 10);

  struct Case {
    std::string query;
    std::int64_t window;
    std::vector<std::string> rows;
  };
  // Field names are case-sensitive, so INACTIVEDAYS=0 is ignored and not refused. %2B7 is "+7" and
  // is accepted, and 1 and 90 are the inclusive limits. The filter is a set: its order and repeats
  // change nothing, a list of bare commas means no filter, and a valid name that matches no row
  // gives an empty list.
  const std::vector<Case> cases{
      {"", 30, {"dead-code: remove_code", "unused: archive", "used: investigate"}},
      {"?unrelated=1&INACTIVEDAYS=0",
       30,
       {"dead-code: remove_code", "unused: archive", "used: investigate"}},
      {"?inactiveDays=%2B7",
       7,
       {"dead-code: remove_code", "recent: archive", "unused: archive", "used: investigate"}},
      {"?inactiveDays=1",
       1,
       {"dead-code: remove_code", "recent: archive", "unused: archive", "used: investigate"}},
      {"?inactiveDays=90", 90, {"dead-code: remove_code", "unused: archive", "used: investigate"}},
      {"?recommendation=archive,%20remove_code&inactiveDays=7",
       7,
       {"dead-code: remove_code", "recent: archive", "unused: archive"}},
      {"?recommendation=investigate,investigate", 30, {"used: investigate"}},
      {"?recommendation=%2C%2C",
       30,
       {"dead-code: remove_code", "unused: archive", "used: investigate"}},
      {"?recommendation=in_use", 30, {}},
  };
  // The window is echoed in the answer, so a default that was wrongly applied shows up even where
  // the rows would be the same.
  for (const auto& [query, window, expected] : cases) {
    const auto answer = report(team, query);
    EXPECT_EQ(answer.at("inactiveDays"), window) << query;
    EXPECT_EQ(judged(answer), expected) << query;
  }
}

TEST_F(FlagCleanupTest, RowsJoinUsageReferencesAndStaleReasons) {
  const Uuid team = fresh_team("Joined");
  // Both repositories have a fresh scan of "main", so coverage is full; the scan of "side" adds
  // nothing to it.
  const Uuid web = rows_.repository(team, "web");
  const Uuid api = rows_.repository(team, "api");
  const Uuid web_main = rows_.branch(web);
  const Uuid web_side = rows_.branch(web, "side");
  const Uuid api_main = rows_.branch(api);

  const Uuid checkout = rows_.flag(team, "checkout");
  // Sets the feature's own last evaluation to a fixed time. The report shows this value and not
  // the daily row's now(), and both stale reasons are expected in spite of the usage recorded
  // today.
  app_->execute(fmt::format(
      "UPDATE features SET description = 'New checkout', expires_at = '2099-01-01T00:00:00Z', "
      "last_evaluated_at = '2026-01-02T03:04:05.25Z' WHERE id = {}",
      quoted(checkout)));
  // Ten evaluations of which four are bulk: the row must show 6 and 4.
  rows_.usage(checkout, 10, 4);
  // Of the four references three are on default branches. The two in web share a path and count as
  // one file, while the same path in api is another file: 3 references, 2 files, 2 repositories.
  rows_.reference(web_main, &checkout, "checkout", "src/cart.ts");
  rows_.reference(web_main, &checkout, "checkout", "src/cart.ts");
  rows_.reference(api_main, &checkout, "checkout", "src/cart.ts");
  rows_.reference(web_side, &checkout, "checkout", "src/side.ts");  // not a default branch
  // The later of the two sightings is reported. Its half second comes back with three decimals, as
  // .500.
  rows_.last_seen(checkout, web, "2026-06-01T10:00:00Z");
  rows_.last_seen(checkout, api, "2026-06-02T10:00:00.5Z");

  // An archived flag is listed only because code still names it; "old-archive" below is the same
  // without a reference and stays out.
  const Uuid retired = rows_.flag(team, "retired", "archived");
  rows_.reference(api_main, &retired, "retired");
  // A deprecated flag is due for removal even though it is still evaluated and referenced.
  const Uuid sunset = rows_.flag(team, "sunset", "deprecated");
  rows_.reference(web_main, &sunset, "sunset");
  rows_.usage(sunset, 1, 0);
  // Names a key that belongs to no flag, so it must neither add a row nor count towards "sunset",
  // whose key it starts with.
  rows_.reference(web_main, nullptr, "sunset-typo");
  // All nine evaluations are bulk polls, which leaves none of its own. That separates it from a
  // flag in use without references.
  const Uuid polled = rows_.flag(team, "polled");
  rows_.usage(polled, 9, 9);
  // A long-lived kind is left out until it expires; "ops-flag" below differs in having no expiry
  // date.
  const Uuid expired_ops = rows_.flag(team, "expired-ops", "active", 200, "ops");
  app_->execute(
      fmt::format("UPDATE features SET expires_at = now() - interval '1 day' WHERE id = {}",
                  quoted(expired_ops)));
  // Switched off, unreferenced and not evaluated: it is judged as archive, and being inactive
  // shows up as a third stale reason.
  const Uuid off = rows_.flag(team, "switched-off");
  app_->execute(fmt::format("UPDATE features SET active = FALSE WHERE id = {}", quoted(off)));
  // Never reported: drafts, archived flags without references, long-lived kinds that have not
  // expired, and flags younger than the window.
  rows_.flag(team, "draft-flag", "draft");
  rows_.flag(team, "old-archive", "archived");
  rows_.flag(team, "ops-flag", "active", 200, "ops");
  rows_.flag(team, "young", "active", 2);
  // Another team's flag.
  rows_.flag(*other_team_, "foreign");

  // The raw reply is kept beside the parsed one, because key order can be checked only in the
  // text: the JSON type sorts its keys.
  const auto reply = report_at(team.to_string(), "", *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  const auto answer = reply.json();
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"generatedAt", "inactiveDays", "coverage", "codeData", "rows",
                                      "deletedFlagReferences"}));
  // The time cannot be known beforehand, so the test checks that it parses, is in UTC and is less
  // than a minute old.
  const auto generated = parse_rfc3339(answer.at("generatedAt").get<std::string>());
  ASSERT_TRUE(generated.has_value());
  EXPECT_TRUE(answer.at("generatedAt").get<std::string>().ends_with("Z"));
  EXPECT_LT(now() - *generated, std::chrono::minutes(1));

  // Rows are grouped by recommendation and sorted by key within a group, as "expired-ops" and
  // "sunset" show. The index lookups below depend on this order, so a new flag in this test can
  // shift them.
  EXPECT_EQ(judged(answer), (std::vector<std::string>{
                                "retired: archived_referenced",
                                "expired-ops: plan_removal",
                                "sunset: plan_removal",
                                "checkout: in_use",
                                "switched-off: archive",
                                "polled: investigate_bulk_only",
                            }));

  const auto& row = answer.at("rows").at(3);
  EXPECT_EQ(ordered_keys_at(reply.body, "/rows/3"),
            (std::vector<std::string>{"featureId", "key", "description", "lifecycleStage",
                                      "flagKind", "active", "expiresAt", "evaluations",
                                      "bulkEvaluations", "lastEvaluatedAt", "references", "files",
                                      "repositories", "lastSeenInCodeAt", "staleReasons",
                                      "recommendation", "recommendationText"}));
  // Compares the complete object, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(row, (json{{"featureId", checkout.to_string()},
                       {"key", "checkout"},
                       {"description", "New checkout"},
                       {"lifecycleStage", "active"},
                       {"flagKind", "release"},
                       {"active", true},
                       {"expiresAt", "2099-01-01T00:00:00Z"},
                       {"evaluations", 6},
                       {"bulkEvaluations", 4},
                       {"lastEvaluatedAt", "2026-01-02T03:04:05.250Z"},
                       {"references", 3},
                       {"files", 2},
                       {"repositories", 2},
                       {"lastSeenInCodeAt", "2026-06-02T10:00:00.500Z"},
                       {"staleReasons", {"No recent evaluations", "No evaluations in 90 days"}},
                       {"recommendation", "in_use"},
                       {"recommendationText", "In use"}}));

  // "retired" was given no description, expiry, evaluation or sighting. These must be present as
  // null, since at() throws on a missing key.
  const auto& retired_row = answer.at("rows").at(0);
  EXPECT_EQ(retired_row.at("lifecycleStage"), "archived");
  EXPECT_EQ(retired_row.at("recommendationText"), "Code still references an archived flag");
  EXPECT_EQ(retired_row.at("description"), nullptr);
  EXPECT_EQ(retired_row.at("expiresAt"), nullptr);
  EXPECT_EQ(retired_row.at("lastEvaluatedAt"), nullptr);
  EXPECT_EQ(retired_row.at("lastSeenInCodeAt"), nullptr);
  EXPECT_EQ(retired_row.at("staleReasons"), json::array());
  // Braces around a single string make a one-element array here, not a string. Row 1 is
  // "expired-ops", and expiry is its sole reason.
  EXPECT_EQ(answer.at("rows").at(1).at("staleReasons"), json{"Expired"});
  EXPECT_EQ(answer.at("rows").at(4).at("staleReasons"),
            (json{"No recent evaluations", "No evaluations in 90 days", "Disabled for 90+ days"}));
  EXPECT_EQ(answer.at("rows").at(4).at("active"), false);
  EXPECT_EQ(answer.at("rows").at(5).at("recommendationText"),
            "Investigate: seen only in OFREP bulk polls, never read on its own");
  EXPECT_EQ(answer.at("codeData"), true);
  // Repositories are counted, not scanned branches: three scans were stored, yet the number is 2.
  EXPECT_EQ(answer.at("coverage"),
            (json{{"state", "full"}, {"repositories", 2}, {"uncovered", json::array()}}));
}

TEST_F(FlagCleanupTest, TeamWithoutRepositoriesHasNoCodeData) {
  // With no repository at all, missing references prove nothing. "used" can still be judged from
  // its evaluations, but the other two cannot be called unused.
  const Uuid team = fresh_team("Unscanned");
  rows_.flag(team, "unused");
  const Uuid used = rows_.flag(team, "used");
  rows_.usage(used, 3, 0);
  const Uuid polled = rows_.flag(team, "polled");
  rows_.usage(polled, 2, 2);
  // A deleted key cannot be found in code that was never scanned.
  rows_.deletion(team, "gone", "1 day");

  const auto reply = report_at(team.to_string(), "", *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body, "coverage"),
            (std::vector<std::string>{"state", "repositories", "uncovered"}));
  const auto answer = reply.json();
  EXPECT_EQ(answer.at("coverage"),
            (json{{"state", "none"}, {"repositories", 0}, {"uncovered", json::array()}}));
  EXPECT_EQ(answer.at("codeData"), false);
  EXPECT_EQ(answer.at("deletedFlagReferences"), json::array());
  // Bulk polls do not count as use, so "polled" ends up beside the flag without evaluations. With
  // full coverage the same three kinds of flag would be investigate, investigate_bulk_only and
  // archive.
  EXPECT_EQ(judged(answer),
            (std::vector<std::string>{"used: in_use", "polled: unverified", "unused: unverified"}));
  EXPECT_EQ(answer.at("rows").at(2).at("recommendationText"),
            "Not evaluated (or only in bulk polls), and no code scans. Check the code before you "
            "archive.");
}

TEST_F(FlagCleanupTest, CoverageNeedsARecentDefaultBranchScan) {
  const Uuid team = fresh_team("Partly");
  // Only another branch was ever uploaded.
  const Uuid api = rows_.repository(team, "api");
  // This scan is an hour old, so what leaves the repository uncovered is the branch name and not
  // the age.
  rows_.branch(api, "feature/x");
  // The default branch was scanned before the 7 days of coverage.
  const Uuid billing = rows_.repository(team, "billing");
  // One day past the limit, while the next repository's scan is an hour inside it.
  rows_.branch(billing, "main", "8 days");
  const Uuid web = rows_.repository(team, "web");
  rows_.branch(web, "main", "6 days 23 hours");
  rows_.flag(team, "unused");
  const Uuid used = rows_.flag(team, "used");
  rows_.usage(used, 1, 0);
  const Uuid referenced = rows_.flag(team, "referenced");
  // The name merely starts like the default branch, and its scan is recent. It must still be
  // treated as a side branch.
  rows_.reference(rows_.branch(web, "main-copy"), &referenced, "referenced");

  const auto reply = report_at(team.to_string(), "", *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = reply.json();
  const auto& coverage = answer.at("coverage");
  EXPECT_EQ(coverage.at("state"), "partial");
  EXPECT_EQ(coverage.at("repositories"), 3);
  ASSERT_EQ(coverage.at("uncovered").size(), 2u);
  // No scan time is given although "feature/x" was scanned: the field speaks of the default branch
  // alone.
  EXPECT_EQ(coverage.at("uncovered").at(0),
            (json{{"id", api.to_string()}, {"name", "api"}, {"lastScanAt", nullptr}}));
  EXPECT_EQ(ordered_keys_at(reply.body, "/coverage/uncovered/1"),
            (std::vector<std::string>{"id", "name", "lastScanAt"}));
  EXPECT_EQ(coverage.at("uncovered").at(1).at("id"), billing.to_string());
  const auto scanned =
      parse_rfc3339(coverage.at("uncovered").at(1).at("lastScanAt").get<std::string>());
  ASSERT_TRUE(scanned.has_value());
  // The database stamped the scan and the test reads its own clock; the minute allows for a small
  // difference between them.
  EXPECT_GT(now() - *scanned, std::chrono::days(8) - std::chrono::minutes(1));
  // One covered repository is enough for code data to exist; whether all are covered is told by
  // the state.
  EXPECT_EQ(answer.at("codeData"), true);
  // References on a branch that is not the default do not count; without full coverage an
  // unreferenced flag is unknown, whatever its use.
  EXPECT_EQ(judged(answer),
            (std::vector<std::string>{"referenced: unknown", "unused: unknown", "used: unknown"}));
  EXPECT_EQ(answer.at("rows").at(0).at("recommendationText"),
            "Unknown: scan the repositories that are not covered first");
}

TEST_F(FlagCleanupTest, DeletedFlagsThatCodeStillNames) {
  const Uuid team = fresh_team("Deleting");
  const Uuid web = rows_.repository(team, "web");
  const Uuid api = rows_.repository(team, "api");
  const Uuid web_main = rows_.branch(web);
  const Uuid api_main = rows_.branch(api);

  // Archived and deleted through the API, then still named by two files of two repositories.
  const Uuid legacy = rows_.flag(team, "legacy", "archived");
  const auto deleted = app_->request("DELETE", "/api/v1/features/" + legacy.to_string(), *admin_);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  // Written after the deletion with no flag id, since the flag is gone and just its key remains in
  // the code. The repeated path makes 3 references in 2 files.
  rows_.reference(web_main, nullptr, "legacy", "src/a.ts");
  rows_.reference(web_main, nullptr, "legacy", "src/a.ts");
  rows_.reference(api_main, nullptr, "legacy", "src/b.ts");
  // Deleted too long ago, named only on a side branch, and deleted then made again.
  rows_.deletion(team, "ancient", "91 days");
  rows_.reference(web_main, nullptr, "ancient");
  rows_.deletion(team, "side", "1 day");
  rows_.reference(rows_.branch(web, "side"), nullptr, "side");
  rows_.deletion(team, "reborn", "1 day");
  // A live flag now has the deleted key. It drops out of the list even though one reference below
  // names the key without a flag id.
  const Uuid reborn = rows_.flag(team, "reborn");
  rows_.reference(web_main, &reborn, "reborn");
  rows_.reference(web_main, nullptr, "reborn");

  // The deleted keys keep their window of 90 days and ignore the filter.
  for (const std::string_view query : {"", "?inactiveDays=1&recommendation=archive"}) {
    const auto reply = report_at(team.to_string(), query, *member_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = reply.json();
    // A size of exactly one also proves that "ancient", "side" and "reborn" were left out.
    ASSERT_EQ(answer.at("deletedFlagReferences").size(), 1u) << query;
    const auto& entry = answer.at("deletedFlagReferences").at(0);
    EXPECT_EQ(
        ordered_keys_at(reply.body, "/deletedFlagReferences/0"),
        (std::vector<std::string>{"key", "deletedAt", "references", "files", "repositories"}));
    EXPECT_EQ(entry.at("key"), "legacy");
    EXPECT_EQ(entry.at("references"), 3);
    EXPECT_EQ(entry.at("files"), 2);
    EXPECT_EQ(entry.at("repositories"), 2);
    const auto at = parse_rfc3339(entry.at("deletedAt").get<std::string>());
    ASSERT_TRUE(at.has_value());
    // The deletion was made through the API moments ago; the five minutes leave room for a slow
    // run.
    EXPECT_LT(now() - *at, std::chrono::minutes(5));
  }

  // Made again: its key is no longer a deleted one.
  rows_.flag(team, "legacy");
  EXPECT_EQ(report(team).at("deletedFlagReferences"), json::array());
}

TEST_F(FlagCleanupTest, ReadByMembersAdministratorsAndTheTeamsOwnClients) {
  const std::string team = team_->to_string();
  // Two scopes allow reading, admin:read and code_refs:write, while evaluate does not. The foreign
  // client has a sufficient scope, so its refusal can come only from the team.
  const std::string own_reader = client_token(*team_, "reader", {"admin:read"});
  const std::string own_scanner = client_token(*team_, "scanner", {"code_refs:write"});
  const std::string own_evaluator = client_token(*team_, "evaluator", {"evaluate"});
  const std::string foreign = client_token(*other_team_, "foreign", {"admin:read"});
  // An empty message or code means that it is not checked; the 401 case names just its error.
  struct Case {
    std::string who;
    std::optional<std::string> token;
    std::string team;
    unsigned status;
    std::string error;
    std::string message;
    std::string code;
  };
  // The two clients' refusals share one code and differ in the message: one is about the scope,
  // the other about the team. An administrator needs no membership, and not even an existing team.
  const std::vector<Case> cases{
      {"member", *member_, team, 200, "", "", ""},
      {"administrator of no team", *admin_, team, 200, "", "", ""},
      {"administrator, team of no row", *admin_, Uuid::v4().to_string(), 200, "", "", ""},
      {"own client reading", own_reader, team, 200, "", "", ""},
      {"own scanner", own_scanner, team, 200, "", "", ""},
      {"Team Admin of another team", *outsider_, team, 403, "forbidden", "team_membership_required",
       "policy_denied"},
      {"own client without a reading scope", own_evaluator, team, 403, "forbidden",
       "System client token scope does not allow this operation", "system_client_scope_violation"},
      {"another team's client", foreign, team, 403, "forbidden",
       "System client token is not allowed for this resource", "system_client_scope_violation"},
      // The guard's own answer.
      {"nobody", std::nullopt, team, 401, "log_in_required", "", ""},
  };
  for (const auto& test : cases) {
    const auto reply = report_at(test.team, "", test.token);
    // For allowed callers the status is enough; what the report contains is covered by the tests
    // above.
    if (test.status == 200) {
      EXPECT_EQ(reply.status, 200) << test.who << ": " << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, test.status) << test.who << ": " << reply.body;
    const auto body = reply.json();
    // Reading with a default turns a missing field into an empty string, so the comparison fails
    // with the caller's name and does not throw.
    EXPECT_EQ(body.value("error", ""), test.error) << test.who;
    if (!test.message.empty()) {
      EXPECT_EQ(body.value("message", ""), test.message) << test.who;
    }
    if (!test.code.empty()) {
      EXPECT_EQ(body.value("code", ""), test.code) << test.who;
    }
  }

  // A team that does not exist reads as empty for an administrator.
  const auto empty = report_at(Uuid::v4().to_string(), "", *admin_).json();
  EXPECT_EQ(empty.at("rows"), json::array());
  EXPECT_EQ(empty.at("coverage").at("state"), "none");

  // Membership is read afresh: removed from the team, the member is refused at once.
  const Uuid team_left = fresh_team("Left");
  // Shows that the membership was in force, so the refusal after the delete is caused by the
  // removal.
  EXPECT_EQ(report_at(team_left.to_string(), "", *member_).status, 200);
  app_->execute(fmt::format(
      "DELETE FROM user_teams WHERE team_id = {} AND user_id = (SELECT id FROM users WHERE "
      "username = 'dev')",
      quoted(team_left)));
  // Uses the same token as before, so the answer cannot come from rights stored when the token was
  // issued.
  expect_error(report_at(team_left.to_string(), "", *member_), 403, "forbidden",
               "team_membership_required");
}

// A coverage window longer than the clock can count back: every stored scan is recent enough,
// and the report is still answered.
TEST(FlagCleanupCoverageDays, WindowBeyondTheClockCoversEveryScan) {
  // Needs its own app because the setting is fixed when the app is configured. The largest 32-bit
  // number of days is about 11.7 million years, more than a 64-bit clock counting in microseconds
  // or nanoseconds can go back.
  TestApp app(
      {.configure = [](config::Config& config) { config.code_refs.coverage_days = UINT32_MAX; }});
  const Uuid team = team_member_fixture::add_team(app, "Forever");
  const CleanupRows rows(app);
  const Uuid repository = rows.repository(team, "web");
  // Roughly 24 years old, far beyond the usual seven days, so nothing but the huge window can make
  // this scan count.
  rows.branch(repository, "main", "9000 days");
  rows.flag(team, "unused");

  const auto reply = app.request(
      "GET", fmt::format("/api/v1/teams/{}/flag-cleanup", team.to_string()), app.admin_token());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer.at("coverage").at("state"), "full");
  // Archive needs full coverage: had the window wrapped round or been cut short, the scan would be
  // too old and the flag unknown.
  EXPECT_EQ(answer.at("rows").at(0).at("recommendation"), "archive");
}

}  // namespace
}  // namespace quorvel::testing::flag_cleanup_api_test
