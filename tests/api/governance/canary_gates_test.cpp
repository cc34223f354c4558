// The canary gate endpoints over HTTP through the whole chain: a replacement with its checks in
// order, trimming and direction words, answered in body order and recorded; the empty list; who
// may replace, list and analyse (members, outsiders, system clients, which may not arm a gate);
// analyses that pass, regress or lack samples under every rollback choice; and a gate's history
// kept across an edit of its settings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::canary_gates_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// One gate as the body carries it: signup, control against treatment, no rollback of its own.
json gate_body(json extra = json::object()) {
  json gate = {{"metricKey", "signup"},
               {"baselineVariant", "control"},
               {"canaryVariant", "treatment"},
               {"direction", "HIGHER_IS_BETTER"},
               {"thresholdPct", 5},
               {"minSampleSize", 100},
               {"windowMinutes", 60},
               {"autoRollbackOnFail", false},
               {"enabled", true}};
  // Keys named in extra replace the defaults and new ones are added, so a case spells out just
  // what differs. The default body has no rollbackInMinutes key at all.
  gate.update(extra);
  return gate;
}

// Taking a vector keeps the shape certain: one gate becomes a list of one, and empty braces become
// an empty list rather than null or an object.
json gates_body(std::vector<json> gates) { return json{{"gates", gates}}; }

// The flag's key is kept beside the ids because metric rows refer to a flag by key, while the gate
// answers and the activity log use ids.
struct Stage {
  Uuid feature;
  Uuid stage;
  std::string key;
};

