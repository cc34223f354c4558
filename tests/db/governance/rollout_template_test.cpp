// Rollout templates on a real database below HTTP: who may manage them and the record a refusal
// leaves, the creation transaction (the row, its record, a name clash in any letter case, a team
// that does not exist, a failing record that leaves nothing), and the two reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/governance/rollout_template.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/governance/rollout_template.hpp"
#include "support/log_capture.hpp"

namespace quorvel::rollout_template_test {
namespace {

using logic::AuthenticatedUser;

class RolloutTemplateTest : public testing::FeatureDatabaseTest {
 protected:
  db::NewRolloutTemplate new_template(const std::string& name, const Uuid& team) {
    return db::NewRolloutTemplate{
        .team_id = team,
        .name = name,
        .description = std::nullopt,
        .template_type = "custom",
        .config = R"({"stages": [], "relationships": [], "variables": null})",
        .created_by = author_.id};
  }

  // The creation as the handler runs it: in one transaction, committed only on success.
  Result<db::RolloutTemplateRow> create(const db::NewRolloutTemplate& created) {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx) << tx.error().debug();
    auto row = logic::create_rollout_template_tx(*tx, created, author_);
    if (row) {
      auto committed = tx->commit();
      EXPECT_TRUE(committed) << committed.error().debug();
    }
    return row;
  }

  long templates() { return count("SELECT count(*) FROM rollout_templates"); }
  long created_records() {
    return count(
        "SELECT count(*) FROM activity_log WHERE activity_type = 'rollout_template.created'");
  }

  Uuid team_ = add_team("releases");
  logic::ActingUser author_{.id = add_user("lead"), .username = "lead"};
};

// The guard answers plain members first; this rule stands for whoever it admits. It knows the
// Team Admin role by its id alone, and every refusal is recorded for the team of the path.
TEST_F(RolloutTemplateTest, OnlyAdministratorsAndTeamAdminsManageAndRefusalsAreRecorded) {
  const Uuid custom = Uuid::v4();  // a role of another id under the same name
  const Uuid client_team = add_team("robots");
  struct Case {
    const char* name;
    AuthenticatedUser caller;
    bool admitted;
  };
  const auto user = [&](const char* name) { return add_user(name); };
  const std::vector<Case> cases = {
      {"administrator without roles", {.user_id = user("root"), .is_admin = true}, true},
      {"Team Admin",
       {.user_id = user("ta"), .roles = {"Team Admin"}, .role_ids = {logic::kTeamAdminRoleId}},
       true},
      {"Team Admin by id under another spelling",
       {.user_id = user("ta2"), .roles = {"team admin"}, .role_ids = {logic::kTeamAdminRoleId}},
       true},
      {"another role named Team Admin",
       {.user_id = user("fake"), .roles = {"Team Admin"}, .role_ids = {custom}},
       false},
      {"Requester",
       {.user_id = user("asker"), .roles = {"Requester"}, .role_ids = {logic::kRequesterRoleId}},
       false},
      {"no roles", {.user_id = user("plain")}, false},
      {"system client marked admin",
       {.user_id = user("robot"), .is_admin = true, .system_client_team_id = client_team},
       false},
  };
  long refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logic::admit_rollout_template_manager(pool_, c.caller, team_), c.admitted);
    if (c.admitted) continue;
    ++refused;
    EXPECT_EQ(scalar("SELECT metadata->>'action' || ' ' || (metadata->>'reason') || ' ' || "
                     "entity_type || ' ' || (metadata->>'team_id') FROM activity_log "
                     "WHERE activity_type = 'policy_deny' AND actor_id = $1",
                     c.caller.user_id),
              "manage_rollout_templates team_admin_required rollout_template " + team_.to_string());
  }
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny'"),
            refused);

  // A path whose team is no UUID is recorded without a team.
  const AuthenticatedUser outsider{.user_id = add_user("outsider")};
  EXPECT_FALSE(logic::admit_rollout_template_manager(pool_, outsider, std::nullopt));
  EXPECT_EQ(scalar("SELECT metadata->>'team_id' IS NULL FROM activity_log WHERE actor_id = $1",
                   outsider.user_id),
            "t");
}

