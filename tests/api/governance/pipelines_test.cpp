// The pipeline endpoints over HTTP through the whole chain: creation and change with their
// checks in order (a refused write stores nothing), links that do not form a tree, name clashes
// in any letter case, the list's filters, bounds and stages, who may read one pipeline or a
// team's list, and deletion with its activity record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::pipelines_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// The opening shared by the refusals of a body that is valid JSON but does not fit the request
// type. The first three rows of the creation table append their own reason to it, so a change in
// this wording shows up in all three.
constexpr std::string_view kBodyRefused =
    "Failed to deserialize the JSON body into the target type: ";

// The app, the teams and the tokens are built once and shared by every test here, so rows left by
// one test are visible to the next. Tests that count or list pipelines work in a team from
// fresh_team; the read test uses the shared team.
class PipelinesTest : public ::testing::Test {
 protected:
  // The order matters: the app comes first because everything else writes through it, the teams
  // come before the environments that refer to them, and the tokens need the team ids.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    // The order is relied on by chain, which takes index 0 as dev, 1 as staging and 2 as prod.
    environments_ =
        new std::vector<Uuid>{add_environment(*team_, "dev"), add_environment(*team_, "staging"),
                              add_environment(*team_, "prod")};
    // Belongs to the other team, so that a stage naming an existing environment can still be
    // refused for its owner.
    foreign_ = new Uuid(add_environment(*other_team_, "their prod"));
    admin_ = new std::string(app_->admin_token());
    member_ = new std::string(team_member_fixture::member_token(*app_, "dev", *team_, false));
    lead_ = new std::string(team_member_fixture::member_token(*app_, "lead", *team_, true));
    outsider_ =
        new std::string(team_member_fixture::member_token(*app_, "stranger", *other_team_, false));
  }
  // Runs once after the last test and frees in the reverse order of creation, with the app last.
  static void TearDownTestSuite() {
    delete outsider_;
    delete lead_;
    delete member_;
    delete admin_;
    delete foreign_;
    delete environments_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // Writes the row directly in the database and returns the id it chose. No environment type is
  // given, and the creation test expects such a row to be answered as "Development".
  static Uuid add_environment(const Uuid& team, std::string_view name) {
    const Uuid id = Uuid::v4();
    app_->execute(
        fmt::format("INSERT INTO environments (id, name, active, team_id) "
                    "VALUES ({}, '{}', TRUE, {})",
                    quoted(id), name, quoted(team)));
    return id;
  }

  // An empty position is replaced by one built from the index, so stage(e[0], 0) carries "step 0".
  // A test that wants a blank position must therefore pass spaces, which are not empty and go
  // through unchanged.
  static json stage(const Uuid& environment, int order_index, std::string position = "") {
    return {{"environmentId", environment.to_string()},
            {"orderIndex", order_index},
            {"position", position.empty() ? "step " + std::to_string(order_index) : position}};
  }
  // Both ends are order indexes, not stage ids: link(0, 1) joins the stage with orderIndex 0 to
  // the one with orderIndex 1.
  static json link(int source, int target) { return {{"sourceId", source}, {"targetId", target}}; }

  // dev (0) -> staging (1) -> prod (2).
  static json chain(std::string_view name, const std::vector<Uuid>& e = *environments_) {
    // Reads e[0] to e[2], so the vector needs at least three entries. The default argument is
    // evaluated at each call, so environments_ is dereferenced only once the suite is set up.
    return {{"name", name},
            {"stages", json::array({stage(e[0], 0), stage(e[1], 1), stage(e[2], 2)})},
            {"relationships", json::array({link(0, 1), link(1, 2)})}};
  }

  // A team of its own for a test that counts or lists, with its three environments and the
  // suite's members.
  static Uuid fresh_team(std::string_view name, std::vector<Uuid>& environments) {
    // The environments are appended to the caller's vector, so it must arrive empty for e[0] to be
    // dev. Pipeline names and counts in the new team then do not depend on what other tests
    // created.
    const Uuid team = team_member_fixture::add_team(*app_, name);
    // One statement adds both users by looking up their ids by name. The user "stranger" is left
    // out and stays a member of the other team alone.
    app_->execute(
        fmt::format("INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users "
                    "WHERE username IN ('lead', 'dev')",
                    quoted(team)));
    for (const auto* environment : {"dev", "staging", "prod"}) {
      environments.push_back(add_environment(team, environment));
    }
    return team;
  }

  // The team is taken as text rather than as a Uuid so that a malformed id such as "payments" can
  // be sent. Without a token the call is made as the administrator.
  HttpReply create(std::string_view team, const json& body, const std::string& token = *admin_) {
    return app_->request("POST", fmt::format("/api/v1/teams/{}/pipelines", team), token, body);
  }
  HttpReply update(std::string_view id, const json& body, const std::string& token = *admin_) {
    return app_->request("PATCH", fmt::format("/api/v1/pipelines/{}", id), token, body);
  }
  HttpReply get(std::string_view id, const std::string& token = *admin_) {
    return app_->request("GET", fmt::format("/api/v1/pipelines/{}", id), token);
  }
  // The query is appended as it stands, so it must bring its own question mark and be
  // percent-encoded already.
  HttpReply list(const Uuid& team, std::string_view query, const std::string& token = *admin_) {
    return app_->request(
        "GET", fmt::format("/api/v1/teams/{}/pipelines{}", team.to_string(), query), token);
  }
  HttpReply remove(std::string_view id, const std::string& token = *admin_) {
    return app_->request("DELETE", fmt::format("/api/v1/pipelines/{}", id), token);
  }

  // The id of a pipeline made through the endpoint.
  std::string add_pipeline(const Uuid& team, const json& body) {
    // A fatal assertion cannot be used in a function that returns a value, so a failed creation is
    // reported and the test goes on, with an empty id if the answer has none.
    auto reply = create(team.to_string(), body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", "");
  }

  // Results are compared as text, so counts are written "0" or "1". A missing value becomes
  // "<null>", which can never pass for a count.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  std::string pipelines_of(const Uuid& team) {
    return value(fmt::format("SELECT count(*) FROM pipelines WHERE team_id = {}", quoted(team)));
  }
  // Counts over the whole log and not for one team, so the result includes what earlier tests
  // recorded.
  std::string records(std::string_view type) {
    return value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = '{}'", type));
  }

  // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
  // static. Pointers let the objects be built in SetUpTestSuite instead of during static
  // initialization.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static std::vector<Uuid>* environments_;
  static Uuid* foreign_;
  static std::string* admin_;
  static std::string* member_;
  static std::string* outsider_;
  // A member with the Team Admin role, whom the guard lets write.
  static std::string* lead_;
};