// One application and one set of teams, tokens and metric serve the whole suite. Tests stay apart
// by making their own flag and stage with add_stage, so any count read from a shared table has to
// be narrowed to that stage, flag or gate.
class CanaryGatesTest : public ::testing::Test {
 protected:
  // The order matters: the environment and metrics refer to the teams, and the tokens are made
  // through app_ for teams that must already exist.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Checkout"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    environment_ = new Uuid(Uuid::v4());
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'production', TRUE, {})",
        quoted(*environment_), quoted(*team_)));
    // The team defines 'signup' and the other team alone defines 'revenue', which gives the
    // refusals a metric that exists but is out of reach. The id of 'signup' is kept because
    // add_conversions writes it into its rows.
    metric_ = new Uuid(Uuid::v4());
    app_->execute(fmt::format(
        "INSERT INTO metrics (id, team_id, key, name, metric_type) VALUES ({}, {}, 'signup', "
        "'Sign-up', 'conversion'), (gen_random_uuid(), {}, 'revenue', 'Revenue', 'numeric')",
        quoted(*metric_), quoted(*team_), quoted(*other_team_)));
    // The last argument of member_token separates Team Admins (true) from plain members (false).
    // The user names matter too: "lead" is expected later as the actor in the activity log. The
    // two clients of the team hold one scope each, so a test can tell writing from reading.
    tokens_ = new Tokens{
        .admin = app_->admin_token(),
        .team_admin = team_member_fixture::member_token(*app_, "lead", *team_, true),
        .member = team_member_fixture::member_token(*app_, "dev", *team_, false),
        .outsider = team_member_fixture::member_token(*app_, "stranger", *other_team_, true),
        .writer = system_client_token(*team_, "deployer", "flag:write"),
        .reader = system_client_token(*team_, "dashboard", "admin:read"),
        .foreign_writer = system_client_token(*other_team_, "intruder", "flag:write"),
    };
  }
  // Released in the reverse of the order they were made, with the application last.
  static void TearDownTestSuite() {
    delete tokens_;
    delete metric_;
    delete environment_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // The client is created through the public endpoint with the administrator's token, so its scope
  // is enforced as for any other client. gtest's ASSERT macros cannot be used in a function that
  // returns a value, hence EXPECT here; a reply without a token yields an empty string.
  static std::string system_client_token(const Uuid& team, std::string_view name,
                                         std::string_view scope) {
    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto reply = app_->request(
        "POST", fmt::format("/api/v1/teams/{}/system-clients", team.to_string()),
        app_->admin_token(), json{{"name", name}, {"expiresAt", expires}, {"scopes", {scope}}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json().value("token", "");
  }

  // A fresh flag of the team with one stage in production.
  static Stage add_stage() {
    // The counter lives as long as the process, so keys run flag-1, flag-2 and so on across tests
    // that share one database.
    static int flags = 0;
    Stage made{.feature = Uuid::v4(), .stage = Uuid::v4(), .key = fmt::format("flag-{}", ++flags)};
    // The columns for the kill switch and for active are not named here, so a new flag takes their
    // defaults. flag_state reads those as "t/t" until a rollback happens.
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES ({}, "
        "'{}', 'Simple', {}, 'active')",
        quoted(made.feature), made.key, quoted(*team_)));
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', false)",
        quoted(made.stage), quoted(made.feature), quoted(*environment_)));
    return made;
  }

  // This hour's conversions of a variant of the flag.
  static void add_conversions(const Stage& stage, std::string_view variant, long samples,
                              long conversions) {
    // The bucket is the start of the current hour, less than 60 minutes before the insert, which
    // matches the window of a default gate. The value of a variant is conversions over samples: 90
    // of 1000 gives 0.09.
    app_->execute(fmt::format(
        "INSERT INTO metric_aggregations (metric_id, feature_key, environment_id, variant, "
        "time_bucket, sample_size, conversion_count) VALUES ({}, '{}', {}, '{}', "
        "date_trunc('hour', now()), {}, {})",
        quoted(*metric_), stage.key, quoted(*environment_), variant, samples, conversions));
  }

  // Two forms of the same call: this one for a real stage, put_at for a path text that may not be
  // a UUID.
  static HttpReply put(const Uuid& stage, const json& body, const std::string& token) {
    return put_at(stage.to_string(), body, token);
  }
  static HttpReply put_at(std::string_view stage, const json& body, const std::string& token) {
    return app_->request("PUT", fmt::format("/api/v1/stages/{}/canary-gates", stage), token, body);
  }
  static HttpReply get(std::string_view stage, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/stages/{}/canary-gates", stage), token);
  }
  // An absent body is not the same as an empty object. The endpoint refuses the first with 400 and
  // takes the second as an analysis without a rollback choice.
  static HttpReply analyze(std::string_view gate, std::optional<json> body,
                           const std::string& token) {
    return app_->request("POST", fmt::format("/api/v1/canary-gates/{}/analyze", gate), token,
                         std::move(body));
  }

  // The stage's gates through the endpoint, as the admin sees them.
  static json gates_of(const Stage& stage) {
    // The administrator is used because that token reads stages of any team, so a test about
    // someone else's rights can still look at the true state.
    auto reply = get(stage.stage.to_string(), tokens_->admin);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  }
  // One gate of a fresh stage, made by the admin; its answer.
  static json add_gate(const Stage& stage, json extra = json::object()) {
    // The endpoint replaces the stage's whole list, so calling this on a stage that already has
    // gates would drop those with other texts. It also leaves one replacement record, which later
    // counts include. On a refusal, at(0) throws and the test fails there.
    auto reply = put(stage.stage, gates_body({gate_body(std::move(extra))}), tokens_->admin);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().at(0);
  }

  // Results are compared as text, so counts are written "1" rather than 1. An absent result
  // becomes "<null>", which fails a comparison readably instead of throwing.
  static std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // Counts accepted replacements of this stage, one per request however many gates it carried.
  static std::string replaced_records(const Stage& stage) {
    return value(
        fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                    "'canary_gates_replaced' AND entity_id = '{}'",
                    stage.stage.to_string()));
  }
  // PostgreSQL prints booleans here as t and f, the kill switch column first: "t/t" is a running
  // flag and "f/f" one that a rollback has switched off.
  static std::string flag_state(const Stage& stage) {
    return value(fmt::format(
        "SELECT concat_ws('/', kill_switch_enabled, active) FROM features WHERE id = {}",
        quoted(stage.feature)));
  }

  // The designated initialisers in SetUpTestSuite must follow the order of these fields, so a new
  // token needs the same place in both.
  struct Tokens {
    std::string admin, team_admin, member, outsider, writer, reader, foreign_writer;
  };
  // Pointers delay construction to SetUpTestSuite. Static objects would be built before main,
  // ahead of the test framework's own setup.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Uuid* environment_;
  static Uuid* metric_;
  static Tokens* tokens_;
};

