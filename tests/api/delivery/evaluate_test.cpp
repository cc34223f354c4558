// POST /api/v1/evaluate through the whole chain, for a system client with the `evaluate` scope
// and for a signed-in member naming their team: every outcome of an evaluation as the answer
// shows it (read from the store and from the in-memory snapshot alike), the refusals in the order
// they are checked, a failed load, a change of the rules seen by the next evaluation, and that
// evaluating writes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::evaluate_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The answer as the endpoint writes it, member order and all.
std::string answer(std::string_view key, std::string_view value, std::string_view variant,
                   std::string_view reason, std::string_view error_code) {
  return fmt::format(R"({{"flagKey":"{}","value":{},"variant":{},"reason":"{}","errorCode":{}}})",
                     key, value, variant, reason, error_code);
}

// One team with two environments and flags that between them reach every outcome:
//   beta         contextual; in prod a specific variant for plan "pro", then a 50/50 split for
//                country de or fr; its staging stage is disabled
//   static-on    a stage without criteria in prod
//   switched-off its kill switch is on;   inactive: switched off
//   gated        depends on switched-off; chained: depends on static-on
class EvaluateTest : public ::testing::Test {
 protected:
  EvaluateTest() : admin_(app_.admin_token()) {
    team_ = team_member_fixture::add_team(app_, "Payments");
    other_team_ = team_member_fixture::add_team(app_, "Search");
    add_environment(prod_, "Production");
    add_environment(staging_, "Staging");

    beta_ = add_flag("beta", "Contextual");
    execute(
        "INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES "
        "({0}, 'control', '\"blue\"', 'string'), "
        "({0}, 'treatment', '{{\"size\": 2, \"color\": \"red\"}}', 'json')",
        quoted(beta_));
    beta_prod_ = add_stage(beta_, prod_, 0, true);
    add_stage(beta_, staging_, 1, false);
    specific_ = add_criterion(beta_prod_, 0, "SPECIFIC_VARIANT", "'control'");
    plan_group_ = add_group(specific_, "AND", {{"plan", "EQUALS", R"("pro")"}});
    split_ = add_criterion(beta_prod_, 1, "WEIGHTED_SPLIT", "NULL");
    execute(
        "INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
        "({0}, 'control', 50), ({0}, 'treatment', 50)",
        quoted(split_));
    add_group(split_, "AND", {{"country", "IN", R"(["de", "fr"])"}});

    const Uuid static_on = add_flag("static-on");
    add_stage(static_on, prod_, 0, true);
    const Uuid switched_off = add_flag("switched-off");
    execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(switched_off));
    add_stage(switched_off, prod_, 0, true);
    const Uuid inactive = add_flag("inactive");
    execute("UPDATE features SET active = FALSE WHERE id = {}", quoted(inactive));
    add_stage(inactive, prod_, 0, true);
    gated_ = add_flag("gated");
    add_stage(gated_, prod_, 0, true);
    add_dependency(gated_, switched_off);
    const Uuid chained = add_flag("chained");
    add_stage(chained, prod_, 0, true);
    add_dependency(chained, static_on);

