// The rollout-template endpoints over HTTP through the whole chain: creation with its checks in
// order, its stored plan and its record, name clashes in any letter case, a record that cannot be
// written; the list of the built-ins and the team's own; the preview of built-ins and stored
// templates with its selector rules and findings; and who may do what.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::rollout_templates_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Four ids that differ only in their first digit. No test inserts an environment row for them,
// which works because a plan's environment ids are checked for their syntax and not looked up.
constexpr std::string_view kEnvA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kEnvB = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kEnvC = "2f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kEnvD = "3f8fad5b-d9cb-469f-a165-70867728950e";

// All tests share one app and one database, and what a test stores stays there for the tests after
// it. A test therefore takes its own team from fresh_team when it needs exact counts, and compares
// before and after for anything counted across teams, such as the activity log. Team names passed
// to fresh_team differ from test to test for the same reason.
class RolloutTemplatesTest : public ::testing::Test {
 protected:
  // The app comes first, since the teams are rows in its database, and the teams come before the
  // tokens, since each member is put in one. The last argument of member_token makes the user a
  // Team Admin: "lead" and "stranger" are, "dev" is not. "stranger" is a Team Admin on purpose, so
  // that refusing that user proves the team is checked and not just the role.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    tokens_ = new Tokens{
        .admin = app_->admin_token(),
        .team_admin = team_member_fixture::member_token(*app_, "lead", *team_, true),
        .member = team_member_fixture::member_token(*app_, "dev", *team_, false),
        .outsider = team_member_fixture::member_token(*app_, "stranger", *other_team_, true),
    };
  }
  // Reverse order of creation, so the app outlives everything that was made from it.
  static void TearDownTestSuite() {
    delete tokens_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // A fresh team for tests that count or list templates, with the suite's Team Admin and plain
  // member in it.
  static Uuid fresh_team(std::string_view name) {
    const Uuid team = team_member_fixture::add_team(*app_, name);
    // The users are matched by the names given in SetUpTestSuite, so renaming "lead" or "dev"
    // there would leave fresh teams without members and turn the tests' expected answers into 403.
    // The row states no role, yet "lead" is expected to create templates in such a team.
    app_->execute(fmt::format(
        "INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users WHERE username IN "
        "('lead', 'dev')",
        quoted(team)));
    return team;
  }

  // Takes text instead of a Uuid so that a test can also put a malformed team id into the path.
  static std::string templates_path(std::string_view team) {
    return fmt::format("/api/v1/teams/{}/rollout-templates", team);
  }
  // The raw form, for tests that send a bad team id; create is the usual way in for a real team.
  // Both need a token, so an unsigned creation has to go through app_->request directly.
  HttpReply create_at(std::string_view team, const json& body, const std::string& token) {
    return app_->request("POST", templates_path(team), token, body);
  }
  HttpReply create(const Uuid& team, const json& body, const std::string& token) {
    return create_at(team.to_string(), body, token);
  }
  // std::nullopt sends the request unsigned, which the tests expect to be answered with 401.
  HttpReply list_at(std::string_view team, std::optional<std::string_view> token) {
    return app_->request("GET", templates_path(team), token);
  }
  HttpReply preview_at(std::string_view team, const json& body,
                       std::optional<std::string_view> token) {
    return app_->request("POST", templates_path(team) + "/preview", token, body);
  }
  // Always asks as the plain member "dev". The last test counts the activity records of that user
  // to show that previews leave none, so a change of token here would empty that check of its
  // meaning.
  HttpReply preview(const Uuid& team, const json& body) {
    return preview_at(team.to_string(), body, tokens_->member);
  }

  // A template of `team` made through the endpoint; its answer.
  json add_template(const Uuid& team, json body) {
    // Sent as the administrator, who needs no membership, so this works for any team.
    auto reply = create(team, body, tokens_->admin);
    // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value and
    // cannot be used in a function that returns one. After a failure here the caller goes on with
    // the error body, so the first reported failure is the one to read.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // Results come back as text, so counts are compared with strings such as "0" and booleans with
  // "t". A missing result becomes "<null>", which no expected count or flag can equal by accident.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  std::string templates_of(const Uuid& team) {
    return value(
        fmt::format("SELECT count(*) FROM rollout_templates WHERE team_id = {}", quoted(team)));
  }
  // Counts over all teams, so the number only means something against one taken earlier in the
  // same test.
  std::string created_records() {
    return value(
        "SELECT count(*) FROM activity_log WHERE activity_type = 'rollout_template.created'");
  }

  // Filled with designated initializers in SetUpTestSuite, which must follow the order of
  // declaration here; reordering the members breaks that code.
  struct Tokens {
    std::string admin, team_admin, member, outsider;
  };
  // Pointers, so that the app is built when the suite starts and destroyed when it ends, and not
  // during static initialization and program exit.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Tokens* tokens_;
};

TestApp* RolloutTemplatesTest::app_ = nullptr;
Uuid* RolloutTemplatesTest::team_ = nullptr;
Uuid* RolloutTemplatesTest::other_team_ = nullptr;
RolloutTemplatesTest::Tokens* RolloutTemplatesTest::tokens_ = nullptr;

// The default position "p" is the shortest text that the limit of 1 to 50 characters accepts. The
// optional id and bucketingKey are left out; the answers and the stored plan show them as null.
json stage(std::string_view environment, int order_index, std::string_view position = "p") {
  return {{"environmentId", environment}, {"orderIndex", order_index}, {"position", position}};
}

// Source and target are stage indices: link(0, 1) leads from the first stage to the second. A
// target must be at least 1, since no stage leads back to the first.
json link(int source, int target) { return {{"sourceId", source}, {"targetId", target}}; }

