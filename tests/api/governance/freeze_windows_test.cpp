// The freeze-window endpoints over HTTP through the whole chain: creation and change with their
// checks in order, defaults, trimming and activity records; the list and the window in force;
// deletion; windows that name an environment of another team or of none; who may manage them;
// and a window made here blocking, and after deletion no longer blocking, a stage change.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::freeze_windows_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// member() writes these ids into user_roles as they stand, so they have to match the ids the
// application knows its roles by.
constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";
constexpr std::string_view kManagementRefused =
    "Only system admins or Team Admins can manage freeze windows";

// The tests of the suite share one application and its database, and no test clears its rows. A
// test that expects an exact number of windows therefore makes its own team with fresh_team(),
// while counts over the whole activity log are compared before and after.
class FreezeWindowsTest : public ::testing::Test {
 protected:
  // The order matters: add_team() needs the application, and member() uses both the application
  // and the team ids, so the tokens come last.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    // "stranger" has the Team Admin role but belongs to the other team alone, so a refusal of that
    // token shows the membership rule and not a lacking role. "dev" is the reverse: inside the
    // team, without the role.
    tokens_ = new Tokens{
        .admin = app_->admin_token(),
        .team_admin = member("lead", *team_, {kApproverRole}, true),
        .member = member("dev", *team_, {kApproverRole}, false),
        .outsider = member("stranger", *other_team_, {}, true),
    };
  }
  static void TearDownTestSuite() {
    delete tokens_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // Makes a user, puts it into one team, gives it its roles by direct inserts and returns a login
  // token. The token is requested last, so it is issued when the membership and the roles are
  // already stored.
  static std::string member(std::string_view name, const Uuid& team,
                            std::vector<std::string_view> roles, bool team_admin) {
    const auto user = app_->create_user(name, "member-password-1");
    app_->execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                              quoted(user.id), quoted(team)));
    for (const auto role : roles) {
      app_->execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                                quoted(user.id), role));
    }
    // The insert names no team. Which team the user belongs to comes only from the user_teams row
    // above, so the same role serves "lead" in one team and "stranger" in another.
    if (team_admin) {
      app_->execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                                quoted(user.id), team_member_fixture::kTeamAdminRole));
    }
    return app_->token(name, "member-password-1");
  }

  // Inserts the environment directly and returns its new id. The name and type are pasted into the
  // SQL unescaped, so they must hold no single quote. The type keeps its letter case, which the
  // active-window test relies on.
  static Uuid add_environment(const Uuid& team, std::string_view name,
                              std::string_view type = "development") {
    const Uuid id = Uuid::v4();
    app_->execute(
        fmt::format("INSERT INTO environments (id, name, active, team_id, environment_type) "
                    "VALUES ({}, '{}', TRUE, {}, '{}')",
                    quoted(id), name, quoted(team), type));
    return id;
  }

  // A fresh team for tests that count or list windows, with the suite's Team Admin and plain
  // member in it.
  static Uuid fresh_team(std::string_view name) {
    // The two users are found by the names given in SetUpTestSuite(). If one is renamed there,
    // this insert adds fewer rows without an error, and the tests then fail later with membership
    // refusals. "stranger" is left out, so the outsider token stays outside these teams too. The
    // tokens are older than the team, so membership has to be read after they were issued.
    const Uuid team = team_member_fixture::add_team(*app_, name);
    app_->execute(fmt::format(
        "INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users WHERE username IN "
        "('lead', 'dev')",
        quoted(team)));
    return team;
  }

  HttpReply create(const Uuid& team, const json& body, const std::string& token) {
    return create_at(team.to_string(), body, token);
  }
  // Takes the team as text so that a malformed id such as "not-a-team" can be sent, which a Uuid
  // could not hold.
  HttpReply create_at(std::string_view team, const json& body, const std::string& token) {
    return app_->request("POST", fmt::format("/api/v1/teams/{}/freeze-windows", team), token, body);
  }
  // Neither this path nor the one for deletion names a team; the window's id alone says what is
  // meant.
  HttpReply update(std::string_view id, const json& body, const std::string& token) {
    return app_->request("PATCH", fmt::format("/api/v1/freeze-windows/{}", id), token, body);
  }
  HttpReply remove(std::string_view id, const std::string& token) {
    return app_->request("DELETE", fmt::format("/api/v1/freeze-windows/{}", id), token);
  }
  // The query is appended as it is, with its own question mark. An empty text sends no query
  // string at all, which is how the missing-field refusal is reached.
  HttpReply active(const Uuid& team, std::string_view query, const std::string& token) {
    return app_->request(
        "GET", fmt::format("/api/v1/teams/{}/freeze-windows/active{}", team.to_string(), query),
        token);
  }

  // A window of `team` made through the endpoint; its answer.
  json add_window(const Uuid& team, json body) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns json. After a failed creation the caller therefore goes on with the
    // error body, and later checks on its id fail as well.
    auto reply = create(team, body, tokens_->admin);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // Gives the query's single value as text, so counts are compared with "0" or "1". When there is
  // no value the result is "<null>", which makes a comparison fail with a readable message.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // Reads the table itself, so a refusal that still left a row would be seen whatever the list
  // endpoint answers.
  std::string windows_of(const Uuid& team) {
    return value(
        fmt::format("SELECT count(*) FROM change_freeze_windows WHERE team_id = {}", quoted(team)));
  }
  // Counts over all teams and all earlier tests, so the number means something only when compared
  // with one taken before in the same test.
  std::string records(std::string_view type) {
    return value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = '{}'", type));
  }
  // Takes the newest record, since one window can have several of the same type. If there is none,
  // value() gives "<null>", which is not JSON, so the parse throws and the test fails there.
  json metadata_of(std::string_view type, std::string_view entity) {
    return json::parse(value(fmt::format(
        "SELECT metadata::text FROM activity_log WHERE activity_type = '{}' AND entity_id = '{}' "
        "ORDER BY created_at DESC LIMIT 1",
        type, entity)));
  }

  // The designated initializers in SetUpTestSuite() must follow the order of these fields, so
  // reordering them here means reordering them there.
  struct Tokens {
    std::string admin, team_admin, member, outsider;
  };
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Tokens* tokens_;
};

