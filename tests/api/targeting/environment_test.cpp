// The environment endpoints over HTTP through the whole chain: create, read, list with its
// paging and filters, change and delete with its blockers; the activity records; the refusals
// that write nothing; the name clash in any letter case; and who may read or write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::environment_test {
namespace {

using nlohmann::json;
using testing::team_member_fixture::expect_error;
using testing::team_member_fixture::quoted;

// The text repeated `times` times.
std::string repeated(std::string_view text, int times) {
  // Repeats whole texts, not bytes, so repeated("é", 100) is 100 characters and 200 bytes long. A
  // count of zero or less gives an empty text.
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The fixture for the tests below: a fresh TestApp with an administrator and two teams, the second
// serving as the stranger to the first. Starting rows are inserted by SQL, so they leave no
// environment activity, and the calls under test go over HTTP. The refusal tests take stored()
// before and compare it afterwards, together with environment_activities(), to show that nothing
// was written.
class EnvironmentEndpointsTest : public ::testing::Test {
 protected:
  EnvironmentEndpointsTest() : admin_(app_.admin_token()) {}

  Uuid add_team(std::string_view name) { return team_member_fixture::add_team(app_, name); }

  Uuid add_environment(const Uuid& team, std::string_view name, bool active = true) {
    // The insert leaves out environment_type, so the row gets the column's default, which the
    // tests read back as "Development". The name is put between quotes as it stands and must not
    // contain a single quote itself.
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', {}, {})",
        quoted(id), name, active ? "TRUE" : "FALSE", quoted(team)));
    return id;
  }

  void add_flag_stage(const Uuid& team, const Uuid& environment, std::string_view key) {
    // It is the stage row below that ties the flag to the environment; the flag row alone only
    // names a team. The key is what a refused deletion lists.
    const Uuid flag = Uuid::v4();
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(flag), key, quoted(team)));
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position) VALUES (gen_random_uuid(), {}, {}, 0, 'pos-0')",
        quoted(flag), quoted(environment)));
  }

  void add_pipeline_stage(const Uuid& team, const Uuid& environment, std::string_view name) {
    // As with flags, the link to the environment is in the stage row, while the name reported by a
    // refused deletion is that of the pipeline.
    const Uuid pipeline = Uuid::v4();
    app_.execute(
        fmt::format("INSERT INTO pipelines (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
                    quoted(pipeline), name, quoted(team)));
    app_.execute(fmt::format(
        "INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position) "
        "VALUES (gen_random_uuid(), {}, {}, 0, 'p0')",
        quoted(pipeline), quoted(environment)));
  }

  void add_client(const Uuid& team, const Uuid& environment, std::string_view name) {
    // A client refers to the environment directly, with no stage in between. The key hash is a
    // fresh random text for each client, so that no two share one.
    app_.execute(fmt::format(
        "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES (gen_random_uuid(), {}, '{}', 'Backend', gen_random_uuid()::text, {})",
        quoted(team), name, quoted(environment)));
  }

  // A user of the team, with the Team Admin role when asked; their token.
  std::string member_token(std::string_view name, const Uuid& team, bool team_admin = false) {
    return team_member_fixture::member_token(app_, name, team, team_admin);
  }

  HttpReply create(const Uuid& team, const json& body,
                   std::optional<std::string> token = std::nullopt) {
    // Without a token the request is the administrator's. The team is a Uuid here, so tests that
    // need a malformed id build the path themselves.
    return app_.request("POST", "/api/v1/teams/" + team.to_string() + "/environments",
                        token.value_or(admin_), body);
  }

  HttpReply list(const Uuid& team, std::string_view query = "",
                 std::optional<std::string> token = std::nullopt) {
    // The query is appended as it stands, so callers must percent-encode it: "%20" for a blank,
    // "%25" for a percent sign. An empty query adds no question mark either.
    return app_.request("GET",
                        "/api/v1/teams/" + team.to_string() + "/environments" +
                            (query.empty() ? "" : "?" + std::string(query)),
                        token.value_or(admin_));
  }

  HttpReply get(const Uuid& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/environments/" + id.to_string(), token.value_or(admin_));
  }

  HttpReply patch(const Uuid& id, const json& body,
                  std::optional<std::string> token = std::nullopt) {
    return app_.request("PATCH", "/api/v1/environments/" + id.to_string(), token.value_or(admin_),
                        body);
  }

  HttpReply remove(const Uuid& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("DELETE", "/api/v1/environments/" + id.to_string(), token.value_or(admin_));
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Counts created, updated and deleted records of all environments together. Records of access
  // decisions have types of another form and are not included, so a refused write can be expected
  // to leave "0".
  std::string environment_activities() {
    return value("SELECT COUNT(*) FROM activity_log WHERE activity_type LIKE 'environment_%'");
  }

  // name|active|type of every environment of the team, by name.
  std::string stored(const Uuid& team) {
    // An environment reads as "prod|true|Development", and a team without any gives "". Sorting by
    // name makes two snapshots comparable whatever order the rows are stored in.
    return value(
        "SELECT COALESCE(string_agg(name || '|' || active::text || '|' || "
        "environment_type, ',' ORDER BY name), '') FROM environments WHERE team_id = " +
        quoted(team));
  }

  // Has to come first: the token and both teams are made through it, and members are initialised
  // in the order they are declared.
  TestApp app_;
  std::string admin_;
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
};

