// Evaluating from the in-memory snapshot of a team's flags against the real schema: it answers
// what a read of the store answers, it answers from memory only while the change feed is live,
// the notes of a change of some flags are read into the snapshot for those flags alone (a patched
// snapshot answers as one read whole) while readers go on answering without waiting for it,
// other notes drop what they touch (and only that), a lost feed drops everything, and a fill
// raced by a change is not kept. The feed's notes are played by hand.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/inline_attempt.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "db/feature_fixture.hpp"
#include "evaluation/model.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::evaluation_snapshot_test {
namespace {

using db::ChangeNote;
using db::WatchedTable;
using evaluation::EvaluationInput;
using evaluation::EvaluationResult;
using logic::EvaluationLoadStep;

class EvaluationSnapshotTest : public testing::FeatureDatabaseTest {
 protected:
  void SetUp() override { feed_->set_live(true); }

  Uuid team_ = add_team("snapshot team");
  Uuid other_team_ = add_team("other team");
  Uuid prod_ = add_environment(team_, "prod");
  std::shared_ptr<db::ChangeFeed> feed_ = std::make_shared<db::ChangeFeed>();
  logic::EvaluationSnapshots snapshots_{pool_, feed_};

  // The evaluation of `key` for `input` from the snapshots; nullopt when there is no such flag.
  std::optional<EvaluationResult> evaluate(const logic::FoundEvaluationFlag& found,
                                           EvaluationInput input) {
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    if (!found || !*found) return std::nullopt;
    input.flag_key = (**found)->key;
    return evaluation::evaluate_feature_with_dependencies(input, ***found);
  }

  // Through find, and through find_lent, which must answer the same.
  std::optional<EvaluationResult> from_snapshot(const std::string& key, EvaluationInput input) {
    auto found = evaluate(snapshots_.find(team_, key), input);
    EXPECT_EQ(from_lent(key, std::move(input)), found) << "find_lent of " << key;
    return found;
  }
  std::optional<EvaluationResult> from_lent(const std::string& key, EvaluationInput input) {
    auto lent = snapshots_.find_lent(team_, key);
    EXPECT_TRUE(lent.has_value()) << (lent ? "" : lent.error().message());
    if (!lent || !*lent) return std::nullopt;
    input.flag_key = (*lent)->model->key;
    return evaluation::evaluate_feature_with_dependencies(input, *(*lent)->model);
  }
  std::optional<EvaluationResult> from_store(const std::string& key, EvaluationInput input) {
    return evaluate(logic::load_evaluation_flag(*pool_, team_, key), std::move(input));
  }

  EvaluationInput input_for(std::string targeting_key, evaluation::Attributes attributes = {}) {
    return EvaluationInput{.flag_key = {},
                           .targeting_key = std::move(targeting_key),
                           .environment_id = prod_.to_string(),
                           .attributes = std::move(attributes)};
  }

  void note(ChangeNote change) { feed_->dispatch(std::span<const ChangeNote>(&change, 1)); }
  void flag_changed(const Uuid& flag) {
    note({.table = WatchedTable::features, .team_id = team_, .row_id = flag, .feature_id = flag});
  }

  // Waits (at most 10 s) until the team's snapshot has read in every change it was told of.
  bool settles(const Uuid& team) {
    for (int i = 0; i < 2000 && !snapshots_.settled(team); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return snapshots_.settled(team);
  }

  // Waits (at most 5 s) until some statement of this database waits for a lock.
  bool a_read_waits_for_a_lock() {
    for (int i = 0; i < 500; ++i) {
      if (count("SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
                "(SELECT oid FROM pg_database WHERE datname = current_database())") > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A flag on in prod whose one criterion serves "on" to plan "pro" and nothing to the rest.
  Uuid add_plan_flag(const std::string& key) {
    const Uuid flag = add_feature(team_, key, "active", "Contextual");
    add_variant(flag, "on", R"("served")", "string");
    const Uuid stage = add_stage(flag, prod_, 0, "DEPLOYED", true);
    const Uuid criterion = add_criterion(stage, 0, "on", "SPECIFIC_VARIANT");
    add_condition(add_rule_group(criterion), "plan", "EQUALS", R"("pro")", 0);
    return flag;
  }

  static evaluation::Attributes plan(const std::string& value) {
    return evaluation::Attributes{{"plan", value}};
  }

  // A flag whose rule names the team context "beta-users" (made with the first such flag): a
  // read of it needs the contexts, so a test that locks them holds up a patch that reads it in
  // while readers of other flags go on.
  Uuid add_context_flag(const std::string& key) {
    if (count("SELECT count(*) FROM contexts WHERE key = 'beta-users'") == 0) {
      add_context(team_, "beta-users", {"ann"});
    }
    const Uuid flag = add_feature(team_, key);
    const Uuid stage = add_stage(flag, prod_, 0, "DEPLOYED", true);
    add_condition(add_rule_group(add_criterion(stage, 0)), "user", "IN", R"("beta-users")", 0);
    return flag;
  }

  // A transaction holding the contexts locked until it ends; the patch of a change that names
  // a flag of add_context_flag waits for it, once a_read_waits_for_a_lock() says so.
  db::Tx lock_contexts() {
    auto blocker = pool_->begin();
    EXPECT_TRUE(blocker.has_value());
    EXPECT_TRUE(blocker->exec("LOCK TABLE contexts IN ACCESS EXCLUSIVE MODE").has_value());
    return std::move(*blocker);
  }
};

TEST_F(EvaluationSnapshotTest, AnswersWhatTheStoreAnswers) {
  // Dependencies (a chain, a diamond and a cycle), a weighted split, a specific variant behind
  // a team context, a flag that is off and one that is killed.
  const Uuid checkout = add_feature(team_, "checkout", "active", "Contextual");
  const Uuid gate = add_feature(team_, "gate");
  const Uuid left = add_feature(team_, "left");
  const Uuid right = add_feature(team_, "right");
  const Uuid base = add_feature(team_, "base");
  const Uuid loop_a = add_feature(team_, "loop-a");
  const Uuid loop_b = add_feature(team_, "loop-b");
  const Uuid off = add_feature(team_, "off");
  const Uuid killed = add_feature(team_, "killed");
  add_dependency(checkout, gate);
  add_dependency(gate, left);
  add_dependency(gate, right);
  add_dependency(left, base);
  add_dependency(right, base);
  add_dependency(loop_a, loop_b);
  add_dependency(loop_b, loop_a);
  add_dependency(off, base);
  run("UPDATE features SET active = FALSE WHERE id = $1", off);
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", killed);
  for (const Uuid& flag : {gate, left, right, base, loop_a, loop_b, off, killed}) {
    add_stage(flag, prod_, 0, "DEPLOYED", true);
  }
  add_variant(checkout, "control", R"({"columns": 2})", "json");
  add_variant(checkout, "treatment", R"({"columns": 3})", "json");
  const Uuid stage = add_stage(checkout, prod_, 0, "DEPLOYED", true);
  const Uuid chosen = add_criterion(stage, 0, "treatment", "SPECIFIC_VARIANT");
  add_condition(add_rule_group(chosen), "email", "IN", R"("beta-users")", 0);
  add_context(team_, "beta-users", {"ann@example.com"});
  const Uuid split = add_criterion(stage, 1);
  add_allocation(split, "control", 50);
  add_allocation(split, "treatment", 50);

  const std::vector<EvaluationInput> inputs = {
      input_for("user-1", {{"email", "ann@example.com"}}),
      input_for("user-1", {{"email", "bob@example.com"}}),
      input_for("user-2", {{"email", "bob@example.com"}}),
      input_for("", {}),
  };
  for (const std::string key :
       {"checkout", "gate", "base", "loop-a", "loop-b", "off", "killed", "missing"}) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(fmt::format("{} / input {}", key, i));
      EXPECT_EQ(from_snapshot(key, inputs[i]), from_store(key, inputs[i]));
    }
  }
  EXPECT_TRUE(snapshots_.holds(team_));
  // The specific variant behind the context, so the comparison above is not vacuous.
  const auto served = from_snapshot("checkout", inputs[0]);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->variant, "treatment");
  EXPECT_EQ(served->value, nlohmann::json::parse(R"({"columns": 3})"));
}

TEST_F(EvaluationSnapshotTest, KeysMatchExactlyWithinTheTeam) {
  add_plan_flag("Checkout");
  const Uuid foreign = add_feature(other_team_, "payments");
  (void)foreign;
  for (const std::string_view key : {"checkout", "CHECKOUT", " Checkout", "payments", ""}) {
    SCOPED_TRACE(key);
    auto found = snapshots_.find(team_, key);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(found->has_value());
  }
  auto found = snapshots_.find(team_, "Checkout");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)->key, "Checkout");
}