TestApp* PipelinesTest::app_ = nullptr;
Uuid* PipelinesTest::team_ = nullptr;
Uuid* PipelinesTest::other_team_ = nullptr;
std::vector<Uuid>* PipelinesTest::environments_ = nullptr;
Uuid* PipelinesTest::foreign_ = nullptr;
std::string* PipelinesTest::admin_ = nullptr;
std::string* PipelinesTest::member_ = nullptr;
std::string* PipelinesTest::outsider_ = nullptr;
std::string* PipelinesTest::lead_ = nullptr;

TEST_F(PipelinesTest, CreationChecksRunInOrderAndARefusalStoresNothing) {
  std::vector<Uuid> e;
  const Uuid team = fresh_team("Checks", e);
  add_pipeline(team, chain("Release", e));
  // Taken after "Release" is created, so its record is already counted and the comparison at the
  // end concerns the refused requests alone.
  const auto records_before = records("pipeline_created");

  // Starts from a valid body and replaces one key, so the parts a row does not mention stay well
  // formed. The base name differs from "Release" and so does not clash.
  auto with = [&](const std::string& key, json value) {
    json body = chain("Checked line", e);
    body[key] = std::move(value);
    return body;
  };
  // The same environment id in capitals. The row using it expects the repeat to be noticed and the
  // message to show the id as to_string writes it. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  auto upper = e[1].to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The team comes last and defaults to empty, so a row names it only when the path itself is
  // under test.
  struct Case {
    const char* what;
    json body;
    std::string message;
    std::string team = "";
  };
  // Several rows break more than one rule to fix which error is reported first. An order index of
  // -1 in the first stage wins over a 51-character position in the second, so stages are checked
  // one after the other. The blank position row has one stage and two links, yet the position is
  // reported before the count. The rows about trees have the right number of links, one fewer than
  // the stages, so that only the shape is wrong: 1 -> 2 -> 1 leaves stage 0 apart, and 0 -> 2 with
  // 1 -> 2 gives stage 2 two sources.
  const std::vector<Case> cases = {
      {"body not an object", json("text"),
       std::string(kBodyRefused) +
           "invalid type: string \"text\", expected struct CreatePipelineRequest"},
      {"stage not an object", with("stages", json::array({5})),
       std::string(kBodyRefused) + "invalid type: integer `5`, expected struct CreateStageRequest"},
      {"missing relationships", json{{"name", "Checked line"}, {"stages", json::array()}},
       std::string(kBodyRefused) + "missing field `relationships`"},
      {"team id", chain("Checked line", e), "invalid team_id", "payments"},
      {"short name", with("name", "  abcd  "),
       "Pipeline name must be between 5 and 100 characters"},
      {"long name", with("name", std::string(101, 'x')),
       "Pipeline name must be between 5 and 100 characters"},
      {"name clash in another case", with("name", "rELEASE"),
       "Pipeline with name 'rELEASE' already exists"},
      {"no stages", with("stages", json::array()), "Pipeline must have at least one stage"},
      {"first stage's order index before second stage's position",
       with("stages", json::array({stage(e[0], -1), stage(e[1], 1, std::string(51, 'p'))})),
       "Stage order_index must be greater than or equal to 0"},
      {"blank position", with("stages", json::array({stage(e[0], 0, "   ")})),
       "Stage position must be between 1 and 50 characters"},
      {"environment id",
       with("stages",
            json::array({json{{"environmentId", "dev"}, {"orderIndex", 0}, {"position", "p"}}})),
       "invalid environment_id"},
      {"stage error before relationship error",
       json{{"name", "Checked line"},
            {"stages", json::array({stage(e[0], -2)})},
            {"relationships", json::array({link(-1, 1)})}},
       "Stage order_index must be greater than or equal to 0"},
      {"negative source", with("relationships", json::array({link(-1, 1), link(1, 2)})),
       "Relationship source_id must be greater than or equal to 0"},
      {"target below 1", with("relationships", json::array({link(1, 0), link(1, 2)})),
       "Relationship target_id must be greater than or equal to 1"},
      {"one stage, one link",
       json{{"name", "Checked line"},
            {"stages", json::array({stage(e[0], 0)})},
            {"relationships", json::array({link(0, 1)})}},
       "A pipeline with 1 stage needs exactly 0 relationships, got 1"},
      {"two stages, no link",
       json{{"name", "Checked line"},
            {"stages", json::array({stage(e[0], 0), stage(e[1], 1)})},
            {"relationships", json::array()}},
       "A pipeline with 2 stages needs exactly 1 relationship, got 0"},
      {"one environment in two cases",
       with("stages",
            json::array({stage(e[1], 0),
                         json{{"environmentId", upper}, {"orderIndex", 1}, {"position", "p"}},
                         stage(e[2], 2)})),
       "Stages should not have the same environment_id: '" + e[1].to_string() + "'"},
      {"repeated environment and order index",
       with("stages", json::array({stage(e[0], 0), stage(e[0], 0), stage(e[2], 2)})),
       "Stages should not have the same environment_id: '" + e[0].to_string() + "'"},
      {"repeated order index",
       with("stages", json::array({stage(e[0], 0), stage(e[1], 1), stage(e[2], 1)})),
       "Stages should not have the same order_index: '1'"},
      {"links in a circle", with("relationships", json::array({link(1, 2), link(2, 1)})),
       "Stage relationships must form a tree"},
      {"two links to one stage", with("relationships", json::array({link(0, 2), link(1, 2)})),
       "Stage relationships must form a tree"},
      {"a link to a stage that is not there",
       json{{"name", "Checked line"},
            {"stages", json::array({stage(e[0], 0), stage(e[1], 1)})},
            {"relationships", json::array({link(0, 7)})}},
       "Stage relationships must form a tree"},
      {"environment of another team",
       with("stages", json::array({stage(e[0], 0), stage(e[1], 1), stage(*foreign_, 2)})),
       "Stage environments must belong to the same team as the pipeline"},
  };
  for (const auto& c : cases) {
    const auto reply = create(c.team.empty() ? team.to_string() : c.team, c.body);
    // The name clash is the only conflict in the table, and it is recognised by its message. The
    // length error begins "Pipeline name", which does not match this prefix, and stays a 400.
    const auto status = c.message.starts_with("Pipeline with name") ? 409u : 400u;
    expect_error(reply, status, status == 409 ? "conflict" : "invalid_input", c.message);
    // Adds the row's label to the failure and stops at the first bad row. HasFailure also sees
    // earlier failures in this test, so if "Release" could not be created the loop ends at the
    // first row.
    if (HasFailure()) {
      ADD_FAILURE() << c.what;
      break;
    }
  }
  // A well-formed team id that names no team is not found, not a server failure.
  const auto no_team = Uuid::v4().to_string();
  // The environment belongs to a different team than the one named, yet 404 is expected, so the
  // team's existence is settled before the ownership of environments.
  expect_error(create(no_team, json{{"name", "Checked line"},
                                    {"stages", json::array({stage(e[0], 0)})},
                                    {"relationships", json::array()}}),
               404, "not_found", "Record not found for id " + no_team);
  // The one pipeline is "Release", created before the table.
  EXPECT_EQ(pipelines_of(team), "1");
  EXPECT_EQ(records("pipeline_created"), records_before);
}

