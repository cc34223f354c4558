// The flag write endpoints over HTTP: creation with its answer, stored rows and activity, the
// order of its refusals (nothing written by any of them), and what the update streams hear.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/channels.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"
#include "targeting_fixture.hpp"
#include "team_member_fixture.hpp"

namespace quorvel::testing::feature_write_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// Fixture shared by the creation tests: a team that already holds one flag, its production
// environment, a second environment added here, and a subscription to the update channel. Members
// are initialised in declaration order, and several depend on earlier ones, so reordering them can
// read objects that do not exist yet.
class FeatureCreateTest : public ::testing::Test {
 protected:
  FeatureCreateTest() : admin_(app_.admin_token()) {
    // The constructor body runs after every member initialiser, so staging_ and team_ already hold
    // their values even though they are declared below.
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'Staging', TRUE, {})",
        quoted(staging_), quoted(team_)));
  }

  json stage(const Uuid& environment, int order, std::string position = "rollout") {
    return {{"environmentId", environment.to_string()},
            {"orderIndex", order},
            {"position", std::move(position)}};
  }

  // Two stages, staging (1) under production (0).
  json body(std::string key) {
    // The stages are listed in reverse on purpose: order 1 comes first in the array, so a test can
    // tell sorting by orderIndex from echoing the input order.
    return {{"key", std::move(key)},
            {"featureType", "SIMPLE"},
            {"dependencies", json::array()},
            {"relationships", json::array({{{"sourceId", 0}, {"targetId", 1}}})},
            {"stages", json::array({stage(staging_, 1), stage(production_, 0)})}};
  }

  // An empty team selects the fixture's own team. The reply comes back unchecked, so the same
  // helper serves both accepted and refused requests.
  HttpReply create(const json& request, std::string team = "") {
    if (team.empty()) team = team_.to_string();
    return app_.request("POST", "/api/v1/teams/" + team + "/features", admin_, request);
  }

  // A query without a value yields "<null>", which makes a missing row show up as a readable
  // mismatch in the comparison.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  long flags() { return std::stol(value("SELECT COUNT(*) FROM features")); }

  // Declared first because the token, the subscription and the existing flag are all obtained from
  // it; it is also destroyed last.
  TestApp app_;
  std::string admin_;
  // Subscribed before any flag is added, so nothing published during a test can be missed.
  app::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  targeting_fixture::TargetedFlag existing_ = targeting_fixture::add_targeted_flag(app_);
  // These two are references into existing_, which must therefore stay declared above them.
  const Uuid& team_ = existing_.team;
  const Uuid& production_ = existing_.environment;
  Uuid staging_ = Uuid::v4();
};

TEST_F(FeatureCreateTest, CreatesTheWholeFlagInOneStepAndAnnouncesNothing) {
  json request = body("  new-flag ");
  // Trimming and lower-casing turn the first three entries into the same "beta", and the blank one
  // is dropped, so four tags become one.
  request["tags"] = {" Beta", "beta ", "BETA", "  "};
  request["owner"] = "   ";
  request["purpose"] = " checkout tests ";
  // Creating a flag directly in this stage must also fill deprecatedAt, checked below.
  request["lifecycleStage"] = "DEPRECATED";
  // The kind is sent as an object, {"release": null}, but answered as the plain string "release".
  request["flagKind"] = {{"release", nullptr}};
  const auto reply = create(request);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["key"], "new-flag");
  EXPECT_EQ(answer["tags"], json::array({"beta"}));
  EXPECT_TRUE(answer["owner"].is_null());
  EXPECT_EQ(answer["purpose"], "checkout tests");
  EXPECT_EQ(answer["lifecycleStage"], "DEPRECATED");
  EXPECT_FALSE(answer["deprecatedAt"].is_null());
  EXPECT_EQ(answer["flagKind"], "release");
  ASSERT_EQ(answer["stages"].size(), 2u);
  // Production was sent second with order 0 and must come back first.
  EXPECT_EQ(answer["stages"][0]["orderIndex"], 0);
  EXPECT_EQ(answer["stages"][0]["environment"]["name"], "Production");
  EXPECT_EQ(answer["stages"][1]["status"], "NOT_DEPLOYED");
  EXPECT_EQ(answer["relationships"], json::parse(R"([{"sourceId": 0, "targetId": 1}])"));
  EXPECT_EQ(answer["variants"], json::array());

  const std::string id = answer["id"];
  EXPECT_EQ(value("SELECT description || ' ' || (metadata->>'feature_key') FROM activity_log "
                  "WHERE activity_type = 'feature_created' AND entity_id = '" + id + "'"),
            "Created feature 'new-flag' new-flag");
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_versions WHERE feature_id = '" + id + "'"), "0");
  // Creation writes an activity row but neither a version row nor a message to subscribers.
  EXPECT_TRUE(targeting_fixture::published_features(updates_).empty());
}