// The members of extra are merged last, so they add to the config or replace what is already in
// it. Tests use this for "variables" and for keys that the endpoint should skip.
json plan(json stages, json relationships, json extra = json::object()) {
  json config = {{"stages", std::move(stages)}, {"relationships", std::move(relationships)}};
  config.update(extra);
  return config;
}

// The smallest plan that is accepted. A plan of n stages needs n - 1 relationships, so one stage
// needs none.
json one_stage_plan() { return plan(json::array({stage(kEnvA, 0)}), json::array()); }

// The config may be any JSON value, which lets a test send a plain string where an object belongs.
// The extra members sit beside name and config, as templateType and description do.
json template_body(std::string_view name, json config = one_stage_plan(),
                   json extra = json::object()) {
  json body = {{"name", name}, {"config", std::move(config)}};
  body.update(extra);
  return body;
}

// How an answer shows variables that were never given: the environments are an empty array, while
// the other four members are present as null.
json empty_variables() {
  return {{"environmentIds", json::array()},
          {"percentages", nullptr},
          {"approvalRequired", nullptr},
          {"metricGate", nullptr},
          {"schedule", nullptr}};
}

// The member names of an object of an answer, in the order they were written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  // ordered_json keeps the order of the text. The default json type sorts its keys, so an answer
  // read through reply.json() could not show the order in which its members were written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}
// Parses the raw body again for that reason; pass reply.body here, not a dump of reply.json(),
// which would already be sorted.
std::vector<std::string> keys_of(const std::string& body) {
  return keys_of(nlohmann::ordered_json::parse(body));
}

// Follows one creation from the answer to the stored config, the creator and the activity record,
// then repeats it with an unusual type and with null fields.
TEST_F(RolloutTemplatesTest, CreationStoresThePlanAndItsRecord) {
  const Uuid team = fresh_team("Stored");
  const auto records_before = std::stoi(created_records());
  // Each oddity in this plan has its counterpart in the stored config below: "colour" and "note"
  // are unknown keys and vanish, " a " keeps its spaces, the braced upper-case id is accepted as a
  // UUID but stored as written, and an absent id ends up the same as a null one.
  const json sent = plan(
      json::array(
          {{{"environmentId", kEnvA}, {"orderIndex", 0}, {"position", " a "}, {"colour", "red"}},
           {{"id", nullptr},
            {"environmentId", "{1F8FAD5B-D9CB-469F-A165-70867728950E}"},
            {"orderIndex", 1},
            {"position", "b"},
            {"bucketingKey", "userId"}}}),
      json::array({link(0, 1)}),
      {{"variables", {{"environmentIds", {kEnvA}}, {"percentages", {10, 50, 100}}}},
       {"note", "skipped"}});
  // The name is exactly three characters once trimmed, the lower limit. Sending it as the Team
  // Admin matters further down, where the creator and the actor are expected to be "lead".
  const auto reply = create(team, template_body("  abc  ", sent, {{"description", "Two steps"}}),
                            tokens_->team_admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // Compares the whole list, so a member that is added, dropped or moved fails here. The config
  // itself is not part of the answer, which is why the plan has to be read from the table.
  EXPECT_EQ(keys_of(reply.body),
            (std::vector<std::string>{"id", "teamId", "name", "description", "templateType",
                                      "isSystem", "variables", "createdAt", "updatedAt"}));
  const auto answer = reply.json();
  const std::string id = answer["id"];
  EXPECT_EQ(answer["teamId"], team.to_string());
  EXPECT_EQ(answer["name"], "abc");
  EXPECT_EQ(answer["description"], "Two steps");
  EXPECT_EQ(answer["templateType"], "custom");
  EXPECT_EQ(answer["isSystem"], false);
  // Only two members were sent; the answer completes the other three with null.
  EXPECT_EQ(answer["variables"], (json{{"environmentIds", {kEnvA}},
                                       {"percentages", {10, 50, 100}},
                                       {"approvalRequired", nullptr},
                                       {"metricGate", nullptr},
                                       {"schedule", nullptr}}));
  EXPECT_TRUE(answer["createdAt"].is_string());
  // A template that was just created has not been changed yet, so both times must be the same
  // value.
  EXPECT_EQ(answer["createdAt"], answer["updatedAt"]);

  // The plan is stored in its full form: texts as sent, skipped keys gone.
  EXPECT_EQ(json::parse(value(
                fmt::format("SELECT config::text FROM rollout_templates WHERE id = '{}'", id))),
            (json{{"stages",
                   {{{"id", nullptr},
                     {"environmentId", kEnvA},
                     {"orderIndex", 0},
                     {"position", " a "},
                     {"bucketingKey", nullptr}},
                    {{"id", nullptr},
                     {"environmentId", "{1F8FAD5B-D9CB-469F-A165-70867728950E}"},
                     {"orderIndex", 1},
                     {"position", "b"},
                     {"bucketingKey", "userId"}}}},
                  {"relationships", {link(0, 1)}},
                  {"variables", answer["variables"]}}));
  // The join goes through created_by, which shows that the creator comes from the token: the body
  // names no user.
  EXPECT_EQ(value(fmt::format("SELECT u.username FROM rollout_templates t JOIN users u ON "
                              "u.id = t.created_by WHERE t.id = '{}'",
                              id)),
            "lead");
  // Exactly one record per creation. The stoi is needed because the count arrives as text.
  EXPECT_EQ(std::stoi(created_records()), records_before + 1);
  // SQL concatenation with NULL gives NULL, so if any of these parts were missing the whole text
  // would come back as "<null>" and the comparison would fail.
  EXPECT_EQ(value(fmt::format("SELECT actor_name || ' / ' || description || ' / ' || team_id || "
                              "' / ' || (metadata->>'template_type') || ' / ' || "
                              "(metadata->>'is_system') FROM activity_log WHERE "
                              "activity_type = 'rollout_template.created' AND entity_id = '{}'",
                              id)),
            "lead / Created rollout template 'abc' / " + team.to_string() + " / custom / false");

  // Null fields take their defaults; any other type is stored as sent. The administrator needs
  // no role.
  const auto typed =
      create(team, template_body("Typed", one_stage_plan(), {{"templateType", " Canary Plan "}}),
             tokens_->admin);
  ASSERT_EQ(typed.status, 201) << typed.body;
  // Unlike the name, the type keeps its surrounding spaces.
  EXPECT_EQ(typed.json()["templateType"], " Canary Plan ");
  const auto nulls = create(
      team,
      template_body("Nulls",
                    plan(json::array({stage(kEnvA, 0)}), json::array(), {{"variables", nullptr}}),
                    {{"templateType", nullptr}, {"description", nullptr}}),
      tokens_->admin);
  ASSERT_EQ(nulls.status, 201) << nulls.body;
  // An explicit null counts as an absent type and becomes "custom".
  EXPECT_EQ(nulls.json()["templateType"], "custom");
  EXPECT_EQ(nulls.json()["description"], nullptr);
  // The answer shows the full empty form, although the stored config holds only a null, as the
  // next query checks.
  EXPECT_EQ(nulls.json()["variables"], empty_variables());
  // Tells a JSON null from a missing key. With the key present as null the comparison is true and
  // reads "t"; with no key the arrow operator yields SQL NULL, the comparison is NULL as well, and
  // value() would return "<null>".
  EXPECT_EQ(value(fmt::format("SELECT config->'variables' = 'null'::jsonb FROM "
                              "rollout_templates WHERE id = '{}'",
                              std::string(nulls.json()["id"]))),
            "t");
}

// Names count characters after trimming, types as sent; the plan may name environments of any
// team or none.
TEST_F(RolloutTemplatesTest, NamesAndTypesCountCharactersAndPlansAreCheckedForSyntaxOnly) {
  const Uuid team = fresh_team("Lengths");
  std::string hundred;
  // "ü" takes two bytes in UTF-8, so this is 100 characters in 200 bytes. A limit that counted
  // bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "ü";
  const auto foreign_environment = Uuid::v4();
  // Puts an environment in the other team, so that the second name below is sent with a plan
  // naming an environment its own team does not have.
  app_->execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
      quoted(foreign_environment), quoted(*other_team_)));
  // Both names are at the upper limit. The first is 103 characters as sent and 100 after trimming,
  // so it passes only if the spaces are removed before counting.
  for (const auto& [name, environment] : std::vector<std::pair<std::string, std::string>>{
           {"  " + hundred + " ", std::string(kEnvA)},
           {std::string(100, 'n'), foreign_environment.to_string()}}) {
    const auto reply =
        create(team, template_body(name, plan(json::array({stage(environment, 0)}), json::array())),
               tokens_->admin);
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  // One step outside the limits on each side: " ab " is four characters as sent but two after
  // trimming, and the other two names have 101 characters, one of them in two-byte letters.
  for (const auto& name : {std::string(" ab "), hundred + "ü", std::string(101, 'n')}) {
    expect_error(create(team, template_body(name), tokens_->admin), 400, "invalid_input",
                 "Template name must be between 3 and 100 characters");
  }
  // A type is counted in characters as sent, as its column counts them.
  const std::string fifty = hundred.substr(0, 100);
  // substr cuts by bytes, so the 100 bytes taken from hundred are exactly 50 whole characters. An
  // odd length would split the last letter.
  const auto typed = create(
      team, template_body("Typed", one_stage_plan(), {{"templateType", fifty}}), tokens_->admin);
  ASSERT_EQ(typed.status, 201) << typed.body;
  EXPECT_EQ(typed.json()["templateType"], fifty);
  // One letter more makes 51 characters, the first length that is refused.
  expect_error(
      create(team, template_body("Wide", one_stage_plan(), {{"templateType", fifty + "ü"}}),
             tokens_->admin),
      400, "invalid_input", "Template type must be at most 50 characters");
  // The two names from the first loop and "Typed"; none of the four refused requests added a row.
  EXPECT_EQ(templates_of(team), "3");
}

