// The flag answer: its JSON form (member order, null against omitted, words, numbers and
// times), the conversion from the stored flag, the staleness rule and the dashboard figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "logic/flags/feature.hpp"
#include "logic/flags/feature_response.hpp"
#include "logic/flags/flag_staleness.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::feature_response_test {
namespace {

using namespace std::chrono_literals;

// Takes the parsed value without a check, so it is only for texts that are valid RFC 3339 times.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Fixed ids and not random ones, because the whole JSON text is compared with a literal below.
const Uuid kFlag = Uuid::parse("11111111-2222-4333-8444-555555555555").value();
const Uuid kTeam = Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();

// Sets four members and leaves the others at their defaults. The JSON test below therefore pins
// those defaults too, such as `enabled` and `killSwitchEnabled` being true and the stage being
// ACTIVE.
FeatureResponse plain_response() {
  return FeatureResponse{
      .id = kFlag.to_string(),
      .key = "checkout",
      .created_at = at("2024-05-06T07:08:09Z"),
      .team_id = kTeam.to_string(),
  };
}

// Takes an ordered_json because that type keeps the order of insertion. A plain nlohmann::json
// sorts its keys, and the member order could not be checked.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(FeatureResponseJson, WritesEveryMemberInOrderWithNullsAndLeavesOutTheOmittedOnes) {
  const auto json = to_json(plain_response());
  // Two kinds of empty member meet here. `owner` and its like are written as null, while
  // `pendingApprovalRequestId`, `relationships`, `stages` and `variants` do not appear at all
  // until they are set.
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{
                "id", "key", "description", "featureType", "enabled", "createdAt",
                "killSwitchEnabled", "killSwitchActivatedAt", "rollbackScheduledAt",
                "emergencyOverrideReason", "emergencyOverrideExpiresAt",
                "emergencyOverrideActorId", "emergencyOverrideAppliedAt", "lifecycleStage",
                "owner", "purpose", "referenceUrl", "expiresAt", "cleanupReason", "tags",
                "archivedAt", "deprecatedAt", "deprecationNotice", "lastEvaluatedAt",
                "evaluationCount7d", "evaluationCount30d", "evaluationCount90d", "isStale",
                "staleReasons", "dependencies", "teamId", "flagKind", "flagKindSource",
                "flagKindConfidence"}));
  // Comparing the compact text checks values, order and number form at once, so a new member or a
  // changed default has to be entered here as well as in the key list above.
  EXPECT_EQ(json.dump(),
            R"({"id":"11111111-2222-4333-8444-555555555555","key":"checkout","description":null,)"
            R"("featureType":"SIMPLE","enabled":true,"createdAt":"2024-05-06T07:08:09Z",)"
            R"("killSwitchEnabled":true,"killSwitchActivatedAt":null,"rollbackScheduledAt":null,)"
            R"("emergencyOverrideReason":null,"emergencyOverrideExpiresAt":null,)"
            R"("emergencyOverrideActorId":null,"emergencyOverrideAppliedAt":null,)"
            R"("lifecycleStage":"ACTIVE","owner":null,"purpose":null,"referenceUrl":null,)"
            R"("expiresAt":null,"cleanupReason":null,"tags":[],"archivedAt":null,)"
            R"("deprecatedAt":null,"deprecationNotice":null,"lastEvaluatedAt":null,)"
            R"("evaluationCount7d":0,"evaluationCount30d":0,"evaluationCount90d":0,)"
            R"("isStale":false,"staleReasons":[],"dependencies":[],)"
            R"("teamId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","flagKind":null,)"
            R"("flagKindSource":null,"flagKindConfidence":null})");
}