TEST_F(EvaluationSnapshotTest, AFlagIsLentFromTheHeldSnapshotAndANewOneReachesTheNextLookup) {
  const Uuid flag = add_plan_flag("plan-flag");
  // The first lookup reads the team in: the thread holds no snapshot of it yet, so the flag
  // comes with its owner.
  auto first = snapshots_.find_lent(team_, "plan-flag");
  ASSERT_TRUE(first && *first);
  EXPECT_NE((*first)->owner, nullptr);
  EXPECT_EQ((*first)->owner.get(), (*first)->model);
  // From then on it is lent from the snapshot the thread holds, the model find shares.
  auto lent = snapshots_.find_lent(team_, "plan-flag");
  ASSERT_TRUE(lent && *lent);
  EXPECT_EQ((*lent)->owner, nullptr);
  auto shared = snapshots_.find(team_, "plan-flag");
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*lent)->model, shared->value().get());

  // A change read in replaces the snapshot: the next lookup lends from the new one.
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", flag);
  flag_changed(flag);
  ASSERT_TRUE(settles(team_));
  auto after = snapshots_.find_lent(team_, "plan-flag");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->owner, nullptr);
  EXPECT_NE((*after)->model, (*lent)->model);
  EXPECT_FALSE(from_lent("plan-flag", input_for("u", plan("pro")))->variant.has_value());

  // A key the team has not, and a team read in for the lookup that has no such key.
  auto missing = snapshots_.find_lent(team_, "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto other = snapshots_.find_lent(other_team_, "plan-flag");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(EvaluationSnapshotTest, AnswersFromMemoryUntilANoteTouchesTheTeam) {
  const Uuid flag = add_plan_flag("plan-flag");
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant, "on");

  // Written behind the feed's back: the snapshot does not see it, which shows it is answering.
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", flag);
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant, "on");

  // Notes of tables evaluation does not read (the team's own row among them, named as team or
  // as row), or of another team, keep it.
  note({.table = WatchedTable::users, .user_id = Uuid::v4()});
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = Uuid::v4()});
  note({.table = WatchedTable::teams, .team_id = team_, .row_id = team_});
  note({.table = WatchedTable::teams, .row_id = team_});
  note({.table = WatchedTable::features, .team_id = other_team_, .row_id = Uuid::v4()});
  EXPECT_TRUE(snapshots_.settled(team_));
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant, "on");

  // The note is read into the snapshot; the answers show the change at once, and after.
  flag_changed(flag);
  EXPECT_TRUE(snapshots_.holds(team_));
  const auto killed = from_snapshot("plan-flag", input_for("u", plan("pro")));
  EXPECT_FALSE(killed->variant.has_value());
  EXPECT_EQ(killed->reason, evaluation::EvaluationReason::Static);
  ASSERT_TRUE(settles(team_));
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro"))), killed);
}

