// The OpenFeature remote-evaluation endpoints through the whole chain: an SDK client's key as
// the only credential, every outcome of an evaluation in the protocol's shapes (and in
// agreement with POST /api/v1/evaluate), the refusals with their codes, the bulk answer with its
// entity tag and 304, the Web clients' origins, and the usage the evaluations leave behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "http/route.hpp"
#include "support/compression.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::ofrep_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

constexpr std::string_view kPage = "https://shop.example.com";

// One team with a production and a staging environment:
//   bool-on    a prod stage without criteria            theme   string variants, "red" for pro
//   limit      a number variant for country de           config  an object variant for everyone
//   killed     its kill switch is on                     inactive  not enabled
//   gated      depends on killed                         paused  its prod stage is disabled
//   staged     a stage in staging only
class OfrepTest : public ::testing::Test {
 protected:
  OfrepTest() : admin_(app_.admin_token()) {
    team_ = team_member_fixture::add_team(app_, "Shop");
    add_environment(prod_, "Production");
    add_environment(staging_, "Staging");

    const Uuid bool_on = add_flag("bool-on");
    add_stage(bool_on, prod_, true);

    const Uuid theme = add_flag("theme", "Contextual");
    add_variants(theme, {{"blue", R"("blue")"}, {"red", R"("red")"}});
    add_group(add_criterion(add_stage(theme, prod_, true), 0, "'red'"), "plan", R"("pro")");

    const Uuid limit = add_flag("limit", "Contextual");
    add_variants(limit, {{"high", "42"}});
    add_group(add_criterion(add_stage(limit, prod_, true), 0, "'high'"), "country", R"("de")");

    const Uuid config = add_flag("config", "Contextual");
    add_variants(config, {{"wide", R"({"columns": 3, "dense": false})"}});
    config_criterion_ = add_criterion(add_stage(config, prod_, true), 0, "'wide'");
    add_group(config_criterion_, "plan", R"("free")", "NOT_EQUALS");

    killed_ = add_flag("killed");
    execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(killed_));
    add_stage(killed_, prod_, true);
    const Uuid inactive = add_flag("inactive");
    execute("UPDATE features SET active = FALSE WHERE id = {}", quoted(inactive));
    add_stage(inactive, prod_, true);
    const Uuid gated = add_flag("gated");
    add_stage(gated, prod_, true);
    execute("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
            quoted(gated), quoted(killed_));
    const Uuid paused = add_flag("paused");
    add_stage(paused, prod_, false);
    const Uuid staged = add_flag("staged");
    add_stage(staged, staging_, true);

    backend_key_ = add_client("server", "BACKEND");
  }

  template <class... Args>
  void execute(fmt::format_string<Args...> sql, Args&&... args) {
    app_.execute(fmt::format(sql, std::forward<Args>(args)...));
  }
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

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

  Uuid add_stage(const Uuid& flag, const Uuid& environment, bool enabled) {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', '{}', {})",
        quoted(id), quoted(flag), quoted(environment), enabled ? "DEPLOYED" : "NOT_DEPLOYED",
        enabled ? "TRUE" : "FALSE");
    return id;
  }

  void add_variants(const Uuid& flag, const std::vector<std::pair<std::string, std::string>>& all) {
    for (const auto& [control, json_value] : all) {
      execute(
          "INSERT INTO feature_variants (feature_id, control, value, value_type) "
          "VALUES ({}, '{}', '{}', 'json')",
          quoted(flag), control, json_value);
    }
  }

  Uuid add_criterion(const Uuid& stage, int priority, std::string_view control) {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode, "
        "selected_variant_control) VALUES ({}, {}, {}, 'SPECIFIC_VARIANT', {})",
        quoted(id), quoted(stage), priority, control);
    return id;
  }

  void add_group(const Uuid& criterion, std::string_view key, std::string_view json_value,
                 std::string_view op = "EQUALS") {
    const Uuid id = Uuid::v4();
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
            quoted(id), quoted(criterion));
    execute(
        "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
        "VALUES ({}, '{}', '{}', '{}', 0)",
        quoted(id), key, op, json_value);
  }

  // A new client of the team in production; its clear key.
  std::string add_client(std::string_view name, std::string_view type,
                         std::vector<std::string> origins = {}) {
    json body = {{"name", name}, {"environmentId", prod_.to_string()}, {"clientType", type}};
    if (!origins.empty()) body["webOrigins"] = origins;
    auto reply = app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/clients", admin_,
                              body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    last_client_id_ = reply.json().value("id", "");
    return reply.json().value("apiKey", "");
  }

  HttpReply post(std::string_view target, const std::string& body, Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    return app_.client().request("POST", target, headers, body);
  }
  HttpReply flag(std::string_view key, const json& context, std::string_view api_key = {}) {
    return post(fmt::format("/ofrep/v1/evaluate/flags/{}", key),
                json{{"context", context}}.dump(),
                {{"X-API-Key", std::string(api_key.empty() ? backend_key_ : api_key)}});
  }
  HttpReply bulk(const json& context, Headers extra = {}) {
    extra.emplace_back("X-API-Key", backend_key_);
    return post("/ofrep/v1/evaluate/flags", json{{"context", context}}.dump(), std::move(extra));
  }

  // Evaluations answer from the in-memory snapshot from now on; a change reaches it only by the
  // notes handed to the feed.
  void answer_from_memory() { app_.wiring().change_feed->set_live(true); }

  TestApp app_;
  std::string admin_;
  Uuid team_;
  Uuid prod_ = Uuid::v4();
  Uuid staging_ = Uuid::v4();
  Uuid killed_;
  Uuid config_criterion_;
  std::string backend_key_;
  std::string last_client_id_;
};

