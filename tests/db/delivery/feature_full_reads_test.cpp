// FeatureFull built from the real store in batched reads, and the change broadcast that carries
// it: flags of two teams in one call, what each flag takes from the reads (IN conditions with
// their own team's context values), which reads a call leaves out, and what a failing read does to
// the result and to the broadcast.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/feature_fixture.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "support/log_capture.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::feature_full_reads_test {
namespace {

class FeatureFullReadsTest : public testing::FeatureDatabaseTest {
 protected:
  // Reads the current record. A function that returns a value cannot use ASSERT, so a failed read
  // marks the test as failed and continues with an empty record.
  db::Feature flag(const Uuid& id) {
    auto feature = features_.get_feature(id);
    EXPECT_TRUE(feature) << feature.error().debug();
    return feature.value_or(db::Feature{});
  }

  // Passes the flags on in the order of `ids`, repeats included. On failure it returns an empty
  // list, so callers assert the size before they index into it.
  std::vector<cindral::FeatureFull> build(const std::vector<Uuid>& ids) {
    std::vector<db::Feature> flags;
    for (const Uuid& id : ids) flags.push_back(flag(id));
    auto built = logic::build_snapshot_features(features_, std::move(flags));
    EXPECT_TRUE(built) << built.error().debug();
    return built.value_or(std::vector<cindral::FeatureFull>{});
  }

  // The messages received so far.
  std::vector<cindral::FeatureUpdate> drain(logic::FeatureUpdates::Receiver& receiver) {
    std::vector<cindral::FeatureUpdate> received;
    while (true) {
      auto item = receiver.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) return received;
      // Moved out, as `item` is thrown away at the end of the round.
      received.push_back(std::move(*update));
    }
  }

  // Lets a test find a stage without relying on the order of stages within a flag. The pointers
  // lead into `full`, which must stay alive and unchanged while the map is used.
  static std::map<std::string, const cindral::FeatureStageFull*> stages_by_id(
      const cindral::FeatureFull& full) {
    std::map<std::string, const cindral::FeatureStageFull*> out;
    for (const auto& stage : full.stages()) out[stage.id()] = &stage;
    return out;
  }

  // The teams come first because the environments need them. Both environments have the same name,
  // so only the team tells them apart.
  Uuid team_a_ = add_team("payments");
  Uuid team_b_ = add_team("search");
  Uuid env_a_ = add_environment(team_a_, "production");
  Uuid env_b_ = add_environment(team_b_, "production");
};