TEST_F(EvaluationSnapshotTest, EachTableOfAFlagPatchesTheTeamOfItsFlag) {
  // Notes that name only the flag find its team among the snapshots held; each is read in, and
  // the change written behind the feed's back before it shows.
  const Uuid flag = add_plan_flag("plan-flag");
  const std::vector<WatchedTable> tables = {
      WatchedTable::features,
      WatchedTable::features_pipeline_stages,
      WatchedTable::feature_dependencies,
      WatchedTable::feature_variants,
      WatchedTable::feature_stage_criteria,
      WatchedTable::rule_groups,
      WatchedTable::rule_conditions,
      WatchedTable::variant_allocations,
  };
  bool on = true;
  for (const WatchedTable table : tables) {
    SCOPED_TRACE(std::string(db::watched_table_name(table)));
    ASSERT_TRUE(from_snapshot("plan-flag", input_for("u", plan("pro"))).has_value());
    on = !on;
    run("UPDATE features SET kill_switch_enabled = $2 WHERE id = $1", flag, on);
    note({.table = table, .row_id = Uuid::v4(), .feature_id = flag});
    EXPECT_TRUE(snapshots_.holds(team_));
    EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant.has_value(), on);
    ASSERT_TRUE(settles(team_));
    EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant.has_value(), on);
  }
}

TEST_F(EvaluationSnapshotTest, NotesThatNameNoFlagDropTheTeam) {
  add_plan_flag("plan-flag");
  // A context may be named by any flag's rules, and a flag table's row whose note names the team
  // alone says nothing of which flag changed: the team is read again whole.
  for (const WatchedTable table : {WatchedTable::contexts, WatchedTable::context_entries,
                                   WatchedTable::rule_conditions}) {
    SCOPED_TRACE(std::string(db::watched_table_name(table)));
    ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
    ASSERT_TRUE(snapshots_.holds(team_));
    note({.table = table, .team_id = team_, .row_id = Uuid::v4()});
    EXPECT_FALSE(snapshots_.holds(team_));
  }
}

TEST_F(EvaluationSnapshotTest, ANoteNamingNoKnownTeamDropsEveryTeam) {
  add_plan_flag("plan-flag");
  const Uuid other_flag = add_feature(other_team_, "other-flag");
  ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
  ASSERT_TRUE(snapshots_.find(other_team_, "other-flag").has_value());

  // A flag of neither snapshot's (just created, say) might belong to any team.
  note({.table = WatchedTable::features_pipeline_stages,
        .row_id = Uuid::v4(),
        .feature_id = Uuid::v4()});
  EXPECT_FALSE(snapshots_.holds(team_));
  EXPECT_FALSE(snapshots_.holds(other_team_));

  // A flag of one held team concerns that team only.
  ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
  ASSERT_TRUE(snapshots_.find(other_team_, "other-flag").has_value());
  note({.table = WatchedTable::feature_variants, .row_id = Uuid::v4(), .feature_id = other_flag});
  EXPECT_TRUE(snapshots_.settled(team_));
  EXPECT_TRUE(snapshots_.holds(other_team_));
  EXPECT_TRUE(settles(other_team_));

  // A row of a flag's table whose note names neither team nor flag went with its parent, whose
  // own note names the flag: it changes nothing by itself.
  for (const WatchedTable table :
       {WatchedTable::feature_stage_criteria, WatchedTable::rule_groups,
        WatchedTable::rule_conditions, WatchedTable::variant_allocations}) {
    SCOPED_TRACE(std::string(db::watched_table_name(table)));
    note({.table = table, .row_id = Uuid::v4()});
    EXPECT_TRUE(snapshots_.settled(team_));
    EXPECT_TRUE(snapshots_.settled(other_team_));
  }
}

TEST_F(EvaluationSnapshotTest, ANewFlagIsFoundOnceItsNoteArrives) {
  ASSERT_TRUE(snapshots_.find(team_, "late").has_value());
  EXPECT_FALSE(snapshots_.find(team_, "late")->has_value());
  const Uuid flag = add_plan_flag("late");
  note({.table = WatchedTable::features, .team_id = team_, .row_id = flag, .feature_id = flag});
  EXPECT_EQ(from_snapshot("late", input_for("u", plan("pro")))->variant, "on");
}

TEST_F(EvaluationSnapshotTest, AHeldSnapshotBorrowsNoConnection) {
  add_plan_flag("plan-flag");
  auto small = db::Pool::connect(database_.url(),
                                 db::PoolOptions{.max_connections = 1,
                                                 .acquire_timeout = std::chrono::milliseconds(200)})
                   .value();
  logic::EvaluationSnapshots snapshots(small, feed_);
  ASSERT_TRUE(snapshots.find(team_, "plan-flag").has_value());

  // With the pool's one connection taken, a borrow would fail after its short wait.
  auto held = small->acquire();
  ASSERT_TRUE(held.has_value());
  for (const std::string_view key : {"plan-flag", "no-such-flag"}) {
    SCOPED_TRACE(key);
    auto found = snapshots.find(team_, key);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->has_value(), key == "plan-flag");
  }
}

TEST_F(EvaluationSnapshotTest, WithoutALiveFeedEveryEvaluationReadsTheStore) {
  const Uuid flag = add_plan_flag("plan-flag");
  ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
  ASSERT_TRUE(snapshots_.holds(team_));

  // The loss drops everything; until the feed is back nothing is kept and every change shows.
  feed_->set_live(false);
  EXPECT_FALSE(snapshots_.holds(team_));
  run("UPDATE rule_conditions SET value = '\"gold\"' WHERE context_key = 'plan'");
  EXPECT_FALSE(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant.has_value());
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("gold")))->variant, "on");
  EXPECT_FALSE(snapshots_.holds(team_));
  run("UPDATE features SET active = FALSE WHERE id = $1", flag);
  EXPECT_FALSE(from_snapshot("plan-flag", input_for("u", plan("gold")))->variant.has_value());

  feed_->set_live(true);
  EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("gold")))->reason,
            evaluation::EvaluationReason::Static);
  EXPECT_TRUE(snapshots_.holds(team_));
}