TestApp* CanaryGatesTest::app_ = nullptr;
Uuid* CanaryGatesTest::team_ = nullptr;
Uuid* CanaryGatesTest::other_team_ = nullptr;
Uuid* CanaryGatesTest::environment_ = nullptr;
Uuid* CanaryGatesTest::metric_ = nullptr;
CanaryGatesTest::Tokens* CanaryGatesTest::tokens_ = nullptr;

TEST_F(CanaryGatesTest, ReplacementAnswersTheGatesInBodyOrderTrimmed) {
  const Stage stage = add_stage();
  // The two gates share metric and baseline and differ in the canary alone. The first carries
  // stray spaces and a tab that must be gone from the answer, and a null delay; the second carries
  // a key the endpoint does not know, which is ignored.
  auto reply = put(stage.stage,
                   gates_body({gate_body({{"metricKey", "  signup "},
                                          {"baselineVariant", " control"},
                                          {"canaryVariant", "treatment\t"},
                                          {"thresholdPct", 0},
                                          {"rollbackInMinutes", nullptr}}),
                               gate_body({{"canaryVariant", "Control"},
                                          {"direction", "LOWER_IS_BETTER"},
                                          {"thresholdPct", 2.5},
                                          {"autoRollbackOnFail", true},
                                          {"rollbackInMinutes", 15},
                                          {"enabled", false},
                                          {"colour", "ignored"}})}),
                   tokens_->team_admin);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  const json answer = reply.json();
  ASSERT_EQ(answer.size(), 2u);

  // Key order is read from the ordered parse, since the plain json used for the value checks sorts
  // its keys.
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  for (const auto& item : ordered.at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "stageId", "featureId", "environmentId", "metricKey", "baselineVariant",
                "canaryVariant", "direction", "thresholdPct", "minSampleSize", "windowMinutes",
                "autoRollbackOnFail", "rollbackInMinutes", "enabled", "createdAt", "updatedAt"}));

  const json& first = answer[0];
  EXPECT_EQ(first["stageId"], stage.stage.to_string());
  EXPECT_EQ(first["featureId"], stage.feature.to_string());
  EXPECT_EQ(first["environmentId"], environment_->to_string());
  EXPECT_EQ(first["metricKey"], "signup");
  EXPECT_EQ(first["baselineVariant"], "control");
  EXPECT_EQ(first["canaryVariant"], "treatment");
  EXPECT_EQ(first["direction"], "HIGHER_IS_BETTER");
  // Zero is the lowest threshold accepted. JSON numbers compare by value here, so the integer 0
  // sent and 0.0 are equal.
  EXPECT_EQ(first["thresholdPct"], 0.0);
  EXPECT_EQ(first["rollbackInMinutes"], nullptr);
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  EXPECT_TRUE(first["createdAt"].get<std::string>().ends_with("Z"));

  const json& second = answer[1];
  // "Control" passes the rule that baseline and canary must differ, as the comparison respects
  // letter case.
  EXPECT_EQ(second["canaryVariant"], "Control") << "letter case makes another variant";
  EXPECT_EQ(second["direction"], "LOWER_IS_BETTER");
  EXPECT_EQ(second["thresholdPct"], 2.5);
  EXPECT_EQ(second["autoRollbackOnFail"], true);
  EXPECT_EQ(second["rollbackInMinutes"], 15);
  EXPECT_EQ(second["enabled"], false);
  // Gates created by one request share one timestamp, so creation time cannot tell their order.
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_NE(second["id"], first["id"]);

  // Arrays compare element by element, so this also proves that reading returns the gates in the
  // order of the body.
  EXPECT_EQ(gates_of(stage), answer);
  // Two gates came in one request and leave a single record.
  EXPECT_EQ(replaced_records(stage), "1");
  // The record names the person who asked and the team that owns the stage, joined here as "lead|"
  // and the team id.
  EXPECT_EQ(value(fmt::format("SELECT concat_ws('|', actor_name, team_id) FROM activity_log "
                              "WHERE activity_type = 'canary_gates_replaced' AND entity_id = '{}'",
                              stage.stage.to_string())),
            "lead|" + team_->to_string());
}