const json kPro = {{"targetingKey", "user-1"}, {"plan", "pro"}, {"country", "de"}};
const json kFree = {{"targetingKey", "user-2"}, {"plan", "free"}};

TEST_F(OfrepTest, EveryOutcomeOfOneFlagAnswersInTheProtocolShape) {
  struct Case {
    std::string key;
    json context;
    unsigned status;
    json expected;
  };
  const json empty = json::object();
  const std::vector<Case> cases = {
      {"bool-on", kPro, 200,
       {{"key", "bool-on"}, {"value", true}, {"reason", "STATIC"}, {"metadata", empty}}},
      {"theme", kPro, 200,
       {{"key", "theme"},
        {"value", "red"},
        {"reason", "TARGETING_MATCH"},
        {"variant", "red"},
        {"metadata", empty}}},
      // No variant served: the provider's code default, not a false of the wrong type.
      {"theme", kFree, 200, {{"key", "theme"}, {"reason", "UNKNOWN"}, {"metadata", empty}}},
      {"limit", kPro, 200,
       {{"key", "limit"},
        {"value", 42},
        {"reason", "TARGETING_MATCH"},
        {"variant", "high"},
        {"metadata", empty}}},
      {"config", kPro, 200,
       {{"key", "config"},
        {"value", {{"columns", 3}, {"dense", false}}},
        {"reason", "TARGETING_MATCH"},
        {"variant", "wide"},
        {"metadata", empty}}},
      {"killed", kPro, 200,
       {{"key", "killed"}, {"value", false}, {"reason", "DISABLED"}, {"metadata", empty}}},
      {"inactive", kPro, 200,
       {{"key", "inactive"}, {"value", false}, {"reason", "DISABLED"}, {"metadata", empty}}},
      {"paused", kPro, 200,
       {{"key", "paused"}, {"value", false}, {"reason", "DISABLED"}, {"metadata", empty}}},
      {"gated", kPro, 200,
       {{"key", "gated"},
        {"value", false},
        {"reason", "DISABLED"},
        {"metadata", {{"dependencyBlockCode", "DEPENDENCY_DISABLED"}, {"dependencyKey", "killed"}}}}},
      {"staged", kPro, 404,
       {{"key", "staged"},
        {"errorCode", "FLAG_NOT_FOUND"},
        {"errorDetails", "Flag 'staged' has no stage in this client's environment"}}},
      {"missing", kPro, 404,
       {{"key", "missing"},
        {"errorCode", "FLAG_NOT_FOUND"},
        {"errorDetails", "Flag 'missing' was not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.context.dump());
    const auto reply = flag(c.key, c.context);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json(), c.expected);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  }
}

TEST_F(OfrepTest, ServedValuesAgreeWithTheRestEvaluationFromStoreAndMemory) {
  const std::vector<std::string> keys = {"bool-on", "theme", "limit", "config",
                                         "killed",  "gated", "paused"};
  for (const bool memory : {false, true}) {
    if (memory) answer_from_memory();
    for (const auto& key : keys) {
      for (const json& context : {kPro, kFree}) {
        SCOPED_TRACE(fmt::format("{} {} memory={}", key, context.dump(), memory));
        json attributes = context;
        attributes.erase("targetingKey");
        const auto rest = app_.request("POST", "/api/v1/evaluate", admin_,
                                       json{{"featureKey", key},
                                            {"teamId", team_.to_string()},
                                            {"targetingKey", context["targetingKey"]},
                                            {"environmentId", prod_.to_string()},
                                            {"context", attributes}});
        ASSERT_EQ(rest.status, 200) << rest.body;
        const auto ofrep = flag(key, context);
        ASSERT_EQ(ofrep.status, 200) << ofrep.body;
        const json expected = rest.json();
        const json answer = ofrep.json();
        EXPECT_EQ(answer.value("variant", json()), expected["variant"]);
        if (answer.contains("value")) {
          EXPECT_EQ(answer["value"], expected["value"]);
        }
        if (expected["reason"] != "STATIC" || expected["value"] == true) {
          EXPECT_EQ(answer["reason"], expected["reason"]);
        }
      }
    }
  }
}

TEST_F(OfrepTest, RefusedRequestsAnswerTheProtocolsCodes) {
  struct Case {
    std::string name;
    std::string body;
    std::string code;
  };
  json many = json::object({{"targetingKey", "u"}});
  for (int i = 0; i < 1001; ++i) many[fmt::format("a{:04}", i)] = i;
  const std::vector<Case> cases = {
      {"not JSON", "{\"context\":", "PARSE_ERROR"},
      {"not an object", "[1]", "PARSE_ERROR"},
      {"no context", "{}", "INVALID_CONTEXT"},
      {"context not an object", R"({"context":["u"]})", "INVALID_CONTEXT"},
      {"no targeting key", R"({"context":{"plan":"pro"}})", "TARGETING_KEY_MISSING"},
      {"null targeting key", R"({"context":{"targetingKey":null}})", "TARGETING_KEY_MISSING"},
      {"blank targeting key", R"({"context":{"targetingKey":"  "}})", "TARGETING_KEY_MISSING"},
      {"targeting key not a text", R"({"context":{"targetingKey":7}})", "INVALID_CONTEXT"},
      {"too many attributes", json{{"context", many}}.dump(), "INVALID_CONTEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = post("/ofrep/v1/evaluate/flags/bool-on", c.body, {{"X-API-Key", backend_key_}});
    EXPECT_EQ(one.status, 400) << one.body;
    EXPECT_EQ(one.json()["key"], "bool-on");
    EXPECT_EQ(one.json()["errorCode"], c.code);
    EXPECT_TRUE(one.json()["errorDetails"].is_string());
    const auto all = post("/ofrep/v1/evaluate/flags", c.body, {{"X-API-Key", backend_key_}});
    EXPECT_EQ(all.status, 400) << all.body;
    EXPECT_FALSE(all.json().contains("key"));
    EXPECT_EQ(all.json()["errorCode"], c.code);
  }
}

// What the frame refuses before the handler runs: the protocol's bodies on the protocol's paths,
// the frame's statuses and messages kept; the REST body on the REST API's paths.
TEST_F(OfrepTest, TheFramesRefusalsAnswerInTheProtocolsShapesOnItsPaths) {
  const std::string context = json{{"context", kPro}}.dump();
  const std::string over_limit(http::kDefaultBodyLimit + 1, ' ');
  const std::string too_large =
      fmt::format("Request body is larger than the limit of {} bytes", http::kDefaultBodyLimit);
  const std::string not_gzip = "The request body is not valid gzip data";
  const std::string unknown = "Unsupported Content-Encoding: compress";
  const std::string bad_path = R"(Invalid request path: a "%" is not followed by two hex digits)";
  struct Refusal {
    std::string name;
    Headers headers;
    std::string body;
    unsigned status;
    std::string code;
    std::string details;
  };
  const std::vector<Refusal> refusals = {
      {"a body that is not gzip", {{"Content-Encoding", "gzip"}}, context, 400, "PARSE_ERROR",
       not_gzip},
      {"an unknown Content-Encoding", {{"Content-Encoding", "compress"}}, context, 400,
       "PARSE_ERROR", unknown},
      {"a body past the limit", {}, over_limit, 413, "GENERAL", too_large},
      {"a body that inflates past the limit", {{"Content-Encoding", "gzip"}}, gzip(over_limit),
       413, "GENERAL", too_large},
  };
  const auto send = [&](std::string_view target, const Refusal& refusal) {
    Headers headers = refusal.headers;
    if (target.starts_with("/api/")) {
      headers.emplace_back("Authorization", "Bearer " + admin_);
    } else {
      headers.emplace_back("X-API-Key", backend_key_);
    }
    return post(target, refusal.body, headers);
  };
  const auto expect = [](const HttpReply& reply, unsigned status, const json& body) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json(), body);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    expect(send("/ofrep/v1/evaluate/flags/bool-on", refusal), refusal.status,
           {{"key", "bool-on"}, {"errorCode", refusal.code}, {"errorDetails", refusal.details}});
    expect(send("/ofrep/v1/evaluate/flags", refusal), refusal.status,
           {{"errorCode", refusal.code}, {"errorDetails", refusal.details}});
    const auto rest = send("/api/v1/evaluate", refusal);
    EXPECT_EQ(rest.status, refusal.status) << rest.body;
    EXPECT_EQ(rest.json().value("message", ""), refusal.details);
  }

  // A path without a canonical form: the key as the path sends it, or the general error body
  // on a path that names no flag.
  const Refusal path{"a path that cannot be decoded", {}, context, 400, "PARSE_ERROR", bad_path};
  expect(send("/ofrep/v1/evaluate/flags/bool%zz", path), 400,
         {{"key", "bool%zz"}, {"errorCode", "PARSE_ERROR"}, {"errorDetails", bad_path}});
  expect(send("/ofrep/v1/evaluate/%zz/flags", path), 400, {{"errorDetails", bad_path}});
  expect(send("/ofrep/v1/evaluate/flags/a/%zz", path), 400, {{"errorDetails", bad_path}});
  const auto rest = send("/api/v1/features/%zz", path);
  EXPECT_EQ(rest.status, 400u);
  EXPECT_EQ(rest.json().value("error", ""), "invalid_input");
  EXPECT_EQ(rest.json().value("message", ""), bad_path);
}

// No evaluation while the database is unreachable: providers are told to wait a while and serve
// their code defaults meanwhile. The REST evaluation answers as every REST operation does.
TEST_F(OfrepTest, WhileTheDatabaseIsUnreachableEvaluationsAnswer503WithRetryAfter) {
  ASSERT_EQ(flag("bool-on", kPro).status, 200);
  app_.database().refuse_connections(true);
  const json unavailable = {
      {"errorDetails",
       "Flags cannot be evaluated while the server cannot reach its database; try again later"}};
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "single" : "bulk");
    const auto reply = single ? flag("bool-on", kPro) : bulk(kPro);
    EXPECT_EQ(reply.status, 503u) << reply.body;
    EXPECT_EQ(reply.header("Retry-After").value_or(""), "5");
    EXPECT_EQ(reply.json(), unavailable);
  }
  const auto rest = app_.request("POST", "/api/v1/evaluate", admin_,
                                 json{{"featureKey", "bool-on"},
                                      {"teamId", team_.to_string()},
                                      {"targetingKey", "user-1"},
                                      {"environmentId", prod_.to_string()}});
  EXPECT_EQ(rest.status, 500u) << rest.body;
  app_.database().refuse_connections(false);
  EXPECT_EQ(flag("bool-on", kPro).status, 200);
  EXPECT_EQ(bulk(kPro).status, 200);
}