json environment_json(const Uuid& id, const Uuid& team, std::string_view name, bool active,
                      std::string_view type) {
  // Comparing an answer with this is exact about which members exist, so an extra one fails, but
  // it says nothing about their order. Order is checked separately on the raw text.
  return json{{"id", id.to_string()},
              {"name", name},
              {"teamId", team.to_string()},
              {"active", active},
              {"environmentType", type}};
}

// --- create -------------------------------------------------------------------------------------

TEST_F(EnvironmentEndpointsTest, CreateStoresAsSentAnswersTheRowAndRecordsIt) {
  auto reply = create(team_, json{{"name", "Production"},
                                  {"active", true},
                                  {"environmentType", "Production"},
                                  {"unknown", 1}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = reply.json();
  // The server chooses the id, so it is taken from the answer and then used to build what the rest
  // must equal. The unknown member sent above is absent from that expected object.
  const Uuid id = *Uuid::parse(body["id"].get<std::string>());
  EXPECT_EQ(body, environment_json(id, team_, "Production", true, "Production"));
  // Members in order: id, name, teamId, active, environmentType.
  EXPECT_EQ(reply.body.find("\"id\""), 1u);
  EXPECT_LT(reply.body.find("\"name\""), reply.body.find("\"teamId\""));
  EXPECT_LT(reply.body.find("\"teamId\""), reply.body.find("\"active\""));
  EXPECT_LT(reply.body.find("\"active\""), reply.body.find("\"environmentType\""));

  // Joining with the admin's row in users lets the stored actor_id be compared as well as the
  // name. If one of the joined parts were NULL, the whole text would be NULL and the check would
  // fail.
  EXPECT_EQ(value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
                  "actor_name || '|' || description || '|' || (a.actor_id = u.id)::text "
                  "FROM activity_log a, users u WHERE u.username = 'admin' "
                  "AND activity_type = 'environment_created'"),
            "environment_created|environment|" + id.to_string() +
                "|admin|Created environment 'Production'|true");
  // No "active" here, unlike the service's record.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'environment_created'")),
            (json{{"environment_id", id.to_string()},
                  {"environment_name", "Production"},
                  {"team_id", team_.to_string()}}));

  // The type defaults when absent or null; anything else is kept, the empty text included.
  struct Case {
    json body;
    std::string name;
    std::string type;
  };
  // Names and types are taken without trimming, so three blanks are a valid name. The last row
  // sits on both limits, 100 characters and 50, and its "é" shows that characters are counted and
  // not bytes.
  const std::vector<Case> cases = {
      {json{{"name", "qa"}, {"active", false}}, "qa", "Development"},
      {json{{"name", "dev"}, {"active", true}, {"environmentType", nullptr}}, "dev", "Development"},
      {json{{"name", "sandbox"}, {"active", true}, {"environmentType", ""}}, "sandbox", ""},
      {json{{"name", "   "}, {"active", true}}, "   ", "Development"},
      {json{{"name", repeated("é", 100)}, {"active", true}, {"environmentType", repeated("t", 50)}},
       repeated("é", 100), repeated("t", 50)},
  };
  for (const auto& c : cases) {
    auto made = create(team_, c.body);
    ASSERT_EQ(made.status, 201) << c.body.dump() << made.body;
    EXPECT_EQ(made.json()["name"], c.name);
    EXPECT_EQ(made.json()["environmentType"], c.type);
  }
  // One environment from the start of the test and five from the table, each with a record of its
  // own.
  EXPECT_EQ(value("SELECT COUNT(*) FROM environments WHERE team_id = " + quoted(team_)), "6");
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'environment_created'"),
            "6");
}

