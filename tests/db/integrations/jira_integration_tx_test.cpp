// What the changing Jira integration endpoints do inside their transaction, against the real
// schema: the integration read without a lock, the team's environment set, and the activity
// record with its standard members, written on the caller's transaction.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "database/audit/activity_log.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"

namespace quorvel::jira_integration_tx_test {
namespace {

// Exercises the Jira integration functions that take an open transaction, against rows the fixture
// has already stored. Every test begins by storing an integration through the repository on the
// pool, then opens its own transaction and passes it to the function under test. The outcome is
// judged by the returned value or by reading the activity table back over the pool, so a logged
// record has to be committed before it can be checked. The team, environment and user are created
// afresh for each test.
class JiraIntegrationTxTest : public testing::FeatureDatabaseTest {
 protected:
  // Checks with EXPECT because a gtest ASSERT can't be used in a function that returns a value.
  db::JiraIntegration stored(const std::string& name) {
    auto created = db::JiraIntegrationRepository(pool_).create_integration(db::NewJiraIntegration{
        .team_id = team_,
        .name = name,
        .secret_hash = std::string(64, 'a'),
        .environment_field = "labels",
        .environment_aliases = {{"Prod", production_}},
        .jira_approved_environment_ids = {production_},
    });
    EXPECT_TRUE(created) << created.error().debug();
    return created.value();
  }

  // The metadata of the only record of this type.
  nlohmann::json metadata_of(std::string_view type) {
    // Assumes a single matching row, so a test may log each activity type only once.
    return nlohmann::json::parse(scalar(
        "SELECT metadata::text FROM activity_log WHERE activity_type = $1", std::string(type)));
  }

  // Members initialise in declaration order: the environment below needs this id, so the team has
  // to stay first.
  Uuid team_ = add_team("checkout");
  Uuid production_ = add_environment(team_, "production");
  db::ActivityLogRepository activities_{pool_};
  logic::ActingUser actor_{.id = add_user("alice"), .username = "alice"};
};

TEST_F(JiraIntegrationTxTest, ReadsTheIntegrationAndTheTeamsEnvironments) {
  const auto integration = stored("Read");
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(logic::get_integration_in_tx(*tx, integration.id).value(), integration);
  const Uuid unknown = Uuid::v4();
  const auto missing = logic::get_integration_in_tx(*tx, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ServiceError::not_found(unknown));

  // Added outside the transaction after it has already run a query. The load below still has to
  // return it, so each statement must see what was committed before it, not a snapshot fixed at
  // the first read.
  const Uuid staging = add_environment(team_, "staging");
  EXPECT_EQ(logic::load_team_environment_ids(*tx, team_).value(),
            (logic::TeamEnvironmentIds{production_, staging}));
  // A team without environments gives an empty set, while an unknown team is an error.
  EXPECT_TRUE(logic::load_team_environment_ids(*tx, add_team("bare")).value().empty());
  const auto no_team = logic::load_team_environment_ids(*tx, unknown);
  ASSERT_FALSE(no_team);
  EXPECT_EQ(no_team.error(), ServiceError::not_found(unknown));
}

TEST_F(JiraIntegrationTxTest, AReadSeesOnlyWhatOthersCommitted) {
  const auto integration = stored("Committed");
  auto writer = pool_->begin();
  ASSERT_TRUE(writer);
  // The update keeps its row locked while the writer stays open. Both transactions run on this one
  // thread, so a locking read below would wait for a writer that can't finish.
  ASSERT_TRUE(db::update_integration_in_tx(*writer, integration.id,
                                           db::JiraIntegrationUpdate{.name = "Uncommitted"}));
  auto reader = pool_->begin();
  ASSERT_TRUE(reader);
  // No row lock: the read does not wait for the writer.
  EXPECT_EQ(logic::get_integration_in_tx(*reader, integration.id).value().name, "Committed");
}

TEST_F(JiraIntegrationTxTest, TheRecordCarriesTheStandardMembersBeforeTheCallers) {
  const auto integration = stored("Logged");
  const nlohmann::json standard = {{"integration_id", integration.id.to_string()},
                                   {"team_id", team_.to_string()},
                                   {"name", "Logged"},
                                   {"actor_user_id", integration.actor_user_id.to_string()}};
  struct Case {
    std::string type;
    nlohmann::json metadata;
    nlohmann::json stored;
  };
  // Where both sides supply a member the caller's value wins: "name" changes from "Logged" to
  // "caller's name", and the other three standard members stay.
  nlohmann::json renamed = standard;
  renamed["name"] = "caller's name";
  renamed["changed_fields"] = nlohmann::json::array({"name"});
  // Metadata that isn't an object, like the array in the last case, adds nothing and leaves just
  // the standard members.
  const std::vector<Case> cases = {
      {"jira_integration_created", logic::jira_integration_snapshot(integration),
       [&] {
         // The snapshot shares no key with the standard four, so its six members bring the merged
         // object to ten.
         auto all = standard;
         all.update(logic::jira_integration_snapshot(integration));
         return all;
       }()},
      {"jira_integration_updated",
       {{"name", "caller's name"}, {"changed_fields", {"name"}}},
       renamed},
      {"jira_integration_deleted", nlohmann::json::array({"not", "an", "object"}), standard},
  };
  for (const auto& c : cases) {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(logic::log_jira_integration_activity(*tx, activities_, actor_, integration, c.type,
                                                     "Did something", c.metadata));
    // The check below reads outside this transaction and would not find an uncommitted record.
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(metadata_of(c.type), c.stored) << c.type;
  }
  // In SQL, joining with a null gives null, so one missing column fails the whole comparison.
  EXPECT_EQ(scalar("SELECT entity_type || '/' || entity_id || '/' || actor_id || '/' || "
                   "actor_name || '/' || description FROM activity_log WHERE activity_type = $1",
                   std::string("jira_integration_deleted")),
            "jira_integration/" + integration.id.to_string() + "/" + actor_.id.to_string() +
                "/alice/Did something");
  // Unset optional settings appear as explicit nulls instead of being left out, and ids are
  // written as strings.
  EXPECT_EQ(logic::jira_integration_snapshot(integration),
            (nlohmann::json{{"jira_base_url", nullptr},
                            {"environment_field", "labels"},
                            {"environment_aliases", {{"Prod", production_.to_string()}}},
                            {"jira_approved_environment_ids", {production_.to_string()}},
                            {"feature_key_field", nullptr},
                            {"enabled", true}}));
}

TEST_F(JiraIntegrationTxTest, TheRecordGoesWithARolledBackChange) {
  const auto integration = stored("Rolled back");
  {
    // Leaving the block without a commit rolls the transaction back. Had the record been written
    // on a connection of its own, it would survive and the count would be 1.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(logic::log_jira_integration_activity(*tx, activities_, actor_, integration,
                                                     "jira_integration_updated", "Dropped", {}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE description = 'Dropped'"), 0);
}

}  // namespace
}  // namespace quorvel::jira_integration_tx_test