TEST_F(PipelinesTest, CreationAnswersThePipelineAndRecordsIt) {
  std::vector<Uuid> e;
  const Uuid team = fresh_team("Answers", e);
  // Characters, not bytes, are counted, after the blanks around the name are set aside.
  std::string hundred;
  // This letter takes two bytes in UTF-8, so the name is 100 characters but 200 bytes. It is
  // accepted at 100 and refused at 101; a limit counted in bytes would refuse both.
  for (int i = 0; i < 100; ++i) hundred += "é";
  expect_error(create(team.to_string(), json{{"name", hundred + "é"},
                                             {"stages", json::array({stage(e[0], 0)})},
                                             {"relationships", json::array()}}),
               400, "invalid_input", "Pipeline name must be between 5 and 100 characters");
  auto long_name = create(team.to_string(), json{{"name", hundred},
                                                 {"stages", json::array({stage(e[0], 0)})},
                                                 {"relationships", json::array()}});
  EXPECT_EQ(long_name.status, 201) << long_name.body;

  // Nine characters with the blanks and five without, which is exactly the lower limit. The table
  // above refuses "  abcd  ", which is eight long but four when trimmed.
  json body = chain("  abcde  ", e);
  // Sent with the lead's token, which shows that a team's admin may create and gives the activity
  // record a known actor.
  auto reply = create(team.to_string(), body, *lead_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto answer = reply.json();
  std::vector<std::string> keys;
  // The body is parsed again because nlohmann::json sorts object keys, while ordered_json keeps
  // them as they were sent.
  const auto in_order = nlohmann::ordered_json::parse(reply.body);
  for (const auto& [key, value] : in_order.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "active", "teamId", "stages",
                                            "relationships"}));
  // The blanks are ignored for the length check alone; the name is answered and stored with them.
  EXPECT_EQ(answer["name"], "  abcde  ");
  EXPECT_EQ(answer["active"], true);
  EXPECT_EQ(answer["teamId"], team.to_string());
  ASSERT_EQ(answer["stages"].size(), 3u);
  // The stage carries the whole environment and not just its id. Objects compare equal whatever
  // the order of their keys.
  EXPECT_EQ(answer["stages"][0]["environment"], (json{{"id", e[0].to_string()},
                                                      {"name", "dev"},
                                                      {"teamId", team.to_string()},
                                                      {"active", true},
                                                      {"environmentType", "Development"}}));
  EXPECT_EQ(answer["relationships"], json::array({link(0, 1), link(1, 2)}));
  // Comparing whole documents also covers the generated stage ids, so creation must answer what
  // was really stored.
  EXPECT_EQ(get(answer["id"].get<std::string>()).json(), answer);

  const auto id = answer["id"].get<std::string>();
  EXPECT_EQ(value(fmt::format("SELECT name FROM pipelines WHERE id = '{}'", id)), "  abcde  ");
  // Joining the columns checks both with one scalar. In SQL a null operand makes the whole text
  // null, so a missing actor or description fails as "<null>".
  EXPECT_EQ(value(fmt::format("SELECT actor_name || ' ' || description FROM activity_log WHERE "
                              "activity_type = 'pipeline_created' AND entity_id = '{}'",
                              id)),
            "lead Created pipeline '  abcde  '");
}