    client_token_ = system_client_token({"evaluate"});
    member_token_ = team_member_fixture::member_token(app_, "reader", team_, false);
  }

  template <class... Args>
  void execute(fmt::format_string<Args...> sql, Args&&... args) {
    app_.execute(fmt::format(sql, std::forward<Args>(args)...));
  }

  void add_environment(const Uuid& id, std::string_view name) {
    execute("INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
            quoted(id), name, quoted(team_));
  }

  Uuid add_flag(std::string_view key, std::string_view type = "Simple") {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, '{}', '{}', {}, 'active')",
        quoted(id), key, type, quoted(team_));
    return id;
  }

  Uuid add_stage(const Uuid& flag, const Uuid& environment, int order, bool enabled) {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, {}, 'pos-{}', '{}', {})",
        quoted(id), quoted(flag), quoted(environment), order, order,
        enabled ? "DEPLOYED" : "NOT_DEPLOYED", enabled ? "TRUE" : "FALSE");
    return id;
  }

  void add_dependency(const Uuid& flag, const Uuid& depends_on) {
    execute("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
            quoted(flag), quoted(depends_on));
  }

  // `control` is SQL: a quoted text or NULL.
  Uuid add_criterion(const Uuid& stage, int priority, std::string_view mode,
                     std::string_view control) {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode, "
        "selected_variant_control) VALUES ({}, {}, {}, '{}', {})",
        quoted(id), quoted(stage), priority, mode, control);
    return id;
  }

  struct Condition {
    std::string key;
    std::string op;
    std::string value;  // JSON text
  };
  Uuid add_group(const Uuid& criterion, std::string_view logic,
                 const std::vector<Condition>& conditions) {
    const Uuid id = Uuid::v4();
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, '{}')",
            quoted(id), quoted(criterion), logic);
    int order = 0;
    for (const auto& condition : conditions) {
      execute(
          "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
          "VALUES ({}, '{}', '{}', '{}', {})",
          quoted(id), condition.key, condition.op, condition.value, order++);
    }
    return id;
  }

  // A token of a new system client of the team with these scopes.
  std::string system_client_token(const std::vector<std::string>& scopes) {
    const auto expires = format_rfc3339(now() + std::chrono::hours(24 * 30), Rfc3339Style::Z);
    auto reply =
        app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
                     json{{"name", "sdk-" + std::to_string(++clients_)},
                          {"expiresAt", expires},
                          {"scopes", scopes}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("token", "");
  }

  HttpReply evaluate(const std::string& token, const json& body) {
    return app_.request("POST", "/api/v1/evaluate", token, body);
  }

  // A body for the team's flag `key` in production, for `targeting` with `context`.
  json body(std::string_view key, json context = json::object(),
            std::string_view targeting = "abc") const {
    return {{"featureKey", key},
            {"teamId", team_.to_string()},
            {"context", std::move(context)},
            {"targetingKey", targeting},
            {"environmentId", prod_.to_string()}};
  }

  // `n` attributes "a0000".. with text values of `text_bytes`.
  static json attributes(int n, std::size_t text_bytes) {
    json context = json::object();
    for (int i = 0; i < n; ++i) context[fmt::format("a{:04}", i)] = std::string(text_bytes, 'v');
    return context;
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // From now on evaluations answer from the in-memory snapshot of the team's flags, as they do
  // while the change feed listens; no note of a later change reaches it here.
  void answer_from_memory() { app_.wiring().change_feed->set_live(true); }
  bool snapshot_held() const { return app_.state().evaluation_snapshots->holds(team_); }

  // What evaluating must never change: evaluation records, the flags' usage figures and the
  // activity log.
  std::string written() {
    return value(
        "SELECT (SELECT COUNT(*) FROM feature_evaluations) || '/' || "
        "(SELECT COUNT(*) FROM activity_log) || '/' || "
        "(SELECT COUNT(*) FROM features WHERE last_evaluated_at IS NOT NULL "
        "OR evaluation_count_7d + evaluation_count_30d + evaluation_count_90d > 0)");
  }

  TestApp app_;
  std::string admin_;
  int clients_ = 0;
  Uuid team_;
  Uuid other_team_;
  Uuid prod_ = Uuid::v4();
  Uuid staging_ = Uuid::v4();
  Uuid beta_;
  Uuid beta_prod_;
  Uuid specific_;
  Uuid plan_group_;
  Uuid split_;
  Uuid gated_;
  std::string client_token_;
  std::string member_token_;
};

TEST_F(EvaluateTest, EveryOutcomeIsAnsweredInTheRemoteEvaluationShapeForEitherCaller) {
  const json pro = {{"plan", "pro"}};
  const json german = {{"country", "de"}};
  auto with = [](json body, std::string_view member, json value) {
    body[std::string(member)] = std::move(value);
    return body;
  };
  struct Case {
    std::string name;
    json body;
    std::string expected;
  };
  const std::string null = "null";
  const std::vector<Case> cases = {
      {"specific variant for a matching rule", body("beta", pro),
       answer("beta", R"("blue")", R"("control")", "TARGETING_MATCH", null)},
      // The bucket of beta:abc is 71.39, past the first half of a 50/50 split; an object value
      // is written with its members in byte order.
      {"weighted split", body("beta", german),
       answer("beta", R"({"color":"red","size":2})", R"("treatment")", "TARGETING_MATCH", null)},
      {"no criterion matches", body("beta", {{"country", "us"}, {"plan", "free"}}),
       answer("beta", "false", null, "UNKNOWN", null)},
      {"no context at all",
       [&] {
         json without = body("beta");
         without.erase("context");
         return without;
       }(),
       answer("beta", "false", null, "UNKNOWN", null)},
      {"disabled stage", with(body("beta", pro), "environmentId", staging_.to_string()),
       answer("beta", "false", null, "DISABLED", null)},
      {"no stage in the environment",
       with(body("beta", pro), "environmentId", Uuid::v4().to_string()),
       answer("beta", "false", null, "UNKNOWN", R"("FLAG_NOT_FOUND")")},
      {"environment that is no UUID", with(body("beta", pro), "environmentId", "Production"),
       answer("beta", "false", null, "UNKNOWN", R"("FLAG_NOT_FOUND")")},
      {"stage without criteria", body("static-on"),
       answer("static-on", "true", null, "STATIC", null)},
      {"environment id in upper case",
       with(body("static-on"), "environmentId", upper(prod_.to_string())),
       answer("static-on", "true", null, "STATIC", null)},
      {"environment id braced",
       with(body("static-on"), "environmentId", "{" + prod_.to_string() + "}"),
       answer("static-on", "true", null, "STATIC", null)},
      {"kill switch on", body("switched-off"),
       answer("switched-off", "false", null, "STATIC", null)},
      {"flag switched off", body("inactive"), answer("inactive", "false", null, "STATIC", null)},
      {"blocked by a dependency", body("gated"), answer("gated", "false", null, "DISABLED", null)},
      {"dependency that passes", body("chained"), answer("chained", "true", null, "STATIC", null)},
      {"key with blanks around it", with(body("beta", pro), "featureKey", " \tbeta "),
       answer("beta", R"("blue")", R"("control")", "TARGETING_MATCH", null)},
  };

  const std::string before = written();
  // Read from the store, then from memory: the same bytes.
  for (const bool from_memory : {false, true}) {
    if (from_memory) answer_from_memory();
    for (const auto& [caller, token] :
         {std::pair{"system client", client_token_}, std::pair{"member", member_token_}}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(from_memory ? "from memory, " : "from the store, ") + caller +
                     ": " + c.name);
        json request = c.body;
        // A system client's own team counts: what the body names is neither used nor checked.
        if (std::string_view(caller) == "system client")
          request["teamId"] = other_team_.to_string();
        const auto reply = evaluate(token, request);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, c.expected);
      }
    }
  }
  EXPECT_TRUE(snapshot_held());
  auto unchecked = body("static-on");
  unchecked["teamId"] = "not a team";
  EXPECT_EQ(evaluate(client_token_, unchecked).body,
            answer("static-on", "true", null, "STATIC", null));
  unchecked.erase("teamId");
  EXPECT_EQ(evaluate(client_token_, unchecked).status, 200u);

  // An administrator may read every team's flags.
  EXPECT_EQ(evaluate(admin_, body("static-on")).body,
            answer("static-on", "true", null, "STATIC", null));
  EXPECT_EQ(written(), before);
}