TEST_F(OfrepTest, OnlyAnEnabledClientsCurrentKeyIsTakenAndRefusalsLookAlike) {
  const std::string body = json{{"context", kPro}}.dump();
  const std::string target = "/ofrep/v1/evaluate/flags/bool-on";
  EXPECT_EQ(post(target, body, {{"Authorization", "Bearer " + backend_key_}}).status, 200);

  const std::string disabled = add_client("disabled", "BACKEND");
  ASSERT_EQ(app_.request("PATCH", "/api/v1/clients/" + last_client_id_, admin_,
                         json{{"enabled", false}}).status, 200);
  const std::string deleted = add_client("deleted", "BACKEND");
  ASSERT_EQ(app_.request("DELETE", "/api/v1/clients/" + last_client_id_, admin_).status, 204);
  const std::string rotated = add_client("rotated", "BACKEND");
  // Read once before the rotation, so that a kept entry would answer for the old key.
  ASSERT_EQ(post(target, body, {{"X-API-Key", rotated}}).status, 200);
  const auto rotation =
      app_.request("POST", "/api/v1/clients/" + last_client_id_ + "/rotate-key", admin_);
  ASSERT_EQ(rotation.status, 200) << rotation.body;
  const std::string fresh = rotation.json().value("apiKey", "");

  const std::vector<std::pair<std::string, Headers>> refused = {
      {"no key", {}},
      {"a guessed key", {{"X-API-Key", std::string(48, 'A')}}},
      {"a disabled client's key", {{"X-API-Key", disabled}}},
      {"a deleted client's key", {{"Authorization", "Bearer " + deleted}}},
      {"a rotated-away key", {{"X-API-Key", rotated}}},
      {"a user's token", {{"Authorization", "Bearer " + admin_}}},
  };
  std::optional<std::string> first_body;
  for (const auto& [name, headers] : refused) {
    SCOPED_TRACE(name);
    const auto reply = post(target, body, headers);
    EXPECT_EQ(reply.status, 401);
    if (!first_body) first_body = reply.body;
    EXPECT_EQ(reply.body, *first_body);
  }
  EXPECT_EQ(post(target, body, {{"X-API-Key", fresh}}).status, 200);
}

