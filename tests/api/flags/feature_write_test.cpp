// The flag write endpoints over HTTP: creation with its answer, stored rows and activity, the
// order of its refusals (nothing written by any of them), and what the update streams hear.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_write_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// Each test gets its own app holding one team with the flag "checkout", staged in Production, and
// the constructor adds a second environment, Staging. Members are initialised in declaration
// order, and the later ones are built from the earlier ones, so reordering them breaks the
// fixture.
class FeatureCreateTest : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so staging_ and team_ are already
  // usable here.
  FeatureCreateTest() : admin_(app_.admin_token()) {
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'Staging', TRUE, {})",
        quoted(staging_), quoted(team_)));
  }

  // The stage carries no stage id. Creation needs none, and the update tests rely on its absence
  // to have a stage matched by its environment.
  json stage(const Uuid& environment, int order, std::string position = "rollout") {
    return {{"environmentId", environment.to_string()},
            {"orderIndex", order},
            {"position", std::move(position)}};
  }

  // Two stages, staging (1) under production (0).
  json body(std::string key) {
    // Staging is listed first although its orderIndex is 1, so a reply sorted by orderIndex
    // differs from the order sent. Cases that edit stages[0] therefore change the staging stage.
    return {{"key", std::move(key)},
            {"featureType", "SIMPLE"},
            {"dependencies", json::array()},
            {"relationships", json::array({{{"sourceId", 0}, {"targetId", 1}}})},
            {"stages", json::array({stage(staging_, 1), stage(production_, 0)})}};
  }

  // Posts as the administrator. An empty team stands for the fixture's own team, so an empty team
  // id cannot be sent through this helper.
  HttpReply create(const json& request, std::string team = "") {
    if (team.empty()) team = team_.to_string();
    return app_.request("POST", "/api/v1/teams/" + team + "/features", admin_, request);
  }

  // A missing scalar becomes the text "<null>", so a failed comparison prints something readable
  // instead of dereferencing an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  // Counts flags of all teams, so a flag written to the wrong team would show up as well.
  long flags() { return std::stol(value("SELECT COUNT(*) FROM features")); }

  // A stored chain of `length` flags of the team, "chain-00" -> "chain-01" -> ..., first first.
  std::vector<Uuid> add_chain(int length) {
    // Every flag depends on the one after it, so chain[0] has the whole chain below it and the
    // last flag has no dependency. A length of 33 gives 32 links.
    std::vector<Uuid> chain;
    for (int n = 0; n < length; ++n) {
      chain.push_back(Uuid::v4());
      // Plain SQL goes around the endpoints, so the depth check under test does not get in the way
      // of building the chain.
      app_.execute(
          fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                      "VALUES ({}, 'chain-{:02}', 'Simple', {}, 'active')",
                      quoted(chain.back()), n, quoted(team_)));
      // The first flag has no predecessor to link from; chain[n - 1] would be out of range.
      if (n == 0) continue;
      app_.execute(fmt::format(
          "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
          quoted(chain[n - 1]), quoted(chain.back())));
    }
    return chain;
  }

  TestApp app_;
  std::string admin_;
  // Subscribed while the fixture is built, before a test sends its first request, so that the
  // announcements of those requests can be read afterwards.
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  targeting_fixture::TargetedFlag existing_ = targeting_fixture::add_targeted_flag(app_);
  // Refers into existing_, which must therefore be declared above it.
  const Uuid& team_ = existing_.team;
  const Uuid& production_ = existing_.environment;
  Uuid staging_ = Uuid::v4();
};