TEST_F(EvaluateTest, RefusalsComeInTheOrderTheRequestIsChecked) {
  const std::string outsider =
      team_member_fixture::member_token(app_, "outsider", other_team_, false);
  auto with = [](json body, std::string_view member, json value) {
    body[std::string(member)] = std::move(value);
    return body;
  };
  auto without = [](json body, std::string_view member) {
    body.erase(std::string(member));
    return body;
  };
  const json valid = body("beta");
  const json blanks =
      with(with(with(valid, "featureKey", " "), "environmentId", "\t"), "targetingKey", "");
  const std::string team = team_.to_string();

  struct Case {
    std::string name;
    std::string token;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The body is read first, for every caller.
      {"missing targetingKey", member_token_, without(valid, "targetingKey"), 400, "invalid_input",
       "Failed to deserialize the JSON body into the target type: missing field `targetingKey`"},
      {"null context", client_token_, with(valid, "context", nullptr), 400, "invalid_input",
       "Failed to deserialize the JSON body into the target type: invalid type: unit value, "
       "expected a map"},
      {"featureKey of another type", client_token_, with(valid, "featureKey", 5), 400,
       "invalid_input",
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
       "expected a string"},
      // A member names the team, which must be there, be a UUID and be theirs to read.
      {"no teamId", member_token_, without(blanks, "teamId"), 400, "invalid_input",
       "teamId is required"},
      {"null teamId", member_token_, with(blanks, "teamId", nullptr), 400, "invalid_input",
       "teamId is required"},
      {"teamId with a blank", member_token_, with(valid, "teamId", " " + team), 400,
       "invalid_input", "invalid teamId"},
      {"teamId no UUID", member_token_, with(blanks, "teamId", "payments"), 400, "invalid_input",
       "invalid teamId"},
      {"another team", outsider, blanks, 403, "forbidden", "team_membership_required"},
      // Then the blank fields, first one first.
      {"all blank", member_token_, blanks, 400, "invalid_input", "featureKey is required"},
      {"all blank, system client", client_token_, without(blanks, "teamId"), 400, "invalid_input",
       "featureKey is required"},
      {"environment and targeting blank", client_token_,
       with(with(valid, "environmentId", " \n"), "targetingKey", " "), 400, "invalid_input",
       "environmentId is required"},
      // U+00A0 and U+3000 are white space too.
      {"targeting blank", member_token_, with(valid, "targetingKey", "\u00a0\u3000"), 400,
       "invalid_input", "targetingKey is required"},
      // Then the limits of the context, before any flag is looked up.
      {"targeting key too long", client_token_,
       with(with(valid, "featureKey", "gamma"), "targetingKey", std::string(16 * 1024 + 1, 'k')),
       400, "invalid_input", "targetingKey is longer than 16384 bytes"},
      {"too many attributes", client_token_,
       with(with(valid, "featureKey", "gamma"), "context", attributes(1001, 1)), 400,
       "invalid_input", "context has more than 1000 attributes"},
      {"attribute name too long", member_token_,
       with(valid, "context", json{{"plan", "pro"}, {std::string(1025, 'n'), 1}}), 400,
       "invalid_input", "context attribute name is longer than 1024 bytes"},
      {"attribute text too long", client_token_,
       with(valid, "context", json{{"agent", std::string(16 * 1024 + 1, 'a')}, {"plan", "pro"}}),
       400, "invalid_input", "context attribute `agent` is longer than 16384 bytes"},
      // The key is found exactly as stored, within the caller's team.
      {"key in another letter case", client_token_, with(valid, "featureKey", "BETA"), 404,
       "not_found", "feature not found"},
      {"unknown key", member_token_, with(valid, "featureKey", "gamma"), 404, "not_found",
       "feature not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    team_member_fixture::expect_error(evaluate(c.token, c.body), c.status, c.error, c.message);
  }
  // Refusals of the guard, before any of these.
  EXPECT_EQ(app_.request("POST", "/api/v1/evaluate", std::nullopt, valid).status, 401u);
  const auto unscoped = evaluate(system_client_token({"flag:write"}), valid);
  EXPECT_EQ(unscoped.status, 403u) << unscoped.body;
}

// A context as large as the limits allow is evaluated; each one past a limit is refused above.
TEST_F(EvaluateTest, AContextAtItsLimitsIsEvaluated) {
  // Within the body's own limit of 2 MiB.
  json context = attributes(998, 1000);
  context[std::string(1024, 'n')] = std::string(16 * 1024, 'v');
  context["plan"] = "pro";
  ASSERT_EQ(context.size(), 1000u);
  const auto reply = evaluate(client_token_, body("beta", context, std::string(16 * 1024, 'k')));
  ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.body,
            R"({"flagKey":"beta","value":"blue","variant":"control","reason":"TARGETING_MATCH",)"
            R"("errorCode":null})");
}