// These are pointers, so nothing is built before main() runs; SetUpTestSuite() fills them and
// TearDownTestSuite() deletes them.
TestApp* FreezeWindowsTest::app_ = nullptr;
Uuid* FreezeWindowsTest::team_ = nullptr;
Uuid* FreezeWindowsTest::other_team_ = nullptr;
FreezeWindowsTest::Tokens* FreezeWindowsTest::tokens_ = nullptr;

const json kTimes = {{"startsAt", "2026-03-01T10:00:00Z"}, {"endsAt", "2026-03-01T12:00:00Z"}};

// Builds a valid creation body and lays `extra` over it, so a key in `extra` replaces the default:
// {{"endsAt", ...}} changes the end and keeps name, type and start. A call with {} passes a json
// null, not an empty object, and update() throws on null, hence the check.
json window_body(json extra) {
  json body = {{"name", "Freeze"}, {"environmentType", "production"}};
  body.update(kTimes);
  if (extra.is_object()) body.update(extra);
  return body;
}

// Every refusal of a creation, in the order the checks run; none stores a window.
TEST_F(FreezeWindowsTest, CreationRefusalsComeInOrderAndStoreNothing) {
  const Uuid team = fresh_team("Refusals");
  struct Case {
    const char* name;
    std::string team;
    json body;
    unsigned status;
    std::string message;
  };
  // From the second case on, apart from the last, the body also holds something that a later check
  // would refuse, and the expected message proves which check came first. The bad team id beats a
  // blank type. Blank id and type count as missing, not as a malformed id. 11:00+01:00 is 10:00Z,
  // equal to the start, and is reported before the empty environment id. The last case shows that
  // this empty id is refused even with a valid type.
  const std::vector<Case> cases = {
      {"recurrence in lower case", team.to_string(), window_body({{"recurrence", "daily"}}), 400,
       "unknown variant `daily`, expected one of `NONE`, `DAILY`, `WEEKLY`"},
      {"bad team id", "not-a-team", window_body({{"environmentType", "  "}}), 400,
       "invalid team_id"},
      {"blank environment id and type", team.to_string(),
       window_body({{"environmentType", " "}, {"environmentId", "  "}}), 400,
       "environmentId or environmentType is required"},
      {"equal times", team.to_string(),
       window_body({{"endsAt", "2026-03-01T11:00:00+01:00"}, {"environmentId", ""}}), 400,
       "endsAt must be after startsAt"},
      {"empty environment id beside a type", team.to_string(), window_body({{"environmentId", ""}}),
       400, "invalid environment_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = create_at(c.team, c.body, tokens_->admin);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Looks for the message inside the body, so text around it, such as a prefix before the
    // unknown-variant message, does not matter.
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
  }
  EXPECT_EQ(windows_of(team), "0");
}

TEST_F(FreezeWindowsTest, CreationStoresDefaultsTrimmedTextsAndItsRecord) {
  const Uuid team = fresh_team("Defaults");
  // 23:00 at offset -01:00 on 31 December is 00:00Z on 1 January, so the expected start falls in
  // the next year. The half second of the end comes back with three digits, as .500Z. The blank
  // reason is trimmed to an empty text and does not become null.
  auto reply = create(team,
                      {{"name", "  Year end  "},
                       {"environmentType", " production "},
                       {"startsAt", "2020-12-31T23:00:00-01:00"},
                       {"endsAt", "2021-01-01T02:00:00.5Z"},
                       {"reason", " "}},
                      tokens_->team_admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // ordered_json keeps the keys in the order of the body. Plain json sorts them by name, and the
  // check of the key order below would say nothing about the answer.
  const auto window = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : window.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "teamId", "name", "environmentId", "environmentType",
                                      "startsAt", "endsAt", "timezone", "recurrence", "reason",
                                      "active", "createdBy", "createdAt", "updatedAt"}));
  EXPECT_EQ(window["teamId"], team.to_string());
  EXPECT_EQ(window["name"], "Year end");
  EXPECT_EQ(window["environmentId"], nullptr);
  EXPECT_EQ(window["environmentType"], "production");
  EXPECT_EQ(window["startsAt"], "2021-01-01T00:00:00Z");  // a past window is accepted
  EXPECT_EQ(window["endsAt"], "2021-01-01T02:00:00.500Z");
  EXPECT_EQ(window["timezone"], "UTC");
  EXPECT_EQ(window["recurrence"], "NONE");
  EXPECT_EQ(window["reason"], "");
  EXPECT_EQ(window["active"], true);
  EXPECT_FALSE(window["createdBy"].is_null());

  const std::string id = window["id"];
  EXPECT_EQ(value(fmt::format("SELECT description FROM activity_log WHERE activity_type = "
                              "'freeze_window_created' AND entity_id = '{}'",
                              id)),
            "Created freeze window 'Year end'");
  // The record writes the times with +00:00 where the answer has Z, and a window without an
  // environment id gives an empty array, not null. The whole object is compared, so a key added to
  // the record fails here too.
  EXPECT_EQ(metadata_of("freeze_window_created", id),
            (json{{"team_id", team.to_string()},
                  {"name", "Year end"},
                  {"starts_at", "2021-01-01T00:00:00+00:00"},
                  {"ends_at", "2021-01-01T02:00:00.500+00:00"},
                  {"environment_ids", json::array()},
                  {"environment_type", "production"},
                  {"reason", ""}}));

  // Any time zone text is kept as sent; an environment id with a blank type keeps an empty type.
  const Uuid environment = add_environment(team, "staging");
  reply = create(team,
                 window_body({{"environmentId", environment.to_string()},
                              {"environmentType", "   "},
                              {"timezone", "Mars/Olympus"},
                              {"recurrence", "WEEKLY"},
                              {"active", false}}),
                 tokens_->admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["environmentId"], environment.to_string());
  EXPECT_EQ(reply.json()["environmentType"], "");
  EXPECT_EQ(reply.json()["timezone"], "Mars/Olympus");
  EXPECT_EQ(reply.json()["recurrence"], "WEEKLY");
  EXPECT_EQ(reply.json()["active"], false);
  // The single environment id is recorded as an array of one.
  EXPECT_EQ(metadata_of("freeze_window_created",
                        reply.json()["id"].get<std::string>())["environment_ids"],
            json::array({environment.to_string()}));
}

