// A flag's FeatureFull built from read results held in memory: the text forms of times and JSON
// values, the fields taken over from the records, what absent values and missing map entries
// become, and that the builder keeps the orders it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/feature_full.hpp"

namespace quorvel::feature_full_entry_test {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Builds database records in memory, hands them with a SnapshotRelations to
// wire::build_feature_snapshot_entry and compares the resulting message field by field. The
// relations are maps keyed by flag id or stage id, so the small fixed ids from id_of are what tie
// a stage to its flag and a criterion to its stage. Two table tests first pin the text forms of
// times and JSON values on their own; the later tests expect the same forms inside the entry. The
// fixture supplies a minimal flag and stage, and each test adds just what it examines.
Timestamp at_utc(int year, unsigned month, unsigned day, int h, int m, int s,
                 microseconds fraction = microseconds(0)) {
  return sys_days(std::chrono::year(year) / month / day) + hours(h) + minutes(m) + seconds(s) +
         fraction;
}

// Zero bytes apart from the last, so id_of(1) prints as 00000000-0000-0000-0000-000000000001.
// Equal numbers give equal ids, which lets a test refer to the same record from several places.
Uuid id_of(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

TEST(FeatureFullTextTest, TimesAreUtcWithPlusZeroAndTheShortestExactFraction) {
  struct Case {
    Timestamp at;
    const char* text;
  };
  // The fraction has no digits, three or six: a whole second has none, 250 ms gives ".250" with
  // its zero kept, and a single microsecond needs all six, ".000001".
  const Case cases[] = {
      {at_utc(2024, 3, 1, 12, 0, 5), "2024-03-01T12:00:05+00:00"},
      {at_utc(2024, 3, 1, 12, 0, 5, milliseconds(250)), "2024-03-01T12:00:05.250+00:00"},
      {at_utc(2024, 3, 1, 12, 0, 5, microseconds(1)), "2024-03-01T12:00:05.000001+00:00"},
      {at_utc(1999, 12, 31, 23, 59, 59, microseconds(999999)),
       "1999-12-31T23:59:59.999999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::feature_time_text(c.at), c.text);
}

TEST(FeatureFullTextTest, JsonValuesAreCompactWithMembersInByteOrder) {
  struct Case {
    json value;
    const char* text;
  };
  // Byte order puts "B" (0x42) before "a" (0x61), and nested objects are sorted as well. A string
  // keeps its quotes, so "on" stays distinguishable from a bare word. The two kinds of unwritable
  // value differ: a number that is not finite becomes the text null, while invalid UTF-8 gives no
  // text at all.
  const Case cases[] = {
      {json::parse(R"({"list": [1, 2]})"), R"({"list":[1,2]})"},
      {json::parse(R"({"b": {"z": 1, "a": 2}, "B": true, "a": null})"),
       R"({"B":true,"a":null,"b":{"a":2,"z":1}})"},
      {json("on"), R"("on")"},
      {json(5), "5"},
      {json(2.5), "2.5"},
      {json("line\nbreak \"quoted\""), R"("line\nbreak \"quoted\"")"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      // Not UTF-8: cannot be written, so the field is left empty.
      {json(std::string("\xff")), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::feature_json_text(c.value), c.text) << c.text;
}

class FeatureFullEntryTest : public ::testing::Test {
 protected:
  // Sets only these five fields; everything else stays at the record's defaults, which some
  // expectations below rely on.
  db::Feature flag(db::FeatureType type) const {
    db::Feature feature;
    feature.id = flag_id_;
    feature.key = "checkout";
    feature.feature_type = type;
    feature.team_id = team_id_;
    feature.created_at = at_utc(2024, 3, 1, 12, 0, 5);
    return feature;
  }

  // The environment id is derived as id + 100, so stage 20 belongs to environment 120 and the two
  // cannot be mixed up unnoticed. The sum must fit a byte, so ids above 155 would wrap. The
  // position text repeats the order index, "pos-2" for 2.
  db::FeatureStageRow stage(std::uint8_t id, std::int32_t order_index, bool enabled) const {
    return db::FeatureStageRow{.id = id_of(id),
                               .feature_id = flag_id_,
                               .environment_id = id_of(static_cast<std::uint8_t>(id + 100)),
                               .order_index = order_index,
                               .parent_stage_id = std::nullopt,
                               .position = "pos-" + std::to_string(order_index),
                               .status = "DEPLOYED",
                               .enabled = enabled};
  }

  const Uuid flag_id_ = id_of(1);
  const Uuid team_id_ = id_of(2);
};

TEST_F(FeatureFullEntryTest, ScalarsOfABareFlagLeaveAbsentValuesEmpty) {
  db::Feature bare = flag(db::FeatureType::Simple);
  // Both switches are turned off explicitly because a record starts with them on, as the next test
  // shows by expecting true without setting them.
  bare.kill_switch_enabled = false;
  bare.active = false;
  const cindral::FeatureFull full =
      wire::build_feature_snapshot_entry(bare, wire::SnapshotRelations{});

  EXPECT_EQ(full.id(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(full.key(), "checkout");
  // The message's string fields cannot hold a null, so an absent description or time is read back
  // as an empty string.
  EXPECT_EQ(full.description(), "");
  EXPECT_EQ(full.feature_type(), "Simple");
  EXPECT_EQ(full.team_id(), "00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(full.created_at(), "2024-03-01T12:00:05+00:00");
  EXPECT_FALSE(full.kill_switch_enabled());
  EXPECT_EQ(full.kill_switch_activated_at(), "");
  EXPECT_EQ(full.rollback_scheduled_at(), "");
  EXPECT_FALSE(full.active());
  EXPECT_EQ(full.stages_size(), 0);
  EXPECT_EQ(full.dependencies_size(), 0);
  EXPECT_EQ(full.variants_size(), 0);
}

TEST_F(FeatureFullEntryTest, SetOptionalValuesAndDependenciesAreCarriedInTheRecordsOrder) {
  db::Feature set = flag(db::FeatureType::Contextual);
  set.description = "New checkout";
  set.kill_switch_activated_at = at_utc(2024, 3, 2, 8, 30, 0, milliseconds(5));
  set.rollback_scheduled_at = at_utc(2024, 3, 3, 0, 0, 0);
  // Each pair is the flag and what it depends on. 9 stands before 7 so that a builder that sorted
  // the dependencies would fail.
  set.dependencies = {{flag_id_, id_of(9)}, {flag_id_, id_of(7)}};
  const cindral::FeatureFull full =
      wire::build_feature_snapshot_entry(set, wire::SnapshotRelations{});

  EXPECT_EQ(full.description(), "New checkout");
  EXPECT_EQ(full.feature_type(), "Contextual");
  EXPECT_TRUE(full.kill_switch_enabled());
  EXPECT_TRUE(full.active());
  // Five milliseconds are padded to three digits, ".005"; the scheduled time below is a whole
  // second and has no fraction.
  EXPECT_EQ(full.kill_switch_activated_at(), "2024-03-02T08:30:00.005+00:00");
  EXPECT_EQ(full.rollback_scheduled_at(), "2024-03-03T00:00:00+00:00");
  ASSERT_EQ(full.dependencies_size(), 2);
  EXPECT_EQ(full.dependencies(0).feature_id(), full.id());
  EXPECT_EQ(full.dependencies(0).depends_on_id(), id_of(9).to_string());
  EXPECT_EQ(full.dependencies(1).depends_on_id(), id_of(7).to_string());
  // A contextual flag without stored variants.
  EXPECT_EQ(full.variants_size(), 0);
}

TEST_F(FeatureFullEntryTest, StagesKeepTheReadOrderAndTakeTheirCriteriaByStageId) {
  wire::SnapshotRelations maps;
  // Not sorted by order index: the builder keeps what the read gave.
  maps.stages_by_feature[flag_id_] = {stage(20, 2, true), stage(10, 1, false)};
  // Carries the fields of a criterion that names one variant: a control, no allocations, and a
  // rule group whose two conditions hold an object and a plain string as values.
  db::StageCriterionRecord specific{
      .id = id_of(30),
      .stage_id = id_of(20),
      .priority = 1,
      .variant_selection_mode = db::VariantSelectionMode::SpecificVariant,
      .selected_variant_control = "blue",
      .variant_allocations = {},
      .rule_groups = {db::CriterionRuleGroup{
          .id = id_of(40),
          .logic_operator = db::LogicOperator::Or,
          .conditions = {{.id = id_of(50),
                          .context_key = "country",
                          .operator_text = "IN",
                          .value = json::parse(R"({"list": [1, 2]})"),
                          .order_index = 0},
                         {.id = id_of(51),
                          .context_key = "plan",
                          .operator_text = "EQUALS",
                          .value = json("pro"),
                          .order_index = 1}}}}};
  // The opposite case: no selected control, two allocations of 30 and 70, and a rule group without
  // conditions, which must still appear in the entry.
  db::StageCriterionRecord weighted{
      .id = id_of(31),
      .stage_id = id_of(20),
      .priority = 2,
      .variant_selection_mode = db::VariantSelectionMode::WeightedSplit,
      .selected_variant_control = std::nullopt,
      .variant_allocations = {{.id = id_of(60), .variant_control = "a", .weight = 30},
                              {.id = id_of(61), .variant_control = "b", .weight = 70}},
      .rule_groups = {db::CriterionRuleGroup{
          .id = id_of(41), .logic_operator = db::LogicOperator::And, .conditions = {}}}};
  // Only stage 20 gets an entry. Stage 10 has none, so its criteria must come out empty, and the
  // two criteria must not end up under the wrong stage.
  maps.criteria_by_stage[id_of(20)] = {specific, weighted};
  const cindral::FeatureFull full =
      wire::build_feature_snapshot_entry(flag(db::FeatureType::Simple), maps);

  // The size checks are fatal because the indexed reads after them would otherwise go past the end
  // of the list.
  ASSERT_EQ(full.stages_size(), 2);
  const cindral::FeatureStageFull& first = full.stages(0);
  EXPECT_EQ(first.id(), id_of(20).to_string());
  EXPECT_EQ(first.environment_id(), id_of(120).to_string());
  EXPECT_EQ(first.order_index(), 2);
  EXPECT_EQ(first.position(), "pos-2");
  EXPECT_TRUE(first.enabled());
  // A stage without criteria.
  EXPECT_EQ(full.stages(1).id(), id_of(10).to_string());
  EXPECT_FALSE(full.stages(1).enabled());
  EXPECT_EQ(full.stages(1).criterias_size(), 0);

  ASSERT_EQ(first.criterias_size(), 2);
  const cindral::StageCriterionFull& one = first.criterias(0);
  EXPECT_EQ(one.id(), id_of(30).to_string());
  EXPECT_EQ(one.stage_id(), id_of(20).to_string());
  EXPECT_EQ(one.priority(), 1);
  EXPECT_EQ(one.variant_selection_mode(), "SPECIFIC_VARIANT");
  EXPECT_EQ(one.selected_variant_control(), "blue");
  EXPECT_EQ(one.variant_allocations_size(), 0);
  ASSERT_EQ(one.rule_groups_size(), 1);
  EXPECT_EQ(one.rule_groups(0).id(), id_of(40).to_string());
  EXPECT_EQ(one.rule_groups(0).logic_operator(), "OR");
  ASSERT_EQ(one.rule_groups(0).conditions_size(), 2);
  const cindral::RuleCondition& country = one.rule_groups(0).conditions(0);
  EXPECT_EQ(country.id(), id_of(50).to_string());
  EXPECT_EQ(country.context_key(), "country");
  // The generated accessor ends in an underscore because operator is a C++ keyword.
  EXPECT_EQ(country.operator_(), "IN");
  // The value travels as JSON text in a string field, so the blanks of the parsed source are gone
  // here, and the string value below keeps its quotes.
  EXPECT_EQ(country.value(), R"({"list":[1,2]})");
  EXPECT_EQ(country.order_index(), 0);
  EXPECT_EQ(one.rule_groups(0).conditions(1).value(), R"("pro")");
  EXPECT_EQ(one.rule_groups(0).conditions(1).order_index(), 1);

  const cindral::StageCriterionFull& two = first.criterias(1);
  EXPECT_EQ(two.variant_selection_mode(), "WEIGHTED_SPLIT");
  EXPECT_EQ(two.selected_variant_control(), "");
  EXPECT_EQ(two.rule_groups(0).logic_operator(), "AND");
  ASSERT_EQ(two.variant_allocations_size(), 2);
  EXPECT_EQ(two.variant_allocations(0).variant_control(), "a");
  EXPECT_EQ(two.variant_allocations(0).weight(), 30);
  EXPECT_EQ(two.variant_allocations(1).variant_control(), "b");
  EXPECT_EQ(two.variant_allocations(1).weight(), 70);
}

TEST_F(FeatureFullEntryTest, VariantsTravelWithContextualFlagsOnly) {
  wire::SnapshotRelations maps;
  // Random ids will do, since no expectation reads a variant's id. The value is taken by copy so
  // that it can be moved into the row.
  auto variant = [&](const char* control, json value) {
    return db::FeatureVariantRow{.id = Uuid::v4(),
                                 .feature_id = flag_id_,
                                 .control = control,
                                 .value = std::move(value),
                                 .value_type = db::VariantValueType::Json,
                                 .description = "unused",
                                 .created_at = {},
                                 .updated_at = {}};
  };
  // The last value is not UTF-8 and cannot be written as JSON.
  maps.variants_by_feature[flag_id_] = {variant("on", json(true)),
                                        variant("blue", json::parse(R"({"b": 1, "a": [2]})")),
                                        variant("broken", json(std::string("\xfe")))};

  // Both entries are built from the same maps, so the flag's type alone accounts for the
  // difference: none of the three variants for Simple, all of them for Contextual.
  const cindral::FeatureFull simple =
      wire::build_feature_snapshot_entry(flag(db::FeatureType::Simple), maps);
  EXPECT_EQ(simple.variants_size(), 0);

  const cindral::FeatureFull contextual =
      wire::build_feature_snapshot_entry(flag(db::FeatureType::Contextual), maps);
  ASSERT_EQ(contextual.variants_size(), 3);
  EXPECT_EQ(contextual.variants(0).control(), "on");
  EXPECT_EQ(contextual.variants(0).value(), "true");
  EXPECT_EQ(contextual.variants(1).control(), "blue");
  EXPECT_EQ(contextual.variants(1).value(), R"({"a":[2],"b":1})");
  // A value that cannot be written leaves its field empty, but the variant itself stays in the
  // list.
  EXPECT_EQ(contextual.variants(2).value(), "");
}

}  // namespace
}  // namespace quorvel::feature_full_entry_test