TEST_F(RolloutTemplateTest, CreationStoresTheRowAndItsRecordTogether) {
  auto row = create(new_template("abc", team_));
  ASSERT_TRUE(row) << row.error().debug();
  EXPECT_EQ(row->team_id, team_);
  EXPECT_EQ(row->name, "abc");
  EXPECT_FALSE(row->is_system);
  EXPECT_EQ(row->created_by, author_.id);
  EXPECT_EQ(row->config,
            nlohmann::json::parse(R"({"stages":[],"relationships":[],"variables":null})"));
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_EQ(scalar("SELECT entity_type || ' ' || entity_id || ' ' || actor_name || ' ' || "
                   "description || ' ' || metadata::text || ' ' || team_id FROM activity_log "
                   "WHERE activity_type = 'rollout_template.created'"),
            "rollout_template " + row->id.to_string() + " lead Created rollout template 'abc' " +
                R"({"team_id": ")" + team_.to_string() +
                R"(", "is_system": false, "template_type": "custom"} )" + team_.to_string());
}

TEST_F(RolloutTemplateTest, RefusedCreationsLeaveNothing) {
  ASSERT_TRUE(create(new_template("Canary", team_)));

  // The same name in any letter case is taken in the team, free in another.
  auto clash = create(new_template("cANARY", team_));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(clash.error().text(), "Rollout template name already exists");
  EXPECT_TRUE(create(new_template("canary", add_team("others"))));

  // A team that does not exist is not found, not a database failure.
  const Uuid nowhere = Uuid::v4();
  auto lost = create(new_template("Lost", nowhere));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(lost.error().id(), nowhere);

  // A record that cannot be written takes the template with it.
  run("CREATE FUNCTION refuse_template_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.activity_type = 'rollout_template.created' THEN RAISE EXCEPTION 'no record'; "
      "END IF; RETURN NEW; END $$");
  run("CREATE TRIGGER refuse_template_record BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_template_record()");
  testing::LogCapture logs;
  auto unrecorded = create(new_template("Unrecorded", team_));
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().kind(), ErrorKind::DatabaseError);
  // The cause is kept in the log only.
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged = logged || (record.message.starts_with("Failed to audit rollout template: ") &&
                        record.message.find("no record") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  EXPECT_EQ(templates(), 2);
  EXPECT_EQ(created_records(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM rollout_templates WHERE name = 'Unrecorded'"), 0);
}

TEST_F(RolloutTemplateTest, ReadsSeeOnlyTheTeamsOwnTemplatesByLowerCasedName) {
  const Uuid other = add_team("others");
  ASSERT_TRUE(create(new_template("beta", team_)));
  ASSERT_TRUE(create(new_template("Alpha", team_)));
  ASSERT_TRUE(create(new_template("Gamma", team_)));
  auto foreign = create(new_template("Aardvark", other));
  ASSERT_TRUE(foreign);
  run("INSERT INTO rollout_templates (name, template_type, is_system) "
      "VALUES ('Aaa system', 'custom', TRUE)");
  const auto system_id = scalar("SELECT id FROM rollout_templates WHERE is_system");

  auto listed = logic::list_rollout_templates(*pool_, team_);
  ASSERT_TRUE(listed) << listed.error().debug();
  std::vector<std::string> names;
  for (const auto& row : *listed) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Gamma"}));

  auto own = db::get_team_rollout_template(*pool_, listed->front().id, team_);
  ASSERT_TRUE(own) << own.error().debug();
  EXPECT_EQ(*own, listed->front());
  // Another team's template, a system row and no row at all are all not found by their id.
  for (const Uuid& id : {foreign->id, Uuid::parse(system_id).value(), Uuid::v4()}) {
    auto missing = db::get_team_rollout_template(*pool_, id, team_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().id(), id);
  }
}

}  // namespace
}  // namespace quorvel::rollout_template_test