TEST_F(PipelinesTest, UpdatesCheckInOrderAndReplaceTheStages) {
  std::vector<Uuid> e;
  const Uuid team = fresh_team("Updates", e);
  const auto id = add_pipeline(team, chain("Main line", e));
  add_pipeline(team, chain("Side line", e));
  // Used twice: to show that refused updates changed nothing, and later to show that the old stage
  // ids are gone.
  const auto before = get(id).json();
  const auto unknown = Uuid::v4().to_string();
  // Three bodies come from one valid chain: one with a bad order index, one without a name, and
  // one with both. The pairs tell apart which check runs first.
  json bad_stages = chain("Main line", e);
  bad_stages["stages"][0]["orderIndex"] = -1;
  json nameless = chain("ignored", e);
  nameless.erase("name");
  json nameless_bad = bad_stages;
  nameless_bad.erase("name");

  expect_error(update("nope", nameless), 400, "invalid_input", "invalid pipeline id");
  // Without a name the stages are checked before the pipeline is looked for, with one after.
  expect_error(update(unknown, nameless_bad), 400, "invalid_input",
               "Stage order_index must be greater than or equal to 0");
  expect_error(update(unknown, nameless), 404, "not_found", "Record not found for id " + unknown);
  expect_error(update(unknown, bad_stages), 404, "not_found", "Record not found for id " + unknown);
  expect_error(update(id, chain("SIDE LINE", e)), 409, "conflict",
               "Pipeline with name 'SIDE LINE' already exists");
  expect_error(update(id, chain("abc", e)), 400, "invalid_input",
               "Pipeline name must be between 5 and 100 characters");
  json crossing = chain("Main line", e);
  // Keeps order index 2, so the links still fit and the environment's owner is the only thing
  // wrong.
  crossing["stages"][2] = stage(*foreign_, 2);
  expect_error(update(id, crossing), 400, "invalid_input",
               "Stage environments must belong to the same team as the pipeline");
  json circle = nameless;
  circle["relationships"] = json::array({link(1, 2), link(2, 1)});
  expect_error(update(id, circle), 400, "invalid_input", "Stage relationships must form a tree");
  EXPECT_EQ(get(id).json(), before);
  // This count spans the suite, so zero holds only while no earlier test updates a pipeline. The
  // listing test does so and has to stay after this one.
  EXPECT_EQ(records("pipeline_updated"), "0");

  // Its own name is no clash; absent name and flag keep theirs while every stage is replaced.
  auto same = update(id, chain("main LINE", e));
  ASSERT_EQ(same.status, 200) << same.body;
  // The flag is added only now, after the refused updates. The name is still absent, so the answer
  // must keep "main LINE" from the update just before.
  nameless["active"] = false;
  auto replaced = update(id, nameless, *lead_);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const auto answer = replaced.json();
  EXPECT_EQ(answer["name"], "main LINE");
  EXPECT_EQ(answer["active"], false);
  // Every new stage is compared with every old one, so an id that was kept but moved to another
  // place would be caught too.
  for (const auto& stage : answer["stages"]) {
    for (const auto& old : before["stages"]) EXPECT_NE(stage["id"], old["id"]);
  }
  EXPECT_EQ(answer, get(id).json());
  // Two updates of this pipeline have been recorded by now, one by the administrator and one by
  // the lead; the actor's name picks the second.
  EXPECT_EQ(value(fmt::format("SELECT metadata->>'active' || ' ' || description FROM activity_log "
                              "WHERE activity_type = 'pipeline_updated' AND actor_name = 'lead' "
                              "AND entity_id = '{}'",
                              id)),
            "false Updated pipeline 'main LINE'");
}

