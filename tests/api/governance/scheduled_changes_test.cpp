// The scheduled-change endpoints over HTTP through the whole chain: creation with its checks in
// order, its answer and activity record, its role and policy refusals with their deny records
// and stages of other flags; a flag's list with its order and access; moving and cancelling a
// waiting change, who may and in which states; and the executor's start with the server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "scheduler/scheduled_changes.hpp"
#include "startup/background.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scheduled_changes_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::kApproverRole;
using team_member_fixture::kRequesterRole;
using team_member_fixture::member_token;
using team_member_fixture::quoted;

// Runs against one TestApp that lives for the whole suite, so rows left by one test are visible to
// the next. Tests stay apart by adding flags under keys of their own and by counting changes and
// deny records per flag or per change. A new test should do the same rather than count whole
// tables.
class ScheduledChangesTest : public ::testing::Test {
 protected:
  // Access tokens as sent with requests, one for each part played in the rights checks. The
  // requester and the approver hold just their stage-change role, the team admin holds team rights
  // without a stage-change role, and the member has neither.
  struct Users {
    std::string admin, requester, approver, team_admin, member, outsider;
    // The requester's row id, not a token; tests hand it to add_change to make the requester the
    // creator of a seeded change, and compare it with requestedBy.
    Uuid requester_id;
  };

  // The order matters: the teams are added through the app, and the member tokens need the team
  // ids. Test bodies and helpers dereference these pointers without a check, so everything has to
  // be set before the first test.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    users_ = new Users();
    users_->admin = app_->admin_token();
    users_->requester = member_token(*app_, "requester", *team_, false, {kRequesterRole});
    users_->approver = member_token(*app_, "approver", *team_, false, {kApproverRole});
    users_->team_admin = member_token(*app_, "lead", *team_, true);
    users_->member = member_token(*app_, "dev", *team_, false);
    // Holds the same role as the requester but in the other team, so a refusal of this user shows
    // the team check at work and not a missing role.
    users_->outsider = member_token(*app_, "stranger", *other_team_, false, {kRequesterRole});
    // member_token hands back a token, so the id is read from the table by user name.
    users_->requester_id = *Uuid::parse(
        app_->scalar("SELECT id::text FROM users WHERE username = 'requester'").value_or(""));
  }
  // Deletes in the reverse order of creation, with the app last.
  static void TearDownTestSuite() {
    delete users_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // A flag of `team` with one stage in a new environment of that team.
  struct Flag {
    // The ids are made here and not by the database, so the three inserts can refer to one another
    // without reading anything back.
    Uuid feature = Uuid::v4();
    Uuid environment = Uuid::v4();
    Uuid stage = Uuid::v4();
    std::string key;
  };
  // Inserts the environment and the flag before the stage, since the stage row names both. The key
  // goes into the SQL between plain quotes and also forms the environment's name, so it must hold
  // no quote character. The default team is read at each call, hence after SetUpTestSuite has set
  // it.
  static Flag add_flag(std::string key, const Uuid& team = *team_) {
    // Names just the key, so the three ids come from their default initialisers and are fresh for
    // each flag.
    Flag flag{.key = std::move(key)};
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}-env', TRUE, {})",
        quoted(flag.environment), flag.key, quoted(team)));
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(flag.feature), flag.key, quoted(team)));
    // The stage starts undeployed and disabled, which makes it the flag's single stage and the one
    // that stage-change tests name.
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
        quoted(flag.stage), quoted(flag.feature), quoted(flag.environment)));
    return flag;
  }

  // A change written straight into the table, due `offset` from now.
  static Uuid add_change(const Flag& flag, std::string_view offset, std::string_view status,
                         std::string_view action = "ENABLE_FEATURE",
                         std::optional<Uuid> requested_by = std::nullopt) {
    // Bypasses the endpoint, which refuses past times and creates changes as PENDING. That lets a
    // test seed an overdue change or one already executed, and leaves no creation record in the
    // activity log.
    const Uuid id = Uuid::v4();
    // Selects from the flag's own row, so the change takes its team from there; if the flag did
    // not exist, no row would be inserted. An offset of '-1 hour' gives a time one hour ago. The
    // reason 'Planned change' and the zone 'Europe/Paris' are compared literally by the reschedule
    // test. A missing creator is written as a bare NULL, not as quoted text.
    app_->execute(fmt::format(
        "INSERT INTO scheduled_feature_changes (id, team_id, feature_id, action, reason, "
        "scheduled_at, status, timezone, requested_by) SELECT {}, team_id, id, '{}', "
        "'Planned change', now() + interval '{}', '{}', 'Europe/Paris', {} FROM features "
        "WHERE id = {}",
        quoted(id), action, offset, status, requested_by ? quoted(*requested_by) : "NULL",
        quoted(flag.feature)));
    return id;
  }

  // Takes the id as text so that a malformed one such as "nope" can reach the server; the Uuid
  // overload below serves the ordinary cases.
  HttpReply reschedule(std::string_view id, const json& body, const std::string& token) {
    return app_->request("PATCH", fmt::format("/api/v1/scheduled-changes/{}/reschedule", id), token,
                         body);
  }
  HttpReply reschedule(const Uuid& id, const json& body, const std::string& token) {
    return reschedule(id.to_string(), body, token);
  }
  // Sends no body: the path and the token are all that a cancellation carries.
  HttpReply cancel(std::string_view id, const std::string& token) {
    return app_->request("PATCH", fmt::format("/api/v1/scheduled-changes/{}/cancel", id), token);
  }
  HttpReply cancel(const Uuid& id, const std::string& token) {
    return cancel(id.to_string(), token);
  }

  // Time, time zone and reason of the stored change.
  std::string stored(const Uuid& id) {
    // Puts the status first and gives the time in UTC to whole seconds, for example
    // "PENDING|2099-01-01T08:00:00|Europe/Paris|Planned change". concat_ws skips a NULL together
    // with its separator but keeps an empty text, so a zone stored as "" shows up as two bars in a
    // row.
    return value(fmt::format(
        "SELECT concat_ws('|', status, to_char(scheduled_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS'), timezone, reason) FROM scheduled_feature_changes "
        "WHERE id = {}",
        quoted(id)));
  }
  // Counts records whose entity is the change itself, as for moves, cancellations and refused
  // cancellations. Creation records have the flag as their entity and are not found by a change id
  // here.
  std::string records_of(const Uuid& id, std::string_view type) {
    return value(fmt::format(
        "SELECT count(*) FROM activity_log WHERE activity_type = '{}' AND entity_id = '{}'", type,
        id.to_string()));
  }

  // Takes the flag id as text so that malformed and unknown ids can be sent too.
  HttpReply create(std::string_view feature, const json& body, const std::string& token) {
    return app_->request("POST", fmt::format("/api/v1/features/{}/scheduled-changes", feature),
                         token, body);
  }
  HttpReply create(const Flag& flag, const json& body, const std::string& token) {
    return create(flag.feature.to_string(), body, token);
  }

  // The count comes back as text, which is why tests compare it with "0" or "4" in quotes.
  std::string changes_of(const Flag& flag) {
    return value(fmt::format("SELECT count(*) FROM scheduled_feature_changes WHERE feature_id = {}",
                             quoted(flag.feature)));
  }
  // Counts over the whole log, including records left by other tests, so it is of use just as a
  // before-and-after comparison.
  std::string records(std::string_view type) {
    return value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = '{}'", type));
  }
  // The deny records of the policy naming `reason`, for the flag.
  std::string denies(const Flag& flag, std::string_view reason) {
    // Refusals to create a change are recorded against the flag, as there is no change yet to
    // name. A refused cancellation is recorded against the change instead and is not counted here.
    return value(fmt::format(
        "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND entity_id = "
        "'{}' AND metadata->>'reason' = '{}'",
        flag.feature.to_string(), reason));
  }

  HttpReply list(std::string_view feature, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/features/{}/scheduled-changes", feature),
                         token);
  }

  // Turns a missing result into the visible text "<null>", so a comparison fails with a readable
  // message instead of reading an empty optional.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }

  // Static because SetUpTestSuite runs once, before any fixture object exists, while GoogleTest
  // builds a new fixture object for each test.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Users* users_;
};

