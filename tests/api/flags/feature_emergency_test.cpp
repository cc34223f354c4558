// The emergency switches of a flag over HTTP: who may use them (and the deny record of those
// who may not), the reason and expiry rules in their order, what an immediate and an armed
// kill switch and a release leave in the row, the activity, the version and the update stream,
// and the whole flag answered.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_emergency_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

class FeatureEmergencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    admin_ = new std::string(app_->admin_token());
    team_admin_ = new std::string(
        team_member_fixture::member_token(*app_, "lead", *team_, /*team_admin=*/true));
    member_ = new std::string(
        team_member_fixture::member_token(*app_, "dev", *team_, /*team_admin=*/false));
  }
  static void TearDownTestSuite() {
    delete member_;
    delete team_admin_;
    delete admin_;
    delete team_;
    delete app_;
  }

  // A served flag of the team, with one stage in an environment of its own.
  Uuid add_flag(std::string_view key) {
    const Uuid flag = Uuid::v4();
    const Uuid environment = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}-env', TRUE, {})",
        quoted(environment), key, quoted(*team_)));
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(flag), key, quoted(*team_)));
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES (gen_random_uuid(), {}, {}, 0, 'pos-0', 'NOT_DEPLOYED')",
        quoted(flag), quoted(environment)));
    return flag;
  }

  HttpReply post(const Uuid& flag, std::string_view action, const json& body,
                 const std::string& token) {
    return app_->request("POST", "/api/v1/features/" + flag.to_string() + "/" + std::string(action),
                         token, body);
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }

  // kill_switch_enabled/active/activated/scheduled/reason/actor/applied of the row.
  std::string columns(const Uuid& flag) {
    return value(fmt::format(
        "SELECT concat_ws('/', kill_switch_enabled, active, kill_switch_activated_at IS NOT NULL, "
        "rollback_scheduled_at IS NOT NULL, coalesce(emergency_override_reason, '-'), "
        "emergency_override_actor_id IS NOT NULL, emergency_override_applied_at IS NOT NULL) "
        "FROM features WHERE id = {}",
        quoted(flag)));
  }

  json last_activity(const Uuid& flag, std::string_view type) {
    return json::parse(value(
        fmt::format("SELECT json_build_object('description', description, 'metadata', metadata, "
                    "'actor', actor_name)::text FROM activity_log WHERE entity_id = '{}' AND "
                    "activity_type = '{}' ORDER BY created_at DESC, id DESC LIMIT 1",
                    flag.to_string(), type)));
  }

  std::string versions(const Uuid& flag) {
    return value(
        fmt::format("SELECT string_agg(source, ',' ORDER BY version_number) FROM feature_versions "
                    "WHERE feature_id = {}",
                    quoted(flag)));
  }

  // The updates sent since the last call: action and the served flag's kill-switch column.
  std::vector<std::string> updates() {
    std::vector<std::string> seen;
    for (;;) {
      auto item = updates_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) break;
      seen.push_back(fmt::format("{}:{}:{}", update->action(), update->feature().key(),
                                 update->feature().kill_switch_enabled()));
    }
    return seen;
  }

  static TestApp* app_;
  static Uuid* team_;
  static std::string* admin_;
  static std::string* team_admin_;
  static std::string* member_;
  logic::FeatureUpdates::Receiver updates_ = app_->state().channels.feature_updates.subscribe();
};

TestApp* FeatureEmergencyTest::app_ = nullptr;
Uuid* FeatureEmergencyTest::team_ = nullptr;
std::string* FeatureEmergencyTest::admin_ = nullptr;
std::string* FeatureEmergencyTest::team_admin_ = nullptr;
std::string* FeatureEmergencyTest::member_ = nullptr;

