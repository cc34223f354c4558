// The context service: its checks before the store, and the flags it publishes after a change
// or a deletion, in chunks and in order.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/targeting/context.hpp"
#include "db/feature_fixture.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/targeting/context.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::context_logic_test {
namespace {

// Fixture with a service that publishes to channel_ and a receiver already listening there. A test
// calls the service and then drains the receiver with published() to see which flags were
// announced.
class ContextLogicTest : public testing::FeatureDatabaseTest {
 protected:
  // Builds a service on the same database with a channel of the caller's choice, so a test can
  // make a change whose updates do not reach receiver_. The service owns the two repositories it
  // is handed.
  logic::ContextLogic service_over(const logic::FeatureUpdates& channel) {
    return logic::ContextLogic(std::make_unique<db::ContextRepository>(pool_),
                               std::make_unique<db::FeatureRepository>(pool_), channel.sender());
  }

  // The keys of the flags published since the last call, in the order sent.
  std::vector<std::string> published() {
    std::vector<std::string> keys;
    for (;;) {
      // Does not wait for messages, so it relies on the service having sent everything before its
      // call returned.
      auto item = receiver_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) {
        // The end of the queue must be Empty. Any other outcome that is not an update fails the
        // test instead of passing for the end of the list.
        EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(item));
        break;
      }
      EXPECT_EQ(update->action(), 0);
      EXPECT_EQ(update->message_id().size(), 36u);
      keys.push_back(update->feature().key());
    }
    return keys;
  }

  // `flags` flags of the team, "flag-001" onwards, each with a stage linked to the context.
  void add_linked_flags(const Uuid& context, int flags) {
    const Uuid environment = add_environment(team_, "prod");
    // The number is padded to three digits so that sorting by key is sorting by number: flag-002
    // comes before flag-010. The tests read the publishing order from these keys.
    run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "SELECT gen_random_uuid(), 'flag-' || lpad(n::text, 3, '0'), 'Simple', $1, 'active' "
        "FROM generate_series(1, $2) n",
        team_, flags);
    // One stage per flag, chosen by the key prefix, so other flags of the team get neither a stage
    // nor a link from here.
    run("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) SELECT gen_random_uuid(), f.id, $2, 0, 'pos-0', "
        "'NOT_DEPLOYED', FALSE FROM features f WHERE f.team_id = $1 AND f.key LIKE 'flag-%'",
        team_, environment);
    run("INSERT INTO feature_stage_contexts (stage_id, context_id) SELECT s.id, $2 "
        "FROM features_pipeline_stages s JOIN features f ON f.id = s.feature_id "
        "WHERE f.team_id = $1 AND f.key LIKE 'flag-%'",
        team_, context);
  }

  std::string contexts_state() {
    return scalar("SELECT COUNT(*) || ':' || (SELECT COUNT(*) FROM context_entries) FROM contexts");
  }

  // The order of these members matters: the receiver subscribes to a channel that must already
  // exist, and it does so before the service can send anything.
  Uuid team_ = add_team("payments");
  logic::FeatureUpdates channel_{1024};
  logic::FeatureUpdates::Receiver receiver_ = channel_.subscribe();
  logic::ContextLogic service_ = service_over(channel_);
};