TEST_F(EnvironmentEndpointsTest, CreateRefusalsWriteNothing) {
  add_environment(team_, "Production");
  const Uuid missing_team = Uuid::v4();
  // The snapshot contains the one environment that the clashing names run into.
  const std::string before = stored(team_);

  // The team is text, so that a row can send an id which is not a UUID.
  struct Case {
    std::string label;
    std::string team;
    json body;
    unsigned status;
    std::string error;
    std::optional<std::string> message;  // none: the reader's own wording
  };
  // A blank before 100 letters makes 101 characters and is refused, so the length is that of the
  // name as sent. The last two rows clash with "Production" in spite of the different case; their
  // message quotes the name from the request, not the stored one. A malformed team id is a 400, an
  // unknown team a 404.
  const std::vector<Case> cases = {
      {"team id", "not-a-uuid", json{{"name", "qa"}, {"active", true}}, 400, "invalid_input",
       "invalid team_id"},
      {"missing active", team_.to_string(), json{{"name", "qa"}}, 400, "invalid_input",
       std::nullopt},
      {"name of wrong type", team_.to_string(), json{{"name", 5}, {"active", true}}, 400,
       "invalid_input", std::nullopt},
      {"empty name", team_.to_string(), json{{"name", ""}, {"active", true}}, 400, "invalid_input",
       "Environment name cannot be empty"},
      {"name too long", team_.to_string(), json{{"name", repeated("n", 101)}, {"active", true}},
       400, "invalid_input", "Environment name must be at most 100 characters"},
      {"name too long with blanks", team_.to_string(),
       json{{"name", " " + repeated("n", 100)}, {"active", true}}, 400, "invalid_input",
       "Environment name must be at most 100 characters"},
      {"type too long", team_.to_string(),
       json{{"name", "qa"}, {"active", true}, {"environmentType", repeated("t", 51)}}, 400,
       "invalid_input", "Environment type must be at most 50 characters"},
      {"unknown team", missing_team.to_string(), json{{"name", "qa"}, {"active", true}}, 404,
       "not_found", "Record not found for id " + missing_team.to_string()},
      {"name in other case", team_.to_string(), json{{"name", "production"}, {"active", true}}, 409,
       "conflict", "Environment with name 'production' already exists"},
      {"name in capitals", team_.to_string(), json{{"name", "PRODUCTION"}, {"active", false}}, 409,
       "conflict", "Environment with name 'PRODUCTION' already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = app_.request("POST", "/api/v1/teams/" + c.team + "/environments", admin_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
    if (c.message) {
      EXPECT_EQ(reply.json()["message"], *c.message);
    }
  }
  EXPECT_EQ(stored(team_), before);
  // Counts across all teams, so an environment that ended up under another team would be noticed
  // too, which the snapshot of one team would miss.
  EXPECT_EQ(value("SELECT COUNT(*) FROM environments"), "1");
  EXPECT_EQ(environment_activities(), "0");

  // A name that only contains another is no clash.
  EXPECT_EQ(create(team_, json{{"name", "Prod"}, {"active", true}}).status, 201);
  // The same name in another team is accepted: names have to differ only within a team.
  EXPECT_EQ(create(other_team_, json{{"name", "production"}, {"active", true}}).status, 201);
}

// --- read and list ------------------------------------------------------------------------------

TEST_F(EnvironmentEndpointsTest, ReadAnswersTheEnvironmentToThoseWhoMayActInItsTeam) {
  // Inserted as inactive, so the answer has to come from the row and not from a default of true.
  const Uuid id = add_environment(team_, "staging", false);
  const std::string member = member_token("mia", team_);
  const std::string outsider = member_token("otto", other_team_);

  // mia has no Team Admin role; belonging to the team is enough to read.
  auto reply = get(id, member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), environment_json(id, team_, "staging", false, "Development"));
  EXPECT_EQ(get(id).status, 200);  // administrators everywhere

  auto refused = get(id, outsider);
  expect_error(refused, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  // With no token the answer is 401, while a known user of another team gets 403.
  EXPECT_EQ(app_.request("GET", "/api/v1/environments/" + id.to_string()).status, 401);

  // An unknown id is 404 to every caller, even one who could not see its team.
  const Uuid missing = Uuid::v4();
  expect_error(get(missing, outsider), 404, "not_found",
               "Record not found for id " + missing.to_string());
  expect_error(app_.request("GET", "/api/v1/environments/abc", admin_), 400, "invalid_input",
               "invalid environment id");
}

TEST_F(EnvironmentEndpointsTest, ListPagesWithBoundedMetaAndFilters) {
  // 205 is just above the largest page of 200, so the limit's upper bound can be seen, and an
  // offset of 200 leaves a last page of five. The padding to three digits makes the order by name
  // the same as the order by number.
  for (int i = 1; i <= 205; ++i) add_environment(other_team_, fmt::format("env-{:03}", i));
  add_environment(team_, "Production");
  add_environment(team_, "preprod", false);
  add_environment(team_, "staging", false);
  // Contains both LIKE wildcards as ordinary characters. The next name differs exactly where they
  // stand, so it would also be found if the filter treated them as wildcards.
  add_environment(team_, "100%_live");
  add_environment(team_, "100x-live");

  struct PageCase {
    std::string query;
    std::int64_t offset;
    std::int64_t limit;
    std::size_t items;
    std::string first;
  };
  // The limit defaults to 50 and is held between 1 and 200; a negative offset becomes 0. The meta
  // data reports the bounded values, not those asked for: "limit=500" comes back as 200. An offset
  // past the end is kept as it is and gives an empty page, with the total still 205.
  const std::vector<PageCase> pages = {
      {"", 0, 50, 50, "env-001"},
      {"limit=0", 0, 1, 1, "env-001"},
      {"limit=-3", 0, 1, 1, "env-001"},
      {"limit=500", 0, 200, 200, "env-001"},
      {"offset=-10&limit=2", 0, 2, 2, "env-001"},
      {"offset=200&limit=10", 200, 10, 5, "env-201"},
      {"offset=9999", 9999, 50, 0, ""},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    auto reply = list(other_team_, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", 205}}));
    EXPECT_LT(reply.body.find("\"offset\""), reply.body.find("\"limit\""));
    EXPECT_LT(reply.body.find("\"limit\""), reply.body.find("\"total\""));
    ASSERT_EQ(body["items"].size(), c.items);
    // A page past the end has no first item to look at.
    if (c.items > 0) {
      EXPECT_EQ(body["items"][0]["name"], c.first);
    }
  }

  struct FilterCase {
    std::string query;
    std::vector<std::string> names;
  };
  // The name filter finds text anywhere in the name and in any case, so "prod" gives both preprod
  // and Production. A filter of blanks only counts as no filter. "%25_" decodes to "%_" and is
  // matched literally, finding one name; as a pattern it would match all five. In the last row
  // preprod drops out because it is inactive.
  const std::vector<FilterCase> filters = {
      {"name=prod", {"preprod", "Production"}},
      {"name=%20%20", {"100%_live", "100x-live", "preprod", "Production", "staging"}},
      {"name=%25_", {"100%_live"}},
      {"active=false", {"preprod", "staging"}},
      {"name=PROD&active=true", {"Production"}},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.query);
    auto reply = list(team_, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    std::string names;
    for (const auto& item : body["items"]) {
      names += (names.empty() ? "" : ",") + item["name"].get<std::string>();
    }
    // In the order the database gives names.
    std::string wanted;
    for (const auto& name : c.names) wanted += (wanted.empty() ? "'" : ",'") + name + "'";
    // Whether "preprod" comes before "Production" depends on the database's collation, so the
    // database is asked to sort the expected names instead of the test fixing an order.
    EXPECT_EQ(names, value("SELECT string_agg(name, ',' ORDER BY name) FROM environments "
                           "WHERE team_id = " +
                           quoted(team_) + " AND name IN (" + wanted + ")"));
    // The total counts what the filters let through, not everything the team has.
    EXPECT_EQ(body["meta"]["total"], c.names.size());
  }

  const Uuid empty_team = add_team("Empty");
  auto none = list(empty_team);
  ASSERT_EQ(none.status, 200);
  // A team that exists but has no environments answers 200 with an empty array, not null and not a
  // 404.
  EXPECT_EQ(none.json(), (json{{"items", json::array()},
                               {"meta", {{"offset", 0}, {"limit", 50}, {"total", 0}}}}));

  expect_error(app_.request("GET", "/api/v1/teams/abc/environments", admin_), 400, "invalid_input",
               "invalid team_id");
  // Only the lower-case words used above are shown to work for active; "1" and "TRUE" are refused.
  // So are a limit that is not a number and a parameter given twice.
  for (std::string_view bad : {"active=1", "active=TRUE", "limit=ten", "offset=1&offset=2"}) {
    EXPECT_EQ(list(team_, bad).status, 400) << bad;
  }
}

TEST_F(EnvironmentEndpointsTest, ListIsForThoseWhoMayActInTheTeam) {
  add_environment(team_, "Production");
  const std::string member = member_token("mia", team_);
  const std::string outsider = member_token("otto", other_team_);
  // The plain member sees the list, so no administrator role is needed to read it.
  EXPECT_EQ(list(team_, "", member).json()["meta"]["total"], 1);
  auto refused = list(team_, "", outsider);
  expect_error(refused, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(refused.json()["code"], "policy_denied");
}

// --- update -------------------------------------------------------------------------------------

TEST_F(EnvironmentEndpointsTest, UpdateChangesWhatIsGivenAndRecordsEachRequest) {
  const Uuid id = add_environment(team_, "qa");
  add_environment(team_, "Production");

  // The values expected after the request, including those that the body leaves alone.
  struct Case {
    json body;
    std::string name;
    bool active;
    std::string type;
  };
  // The rows run in order against the same environment, so each expectation builds on the one
  // before. Active becomes false in the second row and stays so until the last sets it to true. A
  // null name leaves the name unchanged, just as an absent one does, and unknown members are
  // ignored.
  const std::vector<Case> cases = {
      {json::object(), "qa", true, "Development"},
      {json{{"active", false}}, "qa", false, "Development"},
      {json{{"name", "QA"}}, "QA", false, "Development"},  // its own name in other case
      {json{{"name", nullptr}, {"environmentType", repeated("t", 50)}}, "QA", false,
       repeated("t", 50)},
      {json{{"name", "   "}, {"environmentType", "Production"}}, "   ", false, "Production"},
      {json{{"name", "test"}, {"active", true}, {"extra", "ignored"}}, "test", true, "Production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = patch(id, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), environment_json(id, team_, c.name, c.active, c.type));
  }
  // Every accepted request is recorded, even the empty object that changes nothing, so the count
  // equals the number of rows.
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'environment_updated' "
                  "AND entity_type = 'environment' AND actor_name = 'admin' AND entity_id = '" +
                  id.to_string() + "'"),
            std::to_string(cases.size()));
  // The newest record belongs to the last row. It carries the new active value, which the record
  // of a creation does not.
  EXPECT_EQ(
      json::parse(value("SELECT metadata::text FROM activity_log WHERE activity_type = "
                        "'environment_updated' ORDER BY created_at DESC LIMIT 1")),
      (json{{"environment_id", id.to_string()}, {"environment_name", "test"}, {"active", true}}));
  // Descriptions use the name after the update: the third request renames qa to QA and is already
  // recorded as 'QA'.
  EXPECT_EQ(value("SELECT string_agg(description, ',' ORDER BY created_at) FROM activity_log "
                  "WHERE activity_type = 'environment_updated'"),
            "Updated environment 'qa',Updated environment 'qa',Updated environment 'QA',"
            "Updated environment 'QA',Updated environment '   ',Updated environment 'test'");
}

TEST_F(EnvironmentEndpointsTest, UpdateRefusalsWriteNothing) {
  const Uuid id = add_environment(team_, "qa");
  add_environment(team_, "Production");
  // In the other team, so that its name can be taken by this team at the end of the test.
  add_environment(other_team_, "staging");
  const std::string before = stored(team_);
  const Uuid missing = Uuid::v4();

  struct Case {
    std::string label;
    std::string target;
    json body;
    unsigned status;
    std::string message;
  };
  const std::string path = "/api/v1/environments/" + id.to_string();
  // Two rows pair a valid change of active with a type that is too long or a name that is taken.
  // The snapshot below would show active as false if the valid half had been written, so a request
  // is applied as a whole or not at all.
  const std::vector<Case> cases = {
      {"empty name", path, json{{"name", ""}}, 400, "Environment name cannot be empty"},
      {"name too long", path, json{{"name", repeated("n", 101)}}, 400,
       "Environment name must be at most 100 characters"},
      {"type too long", path, json{{"active", false}, {"environmentType", repeated("t", 51)}}, 400,
       "Environment type must be at most 50 characters"},
      {"taken in other case", path, json{{"name", "PRODUCTION"}, {"active", false}}, 409,
       "Environment with name 'PRODUCTION' already exists"},
      {"id", "/api/v1/environments/abc", json{{"name", "x"}}, 400, "invalid environment id"},
      {"unknown", "/api/v1/environments/" + missing.to_string(), json{{"active", false}}, 404,
       "Record not found for id " + missing.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = app_.request("PATCH", c.target, admin_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message);
  }
  // Text is not accepted for a boolean. Only the status is checked here, as no exact wording is
  // expected.
  EXPECT_EQ(patch(id, json{{"active", "no"}}).status, 400);
  EXPECT_EQ(stored(team_), before);
  EXPECT_EQ(environment_activities(), "0");
  // Another team's name is free.
  EXPECT_EQ(patch(id, json{{"name", "STAGING"}}).status, 200);
}

// --- delete -------------------------------------------------------------------------------------

TEST_F(EnvironmentEndpointsTest, DeleteRemovesAnUnusedEnvironmentAndRecordsIt) {
  const Uuid id = add_environment(team_, "qa");
  // A second environment in the same team, to show that the deletion is confined to the one named.
  const Uuid kept = add_environment(team_, "prod");
  auto reply = remove(id);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(stored(team_), "prod|true|Development");
  // The record still gives the id and name after the row itself is gone.
  EXPECT_EQ(value("SELECT activity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description FROM activity_log WHERE activity_type = 'environment_deleted'"),
            "environment_deleted|" + id.to_string() + "|admin|Deleted environment 'qa'");
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'environment_deleted'")),
            (json{{"environment_id", id.to_string()},
                  {"environment_name", "qa"},
                  {"team_id", team_.to_string()}}));

  // Unlike a rule group, an environment that is already deleted answers 404 the second time. The
  // count further down stays at one, so this attempt is not recorded.
  expect_error(remove(id), 404, "not_found", "Record not found for id " + id.to_string());
  expect_error(app_.request("DELETE", "/api/v1/environments/abc", admin_), 400, "invalid_input",
               "invalid environment id");
  EXPECT_EQ(environment_activities(), "1");
  EXPECT_EQ(get(kept).status, 200);
}

TEST_F(EnvironmentEndpointsTest, DeleteIsRefusedWithEveryBlockerKindInOrder) {
  // How many of each user to create. The zero defaults let a row name only what it needs;
  // designated initialisers must keep to the order in which the fields are declared.
  struct Use {
    int pipelines = 0;
    int flags = 0;
    int clients = 0;
  };
  struct Case {
    std::string label;
    Use use;
    std::string message;
    json blockers;
  };
  // Both ends are included: names("flag", 1, 10) runs from "flag-01" to "flag-10", in the same
  // two-digit form the rows are inserted with.
  auto names = [](std::string_view prefix, int from, int to) {
    json out = json::array();
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("{}-{:02}", prefix, i));
    return out;
  };
  // Blockers come in a fixed order: pipelines, flags, clients, with unused kinds left out. At most
  // ten names are listed while the count stays complete, so 15 flags read as ten keys "and 5
  // more", and 12 clients as ten names "and 2 more". Flags are given under "keys" and without
  // quotes in the message, the others under "names" and with quotes. The wording also follows
  // singular and plural.
  const std::vector<Case> cases = {
      {"one pipeline",
       {.pipelines = 1},
       "The environment cannot be deleted: used by pipeline 'pipe-01'",
       json::array({{{"kind", "pipelines"}, {"count", 1}, {"names", names("pipe", 1, 1)}}})},
      {"one flag and one client",
       {.flags = 1, .clients = 1},
       "The environment cannot be deleted: 1 flag has a stage in it (flag-01); "
       "1 client belongs to it ('client-01')",
       json::array({{{"kind", "flag_stages"}, {"count", 1}, {"keys", names("flag", 1, 1)}},
                    {{"kind", "clients"}, {"count", 1}, {"names", names("client", 1, 1)}}})},
      {"fifteen flags",
       {.flags = 15},
       "The environment cannot be deleted: 15 flags have stages in it (flag-01, flag-02, "
       "flag-03, flag-04, flag-05, flag-06, flag-07, flag-08, flag-09, flag-10 and 5 more)",
       json::array({{{"kind", "flag_stages"}, {"count", 15}, {"keys", names("flag", 1, 10)}}})},
      {"all three, many",
       {.pipelines = 2, .flags = 3, .clients = 12},
       "The environment cannot be deleted: used by 2 pipelines ('pipe-01', 'pipe-02'); "
       "3 flags have stages in it (flag-01, flag-02, flag-03); 12 clients belong to it "
       "('client-01', 'client-02', 'client-03', 'client-04', 'client-05', 'client-06', "
       "'client-07', 'client-08', 'client-09', 'client-10' and 2 more)",
       json::array({{{"kind", "pipelines"}, {"count", 2}, {"names", names("pipe", 1, 2)}},
                    {{"kind", "flag_stages"}, {"count", 3}, {"keys", names("flag", 1, 3)}},
                    {{"kind", "clients"}, {"count", 12}, {"names", names("client", 1, 10)}}})},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case in a team of its own, so that names may repeat across cases.
    const Uuid team = add_team(fmt::format("team-{}", ++serial));
    const Uuid id = add_environment(team, "prod");
    // Inserted in reverse so that the answer's order is the database's, not insertion order.
    for (int i = c.use.pipelines; i >= 1; --i) {
      add_pipeline_stage(team, id, fmt::format("pipe-{:02}", i));
    }
    // The two-digit numbers matter here: without them "flag-10" would sort before "flag-2", and
    // the first ten keys would be different ones.
    for (int i = c.use.flags; i >= 1; --i) add_flag_stage(team, id, fmt::format("flag-{:02}", i));
    for (int i = c.use.clients; i >= 1; --i) add_client(team, id, fmt::format("client-{:02}", i));

    auto reply = remove(id);
    expect_error(reply, 409, "conflict", c.message);
    EXPECT_EQ(reply.json()["code"], "environment_delete_blocked");
    // The same facts as in the message, in a form that can be read by a program, with nothing else
    // beside the blockers.
    EXPECT_EQ(reply.json()["details"], (json{{"blockers", c.blockers}}));
    // The environment can still be read, so the refusal left it in place.
    EXPECT_EQ(get(id).status, 200);
  }
  EXPECT_EQ(environment_activities(), "0");
}

// --- who may write ------------------------------------------------------------------------------

TEST_F(EnvironmentEndpointsTest, WritesAreForTeamAdminsOfTheTeam) {
  const Uuid id = add_environment(team_, "qa");
  const std::string team_admin = member_token("tess", team_, true);
  const std::string member = member_token("mia", team_);
  // A Team Admin, but of the other team, so the role by itself is not what grants the write. The
  // plain member covers the opposite case.
  const std::string outsider = member_token("otto", other_team_, true);

  // Neither token may do any of the three writes. The environment has to survive both rounds,
  // because the administrator of the team changes and deletes it afterwards.
  for (const auto& token : {member, outsider}) {
    EXPECT_EQ(create(team_, json{{"name", "new"}, {"active", true}}, token).status, 403);
    EXPECT_EQ(patch(id, json{{"active", false}}, token).status, 403);
    EXPECT_EQ(remove(id, token).status, 403);
  }
  EXPECT_EQ(stored(team_), "qa|true|Development");
  EXPECT_EQ(environment_activities(), "0");

  auto created = create(team_, json{{"name", "new"}, {"active", true}}, team_admin);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = "
                  "'environment_created'"),
            "tess");
  // The change has to come before the deletion, as both act on the same environment.
  EXPECT_EQ(patch(id, json{{"active", false}}, team_admin).status, 200);
  EXPECT_EQ(remove(id, team_admin).status, 204);
}

}  // namespace
}  // namespace quorvel::testing::environment_test