TEST_F(FreezeWindowsTest, ChangesMergeIntoTheStoredWindowWithTheirChecks) {
  const Uuid team = fresh_team("Changes");
  const json window = add_window(team, window_body({{"reason", "Audit"}}));
  const std::string id = window["id"];

  struct Case {
    const char* name;
    std::string id;
    json body;
    unsigned status;
    std::string message;
  };
  // The two cases on times send only one end of the window, so they pass only if the check runs on
  // the merged window: 09:00 lies before the stored start of 10:00, and a start of 12:00 equals
  // the stored end, which is refused because the end must be strictly later. The first case has
  // two bad ids and shows that the window's id is read first.
  const std::vector<Case> cases = {
      {"bad id before a bad environment id",
       "nope",
       {{"environmentId", "x"}},
       400,
       "invalid freeze_window_id"},
      {"bad environment id", id, {{"environmentId", "x"}}, 400, "invalid environment_id"},
      {"unknown window", Uuid::v4().to_string(), {{"name", "x"}}, 404, "freeze window not found"},
      {"end before the stored start",
       id,
       {{"endsAt", "2026-03-01T09:00:00Z"}},
       400,
       "endsAt must be after startsAt"},
      {"start at the stored end",
       id,
       {{"startsAt", "2026-03-01T12:00:00Z"}},
       400,
       "endsAt must be after startsAt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = update(c.id, c.body, tokens_->admin);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
  }
  // None of the refused changes may leave a record under this window's id. This has to be checked
  // before the accepted changes below, which do write some.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE entity_id = '{}' AND "
                              "activity_type = 'freeze_window_updated'",
                              id)),
            "0");

  // An empty change stamps the time only and is still recorded, with the row before it.
  auto reply = update(id, json::object(), tokens_->team_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["name"], "Freeze");
  EXPECT_NE(reply.json()["updatedAt"], window["updatedAt"]);
  // The record holds the state after the change at its top level and the state before it under
  // "before". With that key taken out the two must be equal, since nothing but the time of change
  // moved.
  auto metadata = metadata_of("freeze_window_updated", id);
  auto before = metadata["before"];
  metadata.erase("before");
  EXPECT_EQ(metadata, before);

  // Values are replaced, trimmed, never cleared; a null keeps the stored value.
  reply = update(id,
                 {{"name", " Renamed "},
                  {"reason", nullptr},
                  {"endsAt", "2026-03-02T12:00:00Z"},
                  {"recurrence", "DAILY"}},
                 tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["name"], "Renamed");
  EXPECT_EQ(reply.json()["reason"], "Audit");
  EXPECT_EQ(reply.json()["environmentType"], "production");
  EXPECT_EQ(reply.json()["endsAt"], "2026-03-02T12:00:00Z");
  EXPECT_EQ(reply.json()["recurrence"], "DAILY");
  // This window now has two update records; metadata_of() takes the newer one, whose "before" is
  // the state left by the empty change.
  metadata = metadata_of("freeze_window_updated", id);
  EXPECT_EQ(metadata["name"], "Renamed");
  EXPECT_EQ(metadata["before"]["name"], "Freeze");
  EXPECT_EQ(metadata["before"]["ends_at"], "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(value(fmt::format("SELECT description FROM activity_log WHERE entity_id = '{}' AND "
                              "activity_type = 'freeze_window_updated' ORDER BY created_at DESC "
                              "LIMIT 1",
                              id)),
            "Updated freeze window 'Renamed'");
}