TEST_F(FeatureCreateTest, CreatesTheWholeFlagInOneStepAndAnnouncesNothing) {
  json request = body("  new-flag ");
  // Tags are trimmed, lower-cased and made unique, and blank ones are dropped: the first three all
  // become "beta" and the fourth vanishes, leaving one tag.
  request["tags"] = {" Beta", "beta ", "BETA", "  "};
  // Text of spaces only counts as absent, so the answer holds null rather than an empty string.
  request["owner"] = "   ";
  request["purpose"] = " checkout tests ";
  request["lifecycleStage"] = "DEPRECATED";
  // Both words are sent in their object form, a single key with a null value. The answer gives
  // flagKind back as a plain string.
  request["flagKind"] = {{"release", nullptr}};
  request["featureType"] = {{"SIMPLE", nullptr}};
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
  // Stops the test on a wrong size, because indexing a const json array past its end is undefined
  // behaviour.
  ASSERT_EQ(answer["stages"].size(), 2u);
  // The request listed staging first, so this shows that the answer is ordered by orderIndex.
  EXPECT_EQ(answer["stages"][0]["orderIndex"], 0);
  EXPECT_EQ(answer["stages"][0]["environment"]["name"], "Production");
  EXPECT_EQ(answer["stages"][1]["status"], "NOT_DEPLOYED");
  EXPECT_EQ(answer["relationships"], json::parse(R"([{"sourceId": 0, "targetId": 1}])"));
  EXPECT_EQ(answer["variants"], json::array());

  const std::string id = answer["id"];
  // The description and the metadata key are joined into one text, so one comparison checks both.
  // In SQL, joining with NULL gives NULL, so if either is missing the result is "<null>".
  EXPECT_EQ(value("SELECT description || ' ' || (metadata->>'feature_key') FROM activity_log "
                  "WHERE activity_type = 'feature_created' AND entity_id = '" +
                  id + "'"),
            "Created feature 'new-flag' new-flag");
  // Creation stores no version; the update tests below show that a change does.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_versions WHERE feature_id = '" + id + "'"), "0");
  EXPECT_TRUE(targeting_fixture::published_features(updates_).empty());
}

TEST_F(FeatureCreateTest, RefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    json request;
    unsigned status;
    std::string message;
    std::string team = "";
  };
  // Builds a fresh valid body for each case and lets the case alter it, so no change leaks from
  // one case into the next.
  auto with = [&](std::string key, auto&& change) {
    json request = body(std::move(key));
    change(request);
    return request;
  };
  // Lengths are taken after trimming: " ab " is four characters as sent but two as a key, below
  // the minimum of 3. The 41 characters are one above the limit for creation.
  const std::vector<Case> cases = {
      {"key too short", body(" ab "), 400, "Feature key must be between 3 and 40 characters"},
      {"key too long", body(std::string(41, 'k')), 400,
       "Feature key must be between 3 and 40 characters"},
      {"blank description", with("flag-a", [](json& r) { r["description"] = ""; }), 400,
       "Feature description must be between 3 and 255 characters"},
      {"variant control",
       with("flag-a",
            [](json& r) {
              // The type has to be CONTEXTUAL here, since variants on a SIMPLE flag are refused
              // with a different message, as a later case shows.
              r["featureType"] = "CONTEXTUAL";
              r["variants"] = {{{"control", "  "}, {"value", 1}, {"valueType", "NUMBER"}}};
            }),
       400, "Variant control must be between 1 and 100 characters"},
      // The object form of a word: its one key is the word, its value null.
      {"feature type word",
       with("flag-a",
            [](json& r) {
              // The words are case-sensitive, in the object form too.
              r["featureType"] = {{"simple", nullptr}};
            }),
       400,
       "Failed to deserialize the JSON body into the target type: unknown variant `simple`, "
       "expected one of `SIMPLE`, `CONTEXTUAL`"},
      {"feature type unit",
       with("flag-a",
            [](json& r) {
              // The word itself is right, but its value must be null; a 1 there is refused.
              r["featureType"] = {{"SIMPLE", 1}};
            }),
       400,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, "
       "expected unit variant"},
      {"team id", body("flag-a"), 400, "invalid team_id", "not-a-team"},
      {"no stages", with("flag-a", [](json& r) { r["stages"] = json::array(); }), 400,
       "Pipeline must have at least one stage"},
      {"relationship count", with("flag-a", [](json& r) { r["relationships"] = json::array(); }),
       400, "A pipeline with 2 stages needs exactly 1 relationship, got 0"},
      {"environment id", with("flag-a", [](json& r) { r["stages"][0]["environmentId"] = "abc"; }),
       400, "invalid environment_id"},
      {"dependency id", with("flag-a", [](json& r) { r["dependencies"] = {""}; }), 400,
       "invalid dependency id"},
      {"simple with variants",
       with("flag-a",
            [](json& r) {
              // The variant is well formed and the type stays SIMPLE from body(), so the
              // combination is what gets refused.
              r["variants"] = {{{"control", "on"}, {"value", true}, {"valueType", "BOOLEAN"}}};
            }),
       400, "Variants can only be defined for Contextual features, not Simple features"},
      {"unknown dependency",
       with("flag-a", [](json& r) { r["dependencies"] = {Uuid::v4().to_string()}; }), 400, ""},
      {"key clash in another case", body("CHECKOUT"), 409,
       "Feature with key 'CHECKOUT' already exists"},
      {"missing relationships", with("flag-a", [](json& r) { r.erase("relationships"); }), 400, ""},
  };
  // Taken as a baseline because the fixture has already stored a flag.
  const long before = flags();
  // The cases share one app and database, so a refusal that wrote something would show in the
  // counts after the loop. The "CHECKOUT" case clashes with the stored "checkout", as keys are
  // compared without regard to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    targeting_fixture::expect_refusal(create(c.request, c.team), c.status, c.message);
  }
  EXPECT_EQ(flags(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_created'"),
            "0");
}