// An attribute given twice in "context" counts with its last value, as a map of attributes is
// read; a member of the body given twice is still refused, and so is a repeated key in the body
// of any other route.
TEST_F(EvaluateTest, AnAttributeGivenTwiceCountsWithItsLastValue) {
  const std::string team = team_.to_string();
  const std::string prod = prod_.to_string();
  auto send = [&](const std::string& path, const std::string& token, const std::string& text) {
    Headers headers = bearer_header(token);
    headers.emplace_back("Content-Type", "application/json");
    return app_.client().request("POST", path, headers, text);
  };
  auto evaluation = [&](std::string_view context, std::string_view feature_key = R"("beta")") {
    return fmt::format(R"({{"featureKey": {}, "context": {}, "targetingKey": "abc", )"
                       R"("environmentId": "{}"}})",
                       feature_key, context, prod);
  };
  const std::string specific =
      R"({"flagKey":"beta","value":"blue","variant":"control","reason":"TARGETING_MATCH",)"
      R"("errorCode":null})";
  const std::string no_match =
      R"({"flagKey":"beta","value":false,"variant":null,"reason":"UNKNOWN","errorCode":null})";
  struct Answered {
    const char* name;
    std::string context;
    const std::string& expected;
  };
  const std::vector<Answered> answered = {
      {"last is pro", R"({"plan": "free", "plan": "pro"})", specific},
      {"last is free", R"({"plan": "pro", "country": "us", "plan": "free"})", no_match},
      {"inside a value", R"({"plan": "pro", "extra": {"a": 1, "a": 2}})", specific},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.name);
    const auto reply = send("/api/v1/evaluate", client_token_, evaluation(c.context));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, c.expected);
  }

  struct Refused {
    const char* name;
    std::string path;
    std::string text;
    std::string field;
  };
  const std::vector<Refused> refused = {
      {"featureKey twice", "/api/v1/evaluate",
       evaluation(R"({"plan": "pro"})", R"("beta", "featureKey": "beta")"), "featureKey"},
      {"context twice", "/api/v1/evaluate",
       evaluation(R"({"plan": "pro"}, "context": {"plan": "pro"})"), "context"},
      {"another route", "/api/v1/teams", R"({"name": "Ops", "name": "Ops"})", "name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    team_member_fixture::expect_error(
        send(c.path, admin_, c.text), 400, "invalid_input",
        "Failed to parse the request body as JSON: duplicate field `" + c.field + "`");
  }
}