// A window bound to an environment of another team would never apply and would vanish with that
// environment; an id of no environment would fail in the store. Both are not found, on creation
// and on change, and nothing is written.
TEST_F(FreezeWindowsTest, EnvironmentsOfOtherTeamsOrOfNoneAndTeamsOfNoneAreNotFound) {
  const Uuid team = fresh_team("Bound");
  const Uuid foreign = add_environment(*other_team_, "search-prod");
  const Uuid unknown = Uuid::v4();
  const json window = add_window(team, window_body({}));
  const std::string id = window["id"];
  // Taken after the window above was created, so its own record is already in the count and the
  // number must not move any more.
  const auto records_before = records("freeze_window_created");
  for (const Uuid& environment : {foreign, unknown}) {
    SCOPED_TRACE(environment.to_string());
    const std::string message = "Record not found for id " + environment.to_string();
    auto reply =
        create(team, window_body({{"environmentId", environment.to_string()}}), tokens_->admin);
    expect_error(reply, 404, "not_found", message);
    // The change carries a valid new name beside the refused environment, so a partly applied
    // change would show in the stored name below.
    reply =
        update(id, {{"environmentId", environment.to_string()}, {"name", "Moved"}}, tokens_->admin);
    expect_error(reply, 404, "not_found", message);
  }
  // A team id that names no team, with or without an environment.
  const Uuid no_team = Uuid::v4();
  // The second body also names an unknown environment, yet the message must carry the team's id:
  // the missing team is reported first.
  for (const json& body :
       {window_body({}), window_body({{"environmentId", unknown.to_string()}})}) {
    expect_error(create(no_team, body, tokens_->admin), 404, "not_found",
                 "Record not found for id " + no_team.to_string());
  }
  EXPECT_EQ(windows_of(team), "1");
  EXPECT_EQ(records("freeze_window_created"), records_before);
  // Joins name and environment into one text, so one comparison covers both. In SQL, joining with
  // null gives null, so coalesce puts "-" for the missing id and an untouched window reads
  // "Freeze-".
  EXPECT_EQ(value(fmt::format(
                "SELECT name || coalesce(environment_id::text, '-') FROM change_freeze_windows "
                "WHERE id = '{}'",
                id)),
            "Freeze-");

  // The team's own environment binds, in any of the id's standard forms.
  const Uuid own = add_environment(team, "bound-prod");
  // The id is sent inside braces and must come back in the plain form, which shows that it is
  // parsed and not kept as text.
  auto reply = update(id, {{"environmentId", "{" + own.to_string() + "}"}}, tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["environmentId"], own.to_string());
}