TEST_F(CanaryGatesTest, EmptyListEmptiesTheStageWithARecord) {
  const Stage stage = add_stage();
  // A stage that exists without gates answers an empty list, not an error.
  EXPECT_EQ(gates_of(stage), json::array()) << "a stage without gates";
  add_gate(stage);

  auto reply = put(stage.stage, gates_body({}), tokens_->admin);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json(), json::array());
  EXPECT_EQ(gates_of(stage), json::array());
  // One record comes from add_gate and one from the emptying, so clearing a list is logged like
  // any other replacement.
  EXPECT_EQ(replaced_records(stage), "2");
  // Newest first picks the record of the emptying. The earlier one, from add_gate, would show the
  // opposite: nothing before and one gate after.
  const json metadata = json::parse(value(
      fmt::format("SELECT metadata::text FROM activity_log WHERE activity_type = "
                  "'canary_gates_replaced' AND entity_id = '{}' ORDER BY created_at DESC LIMIT 1",
                  stage.stage.to_string())));
  EXPECT_EQ(metadata["before"].size(), 1u);
  EXPECT_EQ(metadata["after"], json::array());
  EXPECT_EQ(metadata["feature_id"], stage.feature.to_string());
}

// Every refusal, in the order the checks run; none changes the stage's gates or writes a record.
TEST_F(CanaryGatesTest, RefusalsComeInOrderAndChangeNothing) {
  const Stage stage = add_stage();
  const json kept = add_gate(stage);
  const std::string id = stage.stage.to_string();
  const std::string missing = Uuid::v4().to_string();
  // Built separately because gate_body can add or replace keys but not leave one out.
  json missing_key = gate_body();
  missing_key.erase("enabled");
  const std::string body_refusal = "Failed to deserialize the JSON body into the target type: ";

  // The stage is text so that a case can send "nope", and the name appears in the failure output
  // through SCOPED_TRACE.
  struct Case {
    const char* name;
    std::string stage;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // The first case is wrong twice, in body and stage id, and the body's error wins. With a sound
  // body, "nope" fails as an id, and an unknown id as a missing stage. The gates' values follow.
  // Texts are trimmed before they are judged, so " control" equals the baseline. The last case
  // differs in threshold, 9 against 5, yet is a duplicate because the three texts alone identify a
  // gate. In the case of a valid gate followed by a blank canary, the good one must not be stored
  // either.
  const std::vector<Case> cases = {
      {"no gates key, and no stage id either", "nope", json{{"gate", json::array()}}, 400,
       "invalid_input", body_refusal + "missing field `gates`"},
      {"a direction in lower case", id,
       gates_body({gate_body({{"direction", "higher_is_better"}})}), 400, "invalid_input",
       body_refusal + "unknown variant `higher_is_better`, expected one of `HIGHER_IS_BETTER`, "
                      "`LOWER_IS_BETTER`"},
      {"a missing gate key", id, gates_body({missing_key}), 400, "invalid_input",
       body_refusal + "missing field `enabled`"},
      {"a threshold as text", id, gates_body({gate_body({{"thresholdPct", "5"}})}), 400,
       "invalid_input", body_refusal + "invalid type: string \"5\", expected f64"},
      {"a window beyond 32 bits", id, gates_body({gate_body({{"windowMinutes", 4294967296}})}), 400,
       "invalid_input", body_refusal + "invalid value: integer `4294967296`, expected i32"},
      {"a stage id that is no UUID", "nope", gates_body({gate_body()}), 400, "invalid_input",
       "invalid stage_id"},
      {"a stage that does not exist", missing, gates_body({gate_body()}), 404, "not_found",
       "stage " + missing + " not found"},
      {"a blank metric key", id, gates_body({gate_body({{"metricKey", " "}})}), 400,
       "invalid_input", "metricKey must not be empty"},
      {"a blank baseline", id, gates_body({gate_body({{"baselineVariant", ""}})}), 400,
       "invalid_input", "baselineVariant must not be empty"},
      {"a valid gate, then a blank canary", id,
       gates_body({gate_body({{"metricKey", "signup"}}), gate_body({{"canaryVariant", " "}})}), 400,
       "invalid_input", "canaryVariant must not be empty"},
      {"a canary equal to the baseline but for a space", id,
       gates_body({gate_body({{"canaryVariant", " control"}})}), 400, "invalid_input",
       "baselineVariant and canaryVariant must be different"},
      {"a negative threshold", id, gates_body({gate_body({{"thresholdPct", -0.5}})}), 400,
       "invalid_input", "thresholdPct must be >= 0"},
      {"no samples", id, gates_body({gate_body({{"minSampleSize", 0}})}), 400, "invalid_input",
       "minSampleSize must be greater than 0"},
      {"no window", id, gates_body({gate_body({{"windowMinutes", 0}})}), 400, "invalid_input",
       "windowMinutes must be greater than 0"},
      {"a rollback delay of 0", id, gates_body({gate_body({{"rollbackInMinutes", 0}})}), 400,
       "invalid_input", "rollbackInMinutes must be greater than 0 when provided"},
      {"a metric only another team defines", id,
       gates_body({gate_body({{"metricKey", " revenue"}})}), 404, "not_found",
       "metric 'revenue' not found for feature team"},
      {"a variant over 100 characters", id,
       gates_body({gate_body({{"baselineVariant", std::string(101, 'b')}})}), 400, "invalid_input",
       "baselineVariant must be at most 100 characters"},
      {"two gates that name the same texts once trimmed", id,
       gates_body({gate_body(), gate_body({{"metricKey", "signup "}, {"thresholdPct", 9}})}), 400,
       "invalid_input", "canary gates must differ in metricKey, baselineVariant or canaryVariant"},
  };
  // The cases share one stage, so a refusal that stored something would surface in the comparison
  // after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(put_at(c.stage, c.body, tokens_->admin), c.status, c.error, c.message);
  }
  EXPECT_EQ(gates_of(stage), json::array({kept}));
  // The single record is the one add_gate left, so none of the refusals wrote another.
  EXPECT_EQ(replaced_records(stage), "1");
}

