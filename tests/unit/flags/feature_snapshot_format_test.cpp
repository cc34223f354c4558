// The version snapshot format without a database: what the writer emits and what the reader
// accepts or refuses, with the exact failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "database/flags/feature_snapshot.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::feature_snapshot_format_test {
namespace {

using json::Json;
using std::chrono::microseconds;

// Takes microseconds since the Unix epoch, so 1'700'000'000'000'000 is 2023-11-14T22:13:20Z, the
// time the writer test below expects as text.
Timestamp at_micros(std::int64_t micros) { return from_unix_micros(micros); }

// The parse result is unwrapped without a check, so the text passed in must be a well-formed UUID.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

// A snapshot with every kind of value: optional fields both set and absent, a nested criterion
// with allocations, groups and conditions, a JSON null variant value.
FeatureConfigSnapshot sample() {
  // The schema version is left at its default. The writer test expects 1 for it, so a change of
  // that default shows up there.
  FeatureConfigSnapshot s;
  s.feature.id = id("00000000-0000-4000-8000-000000000001");
  s.feature.team_id = id("00000000-0000-4000-8000-0000000000aa");
  s.feature.key = "checkout";
  s.feature.feature_type = "Contextual";
  // These three times differ in their fraction alone: 0, 123'000 and 123'456 microseconds. They
  // give the timestamp test its cases of no, three and six fraction digits, so keep them in step
  // with the texts expected there.
  s.feature.created_at = at_micros(1'700'000'000'000'000);
  s.feature.kill_switch_activated_at = at_micros(1'700'000'000'123'000);
  s.feature.rollback_scheduled_at = at_micros(1'700'000'000'123'456);
  s.feature.emergency_override_actor_id = id("00000000-0000-4000-8000-0000000000bb");
  s.feature.lifecycle_stage = "active";
  s.feature.owner = "team payments";
  // Deliberately out of alphabetical order: the writer test expects "b" before "a", so sorting the
  // tags on the way out would fail it.
  s.feature.tags = {"b", "a"};
  s.dependencies = {id("00000000-0000-4000-8000-000000000002")};
  s.stages.push_back({.id = id("00000000-0000-4000-8000-000000000010"),
                      .environment_id = id("00000000-0000-4000-8000-000000000020"),
                      .order_index = 0,
                      .parent_stage_id = std::nullopt,
                      .position = "0",
                      .status = "DEPLOYED",
                      .enabled = true});
  // Two kinds of null meet here. The value is a JSON null that the variant really holds, while the
  // description is simply not set; both come out as null in the written object.
  s.variants.push_back({.control = "off", .value = nullptr, .value_type = "json"});
  s.variants.push_back(
      {.control = "on", .value = Json{{"x", 1}}, .value_type = "json", .description = "on"});
  // The negative priority shows that the sign survives the round trip. The order index 2 on the
  // sole condition shows that the index is stored as given and not derived from the position in
  // the list, which would be 0.
  s.criteria.push_back({
      .id = id("00000000-0000-4000-8000-000000000030"),
      .stage_id = id("00000000-0000-4000-8000-000000000010"),
      .priority = -1,
      .variant_selection_mode = "WEIGHTED_SPLIT",
      .selected_variant_control = "on",
      .variant_allocations = {{"off", 40}, {"on", 60}},
      .rule_groups = {{.id = id("00000000-0000-4000-8000-000000000040"),
                       .logic_operator = "OR",
                       .conditions = {{.id = id("00000000-0000-4000-8000-000000000050"),
                                       .context_key = "country",
                                       .op = "IN",
                                       .value = "beta-countries",
                                       .order_index = 2}}}},
  });
  return s;
}

// The sizes pin the number of keys in each kind of record, absent optionals included. A field
// added to a snapshot struct and its writer changes a size here, and for the records that have an
// array form, the element count in the reader's failure texts as well.
TEST(FeatureSnapshotWriterTest, WritesEveryKeyInByteOrderWithNullsForAbsentValues) {
  const Json written = write_feature_config_snapshot(sample());
  // The text form of an object lists its keys in byte order ("createdAt" < "deprecatedAt"...).
  const std::string text = written.dump();
  // "criteria" sorts before the other five top-level keys, and "id" before the other keys of a
  // criterion, so this prefix holds only while both levels are sorted.
  EXPECT_TRUE(text.starts_with(R"({"criteria":[{"id":)")) << text;
  EXPECT_EQ(written.size(), 6u);
  // Most of the 24 members are not set by the sample, so leaving out absent values instead of
  // writing null would lower this count.
  EXPECT_EQ(written["feature"].size(), 24u);
  EXPECT_EQ(written["stages"][0].size(), 7u);
  EXPECT_EQ(written["variants"][0].size(), 4u);
  EXPECT_EQ(written["criteria"][0].size(), 7u);
  EXPECT_EQ(written["criteria"][0]["ruleGroups"][0]["conditions"][0].size(), 5u);

  const Json& feature = written["feature"];
  // The key has to be present as well as null: the reader takes an absent optional too, so the
  // round trip below would not notice if the writer dropped it.
  EXPECT_TRUE(feature.contains("description"));
  EXPECT_TRUE(feature["description"].is_null());
  EXPECT_TRUE(written["stages"][0]["parentStageId"].is_null());
  EXPECT_TRUE(written["variants"][0]["description"].is_null());
  EXPECT_TRUE(written["variants"][0]["value"].is_null());
  EXPECT_EQ(feature["teamId"], "00000000-0000-4000-8000-0000000000aa");
  EXPECT_EQ(feature["tags"], Json::array({"b", "a"}));
  EXPECT_EQ(written["schemaVersion"], 1);
  EXPECT_EQ(written["criteria"][0]["ruleGroups"][0]["conditions"][0]["operator"], "IN");
}

TEST(FeatureSnapshotWriterTest, TimestampsCarryZeroThreeOrSixFractionDigits) {
  // Held by value, because the snapshot it is taken from is a temporary that ends with this
  // statement.
  const Json feature = write_feature_config_snapshot(sample())["feature"];
  EXPECT_EQ(feature["createdAt"], "2023-11-14T22:13:20Z");
  // 123'000 microseconds is a whole number of milliseconds, so three digits are enough. The next
  // time has 456 microseconds left over and needs all six.
  EXPECT_EQ(feature["killSwitchActivatedAt"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(feature["rollbackScheduledAt"], "2023-11-14T22:13:20.123456Z");
}

TEST(FeatureSnapshotReaderTest, ReadsWhatTheWriterWroteAndWritesItAgainUnchanged) {
  const Json written = write_feature_config_snapshot(sample());
  // Through the text form, as the JSONB column hands it back.
  auto read = parse_feature_config_snapshot(json::parse_json_strict(written.dump()).value());
  ASSERT_TRUE(read) << read.error().message();
  // Comparing the structs shows that nothing was lost in reading. The JSON comparison after it
  // shows that writing the read value gives the same document, so storing a snapshot again does
  // not alter it.
  EXPECT_EQ(*read, sample());
  EXPECT_EQ(write_feature_config_snapshot(*read), written);
}

TEST(FeatureSnapshotReaderTest, TakesTheArrayFormOfEveryRecord) {
  Json snapshot = write_feature_config_snapshot(sample());
  // A copy, since the element it comes from is overwritten by the array built from its members.
  Json stage = snapshot["stages"][0];
  snapshot["stages"][0] =
      Json::array({stage["id"], stage["environmentId"], stage["orderIndex"], nullptr,
                   stage["position"], stage["status"], stage["enabled"]});
  // An array has no keys, so each value is known by its place, which follows the order of the
  // struct's members: the schema version first, the criteria last. The feature and the variants
  // stay objects, so both forms may be mixed in one document.
  const Json as_array =
      Json::array({snapshot["schemaVersion"], snapshot["feature"], snapshot["dependencies"],
                   snapshot["stages"], snapshot["variants"], snapshot["criteria"]});
  auto read = parse_feature_config_snapshot(as_array);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sample());
}

TEST(FeatureSnapshotReaderTest, AcceptsUnknownKeysNullOrAbsentOptionalsAndAnyOffset) {
  Json snapshot = write_feature_config_snapshot(sample());
  // Unknown keys are passed over at the top level and inside a record, whatever type their value
  // has.
  snapshot["comment"] = "ignored";
  snapshot["feature"]["colour"] = 3;
  snapshot["feature"].erase("description");
  snapshot["feature"]["owner"] = nullptr;
  // Two hours ahead of UTC, so 00:13:20 on the 15th is 22:13:20Z on the 14th, the instant the
  // sample holds.
  snapshot["feature"]["createdAt"] = "2023-11-15T00:13:20+02:00";
  // The reader checks that the version is a 32-bit integer but not which one, so even -1 is read
  // and handed on. Callers that depend on a version have to compare it themselves.
  snapshot["schemaVersion"] = -1;
  auto read = parse_feature_config_snapshot(snapshot);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->schema_version, -1);
  EXPECT_FALSE(read->feature.description);
  EXPECT_FALSE(read->feature.owner);
  EXPECT_EQ(read->feature.created_at, sample().feature.created_at);
}

TEST(FeatureSnapshotReaderTest, RefusesWhatItCannotReadWithTheReason) {
  // Each case edits a valid snapshot in place, so that the edit is the sole cause of the refusal.
  // The message is the beginning of the expected text after the common prefix.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Two rules decide which fault is reported when there are several. Members present are read in
  // byte order of their keys, and the first bad one ends the read. Missing members are noticed
  // after that, and the first in declaration order is named.
  const std::vector<Case> cases = {
      {"null key", [](Json& s) { s["feature"]["key"] = nullptr; },
       "invalid type: unit value, expected a string"},
      {"no schema version", [](Json& s) { s.erase("schemaVersion"); },
       "missing field `schemaVersion`"},
      {"fractional schema version", [](Json& s) { s["schemaVersion"] = 1.5; },
       "invalid type: floating point `1.5`, expected i32"},
      {"schema version beyond 32 bits", [](Json& s) { s["schemaVersion"] = 3000000000; },
       "invalid value: integer `3000000000`, expected i32"},
      {"null stage list", [](Json& s) { s["stages"] = nullptr; },
       "invalid type: unit value, expected a sequence"},
      {"variant without value", [](Json& s) { s["variants"][0].erase("value"); },
       "missing field `value`"},
      {"team id under another name",
       [](Json& s) {
         // The snake-case key counts as unknown and is ignored, so the fault reported is the
         // missing "teamId".
         s["feature"]["team_id"] = s["feature"]["teamId"];
         s["feature"].erase("teamId");
       },
       "missing field `teamId`"},
      {"stage array one short",
       [](Json& s) { s["stages"][0] = Json::array({s["stages"][0]["id"]}); },
       "invalid length 1, expected struct FeatureStageSnapshot with 7 elements"},
      {"two members wrong: the first key in byte order wins",
       [](Json& s) {
         // "key" sorts before "tags", so the 2 is reported although the tags were spoiled first.
         s["feature"]["tags"] = 1;
         s["feature"]["key"] = 2;
       },
       "invalid type: integer `2`, expected a string"},
      {"a wrong member before a missing one",
       [](Json& s) {
         // "id" would come before "tags" in either order, yet the bad tags are reported, because a
         // missing member is not noticed until the present ones have been read.
         s["feature"].erase("id");
         s["feature"]["tags"] = 1;
       },
       "invalid type: integer `1`, expected a sequence"},
      {"two missing: the first in declaration order",
       [](Json& s) {
         // By bytes "lifecycleStage" would come first. The expected "teamId" shows that missing
         // members go by declaration order instead.
         s["feature"].erase("lifecycleStage");
         s["feature"].erase("teamId");
       },
       "missing field `teamId`"},
      {"malformed id", [](Json& s) { s["feature"]["id"] = "zz"; }, "UUID parsing failed: "},
      {"malformed time", [](Json& s) { s["feature"]["createdAt"] = "2023-11-14"; },
       "premature end of input"},
      {"condition value missing",
       [](Json& s) { s["criteria"][0]["ruleGroups"][0]["conditions"][0].erase("value"); },
       "missing field `value`"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one edit cannot leak into the next.
    Json snapshot = write_feature_config_snapshot(sample());
    c.change(snapshot);
    auto read = parse_feature_config_snapshot(snapshot);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput) << c.name;
    // A prefix match, since the malformed id case gives just the start of the UUID parser's
    // message and leaves its detail open.
    EXPECT_TRUE(read.error().text().starts_with("Invalid feature snapshot: " + c.message))
        << c.name << ": " << read.error().text();
  }
}

TEST(FeatureSnapshotReaderTest, RefusesAWholeValueOfTheWrongShape) {
  // A top-level value that is neither object nor array is refused by naming the struct expected,
  // before any member is looked at.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "invalid type: unit value, expected struct FeatureConfigSnapshot"},
      {Json("text"), "invalid type: string \"text\", expected struct FeatureConfigSnapshot"},
  };
  for (const auto& [value, message] : cases) {
    auto read = parse_feature_config_snapshot(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_EQ(read.error().text(), "Invalid feature snapshot: " + message);
  }

  const Json full = write_feature_config_snapshot(sample());
  // Six valid elements and a surplus 0. Too many elements give a different text from too few: the
  // surplus is reported without the struct's name.
  Json seven = Json::array({full["schemaVersion"], full["feature"], full["dependencies"],
                            full["stages"], full["variants"], full["criteria"], 0});
  auto read = parse_feature_config_snapshot(seven);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "Invalid feature snapshot: invalid length 7, expected fewer elements in array");
  // The first erase takes off the surplus 0 and leaves a valid array of six. The second takes off
  // the criteria, so five remain and the array is too short.
  seven.erase(seven.size() - 1);
  seven.erase(seven.size() - 1);
  read = parse_feature_config_snapshot(seven);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "Invalid feature snapshot: invalid length 5, expected struct "
            "FeatureConfigSnapshot with 6 elements");
}

}  // namespace
}  // namespace quorvel::db::feature_snapshot_format_test
