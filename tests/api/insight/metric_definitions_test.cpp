// The metric definitions of a team over HTTP: creation with its trimming, type spellings and
// refusals in order, a taken key (also one taken by a transaction that commits first), a team
// that does not exist, the list, and who may create and list (through the guard, and the
// handler's own check for the callers the guard admits).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/insight/metric_definitions.hpp"
#include "rest/own_transaction.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::metric_definitions_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// GoogleTest builds a new fixture object for each test, so the teams, users and tokens below are
// set up anew every time. The four callers differ in one respect each: administrator, Team Admin
// of team_, member of team_ without that role, and Team Admin of other_team_. The handler tests
// further down derive from this class and look the users up by the names given here.
class MetricDefinitionsTest : public ::testing::Test {
 protected:
  // The initializers call into app_, so app_ has to be constructed before them. The flag at the
  // end of member_token() separates the Team Admins (true) from the plain member (false).
  MetricDefinitionsTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        admin_(app_.admin_token()),
        team_admin_(team_member_fixture::member_token(app_, "lead", team_, true)),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)),
        outsider_(team_member_fixture::member_token(app_, "stranger", other_team_, true)) {}

  // Without a token the request is sent as the administrator, so tests about bodies and keys do
  // not depend on team roles.
  HttpReply create(const Uuid& team, const json& body, std::optional<std::string> token = {}) {
    return create_at(team.to_string(), body, std::move(token));
  }
  // Takes the path segment as raw text, which lets a test send something that is not a UUID, such
  // as "payments". create() goes through here with the UUID's own text.
  HttpReply create_at(std::string_view team, const json& body,
                      std::optional<std::string> token = {}) {
    return app_.request("POST", fmt::format("/api/v1/teams/{}/metrics", team),
                        token.value_or(admin_), body);
  }
  HttpReply list(const Uuid& team, std::optional<std::string> token = {}) {
    return app_.request("GET", fmt::format("/api/v1/teams/{}/metrics", team.to_string()),
                        token.value_or(admin_));
  }

  // A body with the three required fields and nothing else: description, unit and criteria are
  // left out, so a test that needs them adds them through with().
  static json definition(std::string key, std::string type = "NUMERIC") {
    return json{{"key", std::move(key)}, {"name", "A metric"}, {"metricType", std::move(type)}};
  }
  // update() overwrites top-level keys that exist and adds the others. So {{"key", 5}} replaces
  // the key, while {{"metric_type", "NUMERIC"}} puts a second spelling beside "metricType". The
  // body is taken by value, so the caller's object stays as it was.
  static json with(json body, const json& more) {
    body.update(more);
    return body;
  }

  // Reads one column of a metric of team_ as text. "<null>" stands for no value, which keeps a
  // NULL apart from an empty string. Column and key are pasted into the SQL as they are, so pass
  // plain words without quotes.
  std::string stored(std::string_view column, std::string_view key) {
    return app_
        .scalar(fmt::format("SELECT {}::text FROM metrics WHERE team_id = {} AND key = '{}'",
                            column, quoted(team_), key))
        .value_or("<null>");
  }
  // The count comes back as text and is compared as text. "?" equals no number, so a count that
  // cannot be read fails the expectation.
  std::string metrics_of(const Uuid& team) {
    return app_.scalar(fmt::format("SELECT count(*) FROM metrics WHERE team_id = {}", quoted(team)))
        .value_or("?");
  }

  // Must stay the first member: members are constructed in declaration order and the ones below
  // are filled through app_. It is also destroyed last.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  std::string admin_;
  std::string team_admin_;
  std::string member_;
  std::string outsider_;
};