TEST_F(CanaryGatesTest, MembersOutsidersAndSystemClients) {
  const Stage stage = add_stage();
  const json gate = add_gate(stage);
  const std::string id = stage.stage.to_string();
  const std::string gate_id = gate["id"];
  // The three texts match the existing gate and the threshold alone moves from 5 to 7, so this
  // edits the gate instead of making a new one.
  const json plain = gates_body({gate_body({{"thresholdPct", 7}})});
  // Just the second gate asks for automatic rollback, which shows that one such gate is enough to
  // refuse the whole list for a system client.
  const json arming = gates_body(
      {gate_body(), gate_body({{"canaryVariant", "fast"}, {"autoRollbackOnFail", true}})});

  // Members of the team read; only its Team Admins (and administrators) replace.
  EXPECT_EQ(get(id, tokens_->member).status, 200u);
  // A plain member belongs to the team, so the refusal is about the role. The outsider below leads
  // a different team and is refused for membership instead.
  expect_error(put(stage.stage, plain, tokens_->member), 403, "forbidden",
               "team_admin_role_required");
  // Team Admins of another team are outsiders.
  expect_error(get(id, tokens_->outsider), 403, "forbidden", "team_membership_required");
  expect_error(put(stage.stage, plain, tokens_->outsider), 403, "forbidden",
               "team_membership_required");
  expect_error(analyze(gate_id, json::object(), tokens_->outsider), 403, "forbidden",
               "team_membership_required");
  // A stage nobody has belongs to no team.
  expect_error(get(Uuid::v4().to_string(), tokens_->member), 403, "forbidden",
               "team_scope_not_resolved");
  // Reading an unknown stage as administrator gives an empty list, whereas replacing its gates
  // gives 404.
  EXPECT_EQ(get(Uuid::v4().to_string(), tokens_->admin).json(), json::array());
  EXPECT_EQ(gates_of(stage), json::array({gate}));

  // The team's system client with flag:write keeps gates that only report...
  auto kept = put(stage.stage, plain, tokens_->writer);
  ASSERT_EQ(kept.status, 200u) << kept.body;
  // The id survives because metric, baseline and canary are unchanged, even though the request
  // came from another caller.
  EXPECT_EQ(kept.json().at(0)["id"], gate["id"]);
  EXPECT_EQ(kept.json().at(0)["thresholdPct"], 7.0);
  // ...but may not arm one to switch the flag off, and nothing changes.
  const auto before = gates_of(stage);
  // The first gate of the refused list has threshold 5, so a partial write would show as a change
  // from the stored 7.
  auto refused = put(stage.stage, arming, tokens_->writer);
  expect_error(refused, 403, "forbidden", "system_client_updates_not_permitted");
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  EXPECT_EQ(gates_of(stage), before);
  // add_gate and the client's accepted edit make two; the refused request adds no replacement
  // record.
  EXPECT_EQ(replaced_records(stage), "2");
  // The refusal is logged under its own type. Earlier denials on this stage carry other reasons,
  // so matching both the reason and the stage id leaves exactly one.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                              "'policy_deny' AND metadata::text LIKE '%system_client_updates_not_"
                              "permitted%' AND metadata::text LIKE '%{}%'",
                              id)),
            "1");
  // People may arm gates.
  EXPECT_EQ(put(stage.stage, arming, tokens_->team_admin).status, 200u);

  // Reading needs the read scope, and no system client may ask for an analysis.
  EXPECT_EQ(get(id, tokens_->reader).status, 200u);
  // Writing does not include reading: a client holding flag:write alone is refused the list it may
  // replace.
  EXPECT_EQ(get(id, tokens_->writer).status, 403u);
  EXPECT_EQ(analyze(gate_id, json::object(), tokens_->writer).status, 403u);
  // The scope is right but the team is wrong, so flag:write reaches no further than the client's
  // own team.
  EXPECT_EQ(put(stage.stage, plain, tokens_->foreign_writer).status, 403u);
  // The gate is still there, since the arming list kept the default one, so zero means that the
  // refused analyses stored nothing and not that results went with a deleted gate.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM rollout_canary_gate_results WHERE gate_id = "
                              "{}",
                              quoted(*Uuid::parse(gate_id)))),
            "0");
}