// Every refusal of a creation, in the order the checks run; none stores anything.
TEST_F(RolloutTemplatesTest, CreationRefusalsComeInOrderAndStoreNothing) {
  const Uuid team = fresh_team("Refusals");
  const auto records_before = created_records();
  // kEnvA appears in the first and third stage. Sent with a single link, this breaks two rules at
  // once, the number of relationships and the distinct environments, which is what the joined
  // message needs.
  const json three_stages = json::array({stage(kEnvA, 0), stage(kEnvB, 1), stage(kEnvA, 2)});
  // The team is text because one case puts a word in the path where the UUID belongs.
  struct Case {
    const char* name;
    std::string team;
    json body;
    std::string message;
  };
  // Several cases carry two faults, and the one reported tells which check runs first. "payments"
  // comes with the one-letter name "x", yet the team id is reported, and the empty plan with
  // link(-1, 0) is refused for its missing stages. Together they fix this order: the shape of the
  // body, the name, the stages, the relationships one by one, the shape of the whole pipeline, and
  // the type last. The team id is checked before the name. Keep both faults when editing such a
  // case, or it no longer shows any order.
  const std::vector<Case> cases = {
      {"variables without environments", team.to_string(),
       template_body("Plan", plan(json::array(), json::array(), {{"variables", json::object()}})),
       "missing field `environmentIds`"},
      {"config of another shape", team.to_string(), template_body("Plan", "stages"),
       "expected struct RolloutTemplateConfig"},
      {"team id that is no UUID", "payments", template_body("x"), "invalid team_id"},
      {"the body is read before the name", team.to_string(), template_body(" ab ", json("stages")),
       "expected struct RolloutTemplateConfig"},
      {"short name before the plan", team.to_string(),
       template_body(" ab ", plan(json::array(), json::array())),
       "Template name must be between 3 and 100 characters"},
      {"no stage", team.to_string(),
       template_body("Plan", plan(json::array(), json::array({link(-1, 0)}))),
       "Pipeline must have at least one stage"},
      {"stage fault before relationship fault", team.to_string(),
       template_body("Plan", plan(json::array({stage(kEnvA, 0, std::string(51, 'p'))}),
                                  json::array({link(-1, 1)}))),
       "Stage position must be between 1 and 50 characters"},
      {"negative source", team.to_string(),
       template_body("Plan", plan(json::array({stage(kEnvA, 0), stage(kEnvB, 1)}),
                                  json::array({link(-1, 1)}))),
       "Relationship source_id must be greater than or equal to 0"},
      {"target 0", team.to_string(),
       template_body("Plan", plan(json::array({stage(kEnvA, 0), stage(kEnvB, 1)}),
                                  json::array({link(0, 0)}))),
       "Relationship target_id must be greater than or equal to 1"},
      {"two stages without a relationship", team.to_string(),
       template_body("Plan", plan(json::array({stage(kEnvA, 0), stage(kEnvB, 1)}), json::array())),
       "A pipeline with 2 stages needs exactly 1 relationship, got 0"},
      {"both shape findings, joined", team.to_string(),
       template_body("Plan", plan(three_stages, json::array({link(0, 1)}))),
       "A pipeline with 3 stages needs exactly 2 relationships, got 1; Stages should not have "
       "the same environment_id: 'ID(\"" +
           std::string(kEnvA) + "\")'"},
      {"type wider than its column", team.to_string(),
       template_body("Plan", one_stage_plan(), {{"templateType", std::string(51, 't')}}),
       "Template type must be at most 50 characters"},
      {"the plan before the type", team.to_string(),
       template_body("Plan", plan(json::array(), json::array()),
                     {{"templateType", std::string(51, 't')}}),
       "Pipeline must have at least one stage"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to every failure inside the loop, since the line number is the same for
    // all of them.
    SCOPED_TRACE(c.name);
    const auto reply = create_at(c.team, c.body, tokens_->admin);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << reply.body;
    // Looks for a part of the message only, because the refusals of a body that does not decode
    // may carry more text around it.
    EXPECT_NE(std::string(reply.json()["message"]).find(c.message), std::string::npos)
        << reply.body;
  }
  // The joined findings are the whole message.
  expect_error(create(team, template_body("Plan", plan(three_stages, json::array({link(0, 1)}))),
                      tokens_->admin),
               400, "invalid_input",
               "A pipeline with 3 stages needs exactly 2 relationships, got 1; Stages should not "
               "have the same environment_id: 'ID(\"" +
                   std::string(kEnvA) + "\")'");
  // Covers the whole table of cases at once: the team was created for this test, so a single
  // stored template would show.
  EXPECT_EQ(templates_of(team), "0");
  EXPECT_EQ(created_records(), records_before);
}

// Sends the same name in other letter cases to the team that holds it, then to another team and to
// one that does not exist.
TEST_F(RolloutTemplatesTest, NameClashesInAnyLetterCaseAreConflictsThatLeaveNoRecord) {
  const Uuid team = fresh_team("Clashes");
  add_template(team, template_body("Canary"));
  const auto records_before = created_records();
  // " CANARY " differs in both letter case and spaces, so it clashes only if the name is trimmed
  // before it is compared.
  for (const auto* name : {"canary", " CANARY "}) {
    expect_error(create(team, template_body(name), tokens_->team_admin), 409, "conflict",
                 "Rollout template name already exists");
  }
  EXPECT_EQ(templates_of(team), "1");
  // The baseline was taken after the first creation, so the refused attempts must add no record at
  // all.
  EXPECT_EQ(created_records(), records_before);
  // The same name is free in another team.
  add_template(fresh_team("Elsewhere"), template_body("canary"));
  // A team that does not exist is not found.
  const Uuid nowhere = Uuid::v4();
  // The administrator is used because no membership is needed, so the request gets past the access
  // rules and reaches the point where the missing team is noticed.
  expect_error(create(nowhere, template_body("Canary"), tokens_->admin), 404, "not_found",
               "Record not found for id " + nowhere.to_string());
}

// A record that cannot be written fails the creation with the generic answer (the cause stays
// in the log) and takes the template with it.
TEST_F(RolloutTemplatesTest, ACreationWhoseRecordFailsKeepsNothing) {
  const Uuid team = fresh_team("Unrecorded");
  // The function raises only for the record of a created template and returns NEW for everything
  // else, so other activity is still logged while the trigger is in place.
  app_->execute(
      "CREATE FUNCTION refuse_template_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.activity_type = 'rollout_template.created' THEN RAISE EXCEPTION 'no record today'; "
      "END IF; RETURN NEW; END $$");
  // BEFORE INSERT with an exception makes the insert of the record itself fail, while the insert
  // of the template has no fault of its own. Only a shared transaction can then remove the
  // template.
  app_->execute(
      "CREATE TRIGGER refuse_template_record BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_template_record()");
  const auto reply = create(team, template_body("Lost"), tokens_->admin);
  // Removed before anything is asserted. The database is shared, and a trigger left behind would
  // make creations fail in other tests. The trigger goes first, because PostgreSQL will not drop a
  // function that a trigger still depends on.
  app_->execute("DROP TRIGGER refuse_template_record ON activity_log");
  app_->execute("DROP FUNCTION refuse_template_record()");
  expect_error(reply, 500, "internal", "Internal server error");
  // The text raised in the database must not reach the client, wherever in the body it might
  // appear.
  EXPECT_EQ(reply.body.find("no record today"), std::string::npos);
  // The template was not kept even though only its record was refused.
  EXPECT_EQ(templates_of(team), "0");
  // Nothing of it was left behind: the name is free.
  add_template(team, template_body("Lost"));
}

// Runs against the suite's own teams, where "stranger" is Team Admin of one and has no part in the
// other.
TEST_F(RolloutTemplatesTest, OnlyAdministratorsAndTeamAdminsOfTheTeamCreate) {
  const Uuid team = *team_;
  // Taken as a baseline because this team is shared by several tests and need not be empty.
  const auto before = templates_of(team);
  app_->settle();
  // Matches only refusals for the missing role, so a refusal for a missing membership does not add
  // to the count.
  const std::string denials =
      "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
      "metadata->>'reason' = 'team_admin_role_required'";
  const auto denials_before = std::stoi(value(denials));
  // The guard answers a plain member before the handler's own rule (tested below HTTP), and a
  // member who is refused goes on being refused whatever the path's team id says.
  for (const auto* path_team : {"", "not-a-team"}) {
    // An empty string in the list stands for the real team id, which is known only at run time;
    // the test on its first character picks between the two.
    const std::string target = *path_team ? std::string(path_team) : team.to_string();
    const auto reply = create_at(target, template_body("Mine"), tokens_->member);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    // The reason is checked for the real team only. For the malformed id just the status and the
    // code are fixed.
    if (!*path_team) {
      EXPECT_EQ(reply.json()["message"], "team_admin_role_required");
    }
  }
  // A lower bound and not an exact number: two refusals were sent, and the count covers the log of
  // the whole app.
  EXPECT_GE(std::stoi(value(denials)), denials_before + 1);
  // A Team Admin of another team is stopped by the team rule; nobody gets in unsigned.
  const auto outsider = create(team, template_body("Theirs"), tokens_->outsider);
  EXPECT_EQ(outsider.status, 403) << outsider.body;
  // "stranger" has the Team Admin role, so the reason differs from the one a plain member gets:
  // the membership is missing, not the role.
  EXPECT_EQ(outsider.json()["message"], "team_membership_required");
  EXPECT_EQ(
      app_->request("POST", templates_path(team.to_string()), std::nullopt, template_body("Anon"))
          .status,
      401);
  // None of the refused requests, signed or not, left a template in the team.
  EXPECT_EQ(templates_of(team), before);
}

// Reads the list of an empty team first, which shows the built-ins alone, then adds templates and
// reads it again.
TEST_F(RolloutTemplatesTest, TheListAnswersTheBuiltInsThenTheTeamsOwnByName) {
  const Uuid team = fresh_team("Listed");
  auto reply = list_at(team.to_string(), tokens_->member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(keys_of(reply.body), (std::vector<std::string>{"items", "meta"}));
  auto answer = reply.json();
  std::vector<std::string> ids;
  for (const auto& item : answer["items"]) ids.push_back(item["id"]);
  // The built-ins come in a fixed order that is not alphabetical. The checks below rely on it when
  // they pick items by index: 0 is the simple one and 4 the kill switch.
  EXPECT_EQ(ids, (std::vector<std::string>{"simple_on_off", "canary_10_50_100",
                                           "approval_gated_production", "experiment_rollout",
                                           "kill_switch_guarded"}));
  // The limit equals the number of items, 5 here and 8 further down, so the whole list comes in
  // one answer.
  EXPECT_EQ(answer["meta"], (json{{"offset", 0}, {"limit", 5}, {"total", 5}}));
  // Built-ins and stored templates have the same members in the same order as the answer to a
  // creation.
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(reply.body)["items"][0]),
            (std::vector<std::string>{"id", "teamId", "name", "description", "templateType",
                                      "isSystem", "variables", "createdAt", "updatedAt"}));
  // What belongs to a stored row, the team and both times, is null for a built-in, and its id is
  // its type name instead of a UUID. approvalRequired is false here and not null, so a built-in's
  // own value can be told from one it does not set.
  EXPECT_EQ(answer["items"][0],
            (json{{"id", "simple_on_off"},
                  {"teamId", nullptr},
                  {"name", "Simple on/off"},
                  {"description", "Single-stage rollout for basic flag activation."},
                  {"templateType", "simple_on_off"},
                  {"isSystem", true},
                  {"variables",
                   {{"environmentIds", json::array()},
                    {"percentages", nullptr},
                    {"approvalRequired", false},
                    {"metricGate", nullptr},
                    {"schedule", nullptr}}},
                  {"createdAt", nullptr},
                  {"updatedAt", nullptr}}));
  EXPECT_EQ(answer["items"][4]["variables"], (json{{"environmentIds", json::array()},
                                                   {"percentages", {10, 50, 100}},
                                                   {"approvalRequired", true},
                                                   {"metricGate", "error_rate"},
                                                   {"schedule", "manual"}}));
  EXPECT_EQ(answer["items"][4]["name"], "Kill-switch guarded rollout");

  // Added out of order and in mixed case. The expected order is Alpha, beta, Gamma; a plain byte
  // comparison would put "beta" last, since capitals sort before small letters.
  add_template(team, template_body("beta"));
  // The stage uses kEnvA and the variables kEnvB, so the check on environmentIds below shows that
  // the list takes them from the plan's variables and not from its stages.
  add_template(team, template_body("Alpha", plan(json::array({stage(kEnvA, 0)}), json::array(),
                                                 {{"variables", {{"environmentIds", {kEnvB}}}}})));
  const auto broken = add_template(team, template_body("Gamma"));
  // "Aardvark" would sort before the team's own three, so a template leaking in from another team
  // would show at once in the names and in the total.
  add_template(fresh_team("Neighbours"), template_body("Aardvark"));
  // A stored plan that no longer reads is still listed, with empty variables.
  app_->execute(fmt::format("UPDATE rollout_templates SET config = '[1]' WHERE id = '{}'",
                            std::string(broken["id"])));
  reply = list_at(team.to_string(), tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = reply.json();
  std::vector<std::string> names;
  for (const auto& item : answer["items"]) names.push_back(item["name"]);
  // Skips the five built-ins, which come first whatever the team's templates are called.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
            (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  // Five built-ins plus three of the team. The plan that no longer reads is counted as well.
  EXPECT_EQ(answer["meta"], (json{{"offset", 0}, {"limit", 8}, {"total", 8}}));
  EXPECT_EQ(answer["items"][5]["variables"]["environmentIds"], json::array({kEnvB}));
  // Index 7 is "Gamma", the third template after the five built-ins. Its config is now an array,
  // which holds no variables to show.
  EXPECT_EQ(answer["items"][7]["variables"], empty_variables());
  EXPECT_EQ(answer["items"][7]["teamId"], team.to_string());
}

TEST_F(RolloutTemplatesTest, ListAndPreviewAreForTheTeamsMembers) {
  const Uuid team = *team_;
  // A built-in keeps this test independent of the templates that other tests store in the shared
  // team.
  const json body = {{"templateId", "simple_on_off"}, {"variables", {{"environmentIds", {kEnvA}}}}};
  // Everyone here may read and preview, including the plain member, who may not create.
  for (const auto* token : {&tokens_->admin, &tokens_->team_admin, &tokens_->member}) {
    EXPECT_EQ(list_at(team.to_string(), *token).status, 200);
    EXPECT_EQ(preview_at(team.to_string(), body, *token).status, 200);
  }
  // The same two requests from a Team Admin of another team. Both answers are collected first and
  // then held to the same expectations.
  for (const auto& reply : {list_at(team.to_string(), tokens_->outsider),
                            preview_at(team.to_string(), body, tokens_->outsider)}) {
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "team_membership_required");
  }
  for (const auto& reply : {list_at(team.to_string(), std::nullopt),
                            preview_at(team.to_string(), body, std::nullopt)}) {
    EXPECT_EQ(reply.status, 401) << reply.body;
  }
  // A team id that is no UUID is refused before anybody's access is looked at.
  for (const auto& reply :
       {list_at("payments", tokens_->outsider), preview_at("payments", body, tokens_->outsider)}) {
    // The sender is the outsider, who would get 403 for a valid id, so the 400 shows which check
    // comes first. Creation behaves differently: there a plain member gets 403 even when the path
    // holds no UUID.
    expect_error(reply, 400, "invalid_input", "invalid team_id");
  }
}

// The worked cases of the built-ins: one stage per environment up to the type's cap, laid out
// 260 apart and chained in order; what the request leaves out comes from the built-in.
TEST_F(RolloutTemplatesTest, BuiltInsExpandIntoStagePlans) {
  const Uuid team = fresh_team("Previews");
  // Collects the position texts. A position of a built-in's stage is itself a small JSON text
  // inside a string, so it is compared as text, down to its lack of spaces.
  const auto positions = [](const json& stages) {
    std::vector<std::string> out;
    for (const auto& s : stages) out.push_back(s["position"]);
    return out;
  };
  auto reply = preview(team, {{"templateId", "canary_10_50_100"},
                              {"variables", {{"environmentIds", {kEnvA, kEnvB, kEnvC, kEnvD}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(keys_of(reply.body),
            (std::vector<std::string>{"templateId", "templateName", "templateType", "stages",
                                      "relationships", "variables", "validationErrors"}));
  auto answer = reply.json();
  EXPECT_EQ(answer["templateId"], "canary_10_50_100");
  EXPECT_EQ(answer["templateName"], "Canary 10-50-100");
  EXPECT_EQ(answer["templateType"], "canary_10_50_100");
  // Four environments give four stages although this built-in has only three percentages: the
  // number of stages follows the environments.
  ASSERT_EQ(answer["stages"].size(), 4u);
  EXPECT_EQ(
      keys_of(nlohmann::ordered_json::parse(reply.body)["stages"][0]),
      (std::vector<std::string>{"id", "environmentId", "orderIndex", "position", "bucketingKey"}));
  // The fourth stage has index 3 and stands at x = 3 * 260 = 780. Stages made from a built-in have
  // no id and no bucketing key.
  EXPECT_EQ(answer["stages"][3], (json{{"id", nullptr},
                                       {"environmentId", kEnvD},
                                       {"orderIndex", 3},
                                       {"position", R"({"x":780,"y":80})"},
                                       {"bucketingKey", nullptr}}));
  EXPECT_EQ(positions(answer["stages"]),
            (std::vector<std::string>{R"({"x":0,"y":80})", R"({"x":260,"y":80})",
                                      R"({"x":520,"y":80})", R"({"x":780,"y":80})"}));
  // Four stages are joined by three links, each leading from one index to the next.
  EXPECT_EQ(answer["relationships"], json::array({link(0, 1), link(1, 2), link(2, 3)}));
  // The request gave only the environments; the other four values are those of the built-in.
  EXPECT_EQ(answer["variables"], (json{{"environmentIds", {kEnvA, kEnvB, kEnvC, kEnvD}},
                                       {"percentages", {10, 50, 100}},
                                       {"approvalRequired", false},
                                       {"metricGate", "error_rate"},
                                       {"schedule", "manual"}}));
  EXPECT_EQ(answer["validationErrors"], json::array());

  // The expected variables list only the members a case is about, while stages, relationships and
  // findings are always checked.
  struct Case {
    const char* name;
    json body;
    std::size_t stages;
    json relationships;
    json variables;  // the members checked
    json findings;
  };
  const json three = {kEnvA, kEnvB, kEnvC};
  // With three environments the simple type keeps one stage and the experiment two, yet the
  // answered variables still name all three. An empty percentages array counts as given and is
  // kept, while a null counts as absent: approvalRequired sent as null comes back as true. A bad
  // environment list does not fail the request. With none there are no stages, a repeated one
  // still gives two linked stages, and in each case the answer is 200 with the fault listed among
  // the findings.
  const std::vector<Case> cases = {
      {"simple on/off takes the first environment only",
       {{"templateType", "simple_on_off"}, {"variables", {{"environmentIds", three}}}},
       1,
       json::array(),
       {{"environmentIds", three}, {"percentages", nullptr}, {"approvalRequired", false}},
       json::array()},
      {"experiment takes two",
       {{"templateId", "experiment_rollout"}, {"variables", {{"environmentIds", three}}}},
       2,
       json::array({link(0, 1)}),
       {{"percentages", {50, 50}}, {"metricGate", "conversion_rate"}},
       json::array()},
      {"given values win over the defaults",
       {{"templateId", "approval_gated_production"},
        {"variables",
         {{"environmentIds", {kEnvA}},
          {"approvalRequired", false},
          {"percentages", json::array()},
          {"metricGate", nullptr},
          {"schedule", "weekly"}}}},
       1,
       json::array(),
       {{"approvalRequired", false},
        {"percentages", json::array()},
        {"metricGate", nullptr},
        {"schedule", "weekly"}},
       json::array()},
      {"absent values take the defaults",
       {{"templateId", "approval_gated_production"},
        {"variables", {{"environmentIds", {kEnvA}}, {"approvalRequired", nullptr}}}},
       1,
       json::array(),
       {{"approvalRequired", true}, {"percentages", {100}}, {"schedule", "manual"}},
       json::array()},
      {"no environments",
       {{"templateId", "kill_switch_guarded"}, {"variables", {{"environmentIds", json::array()}}}},
       0,
       json::array(),
       {{"approvalRequired", true}},
       json::array({"Pipeline must have at least one stage"})},
      {"an environment that is no UUID",
       {{"templateId", "simple_on_off"}, {"variables", {{"environmentIds", {"prod"}}}}},
       1,
       json::array(),
       {{"environmentIds", {"prod"}}},
       json::array({"invalid environment_id"})},
      {"a repeated environment",
       {{"templateId", "canary_10_50_100"}, {"variables", {{"environmentIds", {kEnvA, kEnvA}}}}},
       2,
       json::array({link(0, 1)}),
       json::object(),
       json::array({"Stages should not have the same environment_id: 'ID(\"" + std::string(kEnvA) +
                    "\")'"})},
      {"templateId wins over templateType",
       {{"templateId", "canary_10_50_100"},
        {"templateType", "simple_on_off"},
        {"variables", {{"environmentIds", three}}}},
       3,
       json::array({link(0, 1), link(1, 2)}),
       {{"metricGate", "error_rate"}},
       json::array()},
  };
  // All cases ask for the same team, which has no templates of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = preview(team, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    answer = reply.json();
    EXPECT_EQ(answer["stages"].size(), c.stages);
    EXPECT_EQ(answer["relationships"], c.relationships);
    // Only the members named by the case are compared, so a case with an empty object checks none
    // of the variables.
    for (const auto& [key, expected] : c.variables.items()) {
      EXPECT_EQ(answer["variables"][key], expected) << key;
    }
    // The whole list is compared, so a case without findings also proves that the expanded plan
    // passes the checks.
    EXPECT_EQ(answer["validationErrors"], c.findings);
  }
  // Built-ins read nothing of the team: a team that does not exist previews them too.
  EXPECT_EQ(
      preview_at(Uuid::v4().to_string(),
                 {{"templateId", "simple_on_off"}, {"variables", {{"environmentIds", three}}}},
                 tokens_->admin)
          .status,
      200);
}

// First previews two stored templates, one with variables and one without, then damages the second
// in the table, and ends with the selectors and bodies that are refused.
TEST_F(RolloutTemplatesTest, StoredTemplatesPreviewTheirOwnPlanAndSelectorsAreChecked) {
  const Uuid team = fresh_team("Stored previews");
  // Three members are missing on purpose: the preview must show them as null and must not fill
  // them from the request.
  const json own_variables = {{"environmentIds", {kEnvA}}, {"schedule", "nightly"}};
  // The variables name only kEnvA while the plan has stages for kEnvA and kEnvB, so the two stages
  // expected below can only come from the stored plan.
  const auto with_variables = add_template(
      team, template_body("With variables",
                          plan(json::array({stage(kEnvA, 0, "left"), stage(kEnvB, 1, "right")}),
                               json::array({link(0, 1)}), {{"variables", own_variables}}),
                          {{"templateType", "blue-green"}}));
  const auto without_variables = add_template(team, template_body("Without variables"));
  // Shares no environment with the stored plans, and its percentages appear in neither of them, so
  // any value taken from the request can be recognised in the answer.
  const json asked = {{"environmentIds", {kEnvC, kEnvD}}, {"percentages", {5}}};

  auto reply = preview(team, {{"templateId", with_variables["id"]}, {"variables", asked}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = reply.json();
  EXPECT_EQ(answer["templateId"], with_variables["id"]);
  EXPECT_EQ(answer["templateName"], "With variables");
  EXPECT_EQ(answer["templateType"], "blue-green");
  // The stored positions "left" and "right" are kept; the layout with its 260 steps applies to
  // built-ins only.
  EXPECT_EQ(answer["stages"], (json{{{"id", nullptr},
                                     {"environmentId", kEnvA},
                                     {"orderIndex", 0},
                                     {"position", "left"},
                                     {"bucketingKey", nullptr}},
                                    {{"id", nullptr},
                                     {"environmentId", kEnvB},
                                     {"orderIndex", 1},
                                     {"position", "right"},
                                     {"bucketingKey", nullptr}}}));
  EXPECT_EQ(answer["relationships"], json::array({link(0, 1)}));
  // The template's variables replace those of the request as a whole: the percentages of 5 that
  // were asked for do not show up beside the stored schedule.
  EXPECT_EQ(answer["variables"], (json{{"environmentIds", {kEnvA}},
                                       {"percentages", nullptr},
                                       {"approvalRequired", nullptr},
                                       {"metricGate", nullptr},
                                       {"schedule", "nightly"}}));
  EXPECT_EQ(answer["validationErrors"], json::array());

  // Without variables of its own the request's are answered unchanged, no defaults added; an
  // id in upper case names the same template.
  std::string upper = without_variables["id"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  reply = preview(team, {{"templateId", upper}, {"variables", asked}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = reply.json();
  // The answer gives the id as it is stored, in lower case, and does not echo the text of the
  // request.
  EXPECT_EQ(answer["templateId"], without_variables["id"]);
  EXPECT_EQ(answer["variables"], (json{{"environmentIds", {kEnvC, kEnvD}},
                                       {"percentages", {5}},
                                       {"approvalRequired", nullptr},
                                       {"metricGate", nullptr},
                                       {"schedule", nullptr}}));
  // The request names two environments, but the plan has one stage and stays as it is.
  EXPECT_EQ(answer["stages"].size(), 1u);

  // A built-in named by templateType wins over the stored template named by templateId.
  reply = preview(team, {{"templateId", with_variables["id"]},
                         {"templateType", "kill_switch_guarded"},
                         {"variables", asked}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Together with the earlier case where templateId wins over templateType, this fixes the order
  // of the selectors: templateId as a built-in, then templateType as a built-in, and only then
  // templateId as the id of a stored template.
  EXPECT_EQ(reply.json()["templateId"], "kill_switch_guarded");

  // A stored plan changed behind the endpoint's back is answered with its findings.
  const std::string stored_id = without_variables["id"];
  // The doubled braces are escapes of fmt; the database sees the path {relationships} and an array
  // with one object. One stage should have no relationship, so the plan also breaks the rule on
  // their number, yet only the negative source is reported: the shape of the pipeline is judged
  // only after each relationship passes.
  app_->execute(
      fmt::format("UPDATE rollout_templates SET config = jsonb_set(config, '{{relationships}}', "
                  "'[{{\"sourceId\": -1, \"targetId\": 1}}]') WHERE id = '{}'",
                  stored_id));
  reply = preview(team, {{"templateId", stored_id}, {"variables", asked}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["validationErrors"],
            json::array({"Relationship source_id must be greater than or equal to 0"}));
  // One that no longer reads as a plan is the server's failure.
  app_->execute(fmt::format(
      "UPDATE rollout_templates SET config = config - 'relationships' WHERE id = '{}'", stored_id));
  // This plan now lacks a required member and cannot be read at all, unlike the one before, which
  // could be read and was merely wrong. The list is more lenient and still shows such a template.
  expect_error(preview(team, {{"templateId", stored_id}, {"variables", asked}}), 500, "internal",
               "Stored rollout template config is invalid");

  // An existing template of a team other than the one in the path, for the refusal below.
  const auto foreign = add_template(fresh_team("Foreign"), template_body("Theirs"));
  const Uuid nowhere = Uuid::v4();
  struct Refusal {
    const char* name;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // A null selector counts as absent. An unknown templateType on its own is treated as no selector
  // at all, and types are matched by exact letter case. "abc" is neither a built-in nor a UUID and
  // is refused as a bad id. A template of another team gets the same 404 and the same wording as
  // one that does not exist, so the answer does not tell that it exists.
  const std::vector<Refusal> refusals = {
      {"no selector",
       {{"variables", asked}},
       400,
       "invalid_input",
       "templateId or templateType is required"},
      {"templateType in another letter case",
       {{"templateType", "Simple_On_Off"}, {"variables", asked}},
       400,
       "invalid_input",
       "templateId or templateType is required"},
      {"null selectors",
       {{"templateId", nullptr}, {"templateType", nullptr}, {"variables", asked}},
       400,
       "invalid_input",
       "templateId or templateType is required"},
      {"templateId that is neither",
       {{"templateId", "abc"}, {"variables", asked}},
       400,
       "invalid_input",
       "invalid template_id"},
      {"another team's template",
       {{"templateId", foreign["id"]}, {"variables", asked}},
       404,
       "not_found",
       "Record not found for id " + std::string(foreign["id"])},
      {"no template",
       {{"templateId", nowhere.to_string()}, {"variables", asked}},
       404,
       "not_found",
       "Record not found for id " + nowhere.to_string()},
  };
  // Every refusal is asked for the same team as "dev", a member of it, so none of them comes from
  // the access rules.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    expect_error(preview(team, r.body), r.status, r.error, r.message);
  }
  // Bodies that do not decode are refused before anything else.
  for (const auto& body :
       {json{{"templateId", "simple_on_off"}}, json{{"templateId", 5}, {"variables", asked}},
        json{{"templateId", "simple_on_off"}, {"variables", json::object()}}}) {
    // The path holds no UUID either, so a message other than "invalid team_id" shows that the body
    // is read first. The three bodies lack the variables, give a number as templateId, and lack
    // environmentIds inside the variables.
    const auto refused = preview_at("payments", body, tokens_->member);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.json()["message"], "invalid team_id") << refused.body;
  }
  // All calls through preview are made as "dev", so a preview that wrote a record would show here.
  // The count covers the whole suite, and the creations "dev" attempts elsewhere do not disturb
  // it, because they are refused.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'rollout_template%' "
                  "AND actor_name = 'dev'"),
            "0");
}

}  // namespace
}  // namespace quorvel::testing::rollout_templates_test