TEST(FeatureResponseJson, PresentOptionalMembersAndNestedObjects) {
  auto response = plain_response();
  response.pending_approval_request_id = "99999999-8888-4777-8666-555555555555";
  response.feature_type = db::FeatureType::Contextual;
  response.lifecycle_stage = db::LifecycleStage::Deprecated;
  response.flag_kind = db::FlagKind::Ops;
  response.flag_kind_source = db::FlagKindSource::Ai;
  response.flag_kind_confidence = 0.85f;
  // Names stage 1 although only one stage is listed below. Writing does not compare the two lists;
  // it puts down what the response holds.
  response.relationships = std::vector<FeatureRelationshipResponse>{{.source_id = 0, .target_id = 1}};
  response.stages = std::vector<FeatureStageResponse>{{
      .id = "s",
      .environment = {.id = "e", .name = "prod", .team_id = "t", .active = false,
                      .environment_type = "Production"},
      .order_index = 2,
      .position = "p",
      .status = "DEPLOYED",
  }};
  response.variants = std::vector<FeatureVariantResponse>{};
  const auto json = to_json(response);

  EXPECT_EQ(json["featureType"], "CONTEXTUAL");
  EXPECT_EQ(json["lifecycleStage"], "DEPRECATED");
  EXPECT_EQ(json["pendingApprovalRequestId"], "99999999-8888-4777-8666-555555555555");
  EXPECT_EQ(json["flagKind"], "ops");
  EXPECT_EQ(json["flagKindSource"], "ai");
  // Widened to a double, 0.85f would be written as 0.8500000238418579. The dump shows that the
  // digits are chosen for the float.
  EXPECT_EQ(json["flagKindConfidence"].dump(), "0.85");
  EXPECT_EQ(json["relationships"].dump(), R"([{"sourceId":0,"targetId":1}])");
  EXPECT_EQ(json["stages"].dump(),
            R"([{"id":"s","environment":{"id":"e","name":"prod","teamId":"t","active":false,)"
            R"("environmentType":"Production"},"orderIndex":2,"position":"p","status":"DEPLOYED"}])");
  // A present empty list is an empty array, not left out.
  EXPECT_EQ(json["variants"].dump(), "[]");
  const auto keys = keys_of(json);
  // Looks only at the tail, from the member after `teamId` onwards. The approval id goes in before
  // `flagKind`, and the three lists come after the confidence.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 7, keys.end()),
            (std::vector<std::string>{"pendingApprovalRequestId", "flagKind", "flagKindSource",
                                      "flagKindConfidence", "relationships", "stages",
                                      "variants"}));
}

TEST(FeatureResponseJson, VariantValueIsWrittenAsStored) {
  const FeatureVariantResponse variant{
      .id = "v",
      .feature_id = kFlag.to_string(),
      .control = "blue",
      .value = nlohmann::json::parse(R"({"a":1})"),
      .value_type = db::VariantValueType::Json,
      .created_at = at("2024-01-01T00:00:00.120Z"),
      .updated_at = at("2024-01-01T00:00:00.0015Z"),
  };
  // The stored value goes in as a JSON object and not as a quoted string. Fractions of a second
  // are written in groups of three digits: .120 stays at three, and .0015 becomes .001500. A whole
  // second, as in the tests above, has no fraction.
  EXPECT_EQ(to_json(variant).dump(),
            R"({"id":"v","featureId":"11111111-2222-4333-8444-555555555555","control":"blue",)"
            R"("value":{"a":1},"valueType":"JSON","description":null,)"
            R"("createdAt":"2024-01-01T00:00:00.120Z","updatedAt":"2024-01-01T00:00:00.001500Z"})");
}

TEST(FeatureResponseJson, ConfidenceIsTheShortestTextOfTheFloat) {
  struct Case {
    std::optional<float> value;
    std::string written;
  };
  // 0.333333343f needs only the digits 0.33333334 to read back as the same float, and 1.0 keeps
  // its ".0". JSON has no NaN or infinity, so these become null, just like a missing confidence.
  for (const auto& [value, written] : std::vector<Case>{
           {0.85f, "0.85"},
           {1.0f, "1.0"},
           {0.1f, "0.1"},
           {0.333333343f, "0.33333334"},
           {std::numeric_limits<float>::quiet_NaN(), "null"},
           {std::numeric_limits<float>::infinity(), "null"},
           {std::nullopt, "null"},
       }) {
    // The text is compared and not the number, since a numeric comparison would not show
    // superfluous digits.
    EXPECT_EQ(float_json(value).dump(), written) << written;
  }
}

// Created at the current time, so none of the staleness rules that depend on age can apply. A test
// that wants a stale flag has to change a field first.
db::Feature stored_feature() {
  return db::Feature{
      .id = kFlag,
      .key = "checkout",
      .team_id = kTeam,
      .created_at = now(),
      .lifecycle_stage = "active",
  };
}