TEST_F(CanaryGatesTest, AnalysesUnderEveryRollbackChoice) {
  // Passing gives both variants 100 conversions of 1000. Regressing gives the canary 90 of 1000.
  // Lacking gives it 10 samples, below the gate's minimum of 100.
  enum class Data { Passing, Regressing, Lacking };
  struct Case {
    const char* name;
    Data data;
    bool auto_rollback;
    // Four requests can be told apart: no key, null, true and false. json(nullptr) sends an
    // explicit null, while std::nullopt leaves the key out.
    std::optional<json> force;  // absent: an empty object
    bool passed;
    std::string reason;
    bool triggered;
  };
  // The baseline converts 100 of 1000, or 0.1, and the canary 90 of 1000, or 0.09. The drop of
  // 0.01 is 10% of the baseline, above the threshold of 5%.
  const std::string failed = "Canary gate failed: regression 10.0000% exceeded threshold 5.0000%";
  const std::string passed = "Canary gate passed: regression 0.0000% is within threshold 5.0000%";
  const std::string lacking =
      "Insufficient sample size for canary analysis (baseline=1000, canary=10, minRequired=100)";
  // A forced yes overrides the gate's no, a forced no overrides its yes, and null leaves the
  // gate's yes in force. Forcing matters for a regression alone: a passing analysis never rolls
  // back, and neither does one that lacks samples, although it counts as not passed.
  const std::vector<Case> cases = {
      {"regressing, the gate's no, not forced", Data::Regressing, false, std::nullopt, false,
       failed, false},
      {"regressing, the gate's no, forced", Data::Regressing, false, true, false, failed, true},
      {"regressing, the gate's yes, null", Data::Regressing, true, json(nullptr), false, failed,
       true},
      {"regressing, the gate's yes, forced off", Data::Regressing, true, false, false, failed,
       false},
      {"passing, forced", Data::Passing, true, true, true, passed, false},
      {"passing, forced off", Data::Passing, true, false, true, passed, false},
      {"passing, not forced", Data::Passing, true, std::nullopt, true, passed, false},
      {"lacking samples, forced", Data::Lacking, false, true, false, lacking, false},
      {"lacking samples, forced off", Data::Lacking, true, false, false, lacking, false},
      {"lacking samples, not forced", Data::Lacking, true, std::nullopt, false, lacking, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag for each case, because a triggered rollback switches the flag off and would spoil
    // the state that the next case checks.
    const Stage stage = add_stage();
    add_conversions(stage, "control", 1000, 100);
    add_conversions(stage, "treatment", c.data == Data::Lacking ? 10 : 1000,
                    c.data == Data::Regressing ? 90 : 100);
    const json gate = add_gate(stage, {{"autoRollbackOnFail", c.auto_rollback}});
    json body = json::object();
    // The dereference yields the JSON value itself, so an explicit null reaches the body as null.
    if (c.force) body["forceRollback"] = *c.force;

    auto reply = analyze(gate["id"].get<std::string>(), body, tokens_->team_admin);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json answer = reply.json();
    EXPECT_EQ(answer["gateId"], gate["id"]);
    EXPECT_EQ(answer["featureId"], stage.feature.to_string());
    EXPECT_EQ(answer["metricKey"], "signup");
    EXPECT_EQ(answer["passed"], c.passed);
    EXPECT_EQ(answer["reason"], c.reason);
    EXPECT_EQ(answer["thresholdPct"], 5.0);
    EXPECT_EQ(answer["rollbackTriggered"], c.triggered);
    // Null both when no rollback was due and when one was carried out, so rollbackTriggered is the
    // field that tells these apart.
    EXPECT_EQ(answer["rollbackError"], nullptr);
    // The baseline is the same in every case: 100 of 1000 gives 0.1.
    EXPECT_EQ(answer["baseline"],
              (json{{"variant", "control"}, {"sampleSize", 1000}, {"value", 0.1}}));
    EXPECT_EQ(answer["canary"]["sampleSize"], c.data == Data::Lacking ? 10 : 1000);
    // With too few samples there is no regression figure, and the answer says null rather than 0,
    // which would read as no change.
    EXPECT_EQ(answer["regressionPct"].is_null(), c.data == Data::Lacking);
    // The answer's claim is checked against the flag's row: a triggered rollback clears both
    // columns and any other outcome leaves both set.
    EXPECT_EQ(flag_state(stage), c.triggered ? "f/f" : "t/t");
  }
}

TEST_F(CanaryGatesTest, AnalysisAnswerItsShapeAndRefusals) {
  const Stage stage = add_stage();
  add_conversions(stage, "control", 1000, 100);
  add_conversions(stage, "treatment", 1000, 90);
  // The canary regresses by 10% here, so the analysis that follows really rolls back and leaves
  // the records checked further down.
  const std::string gate = add_gate(stage, {{"autoRollbackOnFail", true}})["id"];

  // The unknown key "other" is ignored, as unknown keys in a gate are.
  auto reply = analyze(gate, json{{"forceRollback", true}, {"other", 1}}, tokens_->team_admin);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gateId", "featureId", "metricKey", "passed", "reason",
                                            "baseline", "canary", "regressionPct", "thresholdPct",
                                            "rollbackTriggered", "rollbackError", "evaluatedAt"}));
  // The nested object has an order of its own, checked on the canary side.
  std::vector<std::string> side;
  for (const auto& item : ordered["canary"].items()) side.push_back(item.key());
  EXPECT_EQ(side, (std::vector<std::string>{"variant", "sampleSize", "value"}));
  EXPECT_TRUE(ordered["evaluatedAt"].get<std::string>().ends_with("Z"));
  // The kill switch names who asked for the analysis.
  EXPECT_EQ(value(fmt::format("SELECT actor_name FROM activity_log WHERE activity_type = "
                              "'kill_switch_activated' AND entity_id = '{}'",
                              stage.feature.to_string())),
            "lead");
  // One analysis leaves two records with different actors: the gate's failure is put down to the
  // service, the kill switch to the person. Both are filed under the flag's id, not the gate's.
  EXPECT_EQ(value(fmt::format("SELECT actor_name FROM activity_log WHERE activity_type = "
                              "'canary_gate_failed' AND entity_id = '{}'",
                              stage.feature.to_string())),
            "canary-governance");

  const std::string missing = Uuid::v4().to_string();
  // The administrator is not held up by team membership, so the missing gate shows as 404 and the
  // malformed id as 400.
  expect_error(analyze(missing, json::object(), tokens_->admin), 404, "not_found",
               "canary gate " + missing + " not found");
  expect_error(analyze("nope", json::object(), tokens_->admin), 400, "invalid_input",
               "invalid gate_id");
  EXPECT_EQ(analyze(gate, std::nullopt, tokens_->admin).status, 400u) << "the body is required";
  // A text is not taken for a boolean, so "yes" is refused rather than read as consent to a
  // rollback.
  EXPECT_EQ(analyze(gate, json{{"forceRollback", "yes"}}, tokens_->admin).status, 400u);
  // The one stored result is the accepted analysis; the two refused bodies for the same gate added
  // none.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM rollout_canary_gate_results WHERE gate_id = {}",
                              quoted(*Uuid::parse(gate)))),
            "1");
}