TEST_F(EvaluationSnapshotTest, AFillRacedByAChangeIsAnsweredButNotKept) {
  add_plan_flag("plan-flag");
  // The fill's read waits behind a lock while a change is reported: what it then reads may be
  // older than that change, so it answers this one evaluation and is not kept.
  auto blocker = pool_->begin();
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(blocker->exec("LOCK TABLE features IN ACCESS EXCLUSIVE MODE").has_value());

  std::optional<logic::FoundEvaluationFlag> found;
  std::thread fill([&] { found = snapshots_.find(team_, "plan-flag"); });
  for (int i = 0; i < 500; ++i) {
    if (count("SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
              "(SELECT oid FROM pg_database WHERE datname = current_database())") > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  note({.table = WatchedTable::rule_conditions, .team_id = team_, .row_id = Uuid::v4()});
  ASSERT_TRUE(blocker->commit().has_value());
  fill.join();

  ASSERT_TRUE(found && found->has_value() && found->value().has_value());
  EXPECT_EQ(found->value().value()->key, "plan-flag");
  EXPECT_FALSE(snapshots_.holds(team_));
  // The next evaluation fills again and keeps what it read.
  ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
  EXPECT_TRUE(snapshots_.holds(team_));
}

TEST_F(EvaluationSnapshotTest, ADependencyThatIsNoFlagOfTheTeamFailsAsTheStoreFails) {
  const Uuid flag = add_plan_flag("gated");
  const Uuid middle = add_feature(team_, "middle");
  add_plan_flag("fine");
  add_dependency(flag, middle);
  const Uuid foreign = add_feature(other_team_, "foreign");
  add_dependency(middle, foreign);

  auto found = snapshots_.find(team_, "gated");
  ASSERT_FALSE(found.has_value());
  auto stored = logic::load_evaluation_flag(*pool_, team_, "gated");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(found.error().step, EvaluationLoadStep::Dependency);
  EXPECT_EQ(found.error().error, ServiceError::not_found(foreign));
  EXPECT_EQ(found.error().message(), stored.error().message());
  auto lent = snapshots_.find_lent(team_, "gated");
  ASSERT_FALSE(lent.has_value());
  EXPECT_EQ(lent.error().step, EvaluationLoadStep::Dependency);
  EXPECT_EQ(lent.error().error, ServiceError::not_found(foreign));
  // The rest of the team is unaffected.
  EXPECT_EQ(from_snapshot("fine", input_for("u", plan("pro")))->variant, "on");
}

TEST_F(EvaluationSnapshotTest, ChainsDeeperThanAWriteMayMakeAnswerAsTheStoreAnswers) {
  // Four chains of 120 flags stored directly (older writes could make them): one that serves
  // true all the way down, one whose last flag is switched off, one whose last flag depends on
  // another team's flag, and one whose last flag depends on its first.
  constexpr int kLength = 120;
  const Uuid foreign = add_feature(other_team_, "foreign");
  for (const std::string chain : {"served", "off", "foreign", "loop"}) {
    run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "SELECT gen_random_uuid(), $2::text || '-' || lpad(i::text, 3, '0'), 'Simple', $1, "
        "'active' FROM generate_series(0, $3::int - 1) AS i",
        team_, chain, kLength);
    run("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
        "SELECT a.id, b.id FROM features a JOIN features b ON b.team_id = a.team_id "
        "AND b.key = $2::text || '-' || "
        "lpad((substr(a.key, length($2::text) + 2)::int + 1)::text, 3, '0') "
        "WHERE a.team_id = $1 AND a.key LIKE $2::text || '-%'",
        team_, chain);
  }
  run("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status, enabled) SELECT gen_random_uuid(), f.id, $2, 0, 'pos-0', 'DEPLOYED', "
      "TRUE FROM features f WHERE f.team_id = $1",
      team_, prod_);
  run("UPDATE features SET active = FALSE WHERE team_id = $1 AND key = 'off-119'", team_);
  run("INSERT INTO feature_dependencies (feature_id, depends_on_id) SELECT id, $2 FROM features "
      "WHERE team_id = $1 AND key = 'foreign-119'",
      team_, foreign);
  run("INSERT INTO feature_dependencies (feature_id, depends_on_id) SELECT a.id, b.id "
      "FROM features a, features b WHERE a.team_id = $1 AND b.team_id = $1 "
      "AND a.key = 'loop-119' AND b.key = 'loop-000'",
      team_);

  const EvaluationInput input = input_for("user-1");
  for (const std::string chain : {"served", "off", "loop"}) {
    for (const std::string place : {"000", "060", "118", "119"}) {
      const std::string key = chain + "-" + place;
      SCOPED_TRACE(key);
      const auto from_memory = from_snapshot(key, input);
      ASSERT_TRUE(from_memory.has_value());
      EXPECT_EQ(from_memory, from_store(key, input));
    }
  }
  EXPECT_EQ(from_snapshot("served-000", input)->value, true);
  const auto blocked = from_snapshot("off-000", input);
  EXPECT_EQ(blocked->metadata->at("dependencyBlock")["code"], "DEPENDENCY_CHAIN_BLOCKED");
  const auto looped = from_snapshot("loop-119", input);
  const auto& loop_block = looped->metadata->at("dependencyBlock");
  EXPECT_EQ(loop_block["code"], "DEPENDENCY_CHAIN_BLOCKED");
  EXPECT_EQ(loop_block["dependencyKey"], "loop-000");

  // Every flag of the chain that reaches the other team's flag fails as the store fails.
  for (const std::string place : {"000", "119"}) {
    SCOPED_TRACE(place);
    auto found = snapshots_.find(team_, "foreign-" + place);
    auto stored = logic::load_evaluation_flag(*pool_, team_, "foreign-" + place);
    ASSERT_FALSE(found.has_value());
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(found.error().error, ServiceError::not_found(foreign));
    EXPECT_EQ(found.error().message(), stored.error().message());
  }
  EXPECT_TRUE(snapshots_.holds(team_));
}

// What a snapshot answers for a key and an input, as text: no flag, the missing dependency, or the
// answer with its metadata.
std::string answer_of(const logic::TeamEvaluationFlags& flags, const std::string& key,
                      EvaluationInput input) {
  const auto* flag = flags.find(key);
  if (flag == nullptr) return "no flag";
  if (flag->missing_dependency) return "missing " + flag->missing_dependency->to_string();
  input.flag_key = key;
  const auto result = evaluation::evaluate_feature_with_dependencies(input, *flag->model);
  return evaluation::evaluation_answer_text(result) +
         (result.metadata ? nlohmann::json(*result.metadata).dump() : "");
}

TEST_F(EvaluationSnapshotTest, APatchedSnapshotAnswersAsOneReadWhole) {
  // The flags each change names are those of the notes its commit really sends.
  auto commits = std::make_shared<db::ChangeFeed>();
  std::mutex noted_mutex;
  std::vector<ChangeNote> noted;
  const auto recording = commits->subscribe(
      [&](std::span<const ChangeNote> notes) {
        std::lock_guard lock(noted_mutex);
        noted.insert(noted.end(), notes.begin(), notes.end());
      },
      [] {});
  auto listener = std::make_shared<db::ChangeListener>(database_.url(), commits);
  listener->start();
  for (int i = 0; i < 1000 && !commits->live(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(commits->live());
  pool_->set_commit_fence(listener);
  // The flags of the team the notes since the last call name; a note of a flag's table that
  // names no flag must be one that names nothing (a row that went with its parent).
  const std::set<WatchedTable> flag_tables = {WatchedTable::features_pipeline_stages,
                                              WatchedTable::feature_dependencies,
                                              WatchedTable::feature_variants,
                                              WatchedTable::feature_stage_criteria,
                                              WatchedTable::rule_groups,
                                              WatchedTable::rule_conditions,
                                              WatchedTable::variant_allocations};
  const auto named_flags = [&] {
    std::lock_guard lock(noted_mutex);
    std::vector<Uuid> flags;
    for (const ChangeNote& note : std::exchange(noted, {})) {
      if (note.table == WatchedTable::features) {
        flags.push_back(*note.row_id);
      } else if (!flag_tables.contains(note.table)) {
        continue;
      } else if (note.feature_id) {
        flags.push_back(*note.feature_id);
      } else {
        EXPECT_FALSE(note.team_id.has_value()) << db::encode_change_note(note);
      }
    }
    return flags;
  };

  // A chain through a diamond (top -> gate -> left, right -> base), a cycle, a flag served by
  // a rule, one behind a team context, and one depending on another team's flag.
  const auto add_served_flag = [&](const std::string& key) {
    const Uuid flag = add_feature(team_, key);
    add_stage(flag, prod_, 0, "DEPLOYED", true);
    return flag;
  };
  const Uuid top = add_served_flag("top");
  const Uuid gate = add_served_flag("gate");
  const Uuid left = add_served_flag("left");
  const Uuid right = add_served_flag("right");
  const Uuid base = add_served_flag("base");
  const Uuid loop_a = add_served_flag("loop-a");
  const Uuid loop_b = add_served_flag("loop-b");
  const Uuid planned = add_plan_flag("planned");
  const Uuid beta = add_plan_flag("beta");
  const Uuid foreign = add_feature(other_team_, "foreign");
  const Uuid outward = add_served_flag("outward");
  add_dependency(top, gate);
  add_dependency(gate, left);
  add_dependency(gate, right);
  add_dependency(left, base);
  add_dependency(right, base);
  add_dependency(loop_a, loop_b);
  add_dependency(loop_b, loop_a);
  add_dependency(outward, foreign);
  add_context(team_, "beta-users", {"ann"});
  const std::string conditions_of =
      "FROM rule_groups g, feature_stage_criteria r, features_pipeline_stages s "
      "WHERE g.id = c.group_id AND r.id = g.criteria_id AND s.id = r.stage_id "
      "AND s.feature_id = $1";
  run("UPDATE rule_conditions c SET context_key = 'user', value = '\"beta-users\"' " +
          conditions_of,
      beta);
  run("UPDATE rule_conditions c SET operator = 'IN' " + conditions_of, beta);
  const std::vector<EvaluationInput> inputs = {
      input_for("u1", plan("pro")), input_for("u2", plan("free")),
      input_for("u3", {{"plan", "pro"}, {"user", "ann"}}), input_for("", {})};

  struct Case {
    std::string change;
    std::function<void()> apply;
  };
  Uuid added;
  const std::vector<Case> cases = {
      {"a dependency switched off",
       [&] { run("UPDATE features SET active = FALSE WHERE id = $1", base); }},
      {"it switched on again",
       [&] { run("UPDATE features SET active = TRUE WHERE id = $1", base); }},
      {"a rule served to another plan",
       [&] { run("UPDATE rule_conditions c SET value = '\"free\"' " + conditions_of, planned); }},
      {"a dependency added", [&] { add_dependency(base, loop_a); }},
      {"a dependency removed",
       [&] {
         run("DELETE FROM feature_dependencies WHERE feature_id = $1 AND depends_on_id = $2", gate,
             right);
       }},
      {"a flag added, and depended on",
       [&] {
         added = add_served_flag("added");
         add_dependency(loop_b, added);
       }},
      {"a key renamed", [&] { run("UPDATE features SET key = 'renamed' WHERE id = $1", left); }},
      {"two keys swapped",
       [&] {
         run("UPDATE features SET key = 'swapping' WHERE id = $1", left);
         run("UPDATE features SET key = 'renamed' WHERE id = $1", right);
         run("UPDATE features SET key = 'right' WHERE id = $1", left);
       }},
      {"a depended-on flag deleted", [&] { run("DELETE FROM features WHERE id = $1", added); }},
      {"a stage's criteria replaced",
       [&] {
         run("DELETE FROM feature_stage_criteria r USING features_pipeline_stages s "
             "WHERE s.id = r.stage_id AND s.feature_id = $1",
             planned);
       }},
      {"a dependency on another team's flag removed",
       [&] { run("DELETE FROM feature_dependencies WHERE feature_id = $1", outward); }},
      {"a flag moved to another team",
       [&] { run("UPDATE features SET team_id = $2 WHERE id = $1", top, other_team_); }},
      {"a depended-on flag moved to another team",
       [&] { run("UPDATE features SET team_id = $2 WHERE id = $1", base, other_team_); }},
      {"it moved back",
       [&] { run("UPDATE features SET team_id = $2 WHERE id = $1", base, team_); }},
  };

  const auto answers_as_whole = [&](const logic::TeamEvaluationFlags& patched) {
    const auto whole = logic::read_team_evaluation_flags(*pool_, team_).value();
    ASSERT_EQ(patched.size(), whole->size());
    for (const std::string key :
         {"top", "gate", "left", "right", "base", "renamed", "loop-a", "loop-b", "added", "planned",
          "beta", "outward", "foreign", "none"}) {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} / input {}", key, i));
        EXPECT_EQ(answer_of(patched, key, inputs[i]), answer_of(*whole, key, inputs[i]));
      }
    }
  };

  named_flags();
  auto held = logic::read_team_evaluation_flags(*pool_, team_).value();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.change);
    const std::string before = answer_of(*held, "top", inputs[0]);
    test.apply();
    const std::vector<Uuid> changed = named_flags();
    ASSERT_FALSE(changed.empty());
    auto patched = logic::patch_team_evaluation_flags(*pool_, team_, *held, changed);
    ASSERT_TRUE(patched.has_value()) << patched.error().message();
    answers_as_whole(**patched);
    if (test.change == "a dependency switched off" || test.change == "it switched on again") {
      // Across the changed flag: the flag at the top of the chain answers otherwise now.
      EXPECT_NE(answer_of(**patched, "top", inputs[0]), before);
    }
    held = std::move(*patched);  // the next change patches the patched snapshot
  }

  // Patch after patch, the nodes the replaced flags leave behind are let go once they outnumber
  // the team's: the team is then copied whole into nodes of its own, and answers the same.
  const std::size_t first_held = held->nodes_held();
  bool copied_whole = false;
  for (int i = 0; i < 40; ++i) {
    auto patched = logic::patch_team_evaluation_flags(*pool_, team_, *held, std::vector{base});
    ASSERT_TRUE(patched.has_value()) << patched.error().message();
    copied_whole = copied_whole || (*patched)->nodes_held() < held->nodes_held();
    EXPECT_LE((*patched)->nodes_held(), 2 * (*patched)->size() + 64 + 8);
    held = std::move(*patched);
  }
  EXPECT_TRUE(copied_whole) << "held " << first_held << ", then " << held->nodes_held();
  answers_as_whole(*held);
  pool_->set_commit_fence(nullptr);
  listener->stop();
}