TEST_F(PipelinesTest, ListsFilterBoundAndCarryStages) {
  std::vector<Uuid> e;
  const Uuid team = fresh_team("Listing", e);
  // Created out of sorted order, so the expected order must come from the endpoint. The names also
  // test the filter: if "%" or "_" acted as an SQL wildcard, the name filters holding them would
  // match all five pipelines instead of one.
  for (const auto* name : {"Zeta stage", "alpha stage", "100% rollout", "1000 rollout"}) {
    add_pipeline(team, chain(name, e));
  }
  // A new pipeline is active, so this one is switched off by an update. The update needs stages
  // and links but no name, which is why the empty name given to chain is never sent.
  const auto inactive = add_pipeline(team, chain("blue_green", e));
  ASSERT_EQ(update(inactive, json{{"active", false},
                                  {"stages", chain("", e)["stages"]},
                                  {"relationships", chain("", e)["relationships"]}})
                .status,
            200u);

  // The offset and limit are those the answer reports, after bounding, and not those in the query.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::int64_t offset;
    std::int64_t limit;
    std::int64_t total;
  };
  // Names sort by character code: "%" before "0", and capitals before small letters. A limit of 0
  // or -5 becomes 1, 500 becomes 200, and a negative offset becomes 0. A name filter of blanks
  // counts as none. With active=true four names remain; offset 1 and limit 2 give the second and
  // third, while the total stays 4. An offset past the end answers a total of 0, although five
  // pipelines exist.
  const std::vector<Case> cases = {
      {"", {"100% rollout", "1000 rollout", "Zeta stage", "alpha stage", "blue_green"}, 0, 50, 5},
      {"?limit=0", {"100% rollout"}, 0, 1, 5},
      {"?limit=-5&offset=-3", {"100% rollout"}, 0, 1, 5},
      {"?limit=500&offset=3", {"alpha stage", "blue_green"}, 3, 200, 5},
      {"?offset=9", {}, 9, 50, 0},
      {"?name=%20%20",
       {"100% rollout", "1000 rollout", "Zeta stage", "alpha stage", "blue_green"},
       0,
       50,
       5},
      {"?name=%25", {"100% rollout"}, 0, 50, 1},
      {"?name=_", {"blue_green"}, 0, 50, 1},
      {"?name=STAGE", {"Zeta stage", "alpha stage"}, 0, 50, 2},
      {"?active=false", {"blue_green"}, 0, 50, 1},
      {"?active=true&limit=2&offset=1", {"1000 rollout", "Zeta stage"}, 1, 2, 4},
  };
  for (const auto& c : cases) {
    auto reply = list(team, c.query);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    const auto body = reply.json();
    std::vector<std::string> names;
    for (const auto& item : body["items"]) {
      names.push_back(item["name"]);
      // Every listed item must carry its full stages and links, also when the page is cut short or
      // filtered.
      EXPECT_EQ(item["stages"].size(), 3u) << c.query;
      EXPECT_EQ(item["relationships"].size(), 2u) << c.query;
    }
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(body["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", c.total}}))
        << c.query;
  }
  // The flag is read strictly, so capitals are refused here although the name filter ignores case.
  // A word for a number and a repeated key are refused as well, not bounded or dropped.
  for (const auto* query : {"?active=TRUE", "?limit=ten", "?offset=1&offset=2"}) {
    EXPECT_EQ(list(team, query).status, 400u) << query;
  }
  // Sent directly because list takes a Uuid and could not carry a malformed one.
  expect_error(app_->request("GET", "/api/v1/teams/listing/pipelines", *admin_), 400,
               "invalid_input", "invalid team_id");
}