// Follows one full body from request to answer to table. Key, name and unit lose the white space
// around them, including the wide space U+3000 before the name, while the description keeps its
// own. The unknown "colour" is ignored.
TEST_F(MetricDefinitionsTest, ACreatedMetricIsTrimmedStoredAndAnsweredInItsOrder) {
  auto reply = create(team_, json{{"key", "  signup \t"},
                                  {"name", "\u3000Sign-up "},
                                  {"description", "  as typed  "},
                                  {"metricType", "conversion"},
                                  {"unit", " users "},
                                  {"successCriteria", {{"goal", "up"}}},
                                  {"colour", "ignored"}});
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const json body = reply.json();
  const std::string id = body.value("id", "");
  // Parsing the id and printing it again must give the same text, so the answer carries the UUID
  // in the form to_string() writes.
  EXPECT_EQ(Uuid::parse(id).value().to_string(), id);
  // Compared as raw text, because a parsed json object sorts its keys and would hide the order of
  // the members. The closing brace after "unit" also shows that neither the criteria nor "colour"
  // is answered.
  EXPECT_EQ(reply.body, fmt::format(R"({{"id":"{}","key":"signup","name":"Sign-up",)"
                                    R"("description":"  as typed  ","metricType":"CONVERSION",)"
                                    R"("unit":"users"}})",
                                    id));
  // The two sides differ in case: the table holds "conversion" where the answer says "CONVERSION".
  EXPECT_EQ(stored("metric_type", "signup"), "conversion");
  // The space after the colon is how PostgreSQL prints jsonb.
  EXPECT_EQ(stored("success_criteria", "signup"), R"({"goal": "up"})");

  // An empty description stays empty; a blank unit and absent criteria are none. Criteria of
  // any shape are kept and never answered.
  for (const auto& [key, criteria] : std::vector<std::pair<std::string, json>>{
           {"views", json::array({1, 2})}, {"score", 0.5}, {"spent", nullptr}}) {
    // Uses the second key names, metric_type and success_criteria, which the first request did
    // not, together with a capitalised type.
    auto more = create(team_, json{{"key", key},
                                   {"name", "n"},
                                   {"description", ""},
                                   {"metric_type", "Duration"},
                                   {"unit", "   "},
                                   {"success_criteria", criteria}});
    ASSERT_EQ(more.status, 201u) << key << more.body;
    EXPECT_EQ(more.json()["description"], "") << key;
    EXPECT_EQ(more.json()["unit"], nullptr) << key;
    EXPECT_EQ(more.json()["metricType"], "DURATION") << key;
    EXPECT_FALSE(more.json().contains("successCriteria")) << key;
    // A JSON null is stored as SQL NULL. Had it been kept as a JSON value, the column's text would
    // be "null" and not "<null>".
    if (criteria.is_null()) {
      EXPECT_EQ(stored("success_criteria", key), "<null>");
    } else {
      // Both sides are compared as JSON values, so the spacing of the stored text, as in "[1, 2]",
      // does not matter.
      EXPECT_EQ(json::parse(stored("success_criteria", key)), criteria) << key;
    }
    EXPECT_EQ(stored("unit", key), "<null>") << key;
  }
  // An empty description is a value of its own, unlike a blank unit. The next request leaves the
  // description out, and that gives null in the answer and NULL in the table.
  EXPECT_EQ(stored("description", "views"), "");
  auto bare = create(team_, definition("bare"));
  ASSERT_EQ(bare.status, 201u) << bare.body;
  EXPECT_EQ(bare.json()["description"], nullptr);
  EXPECT_EQ(stored("description", "bare"), "<null>");
}

// Three types in three spellings: upper case, capitalised and lower case. The answer is in upper
// case whichever was sent.
TEST_F(MetricDefinitionsTest, NineSpellingsOfTheThreeTypesAreRead) {
  const struct {
    const char* word;
    const char* answered;
  } accepted[] = {
      {"CONVERSION", "CONVERSION"}, {"Conversion", "CONVERSION"}, {"conversion", "CONVERSION"},
      {"NUMERIC", "NUMERIC"},       {"Numeric", "NUMERIC"},       {"numeric", "NUMERIC"},
      {"DURATION", "DURATION"},     {"Duration", "DURATION"},     {"duration", "DURATION"},
  };
  int index = 0;
  for (const auto& a : accepted) {
    // The counter gives the keys m0 to m8. With one key for all, the second request would be
    // refused as a conflict before showing anything about the type.
    auto reply = create(team_, definition("m" + std::to_string(index++), a.word));
    ASSERT_EQ(reply.status, 201u) << a.word << reply.body;
    EXPECT_EQ(reply.json()["metricType"], a.answered) << a.word;
  }
  // These sit close to the accepted words: a letter too many, mixed case inside the word, a
  // leading space (the type is not trimmed as the key is), an empty text, and JSON values that are
  // not text.
  for (const json& refused : {json("CONVERSIONS"), json("cONVERSION"), json("numerIC"),
                              json(" numeric"), json(""), json(2), json(nullptr)}) {
    // with() replaces the type "x" by the value under test. Only the status and the error name are
    // checked, so the wording may differ between a wrong word and a wrong JSON type.
    auto reply = create(team_, with(definition("refused", "x"), {{"metricType", refused}}));
    EXPECT_EQ(reply.status, 400u) << refused.dump() << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << refused.dump();
  }
  // The nine accepted metrics and none of the refused ones.
  EXPECT_EQ(metrics_of(team_), "9");
}