TEST_F(FeatureFullReadsTest, FlagsOfTwoTeamsComeBackInInputOrderEachWithItsOwnConfiguration) {
  // Team A: a simple flag with two stages (one with criteria) and stored variants, depending
  // on a contextual flag without stages.
  const Uuid checkout = add_feature(team_a_, "checkout");
  const Uuid theme = add_feature(team_a_, "theme", "active", "Contextual");
  add_dependency(checkout, theme);
  // These include the controls that the criterion and the split below refer to. Being a simple
  // flag, it must not carry them in the result.
  for (const char* control : {"a", "b", "blue"}) add_variant(checkout, control);
  // The keys are deliberately out of alphabetical order and the text has spaces: the value is
  // parsed and written again, which gives {"name":"night","shade":9}.
  add_variant(theme, "dark", R"({"shade": 9, "name": "night"})", "json");
  add_variant(theme, "light", R"("day")", "string");
  const Uuid live = add_stage(checkout, env_a_, 0, "DEPLOYED", true);
  const Uuid idle = add_stage(checkout, add_environment(team_a_, "staging"), 1);
  const Uuid targeted = add_criterion(live, 1, "blue", "SPECIFIC_VARIANT");
  const Uuid group = add_rule_group(targeted, "OR");
  // The condition with order index 1 is added before the one with 0, so reading them back in order
  // of insertion would fail the check.
  add_condition(group, "plan", "EQUALS", R"("pro")", 1);
  add_condition(group, "country", "IN", R"(["de", "fr"])", 0);
  const Uuid split = add_criterion(live, 2);
  // Here too "b" goes in before "a", to tell sorting by control from order of insertion.
  add_allocation(split, "b", 60);
  add_allocation(split, "a", 40);
  // Team B: a flag whose criteria only a read scoped to team B finds.
  const Uuid search = add_feature(team_b_, "search");
  const Uuid search_stage = add_stage(search, env_b_, 0);
  const Uuid search_criterion = add_criterion(search_stage, 5);

  // The teams alternate and one flag is asked for twice, so the result can be neither grouped by
  // team nor stripped of repeats: four entries for three flags.
  const auto built = build({search, checkout, theme, checkout});
  ASSERT_EQ(built.size(), 4u);
  EXPECT_EQ(built[0].key(), "search");
  EXPECT_EQ(built[1].key(), "checkout");
  EXPECT_EQ(built[2].key(), "theme");
  // Comparing the serialised bytes covers every field at once, nested ones included.
  EXPECT_EQ(built[3].SerializeAsString(), built[1].SerializeAsString());

  const cindral::FeatureFull& b = built[0];
  EXPECT_EQ(b.team_id(), team_b_.to_string());
  ASSERT_EQ(b.stages_size(), 1);
  ASSERT_EQ(b.stages(0).criterias_size(), 1);
  EXPECT_EQ(b.stages(0).criterias(0).id(), search_criterion.to_string());
  EXPECT_EQ(b.stages(0).criterias(0).priority(), 5);

  const cindral::FeatureFull& a = built[1];
  EXPECT_EQ(a.id(), checkout.to_string());
  EXPECT_EQ(a.feature_type(), "Simple");
  EXPECT_TRUE(a.created_at().ends_with("+00:00")) << a.created_at();
  EXPECT_EQ(a.variants_size(), 0);  // stored, but the flag is simple
  ASSERT_EQ(a.dependencies_size(), 1);
  EXPECT_EQ(a.dependencies(0).feature_id(), checkout.to_string());
  EXPECT_EQ(a.dependencies(0).depends_on_id(), theme.to_string());
  // Looked up by id, since the order of stages is not part of what is checked. Two entries also
  // show that the ids differ.
  const auto stages = stages_by_id(a);
  ASSERT_EQ(stages.size(), 2u);
  const cindral::FeatureStageFull& idle_stage = *stages.at(idle.to_string());
  EXPECT_EQ(idle_stage.order_index(), 1);
  EXPECT_EQ(idle_stage.position(), "pos-1");
  EXPECT_FALSE(idle_stage.enabled());
  EXPECT_EQ(idle_stage.criterias_size(), 0);
  const cindral::FeatureStageFull& live_stage = *stages.at(live.to_string());
  EXPECT_TRUE(live_stage.enabled());
  EXPECT_EQ(live_stage.environment_id(), env_a_.to_string());
  ASSERT_EQ(live_stage.criterias_size(), 2);
  // By priority.
  const cindral::StageCriterionFull& first = live_stage.criterias(0);
  // Priority 1 comes before priority 2.
  EXPECT_EQ(first.id(), targeted.to_string());
  EXPECT_EQ(first.stage_id(), live.to_string());
  EXPECT_EQ(first.variant_selection_mode(), "SPECIFIC_VARIANT");
  EXPECT_EQ(first.selected_variant_control(), "blue");
  ASSERT_EQ(first.rule_groups_size(), 1);
  EXPECT_EQ(first.rule_groups(0).id(), group.to_string());
  EXPECT_EQ(first.rule_groups(0).logic_operator(), "OR");
  ASSERT_EQ(first.rule_groups(0).conditions_size(), 2);
  // By order index, values as compact JSON.
  EXPECT_EQ(first.rule_groups(0).conditions(0).context_key(), "country");
  EXPECT_EQ(first.rule_groups(0).conditions(0).operator_(), "IN");
  EXPECT_EQ(first.rule_groups(0).conditions(0).value(), R"(["de","fr"])");
  EXPECT_EQ(first.rule_groups(0).conditions(1).value(), R"("pro")");
  const cindral::StageCriterionFull& second = live_stage.criterias(1);
  EXPECT_EQ(second.variant_selection_mode(), "WEIGHTED_SPLIT");
  // A protobuf text field has no null: a criterion without a chosen variant reads as an empty
  // string.
  EXPECT_EQ(second.selected_variant_control(), "");
  ASSERT_EQ(second.variant_allocations_size(), 2);
  // By variant control.
  EXPECT_EQ(second.variant_allocations(0).variant_control(), "a");
  EXPECT_EQ(second.variant_allocations(0).weight(), 40);
  EXPECT_EQ(second.variant_allocations(1).variant_control(), "b");

  const cindral::FeatureFull& contextual = built[2];
  EXPECT_EQ(contextual.feature_type(), "Contextual");
  EXPECT_EQ(contextual.stages_size(), 0);
  // The type of the flag decides: variants are sent for the contextual flag, while the simple one
  // above has three stored and sends none.
  ASSERT_EQ(contextual.variants_size(), 2);
  // Oldest first.
  EXPECT_EQ(contextual.variants(0).control(), "dark");
  EXPECT_EQ(contextual.variants(0).value(), R"({"name":"night","shade":9})");
  EXPECT_EQ(contextual.variants(1).control(), "light");
  EXPECT_EQ(contextual.variants(1).value(), R"("day")");
}