TEST_F(EvaluationSnapshotTest, ReadersAnswerWhileAChangeIsReadIn) {
  // `changed` and `beta` change together; `beta`'s rule names a team context, so the read of the
  // change needs the contexts, which a lock holds up. `dependent` depends on `changed`;
  // `untouched` has nothing to do with either.
  const Uuid changed = add_plan_flag("changed");
  const Uuid dependent = add_plan_flag("dependent");
  const Uuid beta = add_feature(team_, "beta");
  add_plan_flag("untouched");
  add_dependency(dependent, changed);
  const Uuid beta_stage = add_stage(beta, prod_, 0, "DEPLOYED", true);
  add_condition(add_rule_group(add_criterion(beta_stage, 0)), "user", "IN", R"("beta-users")", 0);
  add_context(team_, "beta-users", {"ann"});
  for (const std::string key : {"changed", "dependent", "untouched", "beta"}) {
    ASSERT_TRUE(snapshots_.find(team_, key).has_value());
  }
  ASSERT_TRUE(snapshots_.settled(team_));

  auto blocker = pool_->begin();
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(blocker->exec("LOCK TABLE contexts IN ACCESS EXCLUSIVE MODE").has_value());
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", changed);
  run("UPDATE features SET active = FALSE WHERE id = $1", beta);
  const Uuid late = add_plan_flag("late");
  const ChangeNote notes[] = {
      {.table = WatchedTable::features, .team_id = team_, .row_id = changed, .feature_id = changed},
      {.table = WatchedTable::features, .team_id = team_, .row_id = beta, .feature_id = beta},
      {.table = WatchedTable::features, .team_id = team_, .row_id = late, .feature_id = late}};
  feed_->dispatch(notes);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";

  // The read of the change waits; the readers do not. The flags it may touch, and a key the
  // snapshot does not know, are read from the store each alone (none of them names a context);
  // the rest answers from memory.
  EXPECT_FALSE(from_snapshot("changed", input_for("u", plan("pro")))->variant.has_value());
  const auto blocked = from_snapshot("dependent", input_for("u", plan("pro")));
  EXPECT_EQ(blocked, from_store("dependent", input_for("u", plan("pro"))));
  EXPECT_EQ(blocked->metadata->at("dependencyBlock")["code"], "DEPENDENCY_DISABLED");
  EXPECT_EQ(from_snapshot("late", input_for("u", plan("pro")))->variant, "on");
  EXPECT_EQ(from_snapshot("untouched", input_for("u", plan("pro")))->variant, "on");
  EXPECT_FALSE(snapshots_.settled(team_));

  // A change of a flag being read, reported while it is read: the read may predate it, so the
  // flag is read once more.
  run("UPDATE features SET kill_switch_enabled = TRUE WHERE id = $1", changed);
  flag_changed(changed);
  EXPECT_EQ(from_snapshot("changed", input_for("u", plan("pro")))->variant, "on");

  ASSERT_TRUE(blocker->commit().has_value());
  ASSERT_TRUE(settles(team_));
  for (const std::string key : {"changed", "dependent", "untouched", "beta", "late"}) {
    SCOPED_TRACE(key);
    for (const auto& input : {input_for("u", plan("pro")), input_for("u", {{"user", "ann"}})}) {
      EXPECT_EQ(from_snapshot(key, input), from_store(key, input));
    }
  }
  EXPECT_EQ(from_snapshot("changed", input_for("u", plan("pro")))->variant, "on");
}