TEST_F(MetricDefinitionsTest, RefusalsComeInTheirOrderAndStoreNothing) {
  // The first case breaks two rules at once, and its message shows that the key is judged before
  // the name. The length cases go one past their limits: 101 for 100, 201 for 200 and 51 for 50.
  const struct {
    const char* name;
    std::string team;
    json body;
    unsigned status;
    std::string message;
  } cases[] = {
      {"key and name blank", team_.to_string(),
       json{{"key", "  "}, {"name", " "}, {"metricType", "NUMERIC"}}, 400,
       "metric key cannot be empty"},
      {"name empty", team_.to_string(), json{{"key", "k"}, {"name", ""}, {"metricType", "NUMERIC"}},
       400, "metric name cannot be empty"},
      {"key too long", team_.to_string(), definition(std::string(101, 'k')), 400,
       "key must be 100 characters or fewer"},
      {"name too long", team_.to_string(),
       json{{"key", "k"}, {"name", std::string(201, 'n')}, {"metricType", "NUMERIC"}}, 400,
       "name must be 200 characters or fewer"},
      {"unit too long", team_.to_string(), with(definition("k"), {{"unit", std::string(51, 'u')}}),
       400, "unit must be 50 characters or fewer"},
      {"team not a UUID", "payments", definition("k"), 400, "invalid team_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the message as well as the status. The cases share the status 400 and the error name,
    // so the message alone tells which rule refused.
    expect_error(create_at(c.team, c.body), c.status, "invalid_input", c.message);
  }

  // The body is read before the path: a bad body on a bad path is the body's refusal.
  const struct {
    const char* name;
    // Each body is wrong in its shape: a required key missing, a value of the wrong JSON type, or
    // one field given under both of its names.
    json body;
  } unreadable[] = {
      {"no key", json{{"name", "n"}, {"metricType", "NUMERIC"}}},
      {"key not a string", with(definition("k"), {{"key", 5}})},
      {"no type", json{{"key", "k"}, {"name", "n"}}},
      {"both type keys", with(definition("k"), {{"metric_type", "NUMERIC"}})},
      {"both criteria keys",
       with(definition("k"), {{"successCriteria", 1}, {"success_criteria", 1}})},
      {"description a number", with(definition("k"), {{"description", 1}})},
  };
  for (const auto& u : unreadable) {
    auto reply = create_at("payments", u.body);
    EXPECT_EQ(reply.status, 400u) << u.name << reply.body;
    // The path is bad in these requests too. A message other than the path's shows that the body
    // was judged first.
    EXPECT_NE(reply.json().value("message", ""), "invalid team_id") << u.name;
  }
  // Sent through the client directly so that the test chooses the Content-Type. Team, token and
  // body are good, which leaves text/plain as the reason for the refusal.
  auto plain =
      app_.client().request("POST", fmt::format("/api/v1/teams/{}/metrics", team_.to_string()),
                            {{"Authorization", "Bearer " + admin_}, {"Content-Type", "text/plain"}},
                            definition("k").dump());
  EXPECT_EQ(plain.status, 400u) << plain.body;
  // Covers the whole test: none of the refusals above left a row behind.
  EXPECT_EQ(metrics_of(team_), "0");
}

TEST_F(MetricDefinitionsTest, AKeyIsTakenOncePerTeamExactlyAsWritten) {
  // Stored as "signup". The next key, "signup\t", is trimmed to the same text before it is
  // compared, so it meets this one and the refusal names the trimmed key.
  ASSERT_EQ(create(team_, definition(" signup ")).status, 201u);
  expect_error(create(team_, definition("signup\t")), 409, "conflict", "signup");
  EXPECT_EQ(create(team_, definition("Signup")).status, 201u) << "letter case makes another key";
  // Keys are unique within a team, so the other team can use the same one.
  EXPECT_EQ(create(other_team_, definition("signup")).status, 201u);
  // "signup" and "Signup"; the refused second "signup" added nothing.
  EXPECT_EQ(metrics_of(team_), "2");

  // A team that does not exist is a missing record.
  const Uuid nowhere = Uuid::v4();
  expect_error(create(nowhere, definition("signup")), 404, "not_found",
               "Record not found for id " + nowhere.to_string());
}

TEST_F(MetricDefinitionsTest, AKeyStoredMeanwhileByAnotherTransactionIsTheSameConflict) {
  // Another transaction holds the key uncommitted: the request's own check cannot see it, and
  // its insert waits on the key until that transaction commits.
  auto holder = app_.pool()->begin();
  // Checked before the second thread starts, so a failure here can leave the test with nothing
  // waiting on it.
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(
      holder->exec("INSERT INTO metrics (team_id, key, name, metric_type) "
                   "VALUES ($1, 'race', 'first', 'numeric')",
                   team_));
  // The request runs on its own thread because it blocks until holder commits. Do not put an
  // ASSERT between here and the commit: an early return would destroy racing first, whose
  // destructor waits for the request, while the request waits for holder, which is destroyed after
  // it.
  auto racing = std::async(std::launch::async, [&] {
    return app_.request("POST", fmt::format("/api/v1/teams/{}/metrics", team_.to_string()), admin_,
                        definition("race"));
  });
  bool waiting = false;
  // Looks up to 1000 times with 10 ms between, so about ten seconds before giving up. The loop
  // ends as soon as the wait is seen.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    // This query contains the searched text itself, but it is running and not waiting on a lock,
    // so the first condition keeps it out of the count. current_database() leaves out sessions of
    // other databases on the same server.
    auto blocked = app_.pool()->exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND datname = current_database() AND query LIKE '%INSERT INTO metrics%'");
    // A poll that fails counts as not waiting yet, and the loop tries again.
    waiting = blocked && (*blocked)[0][0].as<long>() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Committed whatever happened, so that the request can end.
  const bool committed = holder->commit().has_value();
  // Has to come after the commit, since get() blocks until the request has its answer.
  const HttpReply answer = racing.get();
  // Without an observed wait the test would prove nothing: a request that started late could find
  // the committed key through its own check and answer the same 409.
  ASSERT_TRUE(waiting) << "the request's insert never waited on the key";
  ASSERT_TRUE(committed);
  expect_error(answer, 409, "conflict", "race");
  // The other transaction's row is kept; the request would have stored the name "A metric".
  EXPECT_EQ(stored("name", "race"), "first");
}

TEST_F(MetricDefinitionsTest, TheListHoldsTheTeamsMetricsNewestFirst) {
  auto empty = list(team_);
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // A team without metrics gets an empty array, neither null nor a missing member.
  EXPECT_EQ(empty.body, R"({"items":[]})");
  for (const char* key : {"first", "second"})
    ASSERT_EQ(create(team_, definition(key)).status, 201u);
  // Moves "first" an hour back, so the order does not rest on two creation times that lie close
  // together.
  app_.execute(
      fmt::format("UPDATE metrics SET created_at = now() - interval '1 hour' WHERE key = 'first' "
                  "AND team_id = {}",
                  quoted(team_)));
  // Must not show up in the list of team_, which is expected to hold two items.
  ASSERT_EQ(create(other_team_, definition("elsewhere")).status, 201u);

  // Read as a member without Team Admin, since listing does not need that role.
  auto reply = list(team_, member_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json items = reply.json()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["key"], "second");
  EXPECT_EQ(items[1]["key"], "first");
  // Equality of the whole object also rules out extra members, such as criteria. The id is copied
  // from the answer because the test does not know it beforehand.
  EXPECT_EQ(items[1], (json{{"id", items[1]["id"]},
                            {"key", "first"},
                            {"name", "A metric"},
                            {"description", nullptr},
                            {"metricType", "NUMERIC"},
                            {"unit", nullptr}}));
  expect_error(app_.request("GET", "/api/v1/teams/payments/metrics", admin_), 400, "invalid_input",
               "invalid team_id");
}

TEST_F(MetricDefinitionsTest, MembersListAndTeamAdminsCreateInTheirOwnTeamOnly) {
  const struct {
    const char* name;
    // Points at the fixture's token, which outlives this table.
    const std::string* token;
    unsigned create_status;
    unsigned list_status;
    std::string refusal;
  } callers[] = {
      {"administrator", &admin_, 201, 200, ""},
      {"Team Admin of the team", &team_admin_, 201, 200, ""},
      {"member without Team Admin", &member_, 403, 200, "team_admin_role_required"},
      {"Team Admin of another team", &outsider_, 403, 403, "team_membership_required"},
  };
  int index = 0;
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    // The keys by-0 to by-3 are all different, so a refusal cannot come from a key already taken.
    auto created = create(team_, definition("by-" + std::to_string(index++)), *c.token);
    EXPECT_EQ(created.status, c.create_status) << created.body;
    // The message separates the two refusals: the member lacks the role, the outsider lacks the
    // team.
    if (c.create_status == 403) {
      EXPECT_EQ(created.json()["code"], "policy_denied");
      EXPECT_EQ(created.json()["message"], c.refusal);
    }
    auto listed = list(team_, *c.token);
    EXPECT_EQ(listed.status, c.list_status) << listed.body;
    if (c.list_status == 403) expect_error(listed, 403, "forbidden", "team_membership_required");
  }
  // One metric from the administrator and one from the Team Admin of the team.
  EXPECT_EQ(metrics_of(team_), "2");
  // Sent without a token: a caller who is not known gets 401, where a known one without the right
  // gets 403.
  EXPECT_EQ(app_.request("GET", fmt::format("/api/v1/teams/{}/metrics", team_.to_string())).status,
            401u);
}