TEST_F(FeatureFullReadsTest, AnEmptyListGivesAnEmptyList) {
  auto built = logic::build_snapshot_features(features_, {});
  ASSERT_TRUE(built) << built.error().debug();
  EXPECT_TRUE(built->empty());
}

// A read the call needs fails: no list at all. A read the call does not need is never made,
// so the same broken table leaves it unharmed.
TEST_F(FeatureFullReadsTest, AFailingReadEndsTheCallWhileReadsNotNeededAreNotMade) {
  // Each flag needs different reads: this one only the stages, the staged one also the criteria,
  // the contextual one also the variants.
  const Uuid bare_simple = add_feature(team_a_, "bare");
  const Uuid staged_simple = add_feature(team_a_, "staged");
  add_stage(staged_simple, env_a_, 0);
  const Uuid contextual = add_feature(team_a_, "theme", "active", "Contextual");

  struct Case {
    const char* broken_table;
    std::vector<Uuid> flags;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"features_pipeline_stages", {bare_simple}, true},
      {"feature_stage_criteria", {bare_simple, contextual}, false},  // no flag has stages
      {"feature_stage_criteria", {bare_simple, staged_simple}, true},
      {"feature_variants", {bare_simple, staged_simple}, false},  // no flag is contextual
      {"feature_variants", {staged_simple, contextual}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken_table);
    std::vector<db::Feature> flags;
    // The records are fetched while the table is still in place, so only the call under test can
    // meet the missing one.
    for (const Uuid& id : c.flags) flags.push_back(flag(id));
    run(std::string("ALTER TABLE ") + c.broken_table + " RENAME TO broken_for_test");
    auto built = logic::build_snapshot_features(features_, std::move(flags));
    // Renamed back before anything is asserted: a failed ASSERT leaves the function at once and
    // would leave the table missing. The rows survive both renames.
    run(std::string("ALTER TABLE broken_for_test RENAME TO ") + c.broken_table);
    if (c.fails) {
      // The healthy flags of the batch are not returned either: with {bare, staged} and no
      // criteria table, the whole call is an error.
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), ErrorKind::DatabaseError);
    } else {
      ASSERT_TRUE(built) << built.error().debug();
      EXPECT_EQ(built->size(), c.flags.size());
    }
  }
}