TEST_F(OfrepTest, AWebClientIsTakenOnlyFromItsOwnOrigins) {
  const std::string web = add_client("storefront", "WEB", {std::string(kPage)});
  add_client("other-site", "WEB", {"https://other.example.com"});
  const std::string body = json{{"context", kPro}}.dump();
  const auto from = [&](std::optional<std::string> origin) {
    Headers headers = {{"X-API-Key", web}};
    if (origin) headers.emplace_back("Origin", *origin);
    return post("/ofrep/v1/evaluate/flags", body, headers);
  };
  const auto listed = from(std::string(kPage));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("Access-Control-Allow-Origin").value_or(""), kPage);
  EXPECT_EQ(listed.header("Access-Control-Expose-Headers").value_or(""), "ETag");
  for (const auto& origin : std::vector<std::optional<std::string>>{
           std::string("https://other.example.com"), std::string("https://evil.example.com"),
           std::nullopt}) {
    SCOPED_TRACE(origin.value_or("no origin"));
    const auto reply = from(origin);
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
  }
  // A Backend client's answers never name an origin.
  const auto backend = post("/ofrep/v1/evaluate/flags", body,
                            {{"X-API-Key", backend_key_}, {"Origin", std::string(kPage)}});
  EXPECT_EQ(backend.status, 200);
  EXPECT_FALSE(backend.header("Access-Control-Allow-Origin"));

  const auto preflight = [&](std::string_view origin, std::string_view headers) {
    return app_.client().request("OPTIONS", "/ofrep/v1/evaluate/flags",
                                 {{"Origin", std::string(origin)},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", std::string(headers)}});
  };
  const auto granted = preflight(kPage, "content-type, x-api-key, if-none-match, authorization");
  EXPECT_EQ(granted.status, 204);
  EXPECT_EQ(granted.header("Access-Control-Allow-Origin").value_or(""), kPage);
  EXPECT_EQ(granted.header("Access-Control-Allow-Headers").value_or(""),
            "Content-Type, Authorization, X-API-Key, If-None-Match");
  EXPECT_EQ(granted.header("Access-Control-Allow-Methods").value_or(""), "POST, OPTIONS");
  EXPECT_EQ(preflight("https://evil.example.com", "content-type").status, 403);
  EXPECT_EQ(preflight(kPage, "x-custom").status, 403);
  // Once the origin is no longer listed, it is no longer granted.
  execute("DELETE FROM client_web_origins WHERE origin = '{}'", kPage);
  app_.state().sdk_clients->forget_all();
  EXPECT_EQ(preflight(kPage, "content-type").status, 403);
}

TEST_F(OfrepTest, TheBulkAnswerHoldsTheEnvironmentsEnabledFlagsAndIsTaggedByWhatItDependsOn) {
  answer_from_memory();
  const auto first = bulk(kPro);
  ASSERT_EQ(first.status, 200) << first.body;
  const json items = first.json()["flags"];
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item["key"]);
  // In key order; the inactive flag and the one staged elsewhere are not there.
  EXPECT_EQ(keys, (std::vector<std::string>{"bool-on", "config", "gated", "killed", "limit",
                                            "paused", "theme"}));
  for (const auto& item : items) {
    SCOPED_TRACE(item.dump());
    const auto single = flag(item["key"].get<std::string>(), kPro);
    EXPECT_EQ(single.json(), item);
  }
  const std::string tag = first.header("ETag").value_or("");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(tag.front(), '"');

  const auto unchanged = bulk(kPro, {{"If-None-Match", tag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.header("ETag").value_or(""), tag);
  EXPECT_EQ(bulk(kPro, {{"If-None-Match", "\"other\", W/" + tag}}).status, 304);

  const auto other_context = bulk(kFree, {{"If-None-Match", tag}});
  EXPECT_EQ(other_context.status, 200);
  EXPECT_NE(other_context.header("ETag").value_or(""), tag);

  // A change of a flag: the next poll is answered in full, with another tag.
  execute("DELETE FROM rule_groups WHERE criteria_id = {}", quoted(config_criterion_));
  app_.wiring().change_feed->dispatch(std::vector<db::ChangeNote>{
      {.table = db::WatchedTable::rule_groups, .team_id = team_}});
  const auto changed = bulk(kFree, {{"If-None-Match", tag}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag").value_or(""), tag);
  const json changed_items = changed.json()["flags"];
  for (const auto& item : changed_items) {
    if (item["key"] == "config") {
      EXPECT_EQ(item.value("variant", ""), "wide");
    }
  }
}

TEST_F(OfrepTest, EvaluationsCountInTheFlagsUsageAndBulkOnesInTheBulkShare) {
  ASSERT_EQ(flag("bool-on", kPro).status, 200);
  ASSERT_EQ(flag("bool-on", kFree).status, 200);
  ASSERT_EQ(bulk(kPro).status, 200);
  // A refused request and a flag with no stage here count nothing.
  ASSERT_EQ(flag("staged", kPro).status, 404);

  const auto figures = [&](std::string_view key) {
    return value(fmt::format(
        "SELECT COALESCE(SUM(d.count), 0) || '/' || COALESCE(SUM(d.bulk_count), 0) || '/' || "
        "f.evaluation_count_7d || '/' || (f.last_evaluated_at IS NOT NULL) "
        "FROM features f LEFT JOIN feature_evaluation_daily d ON d.feature_id = f.id "
        "WHERE f.key = '{}' GROUP BY f.id",
        key));
  };
  EXPECT_EQ(figures("bool-on"), "3/1/3/true");
  EXPECT_EQ(figures("theme"), "1/1/1/true");
  EXPECT_EQ(figures("staged"), "0/0/0/false");
  EXPECT_EQ(figures("inactive"), "0/0/0/false");
  // Not a single event row: the figures are counted, not recorded.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_evaluations"), "0");

  // Old enough for the cleanup report to judge them: the flags read only here are in use.
  execute("UPDATE features SET created_at = NOW() - INTERVAL '200 days'");
  const auto report =
      app_.request("GET", "/api/v1/teams/" + team_.to_string() + "/flag-cleanup", admin_);
  ASSERT_EQ(report.status, 200) << report.body;
  std::map<std::string, json> rows;
  const json report_rows = report.json()["rows"];
  for (const auto& row : report_rows) rows[row["key"]] = row;
  EXPECT_EQ(rows["bool-on"]["recommendation"], "in_use");
  EXPECT_EQ(rows["bool-on"]["evaluations"], 2);
  EXPECT_EQ(rows["bool-on"]["bulkEvaluations"], 1);
  EXPECT_EQ(rows["theme"]["bulkEvaluations"], 1);
  EXPECT_EQ(rows["theme"]["staleReasons"], json::array());
  EXPECT_NE(rows["staged"]["staleReasons"], json::array());
}

TEST_F(OfrepTest, AFlagReadOnlyHereShowsInTheDashboardsEvaluationFigures) {
  const std::string from = format_rfc3339(now() - std::chrono::minutes(5), Rfc3339Style::Z);
  ASSERT_EQ(flag("theme", kPro).status, 200);
  ASSERT_EQ(flag("theme", kFree).status, 200);
  const auto polled = bulk(kPro);
  ASSERT_EQ(polled.status, 200);
  // Every flag the poll answered counts once (theme among them).
  const auto bulk_flags = static_cast<std::int64_t>(polled.json()["flags"].size());
  const std::int64_t total = 2 + bulk_flags;
  app_.settle();
  const std::string to = format_rfc3339(now() + std::chrono::minutes(5), Rfc3339Style::Z);
  const std::string team = "teamId=" + team_.to_string();

  const auto get = [&](const std::string& target) {
    auto reply = app_.request("GET", target, admin_);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.status == 200 ? reply.json() : json();
  };

  const json summary = get("/api/v1/metrics/evaluations/summary?period=PERIOD_24H&" + team);
  EXPECT_EQ(summary["totalEvaluations"], total);
  EXPECT_EQ(summary["topFeatureKey"], "theme");
  EXPECT_EQ(summary["cachedEvaluations"], 0);
  // The providers' targeting keys are not kept: counted evaluations name no user.
  EXPECT_EQ(summary["uniqueUsers"], 0);

  const json one = get("/api/v1/metrics/evaluations/summary?period=PERIOD_7D&featureKey=theme&" +
                       team + "&clientId=" + last_client_id_);
  EXPECT_EQ(one["totalEvaluations"], 3);
  EXPECT_EQ(one["successfulEvaluations"], 3);

  const json page = get("/api/v1/metrics/evaluations/by-feature?fromTime=" + from +
                        "&toTime=" + to + "&" + team + "&limit=50");
  EXPECT_EQ(page["meta"]["total"], bulk_flags);
  ASSERT_FALSE(page["items"].empty());
  EXPECT_EQ(page["items"][0]["featureKey"], "theme");
  EXPECT_EQ(page["items"][0]["totalEvaluations"], 3);
  EXPECT_EQ(page["items"][0]["uniqueUsers"], 0);

  const json by_environment = get("/api/v1/metrics/evaluations/by-feature?fromTime=" + from +
                                  "&toTime=" + to + "&" + team +
                                  "&environmentId=" + prod_.to_string());
  EXPECT_EQ(by_environment["meta"]["total"], bulk_flags);

  const auto count = app_.request(
      "GET", "/api/v1/metrics/evaluations/count?fromTime=" + from + "&toTime=" + to + "&" + team,
      admin_);
  EXPECT_EQ(count.body, std::to_string(total));

  const json rates = get("/api/v1/metrics/evaluations/rates?period=PERIOD_24H&intervalMinutes=60&" +
                         team);
  std::int64_t in_buckets = 0;
  for (const auto& bucket : rates) in_buckets += bucket["evaluationCount"].get<std::int64_t>();
  EXPECT_EQ(in_buckets, total);

  const json system = get("/api/v1/metrics/evaluations/system?" + team);
  EXPECT_EQ(system["totalEvaluations7d"], total);

  // Staging saw none of them.
  const json staging = get("/api/v1/metrics/evaluations/summary?period=PERIOD_24H&" + team +
                           "&environmentId=" + staging_.to_string());
  EXPECT_EQ(staging["totalEvaluations"], 0);
  // Still not a single event row.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_evaluations"), "0");
}

}  // namespace
}  // namespace quorvel::testing::ofrep_test