TEST_F(FeatureCreateTest, AcceptsTheLimitsAndTheSameKeyInAnotherTeam) {
  // 40 characters is the longest key accepted; the refusals above use 41.
  EXPECT_EQ(create(body(std::string(40, 'k'))).status, 201u);
  const Uuid other = team_member_fixture::add_team(app_, "Other");
  const Uuid environment = Uuid::v4();
  app_.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'Prod', TRUE, {})",
      quoted(environment), quoted(other)));
  // The fixture's team already has a flag "checkout", so success here shows that keys need to be
  // unique only within a team.
  json request = body("checkout");
  // The number of relationships must be one less than the number of stages, so a single stage goes
  // with an empty list.
  request["relationships"] = json::array();
  // Replaces the stages from body(), whose environments belong to the first team.
  request["stages"] = json::array({stage(environment, 0)});
  const auto reply = create(request, other.to_string());
  EXPECT_EQ(reply.status, 201u) << reply.body;
}

TEST_F(FeatureCreateTest, ADependencyChainMayBeAsDeepAsTheLimitAndNoDeeper) {
  // 33 flags, 32 links: a flag above the first would make 33.
  const std::vector<Uuid> chain = add_chain(33);
  json request = body("flag-a");
  request["dependencies"] = {chain[0].to_string()};
  // Counted after the chain is stored, so its 33 flags are part of the baseline.
  const long before = flags();
  targeting_fixture::expect_refusal(
      create(request), 400,
      "Dependency chain too deep for feature 'flag-a': 33 levels, at most 32 allowed");
  EXPECT_EQ(flags(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_created'"),
            "0");

  // Starting one flag lower leaves 31 links below, and the new flag's own link makes 32, exactly
  // the limit.
  request["dependencies"] = {chain[1].to_string()};
  const auto reply = create(request);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.json()["dependencies"], json::array({chain[1].to_string()}));
}

// The announcements since the last call: action and key of each, in order.
std::vector<std::string> announced(logic::FeatureUpdates::Receiver& updates) {
  std::vector<std::string> seen;
  // Reading takes announcements off the receiver, so a second call returns only what came later.
  // The loop ends at the first result that is not an update.
  for (;;) {
    auto item = updates.try_recv();
    auto* update = std::get_if<cindral::FeatureUpdate>(&item);
    if (update == nullptr) break;
    seen.push_back((update->action() == 1 ? "DELETE " : "UPSERT ") + update->feature().key());
  }
  return seen;
}

// Works on the flag the base fixture stored instead of creating one, so tests can compare against
// a known key, stage and environment.
class FeatureUpdateTest : public FeatureCreateTest {
 protected:
  // The existing flag "checkout" as the body describes it: its one production stage kept.
  json update_body(std::string key = "checkout") {
    return {{"key", std::move(key)},
            {"featureType", "SIMPLE"},
            {"dependencies", json::array()},
            {"relationships", json::array()},
            {"stages", json::array({stage(production_, 0)})}};
  }
  // Without a token the request is sent as the administrator. The path names only the flag, not
  // its team.
  HttpReply patch(const json& request, std::optional<std::string> token = std::nullopt) {
    return app_.request("PATCH", "/api/v1/features/" + existing_.feature.to_string(),
                        token.value_or(admin_), request);
  }
  // Writes the status straight to the table, so a test can have a deployed stage without going
  // through a rollout.
  void set_stage_status(std::string_view status) {
    app_.execute(fmt::format("UPDATE features_pipeline_stages SET status = '{}' WHERE id = {}",
                             status, quoted(existing_.stage)));
  }
};