TEST_F(FreezeWindowsTest, ListActiveWindowAndDeletion) {
  const Uuid team = fresh_team("Listing");
  EXPECT_EQ(app_->request("GET", fmt::format("/api/v1/teams/{}/freeze-windows", team.to_string()),
                          tokens_->admin)
                .json(),
            (json{{"items", json::array()}}));

  // The letter case differs from the "PRODUCTION" of the window below on purpose of the match by
  // type; "staging" must not be touched by that window.
  const Uuid production = add_environment(team, "prod", "Production");
  const Uuid staging = add_environment(team, "stage", "staging");
  // Running now, over production by its type in another letter case.
  const json running = add_window(team, {{"name", "Running"},
                                         {"environmentType", "PRODUCTION"},
                                         {"startsAt", "2025-01-01T00:00:00Z"},
                                         {"endsAt", "2099-01-01T00:00:00Z"}});
  // Inactive and starting later: listed after the active one.
  const json inactive = add_window(team, {{"name", "Later"},
                                          {"environmentId", production.to_string()},
                                          {"startsAt", "2098-01-01T00:00:00Z"},
                                          {"endsAt", "2098-01-02T00:00:00Z"},
                                          {"active", false}});
  // A daily one-second slot at the current time of day, and one twelve hours away.
  const std::string now_slot = value(
      "SELECT to_char((now() AT TIME ZONE 'UTC') - interval '2 days' - interval '1 minute', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
  // The slot runs from one minute before to ten minutes after the present time of day, dated two
  // days back: at 14:00 it is 13:59 to 14:10. Only the daily repetition can bring it to today, and
  // the ten minutes leave time for the rest of the test. AT TIME ZONE 'UTC' makes the literal Z
  // true whatever the session's time zone is.
  const std::string now_slot_end = value(
      "SELECT to_char((now() AT TIME ZONE 'UTC') - interval '2 days' + interval '10 minutes', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
  // Twelve to thirteen hours after the present time of day: at 14:00 this is 02:00 to 03:00. The
  // daily repetitions nearest to now are about eleven hours past and twelve hours ahead, so none
  // is running.
  const std::string away = value(
      "SELECT to_char((now() AT TIME ZONE 'UTC') - interval '2 days' + interval '12 hours', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
  const std::string away_end = value(
      "SELECT to_char((now() AT TIME ZONE 'UTC') - interval '2 days' + interval '13 hours', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
  add_window(team, {{"name", "Nightly"},
                    {"environmentId", staging.to_string()},
                    {"startsAt", away},
                    {"endsAt", away_end},
                    {"recurrence", "DAILY"}});

  auto listed = app_->request(
      "GET", fmt::format("/api/v1/teams/{}/freeze-windows", team.to_string()), tokens_->member);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  // The items are copied into a named value before the loop. A range-for directly over
  // json()["items"] would hold only a reference into the result of json(), which is gone before
  // the first step if that result is a temporary.
  const json items = listed.json()["items"];
  for (const auto& item : items) names.push_back(item["name"]);
  // "Nightly" started about two days ago, later than "Running" in 2025, and comes before it.
  // "Later" has the latest start of the three but stands last because it is inactive. Neither the
  // order of creation nor of names gives this list.
  EXPECT_EQ(names, (std::vector<std::string>{"Nightly", "Running", "Later"}));

  // Two windows cover this environment, one by type and one by id, but the second is inactive. The
  // answer must be the running one, equal in every field to what its creation returned.
  auto reply = active(team, "?environmentId=" + production.to_string(), tokens_->member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["active"], true);
  EXPECT_EQ(reply.json()["window"], running);
  // Staging has only "Nightly" so far, which is outside its slot. This must be asked before
  // "Daytime" is added, since that one is in force at once.
  reply = active(team, "?environmentId=" + staging.to_string(), tokens_->member);
  EXPECT_EQ(reply.json(), (json{{"active", false}, {"window", nullptr}}));
  const json inside = add_window(team, {{"name", "Daytime"},
                                        {"environmentId", staging.to_string()},
                                        {"startsAt", now_slot},
                                        {"endsAt", now_slot_end},
                                        {"recurrence", "DAILY"}});
  reply = active(team, "?environmentId=" + staging.to_string(), tokens_->member);
  EXPECT_EQ(reply.json()["window"], inside);
  // An id of no environment finds nothing.
  reply = active(team, "?environmentId=" + Uuid::v4().to_string(), tokens_->member);
  EXPECT_EQ(reply.json(), (json{{"active", false}, {"window", nullptr}}));

  expect_error(active(team, "", tokens_->member), 400, "invalid_input",
               "Failed to deserialize query string: missing field `environmentId`");
  expect_error(active(team, "?environmentId=x", tokens_->member), 400, "invalid_input",
               "invalid environment_id");
  // The outsider is a Team Admin elsewhere, and still may not read this team's window in force.
  expect_error(active(team, "?environmentId=" + staging.to_string(), tokens_->outsider), 403,
               "forbidden", "team_membership_required");

  // The deletion record is looked up after the window is gone, so it must outlive the row and keep
  // the name in its description. A second deletion then answers 404, while an id that cannot be
  // parsed answers 400.
  const std::string id = inactive["id"];
  EXPECT_EQ(remove(id, tokens_->team_admin).status, 204);
  EXPECT_EQ(value(fmt::format("SELECT description FROM activity_log WHERE activity_type = "
                              "'freeze_window_deleted' AND entity_id = '{}'",
                              id)),
            "Deleted freeze window 'Later'");
  expect_error(remove(id, tokens_->admin), 404, "not_found", "freeze window not found");
  expect_error(remove("nope", tokens_->admin), 400, "invalid_input", "invalid freeze_window_id");
}

// The guard answers a member without the Team Admin role before the handler's own rule (which
// the unit tests cover); its answer and its record stand, and nothing is written.
TEST_F(FreezeWindowsTest, MembersWithoutTheTeamAdminRoleAreRefusedByTheGuard) {
  // This is the shared team, which may already hold windows of other tests, so the count is
  // compared with an earlier one. "dev" belongs to it, so membership cannot be the reason for the
  // refusals.
  const Uuid team = *team_;
  const json window = add_window(team, window_body({}));
  const std::string id = window["id"];
  const auto windows_before = windows_of(team);
  // Counted over the whole log, so only the growth by three, one for each refused request below,
  // is checked.
  const auto denials_before = value(
      "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
      "metadata->>'reason' = 'team_admin_role_required'");
  app_->settle();
  // The braced list is evaluated in full, from left to right, before the loop starts: creation,
  // change and deletion have all been sent when the first answer is checked.
  for (auto reply :
       {create(team, window_body({}), tokens_->member),
        update(id, {{"name", "Mine"}}, tokens_->member), remove(id, tokens_->member)}) {
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "team_admin_role_required");
  }
  // The count would show a creation or a deletion that went through, and the name read next would
  // show a change.
  EXPECT_EQ(windows_of(team), windows_before);
  EXPECT_EQ(value(fmt::format("SELECT name FROM change_freeze_windows WHERE id = '{}'", id)),
            "Freeze");
  EXPECT_EQ(std::stoi(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                            "'policy_deny' AND metadata->>'reason' = "
                            "'team_admin_role_required'")),
            std::stoi(denials_before) + 3);
  // A Team Admin of another team is stopped by the team rule.
  const auto reply = create(team, window_body({}), tokens_->outsider);
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.json()["message"], "team_membership_required");
}

// A window made here blocks a stage change of a plain member, lets a Team Admin pass with a
// reason, and stops blocking once deleted.
TEST_F(FreezeWindowsTest, AWindowMadeHereBlocksStageChangesUntilDeleted) {
  const Uuid team = fresh_team("Enforced");
  // Both users hold the requester role in the same team, so the different answers below come from
  // the Team Admin role and the reason sent with it.
  const std::string requester = member("asker", team, {kRequesterRole}, false);
  const std::string lead = member("boss", team, {kRequesterRole}, true);
  const Uuid environment = add_environment(team, "live", "production");
  const Uuid feature = Uuid::v4();
  const Uuid stage = Uuid::v4();
  app_->execute(fmt::format(
      "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES ({}, "
      "'frozen-flag', 'Simple', {}, 'active')",
      quoted(feature), quoted(team)));
  // The stage ties the feature to the environment, so both of those rows must exist by now. It
  // starts as NOT_DEPLOYED, and the environment is the one the window is bound to.
  app_->execute(fmt::format(
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED')",
      quoted(stage), quoted(feature), quoted(environment)));
  const json window = add_window(team, {{"name", "Launch"},
                                        {"environmentId", environment.to_string()},
                                        {"startsAt", "2025-01-01T00:00:00Z"},
                                        {"endsAt", "2099-01-01T00:00:00Z"}});
  const auto ask = [&](const std::string& token, json body) {
    return app_->request("POST", "/api/v1/stages/" + stage.to_string() + "/request-change", token,
                         body);
  };
  // The freeze records are filed under the feature's id, not under the stage's or the window's.
  const auto count = [&](std::string_view type) {
    return value(fmt::format(
        "SELECT count(*) FROM activity_log WHERE activity_type = '{}' AND entity_id = '{}'", type,
        feature.to_string()));
  };

  auto reply = ask(requester, {{"request", "DEPLOYMENT_REQUESTED"}});
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Change blocked by active freeze window 'Launch'");
  EXPECT_EQ(count("freeze_blocked"), "1");

  // The window is still in force here; the request passes on the strength of role and reason and
  // leaves a record of the override.
  reply = ask(lead, {{"request", "DEPLOYMENT_REQUESTED"}, {"freezeOverrideReason", "Hotfix 42"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(count("freeze_override"), "1");

  ASSERT_EQ(remove(window["id"].get<std::string>(), tokens_->admin).status, 204);
  // The lead's request has already gone through for this stage, so the exact status of this one is
  // left open. What counts is that it is not 403 and that the number of blocked records stays at
  // the one from before.
  reply = ask(requester, {{"request", "DEPLOYMENT_REQUESTED"}});
  EXPECT_NE(reply.status, 403) << reply.body;
  EXPECT_EQ(count("freeze_blocked"), "1");
}

}  // namespace
}  // namespace quorvel::testing::freeze_windows_test