// The criteria of a batch are read team by team: an IN condition takes the values of its own
// team's context, however many stages and flags of the batch name it.
TEST_F(FeatureFullReadsTest, InConditionsOfABatchHoldTheirOwnTeamsContextValues) {
  // Both teams have a context "beta" with different values, so a lookup by name alone would mix
  // them up. "a2" is added before "a1" but expected after it.
  add_context(team_a_, "beta", {"a2", "a1"});
  add_context(team_a_, "gamma", {"g"});
  add_context(team_b_, "beta", {"b"});
  // Builds a flag with one stage, one criterion and one rule group, and a condition for each rule.
  // The position of a rule becomes its order index, so values come back in the order given.
  const auto conditions_of = [&](const Uuid& team, const Uuid& env, const std::string& key,
                                 const std::vector<std::pair<std::string, std::string>>& rules) {
    const Uuid feature = add_feature(team, key);
    const Uuid group = add_rule_group(add_criterion(add_stage(feature, env, 0), 0));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      add_condition(group, "user", rules[i].first, rules[i].second, static_cast<int>(i));
    }
    return feature;
  };
  const Uuid one = conditions_of(team_a_, env_a_, "one", {{"IN", R"("beta")"}});
  const Uuid two = conditions_of(
      team_a_, env_a_, "two", {{"IN", R"("beta")"}, {"IN", R"("gamma")"}, {"NOT_IN", R"("beta")"}});
  const Uuid theirs = conditions_of(team_b_, env_b_, "theirs", {{"IN", R"("beta")"}});

  // Relies on the shape built above, taking index 0 at each level without checking the sizes.
  const auto values = [](const cindral::FeatureFull& full) {
    std::vector<std::string> out;
    for (const auto& condition : full.stages(0).criterias(0).rule_groups(0).conditions()) {
      out.push_back(condition.value());
    }
    return out;
  };
  // Team B's flag stands between the two of team A, so reading team by team must still end in
  // input order.
  const auto built = build({one, theirs, two});
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(values(built[0]), std::vector<std::string>{R"(["a1","a2"])"});
  EXPECT_EQ(values(built[1]), std::vector<std::string>{R"(["b"])"});
  // Both IN conditions are replaced by the values of their contexts, while NOT_IN with the same
  // name keeps its text "beta".
  EXPECT_EQ(values(built[2]),
            (std::vector<std::string>{R"(["a1","a2"])", R"(["g"])", R"("beta")"}));
}

// The team's contexts are read only for a condition that can name one (IN with one text); then
// a failing read fails the call like any other.
TEST_F(FeatureFullReadsTest, TheContextsAreReadOnlyWhenAConditionCanNameOne) {
  add_context(team_a_, "beta", {"u1"});
  struct Case {
    const char* op;
    const char* value;
    bool fails;
  };
  // An operator other than IN, or a list as the value, names no context and so succeeds with the
  // table missing. Only the last case needs the read, and its failure proves that the read is
  // made.
  const std::vector<Case> cases = {
      {"EQUALS", R"("beta")", false},
      {"NOT_IN", R"("beta")", false},
      {"IN", R"(["beta"])", false},
      {"IN", R"("beta")", true},
  };
  // The flags of earlier cases stay in the database, so each case takes a new key within the team.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.value);
    const Uuid feature = add_feature(team_a_, "flag-" + std::to_string(made++));
    // Works from the inside out: stage, criterion, rule group, and then the condition in it.
    add_condition(add_rule_group(add_criterion(add_stage(feature, env_a_, 0), 0)), "user", c.op,
                  c.value, 0);
    std::vector<db::Feature> flags = {flag(feature)};
    run("ALTER TABLE contexts RENAME TO broken_for_test");
    auto built = logic::build_snapshot_features(features_, std::move(flags));
    run("ALTER TABLE broken_for_test RENAME TO contexts");
    if (c.fails) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), ErrorKind::DatabaseError);
    } else {
      ASSERT_TRUE(built) << built.error().debug();
      ASSERT_EQ(built->size(), 1u);
      // Nothing was looked up, so the value is the one stored, in compact form: ["beta"] stays a
      // list of one text and is not expanded to "u1".
      EXPECT_EQ((*built)[0].stages(0).criterias(0).rule_groups(0).conditions(0).value(),
                nlohmann::json::parse(c.value).dump());
    }
  }
}