TEST_F(EvaluationSnapshotTest, OnceAChangedFlagsReadCameBackItsReadersAnswerWithoutWaiting) {
  // While a change is read in (held up here by the contexts `beta` needs), `changed` is read
  // from the store. A reader on a thread that must not wait hands the call on until that read has
  // come back (it would wait for it); after that it answers from what the read read, in memory,
  // as a reader of the snapshot does, until a newer note of the flag makes it read again.
  const Uuid changed = add_plan_flag("changed");
  const Uuid beta = add_context_flag("beta");
  add_plan_flag("untouched");
  const auto pro = input_for("u", plan("pro"));
  ASSERT_EQ(from_snapshot("changed", pro)->variant, "on");
  ASSERT_TRUE(snapshots_.find(team_, "untouched").has_value());
  // The snapshot's answer to `key` on a thread that must not wait; none when it was handed on.
  const auto without_waiting = [&](const std::string& key) {
    std::optional<logic::FoundEvaluationFlag> found;
    if (!inline_attempt::run([&] { found = snapshots_.find(team_, key); })) found.reset();
    return found;
  };

  auto blocker = lock_contexts();
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", changed);
  run("UPDATE features SET active = FALSE WHERE id = $1", beta);
  const ChangeNote notes[] = {
      {.table = WatchedTable::features, .team_id = team_, .row_id = changed, .feature_id = changed},
      {.table = WatchedTable::features, .team_id = team_, .row_id = beta, .feature_id = beta}};
  feed_->dispatch(notes);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";

  EXPECT_FALSE(without_waiting("changed").has_value());
  EXPECT_TRUE(without_waiting("untouched").has_value());
  EXPECT_FALSE(from_snapshot("changed", pro)->variant.has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto found = without_waiting("changed");
    ASSERT_TRUE(found.has_value()) << "handed on although the flag's read had come back";
    EXPECT_EQ(evaluate(*found, pro), from_store("changed", pro));
  }
  EXPECT_FALSE(snapshots_.settled(team_));

  // A newer change of the flag: what was read before it may predate it.
  run("UPDATE features SET kill_switch_enabled = TRUE WHERE id = $1", changed);
  flag_changed(changed);
  EXPECT_FALSE(without_waiting("changed").has_value());
  EXPECT_EQ(from_snapshot("changed", pro)->variant, "on");
  const auto found = without_waiting("changed");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(evaluate(*found, pro)->variant, "on");

  ASSERT_TRUE(blocker.commit().has_value());
  ASSERT_TRUE(settles(team_));
  EXPECT_EQ(from_snapshot("changed", pro), from_store("changed", pro));
}