TEST_F(FeatureUpdateTest, ARenameIsAnnouncedAsRemovalThenTheFlagAndVersioned) {
  // Gives the flag an owner first, so that the blank owner in the request is a real change to
  // null.
  app_.execute("UPDATE features SET owner = 'team-a' WHERE id = " + quoted(existing_.feature));
  json request = update_body(" Checkout-V2 ");
  request["tags"] = {" Web", "WEB"};
  request["owner"] = "  ";
  const auto reply = patch(request);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["key"], "Checkout-V2");
  EXPECT_EQ(answer["tags"], json::array({"web"}));
  EXPECT_TRUE(answer["owner"].is_null());
  // The stage without id continues the stored stage of its environment.
  EXPECT_EQ(answer["stages"][0]["id"], existing_.stage.to_string());
  // The comparison covers order as well as content: the old key must be removed before the new one
  // is announced.
  EXPECT_EQ(announced(updates_),
            (std::vector<std::string>{"DELETE checkout", "UPSERT Checkout-V2"}));

  // The same body again: no removal, a second activity and version.
  ASSERT_EQ(patch(request).status, 200u);
  EXPECT_EQ(announced(updates_), (std::vector<std::string>{"UPSERT Checkout-V2"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_updated'"),
            "2");
  // The number of entries in each version's change summary, oldest first. The rename recorded four
  // changes; the identical second request still stored a version, with an empty summary.
  EXPECT_EQ(value("SELECT string_agg(jsonb_array_length(change_summary)::text, ',' ORDER BY "
                  "version_number) FROM feature_versions WHERE source = 'update'"),
            "4,0");
}

TEST_F(FeatureUpdateTest, RefusalsLeaveTheFlagAsItWas) {
  const std::string other_environment = staging_.to_string();
  struct Case {
    std::string name;
    json request;
    unsigned status;
    std::string message;
  };
  // This body names the stored stage by id and gives it another environment. The next one,
  // removed, has no id and only staging, so nothing in it matches the stored production stage,
  // which would be dropped.
  json moved = update_body();
  moved["stages"][0]["id"] = existing_.stage.to_string();
  moved["stages"][0]["environmentId"] = other_environment;
  json removed = update_body();
  removed["stages"][0]["environmentId"] = other_environment;
  json archived = update_body();
  archived["lifecycleStage"] = "ARCHIVED";
  // An update allows keys up to 100 bytes, whereas creation stops at 40, so 101 is the first
  // length refused here.
  json long_key = update_body(std::string(101, 'k'));
  app_.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "VALUES ('{}', 'Taken', 'Simple', {}, 'active')",
                  Uuid::v4().to_string(), quoted(team_)));

  // Must come before the requests: the stage has to be live for the roll-back refusals and for the
  // count of 1 in the archive message.
  set_stage_status("DEPLOYED");
  const std::string roll_back =
      "Roll the stage back first: the live stage in Production cannot be removed or moved to "
      "another environment";
  const std::vector<Case> cases = {
      {"key of 101 bytes", long_key, 400, "Feature key must be between 3 and 100 characters"},
      {"key of another flag", update_body("TAKEN"), 409, "Feature with key 'TAKEN' already exists"},
      {"live stage moved", moved, 409, roll_back},
      {"live stage dropped", removed, 409, roll_back},
      {"archive unconfirmed", archived, 400,
       "Archive requires confirmation because this feature has 1 active rollout stage(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = patch(c.request);
    targeting_fixture::expect_refusal(reply, c.status, c.message);
    // This case also checks the machine-readable part of the refusal, its code and the
    // environments concerned.
    if (c.name == "live stage dropped") {
      EXPECT_EQ(reply.json()["code"], "live_stage_change");
      EXPECT_EQ(reply.json()["details"], json::parse(R"({"environments": ["Production"]})"));
    }
  }
  EXPECT_EQ(value("SELECT key || ' ' || lifecycle_stage FROM features WHERE id = " +
                  quoted(existing_.feature)),
            "checkout active");
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_versions"), "0");
  EXPECT_TRUE(announced(updates_).empty());

  // Only the confirmation is added and the stage is still deployed, so the missing confirmation
  // was the one thing holding the archive back.
  archived["archiveConfirmation"] = true;
  const auto confirmed = patch(archived);
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  // The parentheses around the second ->> are needed: PostgreSQL gives ->> and || the same
  // precedence and reads them left to right, so without them the text would be joined to the whole
  // metadata first.
  EXPECT_EQ(value("SELECT metadata->>'old_lifecycle_stage' || ' ' || "
                  "(metadata->>'new_lifecycle_stage') FROM activity_log "
                  "WHERE activity_type = 'feature_lifecycle_updated'"),
            "active archived");
}