TEST_F(FeatureCreateTest, RefusesBeforeWritingAnything) {
  // Leaving team out falls back to the fixture's team through create().
  struct Case {
    std::string name;
    json request;
    unsigned status;
    std::string message;
    std::string team = "";
  };
  // Builds a fresh valid body for each case and applies one change, so no case inherits another's
  // edits.
  auto with = [&](std::string key, auto&& change) {
    json request = body(std::move(key));
    change(request);
    return request;
  };
  // Key length is measured after trimming: " ab " has four characters as sent but counts as two,
  // below the minimum of three. The 41-character key is one over the maximum.
  const std::vector<Case> cases = {
      {"key too short", body(" ab "), 400, "Feature key must be between 3 and 40 characters"},
      {"key too long", body(std::string(41, 'k')), 400,
       "Feature key must be between 3 and 40 characters"},
      {"blank description", with("flag-a", [](json& r) { r["description"] = ""; }), 400,
       "Feature description must be between 3 and 255 characters"},
      {"variant control",
       with("flag-a",
            [](json& r) {
              // Switched from SIMPLE so that the blank control name is what gets refused, not the
              // presence of variants on a Simple flag.
              r["featureType"] = "CONTEXTUAL";
              r["variants"] = {{{"control", "  "}, {"value", 1}, {"valueType", "NUMBER"}}};
            }),
       400, "Variant control must be between 1 and 100 characters"},
      {"team id", body("flag-a"), 400, "invalid team_id", "not-a-team"},
      {"no stages", with("flag-a", [](json& r) { r["stages"] = json::array(); }), 400,
       "Pipeline must have at least one stage"},
      {"relationship count",
       with("flag-a", [](json& r) { r["relationships"] = json::array(); }), 400,
       "A pipeline with 2 stages needs exactly 1 relationship, got 0"},
      {"environment id",
       with("flag-a", [](json& r) { r["stages"][0]["environmentId"] = "abc"; }), 400,
       "invalid environment_id"},
      {"dependency id", with("flag-a", [](json& r) { r["dependencies"] = {""}; }), 400,
       "invalid dependency id"},
      {"simple with variants",
       with("flag-a",
            [](json& r) {
              // The body stays SIMPLE here, so an otherwise well-formed variant is enough for a
              // refusal.
              r["variants"] = {{{"control", "on"}, {"value", true}, {"valueType", "BOOLEAN"}}};
            }),
       400, "Variants can only be defined for Contextual features, not Simple features"},
      {"unknown dependency",
       with("flag-a", [](json& r) { r["dependencies"] = {Uuid::v4().to_string()}; }), 400, ""},
      {"key clash in another case", body("CHECKOUT"), 409,
       "Feature with key 'CHECKOUT' already exists"},
      {"missing relationships", with("flag-a", [](json& r) { r.erase("relationships"); }), 400,
       ""},
  };
  // The fixture has already stored a flag, so the count is compared with this baseline instead of
  // zero.
  const long before = flags();
  for (const auto& c : cases) {
    // All cases share the same assertion lines; the trace names the one that failed.
    SCOPED_TRACE(c.name);
    targeting_fixture::expect_refusal(create(c.request, c.team), c.status, c.message);
  }
  // Checked once after the loop, so a failure here says that some case wrote a flag, not which
  // one.
  EXPECT_EQ(flags(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_created'"),
            "0");
}

TEST_F(FeatureCreateTest, AcceptsTheLimitsAndTheSameKeyInAnotherTeam) {
  // Forty characters is the longest key accepted, the counterpart of the 41-character refusal
  // above.
  EXPECT_EQ(create(body(std::string(40, 'k'))).status, 201u);
  const Uuid other = team_member_fixture::add_team(app_, "Other");
  const Uuid environment = Uuid::v4();
  app_.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'Prod', TRUE, {})",
      quoted(environment), quoted(other)));
  // Within the fixture's team this key is taken, as the 409 case shows even for different casing;
  // uniqueness holds per team, so here it must succeed.
  json request = body("checkout");
  // A pipeline needs one relationship fewer than it has stages, so a single stage goes with an
  // empty list.
  request["relationships"] = json::array();
  request["stages"] = json::array({stage(environment, 0)});
  const auto reply = create(request, other.to_string());
  EXPECT_EQ(reply.status, 201u) << reply.body;
}

}  // namespace
}  // namespace quorvel::testing::feature_write_test