// The handler with the caller the guard would have left, for the callers the guard lets through
// and the handler must still judge.
class MetricDefinitionHandlerTest : public MetricDefinitionsTest {
 protected:
  // Runs the route's handler directly, with no router or guard before it. What those would have
  // prepared, the path parameter and the caller, is therefore put into the context by hand.
  http::HandlerResult call_create(const std::optional<logic::AuthenticatedUser>& caller,
                                  const Uuid& team, const json& body) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = fmt::format("/api/v1/teams/{}/metrics", team.to_string());
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
    http::RequestContext context(request, app_.state());
    context.set_params({{"team_id", team.to_string()}});
    // With no caller the extension stays unset, which is how the anonymous case is made.
    if (caller) context.set_extension(*caller);
    for (const auto& route : rest::metric_definition_routes()) {
      // The route is found by its operation name, so its place in the table may change.
      if (route.operation == "create_metric") return route.handler(context);
    }
    // ADD_FAILURE() marks the test as failed but does not leave the function, so an error still
    // has to be returned.
    ADD_FAILURE() << "no create_metric route";
    return std::unexpected(rest::ApiError::internal());
  }

  // Takes the user's id from the database, so the caller matches a real user with real
  // memberships. The name must be one the fixture created, such as "dev" or "stranger"; value()
  // throws if there is no such user.
  logic::AuthenticatedUser caller_named(std::string_view name) {
    const auto id = app_.scalar(fmt::format("SELECT id FROM users WHERE username = '{}'", name));
    return logic::AuthenticatedUser{.user_id = Uuid::parse(id.value()).value(),
                                    .username = std::string(name)};
  }
};