TEST_F(ContextLogicTest, InputIsCheckedBeforeTheStoreIsAsked) {
  const Uuid context = add_context(team_, "beta", {"alice"});
  const std::string before = contexts_state();
  const std::string team = team_.to_string();
  const std::string hundred_and_one(101, 'k');
  using Entries = std::vector<std::string>;

  struct CreateCase {
    std::string team;
    std::string key;
    Entries entries;
    std::string message;
  };
  // The messages also fix the order of the checks. A bad team id with a blank key reports the key,
  // and the id is reported only once key and entries pass. U+3000, the ideographic space, counts
  // as blank. The length includes outer blanks: 1 + 100 + 1 = 102 is refused although 100
  // characters would remain without them.
  const std::vector<CreateCase> creates = {
      {"not-a-uuid", "   ", {}, "Context key cannot be empty"},
      {team, "\t\u3000", {}, "Context key cannot be empty"},
      {team, "k", {"a", "b", "a"}, "Duplicate context entry"},
      {team, "k", {"a", ""}, "Context entry cannot be empty"},
      {team, hundred_and_one, {}, "Context key must be at most 100 characters"},
      {team, " " + std::string(100, 'k') + " ", {}, "Context key must be at most 100 characters"},
      {"not-a-uuid", "k", {"a"}, "Invalid UUID format"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.key);
    auto created = service_.create_context(c.team, {.key = c.key, .entries = c.entries});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), ServiceError::invalid_input(c.message));
  }

  auto blank = service_.update_context(context.to_string(), {.key = " ", .entries = {}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), ServiceError::invalid_input("Context key cannot be empty"));
  // The {} leaves the key absent. An empty string would have been answered with the blank-key
  // message, not with the duplicate entry.
  auto repeated =
      service_.update_context(context.to_string(), {.key = {}, .entries = Entries{"x", "x"}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), ServiceError::invalid_input("Duplicate context entry"));
  auto bad_update = service_.update_context("nope", {});
  ASSERT_FALSE(bad_update);
  EXPECT_EQ(bad_update.error(), ServiceError::invalid_input(Uuid::parse("nope").error()));
  auto bad_delete = service_.delete_context("nope");
  ASSERT_FALSE(bad_delete);
  EXPECT_EQ(bad_delete.error(), ServiceError::invalid_input(Uuid::parse("nope").error()));
  for (const auto& read : {service_.get_context("nope").error(),
                           service_.list_team_contexts("nope", std::nullopt).error(),
                           service_.list_team_contexts_offset("nope", std::nullopt, 0, 1).error(),
                           service_.list_team_contexts_page("nope", std::nullopt, 1, 1).error()}) {
    EXPECT_EQ(read, ServiceError::invalid_input("Invalid UUID format"));
  }
  // Stands before the first successful create below: the refused calls must have left the numbers
  // of contexts and entries as they were.
  EXPECT_EQ(contexts_state(), before);

  // Entries that differ in letter case or blanks are different values.
  auto created = service_.create_context(team, {.key = "gamma", .entries = {"a", "A", " a"}});
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->entries.size(), 3u);
  // The filter matches part of a key regardless of letter case, so GAM finds gamma, and the total
  // of 1 leaves out the team's other context, beta.
  auto page = service_.list_team_contexts_page(team, "GAM", 1, 10);
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->total, 1);
  EXPECT_EQ(page->contexts.front(), *created);
}

TEST_F(ContextLogicTest, AChangePublishesEveryAffectedFlagInChunksOnce) {
  const Uuid context = add_context(team_, "beta", {"alice"});
  add_linked_flags(context, 450);
  // One more flag reads the context through an IN condition naming its key.
  const Uuid stage =
      add_stage(add_feature(team_, "named-in-condition"), add_environment(team_, "staging"), 0);
  add_condition(add_rule_group(add_criterion(stage, 0)), "user", "IN", R"("beta")", 0);
  add_feature(team_, "unrelated");

  auto changed = service_.update_context(context.to_string(),
                                         {.key = {}, .entries = std::vector<std::string>{"bob"}});
  ASSERT_TRUE(changed) << changed.error().debug();
  EXPECT_EQ(changed->entries.size(), 1u);
  const auto keys = published();
  // 450 linked flags and the one named in a condition. The unrelated flag would make it 452.
  ASSERT_EQ(keys.size(), 451u);
  EXPECT_EQ(keys.front(), "flag-001");
  // The positions on both sides of index 200 would reveal a flag lost, repeated or swapped where
  // one chunk ends and the next begins.
  EXPECT_EQ(keys[199], "flag-200");
  EXPECT_EQ(keys[200], "flag-201");
  EXPECT_EQ(keys[449], "flag-450");
  EXPECT_EQ(keys.back(), "named-in-condition");

  // Nobody listening: the change is stored all the same.
  logic::FeatureUpdates unheard(16);
  auto quiet = service_over(unheard).update_context(context.to_string(), {.key = "beta-2"});
  ASSERT_TRUE(quiet) << quiet.error().debug();
  EXPECT_EQ(quiet->key, "beta-2");
  // receiver_ listens to channel_, not to the channel used for this change, so nothing is left
  // over to distort the next count.
  EXPECT_TRUE(published().empty());

  // A deletion publishes the flags that used the context, found before its links went.
  ASSERT_TRUE(service_.delete_context(context.to_string()));
  // One fewer than before: the context is now called beta-2, while the condition still names beta,
  // so that flag no longer counts as using it.
  EXPECT_EQ(published().size(), 450u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_contexts"), 0);
}

TEST_F(ContextLogicTest, PublishingSkipsFlagsThatAreGoneAndSendsEachOnce) {
  const Uuid first = add_feature(team_, "first");
  const Uuid second = add_feature(team_, "second");
  const std::vector<Uuid> ids = {second, Uuid::v4(), first, second};
  service_.publish_features(ids);
  // The order is that of first appearance in the list, not of the keys: second comes before first,
  // its repetition is dropped, and the unknown id is passed over without stopping the rest.
  EXPECT_EQ(published(), (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace quorvel::context_logic_test
