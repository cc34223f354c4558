// A stage's whole criteria read and replaced over HTTP through the whole chain: the answer with
// the stored ids, the version, activity record and announcement of a replacement, the refusals
// that leave the stage as it was, access of callers outside the flag's team, and replacements
// that run at the same time as each other and as the single-criterion writers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::stage_criteria_test {
namespace {

using nlohmann::json;
using testing::team_member_fixture::quoted;

using targeting_fixture::condition;
using targeting_fixture::expect_refusal;

json allocation(std::string_view control, json weight) {
  return {{"variantControl", control}, {"weight", std::move(weight)}};
}

class StageCriteriaEndpointsTest : public ::testing::Test {
 protected:
  StageCriteriaEndpointsTest() : admin_(app_.admin_token()) {
    app_.execute(fmt::format(
        "INSERT INTO feature_variants (feature_id, control, value) VALUES ({0}, 'on', 'true'), "
        "({0}, 'off', 'false')",
        quoted(feature_)));
  }

  std::string path(std::string_view stage) const {
    return "/api/v1/stages/" + std::string(stage) + "/criteria";
  }
  HttpReply put(const json& body, std::optional<std::string> token = std::nullopt) {
    return put_at(stage_.to_string(), body, std::move(token));
  }
  HttpReply put_at(std::string_view stage, const json& body,
                   std::optional<std::string> token = std::nullopt) {
    return app_.request("PUT", path(stage), token.value_or(admin_), body);
  }
  HttpReply get(std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", path(stage_.to_string()), token.value_or(admin_));
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  std::string versions() {
    return value("SELECT COUNT(*) FROM feature_versions WHERE feature_id = " + quoted(feature_));
  }
  std::string activities() {
    return value(
        "SELECT COUNT(*) FROM activity_log WHERE activity_type = 'stage_criteria_replaced'");
  }
  json latest_activity_metadata() {
    return json::parse(
        value("SELECT metadata::text FROM activity_log WHERE activity_type = "
              "'stage_criteria_replaced' ORDER BY created_at DESC LIMIT 1"));
  }

  // The flag ids announced since the last call, each with how often.
  std::multiset<std::string> published() { return targeting_fixture::published_features(updates_); }

  TestApp app_;
  std::string admin_;
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  targeting_fixture::TargetedFlag flag_ = targeting_fixture::add_targeted_flag(app_);
  const Uuid& team_ = flag_.team;
  const Uuid& feature_ = flag_.feature;
  const Uuid& stage_ = flag_.stage;
};

TEST_F(StageCriteriaEndpointsTest, AReplacementIsAnsweredAsStoredRecordedAnnouncedAndReadBack) {
  const json weighted = {
      {"priority", 5},
      {"variantAllocations", json::array({allocation("on", 70), allocation(" off ", 30)})},
      {"ruleGroups",
       json::array({{{"logicOperator", "OR"},
                     {"conditions", json::array({condition("plan", "IN", {"pro"}, 1),
                                                 condition("country", "EQUALS", "DE", 0)})}},
                    {{"logicOperator", "AND"},
                     {"conditions", json::array({condition("beta", "EQUALS", nullptr)})}}})},
      {"variantSelectionMode", "WEIGHTED_SPLIT"},
      {"selectedVariantControl", nullptr}};
  const json specific = {{"priority", 1},
                         {"variantSelectionMode", "SPECIFIC_VARIANT"},
                         {"selectedVariantControl", "on"},
                         {"ruleGroups", json::array()}};
  // The array form (its allocation too); no mode stands for the weighted split.
  const json bare =
      json::array({1, json::array({json::array({"off", 10})}), nullptr, nullptr, nullptr});

  auto reply = put(json::array({weighted, specific, bare}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  ASSERT_EQ(body.size(), 3u);
  // By priority, then id: the two of priority 1 first in either order.
  EXPECT_EQ(body[0]["priority"], 1);
  EXPECT_EQ(body[1]["priority"], 1);
  const json& first = body[2];
  EXPECT_EQ(first["priority"], 5);
  EXPECT_EQ(first["stageId"], stage_.to_string());
  EXPECT_EQ(reply.body.substr(0, 8), R"([{"id":")");
  const json& specific_answer =
      body[0]["variantSelectionMode"] == "SPECIFIC_VARIANT" ? body[0] : body[1];
  const json& bare_answer = &specific_answer == &body[0] ? body[1] : body[0];
  EXPECT_EQ(specific_answer["selectedVariantControl"], "on");
  EXPECT_EQ(bare_answer["variantSelectionMode"], "WEIGHTED_SPLIT");
  EXPECT_TRUE(bare_answer["selectedVariantControl"].is_null());
  // Of the two with one priority, each carries what its own entry gave.
  EXPECT_EQ(bare_answer["ruleGroups"], json::array());
  ASSERT_EQ(bare_answer["variantAllocations"].size(), 1u);
  EXPECT_EQ(bare_answer["variantAllocations"][0]["variantControl"], "off");
  EXPECT_EQ(bare_answer["variantAllocations"][0]["criteriaId"], bare_answer["id"]);
  EXPECT_EQ(specific_answer["variantAllocations"], json::array());

  // Allocations by control, each with its stored id; texts as sent.
  ASSERT_EQ(first["variantAllocations"].size(), 2u);
  EXPECT_EQ(first["variantAllocations"][0]["variantControl"], " off ");
  EXPECT_EQ(first["variantAllocations"][1]["variantControl"], "on");
  for (const auto& stored : first["variantAllocations"]) {
    EXPECT_EQ(stored["criteriaId"], first["id"]);
    EXPECT_EQ(
        value("SELECT variant_control || '=' || weight FROM variant_allocations WHERE id = '" +
              stored["id"].get<std::string>() + "' AND criteria_id = '" +
              first["id"].get<std::string>() + "'"),
        stored["variantControl"].get<std::string>() + "=" + stored["weight"].dump());
  }
  // Groups in request order, conditions by order index.
  ASSERT_EQ(first["ruleGroups"].size(), 2u);
  EXPECT_EQ(first["ruleGroups"][0]["logicOperator"], "OR");
  EXPECT_EQ(first["ruleGroups"][0]["conditions"][0]["contextKey"], "country");
  EXPECT_EQ(first["ruleGroups"][0]["conditions"][1]["value"], json::array({"pro"}));
  EXPECT_EQ(first["ruleGroups"][1]["logicOperator"], "AND");
  EXPECT_TRUE(first["ruleGroups"][1]["conditions"][0]["value"].is_null());

  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(value("SELECT actor_name || '|' || source || '|' || jsonb_array_length(change_summary) "
                  "FROM feature_versions WHERE feature_id = " +
                  quoted(feature_)),
            "admin|update|3");
  EXPECT_EQ(value("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description FROM activity_log WHERE activity_type = 'stage_criteria_replaced'"),
            "stage|" + stage_.to_string() +
                "|admin|Replaced targeting criteria of 'checkout' in "
                "Production");
  json metadata = latest_activity_metadata();
  EXPECT_EQ(metadata["team_id"], team_.to_string());
  EXPECT_EQ(metadata["feature_key"], "checkout");
  EXPECT_EQ(metadata["environment_name"], "Production");
  EXPECT_EQ(metadata["version_number"], 1);
  EXPECT_EQ(metadata["before"], (json{{"criteria_count", 0},
                                      {"rule_group_count", 0},
                                      {"condition_count", 0},
                                      {"allocation_count", 0}}));
  EXPECT_EQ(metadata["after"], (json{{"criteria_count", 3},
                                     {"rule_group_count", 2},
                                     {"condition_count", 3},
                                     {"allocation_count", 3}}));
  EXPECT_EQ(metadata["context_keys"], json::array({"beta", "country", "plan"}));
  EXPECT_FALSE(metadata.contains("context_keys_truncated"));
  EXPECT_EQ(published(), std::multiset<std::string>{feature_.to_string()});

  // The read answers exactly what the replacement answered, allocation ids included, each time.
  auto read = get();
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, reply.body);
  EXPECT_EQ(get().body, reply.body);

  // An empty list removes everything and is still a version with its activity.
  auto emptied = put(json::array());
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.body, "[]");
  EXPECT_EQ(get().body, "[]");
  for (const auto* table :
       {"feature_stage_criteria", "rule_groups", "rule_conditions", "variant_allocations"}) {
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
  }
  EXPECT_EQ(versions(), "2");
  metadata = latest_activity_metadata();
  EXPECT_EQ(metadata["before"]["criteria_count"], 3);
  EXPECT_EQ(metadata["after"]["condition_count"], 0);
  EXPECT_EQ(metadata["context_keys"], json::array());
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(StageCriteriaEndpointsTest, OnlyTheFirstFiftyContextKeysAreListed) {
  for (const int distinct : {50, 51}) {
    json conditions = json::array();
    for (int i = 0; i < distinct; ++i) {
      conditions.push_back(condition(fmt::format("key{:02}", i), "EQUALS", i));
    }
    conditions.push_back(condition("key00", "NOT_EQUALS", 1));  // counted once
    auto reply = put(json::array(
        {{{"ruleGroups", json::array({{{"logicOperator", "AND"}, {"conditions", conditions}}})}}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json metadata = latest_activity_metadata();
    ASSERT_EQ(metadata["context_keys"].size(), 50u);
    EXPECT_EQ(metadata["context_keys"][0], "key00");
    EXPECT_EQ(metadata["context_keys"][49], "key49");
    EXPECT_EQ(metadata.contains("context_keys_truncated"), distinct > 50) << distinct;
    EXPECT_EQ(metadata["after"]["condition_count"], distinct + 1);
  }
}

TEST_F(StageCriteriaEndpointsTest, ARefusedReplacementLeavesTheStageAsItWas) {
  auto kept = put(json::array(
      {{{"priority", 0},
        {"variantAllocations", json::array({allocation("on", 100)})},
        {"ruleGroups",
         json::array({{{"logicOperator", "AND"},
                       {"conditions", json::array({condition("plan", "IN", {"pro"})})}}})}}}));
  ASSERT_EQ(kept.status, 200) << kept.body;
  published();

  auto weighted = [](json allocations, json conditions = json::array()) {
    return json::array({{{"variantAllocations", std::move(allocations)},
                         {"ruleGroups", json::array({{{"logicOperator", "AND"},
                                                      {"conditions", std::move(conditions)}}})}}});
  };
  const json fine = weighted(json::array({allocation("on", 50)}));
  const std::string control_length = "variantControl must be between 1 and 100 characters";
  const std::string key_length = "contextKey must be between 1 and 100 characters";
  const std::string stage = stage_.to_string();
  const std::vector<std::tuple<std::string, std::string, json, unsigned, std::string>> refused = {
      {"control twice", stage, weighted(json::array({allocation("on", 30), allocation("on", 20)})),
       400, "Duplicate variantControl"},
      {"weights over 100", stage,
       weighted(json::array({allocation("on", 60), allocation("off", 60)})), 400,
       "Total weight exceeds 100: got 120"},
      {"specific without control", stage,
       json::array({{{"variantSelectionMode", "SPECIFIC_VARIANT"}}}), 400,
       "selectedVariantControl is required when variantSelectionMode is SPECIFIC_VARIANT"},
      {"specific with null control", stage,
       json::array(
           {{{"variantSelectionMode", "SPECIFIC_VARIANT"}, {"selectedVariantControl", nullptr}}}),
       400, "selectedVariantControl is required when variantSelectionMode is SPECIFIC_VARIANT"},
      // Only the store knows the flag's variants: refused there, after other rows were written.
      {"selected variant of no variant", stage,
       json::array(
           {fine[0],
            {{"variantSelectionMode", "SPECIFIC_VARIANT"}, {"selectedVariantControl", "maybe"}}}),
       400, "Selected variant must exist for the feature"},
      {"weight 101", stage, weighted(json::array({allocation("on", 101)})), 400,
       "weight must be between 0 and 100"},
      {"weight -1", stage, weighted(json::array({allocation("on", -1)})), 400,
       "weight must be between 0 and 100"},
      {"blank control", stage, weighted(json::array({allocation("  ", 1)})), 400, control_length},
      {"long control", stage, weighted(json::array({allocation(std::string(101, 'c'), 1)})), 400,
       control_length},
      {"blank key", stage, weighted(json::array(), json::array({condition(" ", "EQUALS", 1)})), 400,
       key_length},
      {"long key", stage,
       weighted(json::array(), json::array({condition(std::string(101, 'k'), "EQUALS", 1)})), 400,
       key_length},
      // The allocations of a criterion are checked before its conditions, and the first
      // criterion before the second.
      {"first failure", stage,
       json::array({weighted(json::array({allocation("", 1)}),
                             json::array({condition("", "EQUALS", 1)}))[0],
                    {{"variantSelectionMode", "SPECIFIC_VARIANT"}}}),
       400, control_length},
      {"not a list", stage, fine[0], 400, ""},
      {"null priority", stage, json::array({{{"priority", nullptr}}}), 400, ""},
      {"priority beyond 32 bits", stage, json::array({{{"priority", 4294967296LL}}}), 400, ""},
      {"mode in lower case", stage, json::array({{{"variantSelectionMode", "weighted_split"}}}),
       400, ""},
      {"unknown operator", stage,
       weighted(json::array(), json::array({condition("plan", "LIKE", "x")})), 400, ""},
      {"group without operator", stage,
       json::array({{{"ruleGroups", json::array({{{"conditions", json::array()}}})}}}), 400, ""},
      {"short array form", stage, json::array({json::array({1, nullptr, nullptr, nullptr})}), 400,
       "Failed to deserialize the JSON body into the target type: invalid length 4, expected "
       "struct CreateStageCriterionRequest with 5 elements"},
      {"stage id", "not-a-uuid", fine, 400, "invalid stage id"},
      {"no such stage", Uuid::v4().to_string(), fine, 404, "Feature stage not found"},
  };
  for (const auto& [label, id, body, status, message] : refused) {
    SCOPED_TRACE(label);
    expect_refusal(put_at(id, body), status, message);
  }
  EXPECT_EQ(get().body, kept.body);
  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(activities(), "1");
  EXPECT_TRUE(published().empty());
}

TEST_F(StageCriteriaEndpointsTest, CallersOutsideTheFlagsTeamNeitherReadNorReplace) {
  ASSERT_EQ(put(json::array({{{"priority", 3}}})).status, 200);
  const std::string before = get().body;
  published();

  const Uuid other_team = team_member_fixture::add_team(app_, "Search");
  const std::string outsider =
      team_member_fixture::member_token(app_, "outsider", other_team, true);
  const std::string member = team_member_fixture::member_token(app_, "member", team_, false);

  EXPECT_EQ(get(outsider).status, 403) << get(outsider).body;
  EXPECT_EQ(put(json::array(), outsider).status, 403);
  EXPECT_EQ(app_.request("GET", path(stage_.to_string())).status, 401);
  EXPECT_EQ(app_.request("PUT", path(stage_.to_string()), std::nullopt, json::array()).status, 401);
  EXPECT_EQ(get().body, before);
  EXPECT_TRUE(published().empty());

  auto read = get(member);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, before);
  // A stage id of no stage is refused before any read, like a stage of another team.
  EXPECT_EQ(app_.request("GET", path(Uuid::v4().to_string()), member).status, 403);
  expect_refusal(app_.request("GET", path("nope"), member), 400, "invalid stage id");
  // An administrator passes the check and learns that there is no such stage.
  const Uuid nowhere = Uuid::v4();
  expect_refusal(app_.request("GET", path(nowhere.to_string()), admin_), 404,
                 "Record not found for id " + nowhere.to_string());
}

TEST_F(StageCriteriaEndpointsTest, ConcurrentReplacementsNeverMergeTheirLists) {
  constexpr int kRequests = 6;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      json criteria = json::array();
      for (int priority = 0; priority < 3; ++priority) {
        criteria.push_back(
            {{"priority", priority},
             {"variantAllocations", json::array({allocation(fmt::format("r{}", i), 10)})},
             {"ruleGroups",
              json::array({{{"logicOperator", "AND"},
                            {"conditions", json::array({condition(fmt::format("r{}", i), "EQUALS",
                                                                  priority)})}}})}});
      }
      return put(criteria);
    }));
  }
  for (auto& reply : replies) {
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  // One request's three criteria, whole.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_criteria"), "3");
  EXPECT_EQ(value("SELECT COUNT(DISTINCT variant_control) || '|' || COUNT(*) FROM "
                  "variant_allocations"),
            "1|3");
  EXPECT_EQ(value("SELECT COUNT(DISTINCT context_key) || '|' || COUNT(*) FROM rule_conditions"),
            "1|3");
  EXPECT_EQ(value("SELECT string_agg(version_number::text, ',' ORDER BY version_number) FROM "
                  "feature_versions"),
            "1,2,3,4,5,6");
  EXPECT_EQ(value("SELECT string_agg(metadata->'before'->>'criteria_count', ',' ORDER BY "
                  "metadata->>'version_number') FROM activity_log WHERE activity_type = "
                  "'stage_criteria_replaced'"),
            "0,3,3,3,3,3");
  EXPECT_EQ(published().size(), static_cast<std::size_t>(kRequests));
}

// The writers of one criterion's allocations or one rule group lock their row before the flag's;
// a replacement of the whole stage running beside them must wait, not deadlock.
TEST_F(StageCriteriaEndpointsTest, ReplacementsBesideSingleCriterionWritersAllFinish) {
  auto seeded = put(
      json::array({{{"priority", 0},
                    {"ruleGroups",
                     json::array({{{"logicOperator", "AND"}, {"conditions", json::array()}}})}}}));
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  const std::string criterion = seeded.json()[0]["id"];
  const std::string group = seeded.json()[0]["ruleGroups"][0]["id"];

  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      return app_.request("PUT", "/api/v1/criteria/" + criterion + "/variant-allocations", admin_,
                          json{{"allocations", json::array({allocation("on", 10 + i)})}});
    }));
    replies.push_back(std::async(std::launch::async, [&, i] {
      return app_.request("PATCH", "/api/v1/rule-groups/" + group, admin_,
                          json{{"conditions", json::array({condition("k", "EQUALS", i)})}});
    }));
    replies.push_back(std::async(std::launch::async, [&, i] {
      return put(json::array({{{"priority", i}}}));
    }));
  }
  for (auto& reply : replies) {
    const HttpReply answer = reply.get();
    // A writer that came after the replacement finds its criterion or group gone.
    EXPECT_TRUE(answer.status == 200 || answer.status == 404) << answer.status << answer.body;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_criteria"), "1");
}

}  // namespace
}  // namespace quorvel::testing::stage_criteria_test