TEST_F(EvaluationSnapshotTest, ACommitSettlesOnceItsChangesAreReadIn) {
  // A committing request settles after its notes: it waits until they are read into the
  // snapshot, so that its next evaluations answer from memory, but no longer than
  // kLongestOwnPatchWait when the read is held up (here by a lock on the contexts `beta`'s rule
  // needs); the changed flags are read from the store meanwhile, as without it.
  const Uuid plain = add_plan_flag("plain");
  const Uuid beta = add_context_flag("beta");
  const auto pro = input_for("u", plan("pro"));
  ASSERT_EQ(from_snapshot("plain", pro)->variant, "on");

  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", plain);
  flag_changed(plain);
  feed_->settle();
  EXPECT_TRUE(snapshots_.settled(team_));
  EXPECT_FALSE(from_snapshot("plain", pro)->variant.has_value());

  auto blocker = lock_contexts();
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", beta);
  flag_changed(beta);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";
  const auto started = std::chrono::steady_clock::now();
  feed_->settle();
  EXPECT_GE(std::chrono::steady_clock::now() - started, logic::kLongestOwnPatchWait);
  EXPECT_FALSE(snapshots_.settled(team_));
  ASSERT_TRUE(blocker.commit().has_value());
  ASSERT_TRUE(settles(team_));
  EXPECT_EQ(from_snapshot("beta", input_for("ann", {{"user", "ann"}})),
            from_store("beta", input_for("ann", {{"user", "ann"}})));
}