TEST_F(FeatureFullReadsTest, ChangesReachEveryReceiverInOrderWithTheWholeFlag) {
  const Uuid checkout = add_feature(team_a_, "checkout");
  add_variant(checkout, "on");
  const Uuid stage = add_stage(checkout, env_a_, 0, "DEPLOYED", true);
  const Uuid theme = add_feature(team_a_, "theme");
  logic::FeatureUpdates channel(logic::kFeatureUpdatesCapacity);
  auto one = channel.subscribe();
  // Both subscribe before the first send, so both can be expected to hold the same messages.
  auto two = channel.subscribe();

  // The two forms of the call: one is handed the record, the other only the id and fetches the
  // flag itself.
  logic::send_feature_update(features_, channel.sender(), flag(checkout));
  logic::send_feature_update(features_, channel.sender(), theme);

  for (auto* receiver : {&one, &two}) {
    const auto received = drain(*receiver);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].action(), wire::kUpdateUpsert);
    EXPECT_EQ(received[0].feature().key(), "checkout");
    EXPECT_EQ(received[0].feature().team_id(), team_a_.to_string());
    ASSERT_EQ(received[0].feature().stages_size(), 1);
    EXPECT_EQ(received[0].feature().stages(0).id(), stage.to_string());
    // The stored variant "on" is missing because the flag is simple, just as in a snapshot.
    EXPECT_EQ(received[0].feature().variants_size(), 0);
    // An upsert carries the flag itself; the time and the separate key stay unset and read as the
    // protobuf defaults 0 and "".
    EXPECT_EQ(received[0].server_time_unix_ms(), 0);
    EXPECT_EQ(received[0].feature_key(), "");
    EXPECT_EQ(received[1].feature().key(), "theme");
    EXPECT_NE(received[0].message_id(), received[1].message_id());
  }
  // Both receivers got the same messages.
  logic::send_feature_update(features_, channel.sender(), theme);
  // The loop above emptied both receivers, so the first message here is the third one sent. The id
  // is made once for each send, not for each receiver, hence equal ids here and different ones
  // between sends.
  EXPECT_EQ(drain(one).at(0).message_id(), drain(two).at(0).message_id());
}

TEST_F(FeatureFullReadsTest, AFlagThatCannotBeMappedIsNotAnnouncedAndOnlyTheRecordFormWarns) {
  const Uuid checkout = add_feature(team_a_, "checkout");
  // Read while the stages table is still there, as the record form needs a record to start from.
  const db::Feature record = flag(checkout);
  logic::FeatureUpdates channel(logic::kFeatureUpdatesCapacity);
  auto receiver = channel.subscribe();
  testing::LogCapture logs;

  run("ALTER TABLE features_pipeline_stages RENAME TO broken_for_test");
  logic::send_feature_update(features_, channel.sender(), record);
  const auto records = logs.records();
  // Filtered by target, since other parts may log while the read fails.
  const auto warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.target == "cindral_backend::logic::feature";
  });
  // Must end the test if nothing was found, because the next lines dereference the iterator.
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, spdlog::level::warn);
  // Names the flag by key and id. What follows the colon is the failure itself and is not
  // compared.
  EXPECT_TRUE(warning->message.starts_with("Failed to map feature for broadcast: checkout (" +
                                           checkout.to_string() + "): "))
      << warning->message;

  // Drops the warning of the first call, which would otherwise be counted against the second.
  logs.clear();
  logic::send_feature_update(features_, channel.sender(), checkout);
  for (const auto& r : logs.records()) EXPECT_NE(r.target, "cindral_backend::logic::feature");
  // Restored before the last send, so that the missing flag is the only reason left for silence.
  run("ALTER TABLE broken_for_test RENAME TO features_pipeline_stages");

  // A flag that is gone is not announced either.
  logic::send_feature_update(features_, channel.sender(), Uuid::v4());
  // Covers all three sends at once: none of them left a message.
  EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(FeatureFullReadsTest, NobodyListeningIsNoFailureAndReadsNothing) {
  const Uuid checkout = add_feature(team_a_, "checkout");
  const db::Feature record = flag(checkout);
  // Nobody subscribes to this channel, which is the condition under test.
  logic::FeatureUpdates channel(logic::kFeatureUpdatesCapacity);
  testing::LogCapture logs;
  // With the stages unreadable, a mapping attempt would warn.
  run("ALTER TABLE features_pipeline_stages RENAME TO broken_for_test");
  // The record form is used because it warns when mapping fails; the id form stays silent on
  // failure and would prove nothing here.
  logic::send_feature_update(features_, channel.sender(), record);
  // A removal takes a team and a key and no store. Without listeners it must pass just as quietly.
  logic::send_feature_removal(channel.sender(), team_a_, "checkout");
  run("ALTER TABLE broken_for_test RENAME TO features_pipeline_stages");
  // Checks every record whatever its target, so a complaint about the missing table from any layer
  // would show as well.
  for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
}

}  // namespace
}  // namespace quorvel::feature_full_reads_test