// The checks in their order, on both endpoints: body, id, rights (with a deny record), reason
// (bytes after trimming), expiry; none of them writes the flag.
TEST_F(FeatureEmergencyTest, RefusalsComeInTheirOrderAndChangeNothing) {
  const Uuid flag = add_flag("guarded");
  const std::string long_ok(500, 'a');
  std::string accented_600;
  for (int i = 0; i < 300; ++i) accented_600 += "\u00e9";
  const std::string past = format_rfc3339(now() - std::chrono::seconds(1), Rfc3339Style::Z);
  struct Case {
    std::string action;
    std::string id;
    json body;
    std::string* token;
    unsigned status;
    std::string message;
  };
  const std::string id = flag.to_string();
  const std::vector<Case> cases = {
      {"emergency-enable", id, json::object(), admin_, 400, ""},
      {"emergency-enable", id, json{{"reason", 5}}, admin_, 400, ""},
      {"emergency-disable", id, json{{"reason", "valid reason"}, {"expiresAt", "tomorrow"}}, admin_,
       400, ""},
      {"emergency-disable", id, json{{"reason", "valid reason"}, {"rollbackInMinutes", 1e10}},
       admin_, 400, ""},
      {"emergency-enable", "123", json{{"reason", "valid reason"}}, admin_, 400,
       "invalid feature id"},
      // No right: 403 although the reason and expiry are bad too. The access policy of the
      // frame already refuses a member without the Team Admin role; the handler's own rule is
      // the second line behind it.
      {"emergency-enable", id, json{{"reason", ""}}, member_, 403, ""},
      {"emergency-disable", id, json{{"reason", "ok"}, {"expiresAt", past}}, member_, 403, ""},
      {"emergency-enable", id, json{{"reason", "  abc  "}}, admin_, 400,
       "Emergency reason must be at least 5 characters"},
      {"emergency-enable", id, json{{"reason", " \t\n\u00a0\u2003 "}}, team_admin_, 400,
       "Emergency reason must be at least 5 characters"},
      {"emergency-disable", id, json{{"reason", "\u00e9\u00e9"}}, admin_, 400,
       "Emergency reason must be at least 5 characters"},
      {"emergency-disable", id, json{{"reason", long_ok + "a"}}, admin_, 400,
       "Emergency reason must be at most 500 characters"},
      {"emergency-disable", id, json{{"reason", accented_600}}, admin_, 400,
       "Emergency reason must be at most 500 characters"},
      // The reason is judged before the expiry.
      {"emergency-disable", id, json{{"reason", "abc"}, {"expiresAt", past}}, admin_, 400,
       "Emergency reason must be at least 5 characters"},
      {"emergency-disable", id, json{{"reason", "valid reason"}, {"expiresAt", past}}, admin_, 400,
       "Emergency override expiry must be in the future"},
      {"emergency-disable", Uuid::v4().to_string(), json{{"reason", "valid reason"}}, admin_, 404,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.dump());
    const auto reply =
        app_->request("POST", "/api/v1/features/" + c.id + "/" + c.action, *c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
      EXPECT_TRUE(reply.json()["code"].is_null()) << reply.body;
    }
  }
  EXPECT_EQ(columns(flag), "t/t/f/f/-/f/f");
  EXPECT_EQ(versions(flag), "<null>");
  EXPECT_TRUE(updates().empty());
  // The refused member left a deny record.
  EXPECT_NE(value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                              "'policy_deny' AND entity_id = '{}'",
                              id)),
            "0");
}

// Borders of the reason rule that pass: stored trimmed, and 5 bytes of 3 accented letters.
TEST_F(FeatureEmergencyTest, AcceptedReasonsAreStoredTrimmed) {
  const Uuid flag = add_flag("trimmed");
  for (const auto& [reason, stored] : std::vector<std::pair<std::string, std::string>>{
           {"  fixit  ", "fixit"},
           {"\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9"},
           {std::string(500, 'a'), std::string(500, 'a')}}) {
    const auto reply = post(flag, "emergency-disable", json{{"reason", reason}}, *admin_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["emergencyOverrideReason"], stored);
  }
}