TEST_F(EvaluationSnapshotTest, AFlagMovedIntoTheTeamReachesItsDependentsAtOnce) {
  // `dependent` depends on `moving`, a flag of the other team: the snapshot answers the missing
  // dependency as the store does. Once `moving` comes into the team, the store answers
  // `dependent` whole, and so must the snapshot while the change is still being read in.
  const Uuid moving = add_plan_flag("moving");
  const Uuid dependent = add_plan_flag("dependent");
  const Uuid beta = add_context_flag("beta");
  add_dependency(dependent, moving);
  run("UPDATE features SET team_id = $2 WHERE id = $1", moving, other_team_);
  const auto missing = snapshots_.find(team_, "dependent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error, ServiceError::not_found(moving));

  auto blocker = lock_contexts();
  run("UPDATE features SET team_id = $2 WHERE id = $1", moving, team_);
  run("UPDATE features SET active = FALSE WHERE id = $1", beta);
  const ChangeNote notes[] = {
      {.table = WatchedTable::features, .team_id = team_, .row_id = moving, .feature_id = moving},
      {.table = WatchedTable::features,
       .team_id = other_team_,
       .row_id = moving,
       .feature_id = moving},
      {.table = WatchedTable::features, .team_id = team_, .row_id = beta, .feature_id = beta}};
  feed_->dispatch(notes);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";
  const auto input = input_for("u", plan("pro"));
  EXPECT_EQ(from_snapshot("dependent", input), from_store("dependent", input));
  EXPECT_FALSE(snapshots_.settled(team_));

  ASSERT_TRUE(blocker.commit().has_value());
  ASSERT_TRUE(settles(team_));
  EXPECT_EQ(from_snapshot("dependent", input), from_store("dependent", input));
}

TEST(SharedFlagReadsTest, EveryReaderOfOneReadGetsItsOutcomeAndOnlyASuccessIsKept) {
  enum class Outcome { found, failed, threw };
  struct Case {
    Outcome outcome;
    std::string answer;  // what every reader of the shared read gets, as text
  };
  const std::vector<Case> cases = {
      {Outcome::found, "no flag"},
      {Outcome::failed, "Failed to load feature: Database error occurred"},
      {Outcome::threw, "threw store gone"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.answer);
    logic::SharedFlagReads reads;
    std::atomic<int> loads{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto load = [&]() -> logic::FoundEvaluationFlag {
      ++loads;
      released.wait();
      if (test.outcome == Outcome::threw) throw std::runtime_error("store gone");
      if (test.outcome == Outcome::failed) {
        return std::unexpected(logic::EvaluationLoadFailure{
            .step = EvaluationLoadStep::Feature, .error = ServiceError::database({.message = "store gone"})});
      }
      return std::optional<logic::EvaluationTarget>();
    };
    const auto read = [&](std::string_view key,
                          const std::function<logic::FoundEvaluationFlag()>& loader) {
      try {
        const auto found = reads.read(key, loader);
        if (!found) return found.error().message();
        return std::string(*found ? "flag" : "no flag");
      } catch (const std::exception& thrown) {
        return std::string("threw ") + thrown.what();
      }
    };

    // The first reader's read runs until released; the others come meanwhile and wait for it.
    std::vector<std::string> answers(4);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      readers.emplace_back([&, i] { answers[i] = read("flag", load); });
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 50 : 10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing to take without waiting while the read runs.
    EXPECT_FALSE(reads.finished("flag").has_value());
    // A reader of another key is not held up by them.
    EXPECT_EQ(read("other", [] { return std::optional<logic::EvaluationTarget>(); }), "no flag");
    release.set_value();
    for (auto& reader : readers) reader.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, test.answer);
    if (test.outcome == Outcome::found) {
      EXPECT_EQ(loads, 1);
    }

    // A success is kept for the readers that come later, who may take it without waiting; a
    // failure is not.
    const auto kept = reads.finished("flag");
    ASSERT_EQ(kept.has_value(), test.outcome == Outcome::found);
    if (kept) {
      EXPECT_TRUE(kept->has_value() && !kept->value().has_value());
    }
    const int before = loads;
    EXPECT_EQ(read("flag", load), test.answer);
    EXPECT_EQ(loads, before + (test.outcome == Outcome::found ? 0 : 1));
  }
}

TEST_F(EvaluationSnapshotTest, ReadersSharingAFailedStoreReadAllGetItsErrorAndTheNextReadsAgain) {
  // A pool of two connections that gives up waiting soon: the patch holds one (it waits for the
  // locked contexts), the test takes the other, so a reader's read of a changed flag fails.
  const Uuid changed = add_plan_flag("changed");
  const Uuid beta = add_context_flag("beta");
  auto small = db::Pool::connect(database_.url(),
                                 db::PoolOptions{.max_connections = 2,
                                                 .acquire_timeout = std::chrono::milliseconds(600)})
                   .value();
  logic::EvaluationSnapshots snapshots(small, feed_);
  ASSERT_TRUE(snapshots.find(team_, "changed").has_value());

  auto blocker = lock_contexts();
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", changed);
  const ChangeNote notes[] = {
      {.table = WatchedTable::features, .team_id = team_, .row_id = changed, .feature_id = changed},
      {.table = WatchedTable::features, .team_id = team_, .row_id = beta, .feature_id = beta}};
  feed_->dispatch(notes);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";
  std::optional<Result<db::PooledConnection>> taken(small->acquire());
  ASSERT_TRUE(taken->has_value());

  // The first reader reads, the others come while it waits for a connection and share its read.
  constexpr int kReaders = 4;
  std::vector<std::optional<logic::FoundEvaluationFlag>> found(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { found[i] = snapshots.find(team_, "changed"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(found[i].has_value());
    ASSERT_FALSE(found[i]->has_value());
    EXPECT_EQ(found[i]->error().step, EvaluationLoadStep::Feature);
    EXPECT_EQ(found[i]->error().error, ServiceError::database(
                                           {.message = "timed out waiting for a database connection"}));
  }

  // The failure is not kept: with a connection free, the next reader reads the flag again.
  taken.reset();
  EXPECT_FALSE(snapshots.settled(team_));
  const auto input = input_for("u", plan("pro"));
  EXPECT_EQ(evaluate(snapshots.find(team_, "changed"), input), from_store("changed", input));
  EXPECT_FALSE(evaluate(snapshots.find(team_, "changed"), input)->variant.has_value());
  ASSERT_TRUE(blocker.commit().has_value());
}

TEST_F(EvaluationSnapshotTest, ChangesNamingMoreFlagsThanAPatchReadsDropTheTeam) {
  // Flags of the team the store has never heard of: read in, they are simply not there.
  add_plan_flag("plan-flag");
  const auto flag_notes = [&](std::size_t named) {
    std::vector<ChangeNote> notes;
    for (std::size_t i = 0; i < named; ++i) {
      const Uuid flag = Uuid::v4();
      notes.push_back(
          {.table = WatchedTable::features, .team_id = team_, .row_id = flag, .feature_id = flag});
    }
    return notes;
  };
  for (const std::size_t named : {logic::kMostFlagsPatched, logic::kMostFlagsPatched + 1}) {
    SCOPED_TRACE(named);
    ASSERT_TRUE(snapshots_.find(team_, "plan-flag").has_value());
    ASSERT_TRUE(settles(team_));
    feed_->dispatch(flag_notes(named));
    EXPECT_EQ(snapshots_.holds(team_), named <= logic::kMostFlagsPatched);
    EXPECT_EQ(from_snapshot("plan-flag", input_for("u", plan("pro")))->variant, "on");
    ASSERT_TRUE(settles(team_));
  }

  // Changes that come while a patch is held up add up: the patch would read them all.
  const Uuid beta = add_context_flag("beta");
  ASSERT_TRUE(snapshots_.find(team_, "beta").has_value());
  auto blocker = lock_contexts();
  auto notes = flag_notes(logic::kMostFlagsPatched / 2);
  notes.push_back(
      {.table = WatchedTable::features, .team_id = team_, .row_id = beta, .feature_id = beta});
  feed_->dispatch(notes);
  ASSERT_TRUE(a_read_waits_for_a_lock()) << "the change was not being read in";
  feed_->dispatch(flag_notes(logic::kMostFlagsPatched / 2 - 1));
  EXPECT_TRUE(snapshots_.holds(team_));
  feed_->dispatch(flag_notes(1));
  EXPECT_FALSE(snapshots_.holds(team_));
  ASSERT_TRUE(blocker.commit().has_value());
}

}  // namespace
}  // namespace quorvel::evaluation_snapshot_test