TestApp* ScheduledChangesTest::app_ = nullptr;
Uuid* ScheduledChangesTest::team_ = nullptr;
Uuid* ScheduledChangesTest::other_team_ = nullptr;
ScheduledChangesTest::Users* ScheduledChangesTest::users_ = nullptr;

// Far enough ahead to count as the future. The +02:00 offset is there to show the conversion:
// 10:00 at +02:00 is expected back as 08:00 in UTC.
const std::string kLater = "2099-01-01T10:00:00+02:00";

// Starts from a valid request and lays the given fields over it. update replaces a field of the
// same name, and a null value is stored as JSON null rather than removing the field. A body that
// must lack a field therefore has to be written out in full, as the case without a due time does.
json schedule_body(json extra) {
  json body = {{"action", "ENABLE_FEATURE"}, {"reason", "Launch day"}, {"scheduledAt", kLater}};
  if (extra.is_object()) body.update(extra);
  return body;
}

// Every refusal of a creation in the order the checks run, before any access check where the
// order says so; none stores a change or an activity record.
TEST_F(ScheduledChangesTest, CreationRefusalsComeInOrderAndStoreNothing) {
  const Flag flag = add_flag("refused");
  // Supplies a stage that really exists but belongs to another flag, so the refusal is about the
  // pairing and not about an unknown id.
  const Flag other = add_flag("neighbour");
  const std::string id = flag.feature.to_string();
  // Well formed but matching no flag, so it passes the id parsing and fails at the lookup.
  const std::string unknown = Uuid::v4().to_string();
  const std::string past = "2020-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string feature;
    json body;
    std::string token;
    unsigned status;
    std::string message;
  };
  // Cases about order carry two faults and expect the message of the check that runs first. A
  // malformed flag id with a past time answers "invalid feature_id", while an unknown flag with a
  // past time answers about the time. The reason limits are met from just outside: "abcd" is 4
  // characters once trimmed, where 5 are needed, and 501 is one over the maximum. The outsider
  // gets 400 and not 403, which shows the status word is judged before access.
  const std::vector<Case> cases = {
      {"action in lower case", id, schedule_body({{"action", "enable_feature"}}), users_->admin,
       400,
       "Failed to deserialize the JSON body into the target type: unknown variant "
       "`enable_feature`, expected one of `ENABLE_FEATURE`, `DISABLE_FEATURE`, "
       "`STAGE_CHANGE`, `ARCHIVE_FEATURE`"},
      {"no due time", id, json{{"action", "ENABLE_FEATURE"}, {"reason", "Launch day"}},
       users_->admin, 400,
       "Failed to deserialize the JSON body into the target type: missing field `scheduledAt`"},
      {"bad flag id before a past time", "nope", schedule_body({{"scheduledAt", past}}),
       users_->admin, 400, "invalid feature_id"},
      {"past time before an unknown flag", unknown, schedule_body({{"scheduledAt", past}}),
       users_->admin, 400, "scheduledAt must be in the future"},
      {"reason short once trimmed", id, schedule_body({{"reason", "   abcd   "}}), users_->admin,
       400, "schedule reason must be at least 5 characters"},
      {"reason too long", id, schedule_body({{"reason", std::string(501, 'r')}}), users_->admin,
       400, "schedule reason must be at most 500 characters"},
      {"bad stage id of an unknown flag", unknown, schedule_body({{"stageId", "x"}}), users_->admin,
       404, "feature not found"},
      {"empty stage id for another action", id, schedule_body({{"stageId", ""}}), users_->admin,
       400, "invalid stage_id"},
      {"stage change without a stage", id,
       schedule_body(
           {{"action", "STAGE_CHANGE"}, {"stageId", nullptr}, {"requestedStatus", "DEPLOYED"}}),
       users_->admin, 400, "stageId is required for STAGE_CHANGE schedules"},
      {"stage change without a status", id,
       schedule_body({{"action", "STAGE_CHANGE"}, {"stageId", flag.stage.to_string()}}),
       users_->admin, 400, "requestedStatus is required for STAGE_CHANGE schedules"},
      {"approval word, asked by an outsider", id,
       schedule_body({{"action", "STAGE_CHANGE"},
                      {"stageId", flag.stage.to_string()},
                      {"requestedStatus", "DEPLOYMENT_APPROVED"}}),
       users_->outsider, 400, "requestedStatus is not supported"},
      {"another flag's stage for a switch", id,
       schedule_body({{"stageId", other.stage.to_string()}}), users_->admin, 404,
       "stage not found for feature"},
      {"no stage for an archive", id,
       schedule_body({{"action", "ARCHIVE_FEATURE"}, {"stageId", Uuid::v4().to_string()}}),
       users_->admin, 404, "stage not found for feature"},
      {"another flag's stage for a stage change", id,
       schedule_body({{"action", "STAGE_CHANGE"},
                      {"stageId", other.stage.to_string()},
                      {"requestedStatus", "DEPLOYMENT_REQUESTED"}}),
       users_->requester, 404, "stage not found for feature"},
  };
  // Taken before the loop because the log is shared with the other tests; the number itself means
  // nothing, just that it has not moved by the end.
  const auto created_before = records("scheduled_change_created");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = create(c.feature, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
  }
  // Looks at the flag that most cases name; the unchanged count of creation records below covers
  // the cases with other ids as well.
  EXPECT_EQ(changes_of(flag), "0");
  EXPECT_EQ(records("scheduled_change_created"), created_before);
}