TEST(FeatureRowToResponse, LifecycleWordIsReadByItsLowerCase) {
  struct Case {
    std::string stored;
    db::LifecycleStage answered;
  };
  // The stored stage is free text, so any case is accepted. A word that is not known, such as
  // "retired", and the empty text are answered as Active and do not fail.
  for (const auto& [stored, answered] : std::vector<Case>{
           {"draft", db::LifecycleStage::Draft},
           {"DEPRECATED", db::LifecycleStage::Deprecated},
           {"Archived", db::LifecycleStage::Archived},
           {"active", db::LifecycleStage::Active},
           {"retired", db::LifecycleStage::Active},
           {"", db::LifecycleStage::Active},
       }) {
    auto feature = stored_feature();
    feature.lifecycle_stage = stored;
    EXPECT_EQ(feature_row_to_response(feature).lifecycle_stage, answered) << stored;
  }
}

TEST(FeatureRowToResponse, IdsBecomeTextAndTheRestIsCopied) {
  auto feature = stored_feature();
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  const Uuid actor = Uuid::v4();
  // Each entry is a pair of the flag and the flag it depends on. The answer lists the second id of
  // each pair, in stored order.
  feature.dependencies = {{kFlag, first}, {kFlag, second}};
  feature.emergency_override_actor_id = actor;
  // The stored `active` becomes `enabled` in the answer. It and the kill switch are set to false
  // because both members default to true there, so a value that was not copied would show.
  feature.active = false;
  feature.kill_switch_enabled = false;
  feature.tags = {"a", "b"};
  feature.flag_kind = db::FlagKind::Release;
  feature.flag_kind_confidence = 0.5f;
  feature.evaluation_count_30d = 12;

  const auto response = feature_row_to_response(feature);
  EXPECT_EQ(response.id, kFlag.to_string());
  EXPECT_EQ(response.team_id, kTeam.to_string());
  EXPECT_EQ(response.dependencies, (std::vector<std::string>{first.to_string(), second.to_string()}));
  EXPECT_EQ(response.emergency_override_actor_id, actor.to_string());
  EXPECT_FALSE(response.enabled);
  EXPECT_FALSE(response.kill_switch_enabled);
  EXPECT_EQ(response.tags, feature.tags);
  EXPECT_EQ(response.flag_kind, db::FlagKind::Release);
  EXPECT_EQ(response.flag_kind_confidence, 0.5f);
  EXPECT_EQ(response.evaluation_count_30d, 12);
  // A flag row alone does not fill these four members, and to_json then leaves them out.
  EXPECT_FALSE(response.pending_approval_request_id);
  EXPECT_FALSE(response.stages);
  EXPECT_FALSE(response.variants);
  EXPECT_FALSE(response.relationships);

  const auto bare = feature_row_to_response(stored_feature());
  EXPECT_TRUE(bare.dependencies.empty());
  EXPECT_FALSE(bare.emergency_override_actor_id);
}

TEST(FeatureRowToResponse, StaleReasonsDecideIsStale) {
  auto feature = stored_feature();
  // The conversion takes no time as an argument, so the expiry is set a whole hour back to be
  // clear of the moment of the call. The flag is newly created, so "Expired" is the only reason
  // that can come up.
  feature.expires_at = now() - 1h;
  auto response = feature_row_to_response(feature);
  EXPECT_TRUE(response.is_stale);
  EXPECT_EQ(response.stale_reasons, std::vector<std::string>{"Expired"});

  response = feature_row_to_response(stored_feature());
  // With no reason found the flag is not stale; the two members have to agree in both directions.
  EXPECT_FALSE(response.is_stale);
  EXPECT_TRUE(response.stale_reasons.empty());
}