TEST_F(FeatureUpdateTest, AFlagOthersDependOnKeepsServingBooleans) {
  const Uuid dependent = Uuid::v4();
  app_.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "VALUES ({}, 'needs-checkout', 'Simple', {}, 'active')",
                  quoted(dependent), quoted(team_)));
  // The edge runs from the dependent flag to "checkout", which makes "checkout" the flag that
  // others rely on.
  app_.execute(
      fmt::format("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
                  "VALUES ({}, {})",
                  quoted(dependent), quoted(existing_.feature)));
  json request = update_body();
  request["featureType"] = "CONTEXTUAL";
  request["variants"] = {{{"control", "blue"}, {"value", "#00f"}, {"valueType", "STRING"}}};
  targeting_fixture::expect_refusal(
      patch(request), 400,
      "Feature 'checkout' cannot serve non-boolean variant values while other features depend "
      "on it ('needs-checkout'). A dependency passes only when it evaluates to true; remove "
      "those dependencies first or keep the variant values boolean");
  // The type is still CONTEXTUAL, so it was the string value that was refused and not the change
  // of type.
  request["variants"] = {{{"control", "on"}, {"value", true}, {"valueType", "BOOLEAN"}}};
  EXPECT_EQ(patch(request).status, 200u);
}

TEST_F(FeatureUpdateTest, ADependencyChainMayBeAsDeepAsTheLimitAndNoDeeper) {
  const std::vector<Uuid> chain = add_chain(33);
  json request = update_body();
  request["dependencies"] = {chain[0].to_string()};
  targeting_fixture::expect_refusal(
      patch(request), 400,
      "Dependency chain too deep for feature 'checkout': 33 levels, at most 32 allowed");
  // Counts only the links leaving the updated flag; the 32 links inside the chain are not
  // included.
  const std::string stored_edges =
      "SELECT COUNT(*) FROM feature_dependencies WHERE feature_id = " + quoted(existing_.feature);
  EXPECT_EQ(value(stored_edges), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_versions"), "0");
  EXPECT_TRUE(announced(updates_).empty());

  // One link to chain[1] plus the 31 below it makes 32, which is still allowed.
  request["dependencies"] = {chain[1].to_string()};
  const auto reply = patch(request);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(value(stored_edges), "1");
}

// Only administrators and Team Admins reach this handler (the access policy asks the Team Admin
// role of flag updates), so the refusal of other callers is shown by the freeze check's own
// tests.
TEST_F(FeatureUpdateTest, ATeamAdminPassesAFreezeOnlyWithAReason) {
  // The window opened an hour ago and closes in an hour, so the requests fall inside it. It covers
  // Production, where the flag has its stage.
  app_.execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at) "
      "VALUES ({}, 'release week', {}, now() - interval '1 hour', now() + interval '1 hour')",
      quoted(team_), quoted(production_)));
  const auto lead = team_member_fixture::member_token(app_, "lead", team_, true);
  json request = update_body();
  request["description"] = "changed during the freeze";
  // Trimmed, this reason has two characters, below the minimum of 5.
  request["freezeOverrideReason"] = " no ";
  targeting_fixture::expect_refusal(patch(request, lead), 400,
                                    "freeze override reason must be at least 5 characters");
  request["freezeOverrideReason"] = "  customer outage ";
  const auto passed = patch(request, lead);
  ASSERT_EQ(passed.status, 200u) << passed.body;
  EXPECT_EQ(passed.json()["description"], "changed during the freeze");
  // Selects every activity whose type starts with "freeze", so a row left by the refused attempt
  // would appear here too. The single entry holds the trimmed reason.
  EXPECT_EQ(
      value("SELECT string_agg(activity_type || ':' || coalesce(metadata->>'override_reason', "
            "'-'), ',' ORDER BY created_at) FROM activity_log WHERE activity_type LIKE "
            "'freeze%'"),
      "freeze_override:customer outage");
  EXPECT_EQ(value("SELECT description FROM features WHERE id = " + quoted(existing_.feature)),
            "changed during the freeze");
}

}  // namespace
}  // namespace quorvel::testing::feature_write_test