// At once: off and inactive, the override recorded, one activity and one version, an UPSERT of
// the switched-off flag; the answer is the whole flag. Then the release restores everything.
TEST_F(FeatureEmergencyTest, ImmediateKillSwitchThenReleaseAreRecordedVersionedAndAnnounced) {
  const Uuid flag = add_flag("checkout");
  const std::string expiry = format_rfc3339(now() + std::chrono::hours(2), Rfc3339Style::PlusZero);
  auto reply = post(flag, "emergency-disable",
                    json{{"reason", " payment outage "}, {"expiresAt", expiry}}, *team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = reply.json();
  EXPECT_EQ(body["killSwitchEnabled"], false);
  EXPECT_EQ(body["enabled"], false);
  EXPECT_EQ(body["emergencyOverrideReason"], "payment outage");
  EXPECT_FALSE(body["emergencyOverrideExpiresAt"].is_null());
  ASSERT_EQ(body["stages"].size(), 1u);
  EXPECT_EQ(body["stages"][0]["environment"]["name"], "checkout-env");
  EXPECT_TRUE(body["relationships"].is_array());
  EXPECT_TRUE(body["variants"].is_array());
  EXPECT_EQ(columns(flag), "f/f/t/f/payment outage/t/t");

  json activity = last_activity(flag, "kill_switch_activated");
  EXPECT_EQ(activity["description"], "Kill switch activated for feature 'checkout'");
  EXPECT_EQ(activity["actor"], "lead");
  EXPECT_EQ(activity["metadata"]["rollback_in_minutes"], nullptr);
  EXPECT_EQ(activity["metadata"]["reason"], "payment outage");
  EXPECT_EQ(activity["metadata"]["old_state"],
            (json{{"kill_switch_enabled", true}, {"active", true}}));
  EXPECT_EQ(activity["metadata"]["new_state"],
            (json{{"kill_switch_enabled", false}, {"active", false}}));
  EXPECT_FALSE(activity["metadata"]["expires_at"].is_null());
  EXPECT_EQ(versions(flag), "kill_switch");
  EXPECT_EQ(updates(), std::vector<std::string>{"0:checkout:false"});

  reply = post(flag, "emergency-enable", json::array({"all clear now"}), *admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  body = reply.json();
  EXPECT_EQ(body["killSwitchEnabled"], true);
  EXPECT_TRUE(body["emergencyOverrideReason"].is_null());
  EXPECT_EQ(columns(flag), "t/t/f/f/-/f/f");
  activity = last_activity(flag, "kill_switch_deactivated");
  EXPECT_EQ(activity["description"],
            "Feature is enabled and kill switch deactivated for 'checkout'");
  EXPECT_EQ(activity["metadata"]["reason"], "all clear now");
  EXPECT_EQ(activity["metadata"]["old_state"],
            (json{{"kill_switch_enabled", false}, {"active", false}}));
  EXPECT_EQ(activity["metadata"]["new_state"],
            (json{{"kill_switch_enabled", true}, {"active", true}}));
  EXPECT_EQ(versions(flag), "kill_switch,kill_switch");
  EXPECT_EQ(updates(), std::vector<std::string>{"0:checkout:true"});

  // Releasing a served flag still writes, records and versions.
  reply = post(flag, "emergency-enable", json{{"reason", "once more"}}, *admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(versions(flag), "kill_switch,kill_switch,kill_switch");
  EXPECT_EQ(updates().size(), 1u);
}

// rollbackInMinutes: absent, null, 0 and negative switch off at once (and are recorded as
// given); a positive number arms the switch, which the release cancels.
TEST_F(FeatureEmergencyTest, OnlyAPositiveDelayArmsTheKillSwitch) {
  struct Case {
    std::string key;
    bool present;
    json minutes;  // as sent, and as the activity records it
  };
  for (const auto& [key, present, minutes] : std::vector<Case>{{"absent", false, nullptr},
                                                               {"null", true, nullptr},
                                                               {"zero", true, 0},
                                                               {"negative", true, -5}}) {
    const Uuid flag = add_flag("delay-" + key);
    json body = {{"reason", "incident 42"}};
    if (present) body["rollbackInMinutes"] = minutes;
    const auto reply = post(flag, "emergency-disable", body, *admin_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(columns(flag), "f/f/t/f/incident 42/t/t") << key;
    const json activity = last_activity(flag, "kill_switch_activated");
    EXPECT_EQ(activity["metadata"]["rollback_in_minutes"], minutes) << key;
    EXPECT_EQ(activity["description"], "Kill switch activated for feature 'delay-" + key + "'");
  }

  const Uuid armed = add_flag("armed");
  const auto before = now();
  auto reply = post(armed, "emergency-disable",
                    json{{"reason", "planned cut"}, {"rollbackInMinutes", 15}}, *admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["killSwitchEnabled"], true);
  EXPECT_EQ(body["enabled"], true);
  EXPECT_TRUE(body["killSwitchActivatedAt"].is_null());
  EXPECT_FALSE(body["emergencyOverrideAppliedAt"].is_null());
  const auto due = parse_rfc3339(body["rollbackScheduledAt"].get<std::string>()).value();
  EXPECT_GE(due, before + std::chrono::minutes(15));
  EXPECT_LE(due, now() + std::chrono::minutes(15));
  EXPECT_EQ(columns(armed), "t/t/f/t/planned cut/t/t");
  EXPECT_EQ(last_activity(armed, "kill_switch_activated")["description"],
            "Kill switch scheduled for feature 'armed' at " +
                format_rfc3339(due, Rfc3339Style::PlusZero) + " (in 15 minutes)");

  reply = post(armed, "emergency-enable", json{{"reason", "not needed"}}, *admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(columns(armed), "t/t/f/f/-/f/f");
}

// Two switches of one flag at once apply one after the other: the second reports, as its old
// state, what the first left.
TEST_F(FeatureEmergencyTest, ConcurrentSwitchesRecordDistinctBeforeImages) {
  const Uuid flag = add_flag("contended");
  auto one = std::async(std::launch::async, [&] {
    return post(flag, "emergency-disable", json{{"reason", "first outage"}}, *admin_);
  });
  auto other = std::async(std::launch::async, [&] {
    return post(flag, "emergency-disable", json{{"reason", "second outage"}}, *team_admin_);
  });
  ASSERT_EQ(one.get().status, 200);
  ASSERT_EQ(other.get().status, 200);
  EXPECT_EQ(value(fmt::format(
                "SELECT string_agg(metadata->'old_state'->>'active', ',' ORDER BY "
                "metadata->'old_state'->>'active') FROM activity_log WHERE entity_id = '{}' AND "
                "activity_type = 'kill_switch_activated'",
                flag.to_string())),
            "false,true");
  EXPECT_EQ(versions(flag), "kill_switch,kill_switch");
}

// The Team Admin role is known by its fixed id: renamed, it still admits its holders; a role of
// another id is no Team Admin whatever its name or letter case (such rows exist in stores
// written before those names were refused).
TEST(FeatureEmergencyTeamAdminRole, IsKnownByItsIdNotItsName) {
  TestApp app;
  const Uuid team = team_member_fixture::add_team(app, "Payments");
  const std::string lead =
      team_member_fixture::member_token(app, "lead", team, /*team_admin=*/true);
  app.execute("UPDATE roles SET name = 'Teamleitung' WHERE id = '" +
              std::string(team_member_fixture::kTeamAdminRole) + "'");
  std::vector<std::string> look_alikes;
  for (const std::string name : {"Team Admin", "team admin"}) {
    const std::string user = "holder-" + std::to_string(look_alikes.size());
    look_alikes.push_back(team_member_fixture::member_token(app, user, team, false));
    const Uuid role = Uuid::v4();
    app.execute(fmt::format("INSERT INTO roles (id, name, description) VALUES ({}, '{}', 'custom')",
                            quoted(role), name));
    app.execute(fmt::format(
        "INSERT INTO user_roles (user_id, role_id) SELECT id, {} FROM users WHERE username = '{}'",
        quoted(role), user));
  }

  const Uuid flag = Uuid::v4();
  app.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "VALUES ({}, 'checkout', 'Simple', {}, 'active')",
                  quoted(flag), quoted(team)));
  const auto disable = [&](const std::string& token) {
    return app.request("POST", "/api/v1/features/" + flag.to_string() + "/emergency-disable", token,
                       json{{"reason", "payment outage"}});
  };
  const auto kill_switch = [&] {
    return app.scalar(
        fmt::format("SELECT kill_switch_enabled FROM features WHERE id = {}", quoted(flag)));
  };
  const auto before = kill_switch();
  for (const std::string& token : look_alikes) {
    const auto refused = disable(token);
    EXPECT_EQ(refused.status, 403u) << refused.body;
  }
  EXPECT_EQ(kill_switch(), before);
  const auto passed = disable(lead);
  EXPECT_EQ(passed.status, 200u) << passed.body;
  EXPECT_NE(kill_switch(), before);
}

}  // namespace
}  // namespace quorvel::testing::feature_emergency_test