TEST_F(MetricDefinitionHandlerTest, TheHandlerJudgesTheCallerInThePathsTeam) {
  // A member without Team Admin acts in the team: the guard refuses them, the handler does not.
  auto by_member = call_create(caller_named("dev"), team_, definition("mine"));
  // Comes before the result is dereferenced, and prints the handler's own message on failure.
  ASSERT_TRUE(by_member.has_value()) << by_member.error().message();
  EXPECT_EQ(by_member->status, 201u);

  // This caller is a Team Admin, but of the other team, and the role does not carry over to the
  // team in the path.
  auto by_stranger = call_create(caller_named("stranger"), team_, definition("theirs"));
  ASSERT_FALSE(by_stranger.has_value());
  EXPECT_EQ(by_stranger.error().status_code(), 403u);
  EXPECT_EQ(by_stranger.error().code(), "policy_denied");
  EXPECT_EQ(by_stranger.error().message(), "team_membership_required");

  // Without a caller the handler itself answers 401, even though no guard ran.
  auto anonymous = call_create(std::nullopt, team_, definition("nobody"));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().status_code(), 401u);
  EXPECT_EQ(anonymous.error().message(), "User authentication not found");
  // "mine" is stored; "theirs" and "nobody" are not.
  EXPECT_EQ(metrics_of(team_), "1");
}

TEST_F(MetricDefinitionHandlerTest, AFailedCommitIsTheGenericServerError) {
  // A statement of the change failed but the change reports success: PostgreSQL would turn the
  // COMMIT into a rollback, which the transaction reports as a failed commit.
  LogCapture logs;
  // The insert's type 'x' is none of the three stored types, and its result is dropped on purpose.
  // Returning 1 claims success, so the outcome must come from the commit and the 1 must not reach
  // the caller.
  auto outcome = rest::in_own_transaction(app_.state(), [&](db::Tx& tx) -> Result<int> {
    (void)tx.exec(
        "INSERT INTO metrics (team_id, key, name, metric_type) VALUES ($1, 'k', 'n', 'x')", team_);
    return 1;
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().status_code(), 500u);
  // The caller sees the generic text, while the cause goes to the log, which is checked next.
  EXPECT_EQ(outcome.error().message(), "Internal server error");
  bool logged = false;
  for (const auto& record : logs.records()) {
    // Once true it stays true, so other records before or after the expected one do not matter.
    logged = logged || record.message.starts_with("Failed to commit transaction: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(metrics_of(team_), "0");
}

}  // namespace
}  // namespace quorvel::testing::metric_definitions_test