TEST_F(EvaluateTest, ADependencyThatCannotBeLoadedFailsTheWholeRequest) {
  // What a concurrent deletion could leave behind: an edge to a flag that is gone.
  app_.execute(
      fmt::format("SET session_replication_role = replica; "
                  "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {}); "
                  "RESET session_replication_role",
                  quoted(gated_), quoted(Uuid::v4())));
  for (const bool from_memory : {false, true}) {
    SCOPED_TRACE(from_memory ? "from memory" : "from the store");
    if (from_memory) answer_from_memory();
    for (const auto& token : {client_token_, member_token_}) {
      const auto reply = evaluate(token, body("gated"));
      team_member_fixture::expect_error(reply, 500, "internal", "Internal server error");
    }
    // Flags that do not reach it still answer.
    EXPECT_EQ(evaluate(client_token_, body("static-on")).status, 200u);
  }
  EXPECT_TRUE(snapshot_held());
}

TEST_F(EvaluateTest, EveryChangeOfTheRulesIsSeenByTheNextEvaluation) {
  const json pro = body("beta", {{"plan", "pro"}});
  const json german = body("beta", {{"country", "de"}});
  const std::string null = "null";
  const std::string criteria = "/api/v1/stages/" + beta_prod_.to_string() + "/criteria";
  ASSERT_EQ(evaluate(client_token_, pro).json()["variant"], "control");
  ASSERT_EQ(evaluate(client_token_, german).json()["variant"], "treatment");

  // One criterion's split, then one rule group.
  auto changed =
      app_.request("PUT", "/api/v1/criteria/" + split_.to_string() + "/variant-allocations", admin_,
                   json{{"allocations", {{{"variantControl", "control"}, {"weight", 100}}}}});
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(evaluate(client_token_, german).body,
            answer("beta", R"("blue")", R"("control")", "TARGETING_MATCH", null));
  changed = app_.request(
      "PATCH", "/api/v1/rule-groups/" + plan_group_.to_string(), admin_,
      json{{"conditions",
            {{{"contextKey", "plan"}, {"operator", "EQUALS"}, {"value", "enterprise"}}}}});
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(evaluate(member_token_, pro).body, answer("beta", "false", null, "UNKNOWN", null));

  // The stage's whole criteria replaced: the treatment for everyone from de, by name.
  changed = app_.request(
      "PUT", criteria, admin_,
      json::array(
          {{{"priority", 0},
            {"variantSelectionMode", "SPECIFIC_VARIANT"},
            {"selectedVariantControl", "treatment"},
            {"ruleGroups",
             {{{"logicOperator", "AND"},
               {"conditions",
                {{{"contextKey", "country"}, {"operator", "IN"}, {"value", {"de"}}}}}}}}}}));
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(
      evaluate(client_token_, german).body,
      answer("beta", R"({"color":"red","size":2})", R"("treatment")", "TARGETING_MATCH", null));
  EXPECT_EQ(evaluate(member_token_, pro).body, answer("beta", "false", null, "UNKNOWN", null));

  // A stage without criteria serves the flag to everyone.
  changed = app_.request("PUT", criteria, admin_, json::array());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(evaluate(member_token_, pro).body, answer("beta", "true", null, "STATIC", null));
}

}  // namespace
}  // namespace quorvel::testing::evaluate_test