TEST_F(PipelinesTest, ReadsAreForTheTeamsMembersAndAdministrators) {
  const auto id = add_pipeline(*team_, chain("Guarded line"));
  // The token is a pointer to the suite's own string, which outlives the test.
  struct Case {
    const char* who;
    const std::string* token;
    unsigned status;
  };
  // Each caller tries both the single pipeline and the list, so the two reads cannot drift apart
  // in whom they let in.
  for (const auto& c : std::vector<Case>{
           {"admin", admin_, 200}, {"member", member_, 200}, {"outsider", outsider_, 403}}) {
    const auto one = get(id, *c.token);
    const auto page = list(*team_, "", *c.token);
    EXPECT_EQ(one.status, c.status) << c.who << ": " << one.body;
    EXPECT_EQ(page.status, c.status) << c.who << ": " << page.body;
    if (c.status == 403) {
      EXPECT_EQ(one.json()["code"], "policy_denied") << one.body;
      EXPECT_EQ(page.json()["code"], "policy_denied") << page.body;
    }
  }
  // The pipeline is looked for before the caller's team is: an unknown id is 404 to anyone.
  const auto unknown = Uuid::v4().to_string();
  // The outsider would get 403 for an existing pipeline of this team, as the loop shows, so 404
  // here fixes the order of the two checks.
  expect_error(get(unknown, *outsider_), 404, "not_found", "Record not found for id " + unknown);
  expect_error(get("nope", *member_), 400, "invalid_input", "invalid pipeline id");
}