// A stage change needs the stage-change role for its status, whatever the administrator flag;
// then, like a switch, the right to act in the flag's team. Each refusal leaves its deny record
// and nothing else.
TEST_F(ScheduledChangesTest, RoleAndPolicyRefusalsLeaveTheirDenyRecords) {
  const Flag flag = add_flag("governed");
  // Varies just the requested status and always names the flag's own stage, so each request passes
  // the checks on the stage and reaches those on role and team.
  const auto stage_change = [&](std::string_view status) {
    return schedule_body({{"action", "STAGE_CHANGE"},
                          {"stageId", flag.stage.to_string()},
                          {"requestedStatus", status}});
  };
  // The administrator has rights in the flag's team but no Requester role, and is refused all the
  // same.
  auto reply = create(flag, stage_change("DEPLOYMENT_REQUESTED"), users_->admin);
  expect_error(reply, 403, "forbidden",
               "Invalid input: Only users with 'Requester' role can request deployments or "
               "rollbacks");
  EXPECT_EQ(reply.json()["code"], "policy_denied");
  // Read before the next role refusal for the same flag, which could add to the count.
  EXPECT_EQ(denies(flag, "role_not_permitted"), "1");
  // The record names the judged action and the flag's team, so the refusal can be traced to its
  // rule from the log alone.
  EXPECT_EQ(value(fmt::format("SELECT metadata->>'action' || '/' || (metadata->>'team_id') FROM "
                              "activity_log WHERE activity_type = 'policy_deny' AND entity_id = "
                              "'{}' AND metadata->>'reason' = 'role_not_permitted'",
                              flag.feature.to_string())),
            "scheduled_stage_change_role/" + team_->to_string());
  // The mirror case: the requester does hold a stage-change role, but not the one that a rejection
  // asks for.
  expect_error(create(flag, stage_change("ROLLBACK_REJECTED"), users_->requester), 403, "forbidden",
               "Invalid input: Only users with 'Approver' role can approve or reject requests");

  // The outsider holds the Requester role but is no member of the flag's team; switching a flag
  // is a change of the flag that only the team's Team Admins (and administrators) make.
  reply = create(flag, stage_change("ROLLBACK_REQUESTED"), users_->outsider);
  expect_error(reply, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(reply.json()["code"], "policy_denied");
  EXPECT_EQ(denies(flag, "team_membership_required"), "1");
  // Neither token belongs to a Team Admin, and the Requester role does not help, since it counts
  // for stage changes and not for switching a flag. The two refusals make up the count of 2
  // checked after the loop.
  for (const auto* token : {&users_->member, &users_->requester}) {
    reply = create(flag, schedule_body({{"action", "DISABLE_FEATURE"}}), *token);
    expect_error(reply, 403, "forbidden", "team_admin_role_required");
  }
  EXPECT_EQ(denies(flag, "team_admin_role_required"), "2");
  EXPECT_EQ(changes_of(flag), "0");
}

// Goes through four creations on one flag, each by a user entitled to it, and compares the answers
// with what was sent. The first is followed into the activity log as well.
TEST_F(ScheduledChangesTest, CreationStoresTheChangeWithItsRecordAndAnswersIt) {
  const Flag flag = add_flag("scheduled");
  // The reason is sent with spaces around it; the answer and the record further down are both
  // expected to hold "Launch day" without them.
  auto reply = create(flag, schedule_body({{"reason", "  Launch day  "}}), users_->team_admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto change = nlohmann::ordered_json::parse(reply.body);
  // Pins the full set of fields, so adding or dropping one in the answer fails here. The
  // reschedule and list tests expect the same 19.
  EXPECT_EQ(change.size(), 19u);
  EXPECT_EQ(change["teamId"], team_->to_string());
  EXPECT_EQ(change["featureId"], flag.feature.to_string());
  // Values that were not given, or not reached yet, are answered as null rather than left out.
  EXPECT_EQ(change["stageId"], nullptr);
  EXPECT_EQ(change["environmentId"], nullptr);
  EXPECT_EQ(change["action"], "ENABLE_FEATURE");
  EXPECT_EQ(change["requestedStatus"], nullptr);
  // A payload that was not sent becomes an empty object, not null.
  EXPECT_EQ(change["payload"], nlohmann::ordered_json::object());
  EXPECT_EQ(change["reason"], "Launch day");
  EXPECT_EQ(change["scheduledAt"], "2099-01-01T08:00:00Z");
  // The zone falls back to UTC although the due time came with a +02:00 offset: the offset fixes
  // the instant and is not taken as the zone.
  EXPECT_EQ(change["timezone"], "UTC");
  EXPECT_EQ(change["status"], "PENDING");
  EXPECT_EQ(change["requestedBy"], value("SELECT id::text FROM users WHERE username = 'lead'"));
  EXPECT_EQ(change["executedAt"], nullptr);
  EXPECT_EQ(change["cancelledAt"], nullptr);

  const std::string id = change["id"];
  // The record's entity is the flag, so the change has to be found through scheduled_change_id in
  // the metadata.
  EXPECT_EQ(value(fmt::format("SELECT description || '|' || entity_type || '|' || entity_id || "
                              "'|' || actor_name FROM activity_log WHERE activity_type = "
                              "'scheduled_change_created' AND metadata->>'scheduled_change_id' = "
                              "'{}'",
                              id)),
            fmt::format("Scheduled ENABLE_FEATURE for feature 'scheduled'|feature|{}|lead",
                        flag.feature.to_string()));
  // Compares the metadata as parsed JSON, so key order does not matter but an extra or missing key
  // fails. The time is written with +00:00 here, while the HTTP answer ends in Z.
  EXPECT_EQ(json::parse(value(fmt::format(
                "SELECT metadata::text FROM activity_log WHERE activity_type = "
                "'scheduled_change_created' AND metadata->>'scheduled_change_id' = '{}'",
                id))),
            (json{{"scheduled_change_id", id},
                  {"team_id", team_->to_string()},
                  {"feature_id", flag.feature.to_string()},
                  {"action", "ENABLE_FEATURE"},
                  {"scheduled_at", "2099-01-01T08:00:00+00:00"},
                  {"reason", "Launch day"}}));

  // A stage change of the flag's own stage records its environment; a switch naming the flag's
  // stage keeps the stage and no environment. Other actions keep any requested status as sent,
  // any payload and any time-zone text.
  reply = create(flag,
                 schedule_body({{"action", "STAGE_CHANGE"},
                                {"stageId", flag.stage.to_string()},
                                {"requestedStatus", "DEPLOYMENT_REQUESTED"},
                                {"payload", {{"ticket", "OPS-1"}}},
                                {"timezone", "Europe/Berlin"}}),
                 users_->requester);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["stageId"], flag.stage.to_string());
  // The request named just the stage; the environment was looked up from it.
  EXPECT_EQ(reply.json()["environmentId"], flag.environment.to_string());
  EXPECT_EQ(reply.json()["requestedStatus"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(reply.json()["payload"], (json{{"ticket", "OPS-1"}}));
  EXPECT_EQ(reply.json()["timezone"], "Europe/Berlin");
  EXPECT_EQ(reply.json()["requestedBy"], users_->requester_id.to_string());

  reply = create(flag,
                 schedule_body({{"action", "DISABLE_FEATURE"},
                                {"stageId", flag.stage.to_string()},
                                {"requestedStatus", "whenever"},
                                {"payload", 42},
                                {"timezone", ""}}),
                 users_->team_admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["stageId"], flag.stage.to_string());
  EXPECT_EQ(reply.json()["environmentId"], nullptr);
  // A stage change would be refused for a status it does not support, but a switch hands this text
  // through unread.
  EXPECT_EQ(reply.json()["requestedStatus"], "whenever");
  EXPECT_EQ(reply.json()["payload"], 42);
  // An empty zone that was sent is kept as it is; the UTC default applies when the field is left
  // out.
  EXPECT_EQ(reply.json()["timezone"], "");

  reply = create(flag, schedule_body({{"action", "ARCHIVE_FEATURE"}, {"payload", nullptr}}),
                 users_->admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // An explicit null payload ends up like a missing one, as an empty object, whereas the number 42
  // above was kept.
  EXPECT_EQ(reply.json()["payload"], json::object());
  // One each for the enabling, the stage change, the disabling and the archiving.
  EXPECT_EQ(changes_of(flag), "4");
}

// Seeds one waiting and one executed change, sends a table of refused moves, and then checks that
// the waiting change kept its status, time, zone and reason.
TEST_F(ScheduledChangesTest, RescheduleRefusalsChangeNothing) {
  const Flag flag = add_flag("moving");
  const Uuid waiting =
      add_change(flag, "1 hour", "PENDING", "ENABLE_FEATURE", users_->requester_id);
  // Belongs to the same creator as the waiting change, so its refusal can come from its state
  // alone.
  const Uuid executed =
      add_change(flag, "-1 hour", "EXECUTED", "ENABLE_FEATURE", users_->requester_id);
  // The due time is computed by the database clock at insertion, so the test has to read it back
  // to have something to compare with.
  const std::string before = stored(waiting);
  const json later = {{"scheduledAt", kLater}};
  struct Case {
    const char* name;
    std::string id;
    json body;
    std::string token;
    unsigned status;
    std::string message;
  };
  // The last three cases share one 404 message: an unknown id, a change that is no longer pending
  // and a change of someone else look the same to the caller. Cancelling tells these apart, so the
  // two endpoints need separate expectations.
  const std::vector<Case> cases = {
      // Past the guard, which judges a path without a change id as naming no team, only
      // administrators come with such ids.
      {"past time before a bad id",
       "nope",
       {{"scheduledAt", "2020-01-01T00:00:00Z"}},
       users_->admin,
       400,
       "scheduledAt must be in the future"},
      {"bad id", "nope", later, users_->admin, 400, "invalid scheduled_change_id"},
      {"blank reason",
       waiting.to_string(),
       {{"scheduledAt", kLater}, {"reason", "   "}},
       users_->requester,
       400,
       "schedule reason must be at least 5 characters"},
      {"overlong reason",
       waiting.to_string(),
       {{"scheduledAt", kLater}, {"reason", std::string(501, 'r')}},
       users_->requester,
       400,
       "schedule reason must be at most 500 characters"},
      {"unknown change", Uuid::v4().to_string(), later, users_->admin, 404,
       "pending scheduled change not found or not editable"},
      {"change no longer pending", executed.to_string(), later, users_->requester, 404,
       "pending scheduled change not found or not editable"},
      {"member who is not the creator", waiting.to_string(), later, users_->approver, 404,
       "pending scheduled change not found or not editable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = reschedule(c.id, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
  }
  EXPECT_EQ(stored(waiting), before);
  EXPECT_EQ(records_of(waiting, "scheduled_change_rescheduled"), "0");
  // A refusal there is no record of: the guard let the member through, the statement said no.
  EXPECT_EQ(records_of(waiting, "policy_deny"), "0");
  // The guard judges the change's team first.
  expect_error(reschedule(waiting, later, users_->outsider), 403, "forbidden",
               "team_membership_required");
}

TEST_F(ScheduledChangesTest, RescheduleMovesTheChangeWithItsRecord) {
  const Flag flag = add_flag("moved");
  const Uuid change =
      add_change(flag, "1 hour", "PENDING", "DISABLE_FEATURE", users_->requester_id);
  // Has to be read before the move, which overwrites the column; the record is then checked
  // against it.
  const std::string previous = value(fmt::format(
      "SELECT to_char(scheduled_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM "
      "scheduled_feature_changes WHERE id = {}",
      quoted(change)));

  // Without a time zone or reason both stay.
  auto reply =
      reschedule(change, {{"scheduledAt", "2098-06-01T12:00:00+02:00"}}, users_->requester);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().size(), 19u);
  // 12:00 at +02:00 is 10:00 in UTC, and the stored row and the record below must agree with the
  // answer.
  EXPECT_EQ(reply.json()["scheduledAt"], "2098-06-01T10:00:00Z");
  EXPECT_EQ(reply.json()["status"], "PENDING");
  EXPECT_EQ(stored(change), "PENDING|2098-06-01T10:00:00|Europe/Paris|Planned change");
  const auto metadata =
      json::parse(value(fmt::format("SELECT metadata::text FROM activity_log WHERE activity_type = "
                                    "'scheduled_change_rescheduled' AND entity_id = '{}'",
                                    change.to_string())));
  EXPECT_EQ(metadata["team_id"], team_->to_string());
  EXPECT_EQ(metadata["feature_id"], flag.feature.to_string());
  EXPECT_EQ(metadata["scheduled_at"], "2098-06-01T10:00:00+00:00");
  // Compares the first 19 characters, the date and time down to the second as in
  // "2098-06-01T10:00:00", so neither the fraction nor the way the offset is written plays a part.
  EXPECT_TRUE(
      metadata["previous_scheduled_at"].get<std::string>().starts_with(previous.substr(0, 19)));
  EXPECT_EQ(value(fmt::format("SELECT description || '|' || actor_name FROM activity_log WHERE "
                              "activity_type = 'scheduled_change_rescheduled' AND entity_id = "
                              "'{}'",
                              change.to_string())),
            "Rescheduled scheduled DISABLE_FEATURE change|requester");

  // A Team Admin and an administrator move anyone's change; a given reason is stored trimmed and
  // a given time zone as sent, the empty text included.
  reply =
      reschedule(change, {{"scheduledAt", kLater}, {"timezone", ""}, {"reason", "  New window  "}},
                 users_->team_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The two bars in a row are the empty zone, which replaced Europe/Paris.
  EXPECT_EQ(stored(change), "PENDING|2099-01-01T08:00:00||New window");
  // Has no creator, so the requester cannot pass as its owner and gets the same 404 as for another
  // user's change, while the administrator may move it.
  const Uuid orphan = add_change(flag, "2 hours", "PENDING");
  EXPECT_EQ(reschedule(orphan, {{"scheduledAt", kLater}}, users_->requester).status, 404u);
  EXPECT_EQ(reschedule(orphan, {{"scheduledAt", kLater}}, users_->admin).status, 200u);
  // The moves by the requester and by the Team Admin; the orphan's move is recorded under its own
  // id.
  EXPECT_EQ(records_of(change, "scheduled_change_rescheduled"), "2");
}

// Walks one waiting change through refusal, cancellation and a second attempt, so the steps depend
// on their order: the refusals must come while it is still pending.
TEST_F(ScheduledChangesTest, CancelRightsAndStates) {
  const Flag flag = add_flag("cancelled");
  const Uuid waiting =
      add_change(flag, "1 hour", "PENDING", "ARCHIVE_FEATURE", users_->requester_id);
  const Uuid executed =
      add_change(flag, "-1 hour", "EXECUTED", "ENABLE_FEATURE", users_->requester_id);

  expect_error(cancel("nope", users_->admin), 400, "invalid_input", "invalid scheduled_change_id");
  // The administrator is used for the unknown id so that no right to the change stands in the way
  // of the lookup.
  expect_error(cancel(Uuid::v4(), users_->admin), 404, "not_found", "scheduled change not found");
  // The state is judged before the right to cancel.
  expect_error(cancel(executed, users_->approver), 400, "invalid_input",
               "Only pending scheduled changes can be cancelled");
  expect_error(cancel(waiting, users_->approver), 403, "forbidden",
               "Only creator, system admin, or Team Admin can cancel");
  // Unlike a refused reschedule by a team member, a refused cancellation leaves a deny record, and
  // its entity is the change rather than the flag.
  EXPECT_EQ(value(fmt::format(
                "SELECT metadata->>'action' || '|' || (metadata->>'reason') || '|' || "
                "(metadata->>'team_id') FROM activity_log WHERE activity_type = 'policy_deny' AND "
                "entity_type = 'scheduled_change' AND entity_id = '{}'",
                waiting.to_string())),
            "cancel_scheduled_change|creator_or_team_admin_required|" + team_->to_string());
  // The first 8 characters are the status with its separator, so this checks that the refusal left
  // the state alone.
  EXPECT_EQ(stored(waiting).substr(0, 8), "PENDING|");
  // The outsider is neither creator nor Team Admin, yet the answer names the team: membership is
  // judged before the right to cancel.
  expect_error(cancel(waiting, users_->outsider), 403, "forbidden", "team_membership_required");

  auto reply = cancel(waiting, users_->requester);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["status"], "CANCELLED");
  EXPECT_EQ(reply.json()["resultMessage"], "Cancelled by user");
  EXPECT_EQ(reply.json()["failureMessage"], nullptr);
  // Cancelling sets its own time stamp and leaves executedAt empty, so the two endings can be told
  // apart by their times as well as by the status.
  EXPECT_FALSE(reply.json()["cancelledAt"].is_null());
  EXPECT_EQ(reply.json()["executedAt"], nullptr);
  const auto metadata =
      json::parse(value(fmt::format("SELECT metadata::text FROM activity_log WHERE activity_type = "
                                    "'scheduled_change_cancelled' AND entity_id = '{}'",
                                    waiting.to_string())));
  EXPECT_EQ(metadata["action"], "ARCHIVE_FEATURE");
  EXPECT_EQ(metadata["requested_by"], users_->requester_id.to_string());
  EXPECT_TRUE(metadata["scheduled_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(value(fmt::format("SELECT description || '|' || actor_name FROM activity_log WHERE "
                              "activity_type = 'scheduled_change_cancelled' AND entity_id = '{}'",
                              waiting.to_string())),
            "Cancelled scheduled ARCHIVE_FEATURE change|requester");
  // The creator had the right a moment ago; now the state refuses, with 400 and not 403.
  expect_error(cancel(waiting, users_->requester), 400, "invalid_input",
               "Only pending scheduled changes can be cancelled");

  // A change without a creator: only administrators and Team Admins cancel it.
  const Uuid orphan = add_change(flag, "1 hour", "PENDING");
  // The requester sees 403 here, where moving an orphan answers 404.
  EXPECT_EQ(cancel(orphan, users_->requester).status, 403u);
  reply = cancel(orphan, users_->team_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The missing creator is recorded as JSON null.
  EXPECT_EQ(
      json::parse(value(fmt::format("SELECT metadata::text FROM activity_log WHERE activity_type = "
                                    "'scheduled_change_cancelled' AND entity_id = '{}'",
                                    orphan.to_string())))["requested_by"],
      nullptr);
}

// A system client schedules under its own id, and the executor judges it again as the system
// client of its team when the change falls due.
TEST_F(ScheduledChangesTest, SystemClientsScheduleAndExecuteAsThemselves) {
  // Covers the whole life of a change made by a system client: the client is created over HTTP,
  // given a role, schedules with its own token, and is judged again when one executor pass runs.
  const Flag flag = add_flag("machine");
  auto reply = app_->request(
      "POST", fmt::format("/api/v1/teams/{}/system-clients", *team_), users_->admin,
      json{
          {"name", "deployer"}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"scopes", {"flag:write"}}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::string token = reply.json()["token"];
  // The client's id is looked up by its name, so no other client of this name may exist in the
  // suite's database.
  const std::string client = value("SELECT id::text FROM system_clients WHERE name = 'deployer'");
  // A stage change asks for the Requester role from a system client too, and the flag:write scope
  // does not stand in for it. The client's id goes into the user_id column, and ON CONFLICT lets
  // the insert pass if the row is already there.
  app_->execute(
      fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ('{}', '{}') "
                  "ON CONFLICT DO NOTHING",
                  client, kRequesterRole));

  reply = create(flag,
                 schedule_body({{"action", "STAGE_CHANGE"},
                                {"stageId", flag.stage.to_string()},
                                {"requestedStatus", "DEPLOYMENT_REQUESTED"}}),
                 token);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["requestedBy"], client);
  const std::string id = reply.json()["id"];
  EXPECT_EQ(value(fmt::format("SELECT actor_id::text FROM activity_log WHERE activity_type = "
                              "'scheduled_change_created' AND metadata->>'scheduled_change_id' = "
                              "'{}'",
                              id)),
            client);

  // The endpoint refuses past times, so the change is created for 2099 and then made due in the
  // table; this also spares the test a wait.
  app_->execute(fmt::format(
      "UPDATE scheduled_feature_changes SET scheduled_at = now() - interval '1 second' WHERE "
      "id = '{}'",
      id));
  const auto& services = *app_->wiring().services;
  // Built by hand from the app's services and pool, so a single pass runs in the test's own thread
  // and its result can be read at once, without background tasks.
  const scheduler::ScheduledChangeScheduler executor{
      .features = services.features,
      .pool = app_->pool(),
      .activities = db::ActivityLogRepository(app_->pool())};
  // The pass is not limited to this flag, so the count of 1 relies on no other test leaving an
  // overdue PENDING change behind. Seed waiting changes with a future time unless the test also
  // sees them executed.
  EXPECT_EQ(scheduler::process_scheduled_changes(executor).processed, 1u);
  EXPECT_EQ(value(fmt::format("SELECT status FROM scheduled_feature_changes WHERE id = '{}'", id)),
            "EXECUTED");
  // Takes the newest allow record of this client, since scheduling may have left an earlier one.
  EXPECT_EQ(value(fmt::format("SELECT metadata->>'reason' FROM activity_log WHERE activity_type "
                              "= 'policy_allow' AND actor_id = '{}' ORDER BY created_at DESC "
                              "LIMIT 1",
                              client)),
            "system_client_team_verified");
}

// Every change of the flag in every status, latest due time first; another flag's are not.
TEST_F(ScheduledChangesTest, ListHoldsEveryStatusLatestDueFirst) {
  const Flag flag = add_flag("listed");
  const Flag other = add_flag("elsewhere");
  // A flag without changes answers an empty items array, and a plain member without roles may read
  // it.
  EXPECT_EQ(list(flag.feature.to_string(), users_->member).json(),
            (json{{"items", json::array()}}));
  // Inserted in an order unlike the expected one, so the result cannot come from insertion order.
  // By due time the list must run +3 days, +1 hour, -2 hours, -1 day.
  const Uuid cancelled = add_change(flag, "1 hour", "CANCELLED");
  const Uuid executed = add_change(flag, "-2 hours", "EXECUTED", "ARCHIVE_FEATURE");
  const Uuid pending = add_change(flag, "3 days", "PENDING", "DISABLE_FEATURE");
  const Uuid failed = add_change(flag, "-1 day", "FAILED");
  add_change(other, "1 hour", "PENDING");

  const auto reply = list(flag.feature.to_string(), users_->member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json items = reply.json()["items"];
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{pending.to_string(), cancelled.to_string(),
                                           executed.to_string(), failed.to_string()}));
  // The first item must be the change due in three days, the one seeded with DISABLE_FEATURE.
  EXPECT_EQ(reply.json()["items"][0]["action"], "DISABLE_FEATURE");
  EXPECT_EQ(reply.json()["items"][0]["teamId"], team_->to_string());
  EXPECT_EQ(reply.json()["items"][0].size(), 19u);
}

// Members of the flag's team and administrators read the list; a flag of no team is an empty
// list for an administrator and unresolved for everyone else.
TEST_F(ScheduledChangesTest, ListIsForTheFlagsTeam) {
  // The same flag and list are read by each kind of caller, so the differing answers come from the
  // caller alone.
  const Flag flag = add_flag("guarded");
  add_change(flag, "1 hour", "PENDING");
  EXPECT_EQ(list(flag.feature.to_string(), users_->admin).json()["items"].size(), 1u);
  expect_error(list(flag.feature.to_string(), users_->outsider), 403, "forbidden",
               "team_membership_required");
  EXPECT_EQ(list(flag.feature.to_string(), users_->outsider).json()["code"], "policy_denied");
  const std::string unknown = Uuid::v4().to_string();
  // The administrator gets an empty list for an id that matches no flag, so an empty answer does
  // not prove that the flag exists.
  EXPECT_EQ(list(unknown, users_->admin).json(), (json{{"items", json::array()}}));
  expect_error(list(unknown, users_->member), 403, "forbidden", "team_scope_not_resolved");
  // A malformed id is reported as bad input even to a member, while the well-formed unknown id
  // above is refused as a matter of access.
  expect_error(list("not-a-flag", users_->member), 400, "invalid_input", "invalid feature_id");
  // Sent without a token, which is answered 401 before any question of team.
  EXPECT_EQ(app_->request("GET", fmt::format("/api/v1/features/{}/scheduled-changes",
                                             flag.feature.to_string()))
                .status,
            401u);
}

// Start-up's task list holds the executor, which runs its first pass at once; with background
// tasks disabled nothing runs.
TEST_F(ScheduledChangesTest, ServerStartsTheExecutorUnlessSchedulersAreDisabled) {
  // Seeds an overdue change, starts the tasks with schedulers disabled and then enabled on the
  // same runtime, and tells the two apart by whether the change gets executed.
  const Flag flag = add_flag("started");
  // Set to false beforehand so that the final check for true shows the effect of the executed
  // ENABLE_FEATURE.
  app_->execute(fmt::format("UPDATE features SET kill_switch_enabled = false WHERE id = {}",
                            quoted(flag.feature)));
  // Due a minute ago, so the executor's first pass already finds it.
  const Uuid change = add_change(flag, "-1 minute", "PENDING");
  // The executor judges the creator again when a change falls due, so the change is given the
  // administrator, who may switch the flag.
  app_->execute(
      fmt::format("UPDATE scheduled_feature_changes SET requested_by = (SELECT id FROM "
                  "users WHERE username = 'admin') WHERE id = {}",
                  quoted(change)));
  const std::string status_sql =
      fmt::format("SELECT status FROM scheduled_feature_changes WHERE id = {}", quoted(change));

  // Held by pointer so that the test can end the runtime at a chosen point, before its last
  // checks.
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();
  EXPECT_EQ(startup::start_background_tasks(*runtime, app_->wiring(), /*schedulers_enabled=*/false),
            0u);
  // Something that must not happen cannot be polled for, so the test allows a fixed time in which
  // a wrongly started executor would have shown itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(value(status_sql), "PENDING");

  // Asks for more than zero rather than an exact number, so adding another background task does
  // not break this test.
  EXPECT_GT(startup::start_background_tasks(*runtime, app_->wiring(), /*schedulers_enabled=*/true), 0u);
  // Long enough never to run out on a slow machine; only reached when something is broken.
  for (int i = 0; i < 3000 && value(status_sql) != "EXECUTED"; ++i) {
    // Up to 3000 rounds of 10 ms make at least 30 seconds, but the loop ends as soon as the status
    // reads EXECUTED.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the runtime ahead of the final reads. Its tasks were given the app's wiring, so it must
  // not outlive the suite's app.
  runtime.reset();
  EXPECT_EQ(value(status_sql), "EXECUTED");
  EXPECT_EQ(value(fmt::format("SELECT kill_switch_enabled::text FROM features WHERE id = {}",
                              quoted(flag.feature))),
            "true");
}

}  // namespace
}  // namespace quorvel::testing::scheduled_changes_test