TEST_F(CanaryGatesTest, HistoryIsKeptAcrossAnEditOfTheSettings) {
  const Stage stage = add_stage();
  add_conversions(stage, "control", 1000, 100);
  add_conversions(stage, "treatment", 1000, 100);
  // The gate keeps the default of no automatic rollback and the variants convert equally, so the
  // analyses leave the flag alone.
  const json gate = add_gate(stage);
  const std::string id = gate["id"];
  ASSERT_EQ(analyze(id, json::object(), tokens_->admin).status, 200u);
  ASSERT_EQ(analyze(id, json::object(), tokens_->admin).status, 200u);
  // Takes the id as the answer gives it and parses it before quoting. The text must be a valid
  // UUID, since the parsed value is used without a check.
  const auto results = [&](const std::string& gate_id) {
    return value(fmt::format("SELECT count(*) FROM rollout_canary_gate_results WHERE gate_id = {}",
                             quoted(*Uuid::parse(gate_id))));
  };

  // With its space trimmed, " signup" matches the stored gate, so threshold, window and enabled
  // are edited in place. The gate for "fast" is new and stands beside it.
  auto edited = put(stage.stage,
                    gates_body({gate_body({{"metricKey", " signup"},
                                           {"thresholdPct", 1},
                                           {"windowMinutes", 120},
                                           {"enabled", false}}),
                                gate_body({{"canaryVariant", "fast"}})}),
                    tokens_->admin);
  ASSERT_EQ(edited.status, 200u) << edited.body;
  const json same = edited.json().at(0);
  EXPECT_EQ(same["id"], gate["id"]);
  EXPECT_EQ(same["createdAt"], gate["createdAt"]);
  // The times are parsed before comparing, so the check is about instants and not about how the
  // texts sort. The later one must be strictly greater.
  EXPECT_GT(*parse_rfc3339(same["updatedAt"].get<std::string>()),
            *parse_rfc3339(gate["updatedAt"].get<std::string>()));
  EXPECT_EQ(same["thresholdPct"], 1.0);
  EXPECT_EQ(same["windowMinutes"], 120);
  // Both earlier analyses are still attached to the id, even though the gate they judged had other
  // settings and is now disabled.
  EXPECT_EQ(results(id), "2");

  // A gate left out goes with its results.
  ASSERT_EQ(
      put(stage.stage, gates_body({gate_body({{"canaryVariant", "fast"}})}), tokens_->admin).status,
      200u);
  // Leaving the gate out of the list deletes its stored results with it, unlike an edit, so an
  // omission in the body costs the history.
  EXPECT_EQ(results(id), "0");
  // What remains is the gate for "fast", which was named again and therefore kept.
  EXPECT_EQ(gates_of(stage).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing::canary_gates_test