TEST_F(PipelinesTest, DeletionRemovesThePipelineOnceAndRecordsIt) {
  std::vector<Uuid> e;
  const Uuid team = fresh_team("Deletion", e);
  const auto id = add_pipeline(team, chain("Doomed line", e));
  expect_error(remove("nope"), 400, "invalid_input", "invalid pipeline id");
  const auto reply = remove(id);
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(pipelines_of(team), "0");
  // The stages are counted by pipeline id directly in their table, since rows left behind would
  // not show through the endpoint once the pipeline is gone.
  EXPECT_EQ(
      value(fmt::format("SELECT count(*) FROM pipeline_stages s WHERE s.pipeline_id = '{}'", id)),
      "0");
  // The record must outlive the pipeline and still tell its name and team. The team id is read
  // both from the metadata and from the column, so the expected text holds it twice.
  EXPECT_EQ(
      value(fmt::format("SELECT description || ' ' || (metadata->>'team_id') || ' ' || "
                        "team_id FROM activity_log WHERE activity_type = 'pipeline_deleted' "
                        "AND entity_id = '{}'",
                        id)),
      fmt::format("Deleted pipeline 'Doomed line' {} {}", team.to_string(), team.to_string()));
  // A second deletion finds nothing and is answered as not found, not as another success.
  expect_error(remove(id), 404, "not_found", "Record not found for id " + id);
}

}  // namespace
}  // namespace quorvel::testing::pipelines_test