TEST(StaleReasons, EachRuleAtItsBoundaryAndInItsOrder) {
  // The rule takes the current time as an argument, so the boundaries can be tested to the
  // microsecond without the clock.
  const Timestamp now_at = at("2025-06-01T00:00:00Z");
  // 31 days is past the 30-day limit but not the 90-day one, so it brings out the first rule
  // alone. 91 days is past both.
  const Timestamp day31 = now_at - std::chrono::days(31);
  const Timestamp day91 = now_at - std::chrono::days(91);
  const Timestamp exactly30 = now_at - std::chrono::days(30);
  struct Case {
    std::string name;
    StaleReasonInput input;
    std::vector<std::string> reasons;
  };
  // Expiry applies to drafts and long-lived flags too, but only once the time has passed: 1us ago
  // is expired, exactly now is not. The rules on use skip both of these. A flag with no evaluation
  // is judged by its age, so the fresh one has no reason and the one 91 days old has. "Deprecated"
  // with a capital is still judged on use.
  const std::vector<Case> cases{
      {"fresh", {.lifecycle_stage = "active", .evaluation_count_90d = 0, .created_at = now_at}, {}},
      {"expired draft",
       {.lifecycle_stage = "draft", .expires_at = now_at - 1us, .created_at = day91},
       {"Expired"}},
      {"expires exactly now", {.lifecycle_stage = "draft", .expires_at = now_at, .created_at = now_at}, {}},
      {"old, never evaluated, off",
       {.lifecycle_stage = "Deprecated", .evaluation_count_90d = 0, .created_at = day91,
        .active = false},
       {"No recent evaluations", "No evaluations in 90 days", "Disabled for 90+ days"}},
      {"everything at once",
       {.lifecycle_stage = "active", .evaluation_count_90d = 0, .expires_at = now_at - 1s,
        .created_at = day91, .active = false},
       {"Expired", "No recent evaluations", "No evaluations in 90 days",
        "Disabled for 90+ days"}},
      {"long-lived kinds are never stale for lack of use",
       {.lifecycle_stage = "active", .evaluation_count_90d = 0, .created_at = day91,
        .long_lived = true, .active = false},
       {}},
      {"long-lived but expired",
       {.lifecycle_stage = "active", .expires_at = now_at - 1s, .created_at = day91,
        .long_lived = true},
       {"Expired"}},
      {"draft is not judged on use",
       {.lifecycle_stage = "draft", .evaluation_count_90d = 0, .created_at = day91,
        .active = false},
       {}},
      {"evaluated recently",
       {.lifecycle_stage = "active", .evaluation_count_90d = 5, .last_evaluated_at = now_at - 1h,
        .created_at = day91},
       {}},
      {"last evaluated exactly 30 days ago",
       {.lifecycle_stage = "active", .evaluation_count_90d = 5, .last_evaluated_at = exactly30,
        .created_at = day31},
       {}},
      {"last evaluated before 30 days",
       {.lifecycle_stage = "active", .evaluation_count_90d = 5,
        .last_evaluated_at = exactly30 - 1us, .created_at = day31},
       {"No recent evaluations"}},
  };
  // Vectors are compared element by element, so the order of the reasons counts: expiry, 30 days,
  // 90 days, then disabled.
  for (const auto& [name, input, reasons] : cases)
    EXPECT_EQ(compute_stale_reasons(input, now_at), reasons) << name;
}

TEST(RolloutMetrics, RatesChangesAndBottleneck) {
  struct Case {
    db::RolloutMetrics stored;
    double approval_rate;
    double deployment_change;
  };
  // The approval rate is deployed / (deployed + rejected): 3 / (3 + 1) is 75 percent, and with
  // neither it is 0, not a division by zero. The change is measured against last week: (2 - 4) / 4
  // is -50 percent. When last week is 0 there is nothing to divide by, so 3 this week counts as
  // 100 and none as 0.
  for (const auto& [stored, rate, change] : std::vector<Case>{
           {{}, 0, 0},
           {{.deployed = 3, .rejected = 1}, 75, 0},
           {{.this_week = 3, .last_week = 0}, 0, 100},
           {{.this_week = 2, .last_week = 4}, 0, -50},
       }) {
    const auto response = rollout_metrics_response(stored);
    EXPECT_DOUBLE_EQ(response.approval_rate, rate);
    EXPECT_DOUBLE_EQ(response.deployment_change, change);
    EXPECT_EQ(response.average_time_in_pipeline, 0);
    // Without a waiting environment the answer carries the word "None" and a duration of 0, not
    // null.
    EXPECT_EQ(response.bottleneck_stage, "None");
    EXPECT_EQ(response.bottleneck_duration, 0);
  }
  // Two against one the week before is (2 - 1) / 1, a rise of 100 percent. The bottleneck is the
  // named environment with its average wait, while the average time in the pipeline stays 0.0 even
  // here.
  const auto waiting = rollout_metrics_response(
      {.this_week = 2, .last_week = 1, .pending = 4, .environment_name = "prod",
       .avg_wait_hours = 5.25});
  EXPECT_EQ(to_json(waiting).dump(),
            R"({"averageTimeInPipeline":0.0,"approvalRate":0.0,"featuresDeployedThisWeek":2,)"
            R"("featuresDeployedLastWeek":1,"deploymentChange":100.0,"bottleneckStage":"prod",)"
            R"("bottleneckDuration":5.25,"totalPendingApprovals":4})");
}

}  // namespace
}  // namespace quorvel::logic::feature_response_test
