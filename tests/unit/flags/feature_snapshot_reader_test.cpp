// Reading stored version snapshots back: the exact failure text of every type reader and record
// shape, the forms each reader accepts, and the lookup of a rule group that the rule-group
// endpoints make in a snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "logic/targeting/targeting_activity.hpp"
#include "rest/targeting/snapshot_rule_group.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_snapshot_reader_test {
namespace {

using db::FeatureConfigSnapshot;
using json::Json;

Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

// The lookup tests rely on where these ids stand in the snapshot below: A is in the first
// criterion alone, B is in both criteria, and C is in neither, so looking for C must find nothing.
constexpr std::string_view kGroupA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kGroupB = "00000000-0000-4000-8000-00000000000b";
constexpr std::string_view kGroupC = "00000000-0000-4000-8000-00000000000c";

// A snapshot as the writer emits it: every optional member written, two criteria with one
// allocation and groups each, a condition whose value is null.
Json written_snapshot() {
  // The dependencies and tags stay empty and most optional members unset. The cases below put in
  // the values they need, so this base must stay readable as it is: a fault here would hide the
  // one a case plants.
  FeatureConfigSnapshot s;
  s.feature.id = id("00000000-0000-4000-8000-000000000001");
  s.feature.team_id = id("00000000-0000-4000-8000-000000000002");
  s.feature.key = "checkout";
  s.feature.feature_type = "Simple";
  // This is 2023-11-14T22:13:20Z. The time cases below vary that text, and the offset test adds to
  // the same number.
  s.feature.created_at = from_unix_micros(1'700'000'000'000'000);
  s.feature.lifecycle_stage = "active";
  s.stages.push_back({.id = id("00000000-0000-4000-8000-000000000010"),
                      .environment_id = id("00000000-0000-4000-8000-000000000020"),
                      .order_index = 0,
                      .parent_stage_id = std::nullopt,
                      .position = "0",
                      .status = "NOT_DEPLOYED",
                      .enabled = false});
  s.variants.push_back({.control = "on", .value = true, .value_type = "boolean"});
  // Both criteria point at the one stage of this snapshot and differ in their id and groups. The
  // group list is taken by value and moved in.
  const auto criterion = [](std::string_view criterion_id, std::vector<db::RuleGroupSnapshot> g) {
    return db::StageCriterionSnapshot{.id = id(criterion_id),
                                      .stage_id = id("00000000-0000-4000-8000-000000000010"),
                                      .priority = 0,
                                      .variant_selection_mode = "WEIGHTED_SPLIT",
                                      .selected_variant_control = std::nullopt,
                                      .variant_allocations = {{"on", 100}},
                                      .rule_groups = std::move(g)};
  };
  // Every group gets a condition with the same id and a null value. Reading this snapshot
  // succeeds, so the reader neither demands unique condition ids nor treats a null value as a
  // missing one.
  const auto group = [](std::string_view group_id, std::string_view logic) {
    return db::RuleGroupSnapshot{.id = id(group_id),
                                 .logic_operator = std::string(logic),
                                 .conditions = {{.id = id("00000000-0000-4000-8000-000000000050"),
                                                 .context_key = "plan",
                                                 .op = "EQUALS",
                                                 .value = nullptr,
                                                 .order_index = 0}}};
  };
  // Group B is second here with "OR" and first in the next criterion with "AND". The differing
  // operators let the lookup test tell which of the two was found.
  s.criteria.push_back(criterion("00000000-0000-4000-8000-000000000030",
                                 {group(kGroupA, "AND"), group(kGroupB, "OR")}));
  s.criteria.push_back(criterion("00000000-0000-4000-8000-000000000031", {group(kGroupB, "AND")}));
  return db::write_feature_config_snapshot(std::move(s));
}

// The record as an array of its members' values in the given order.
Json as_array(const Json& record, std::initializer_list<const char*> keys) {
  // The keys must be listed in the order of the struct's members, since the array form carries no
  // names and the reader goes by place. "id" comes first for a stage, although "enabled" sorts
  // before it by bytes.
  Json out = Json::array();
  for (const char* key : keys) out.push_back(record.at(key));
  return out;
}

Json stage_array(const Json& s) {
  // Reads the stage by its keys, so it has to be called while the stage is still in object form.
  // The result is a separate array, which the cases can shorten or lengthen before putting it
  // back.
  return as_array(s["stages"][0], {"id", "environmentId", "orderIndex", "parentStageId", "position",
                                   "status", "enabled"});
}

// Takes a copy unless the caller moves, so a test may go on editing its own snapshot after the
// call. A snapshot that reads well gives "(read)", which matches no expected text and so fails the
// caller's comparison with a readable difference. The error kind is checked here once for all
// callers.
std::string read_failure(Json snapshot) {
  auto read = db::parse_feature_config_snapshot(std::move(snapshot));
  if (read) return "(read)";
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput);
  return read.error().text();
}

TEST(FeatureSnapshotReaderTexts, EveryRefusalNamesWhatWasFoundAndWhatWasExpected) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string description;
  };
  // Texts are compared in full, so the small differences matter. "abc" consists of valid hex
  // digits and fails by its length, while "x" fails as a character, counted from 1. A weight of
  // 100.0 is refused although it is whole, because it is held as floating point. The integer
  // bounds are tried one step outside the range of i32, at -2147483649 and 2147483648.
  const std::vector<Case> cases = {
      // The type readers.
      {"boolean as text", [](Json& s) { s["feature"]["enabled"] = "yes"; },
       R"(invalid type: string "yes", expected a boolean)"},
      {"text as number", [](Json& s) { s["feature"]["featureType"] = 1; },
       "invalid type: integer `1`, expected a string"},
      {"tag that is not text",
       [](Json& s) {
         // The first tag is valid, so the refusal must come from checking the second: list
         // elements are checked one by one and not judged by the first.
         s["feature"]["tags"] = Json::array({"a", false});
       },
       "invalid type: boolean `false`, expected a string"},
      {"list as object", [](Json& s) { s["dependencies"] = Json::object(); },
       "invalid type: map, expected a sequence"},
      {"id as number", [](Json& s) { s["feature"]["id"] = 5; },
       "invalid type: integer `5`, expected a UUID string"},
      {"id of the wrong length", [](Json& s) { s["dependencies"] = Json::array({"abc"}); },
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"optional id of the wrong shape", [](Json& s) { s["stages"][0]["parentStageId"] = "x"; },
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `x` at 1"},
      {"time as number", [](Json& s) { s["feature"]["createdAt"] = 0; },
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {"time with a letter in the year",
       [](Json& s) { s["feature"]["createdAt"] = "2O23-11-14T22:13:20Z"; },
       "input contains invalid characters"},
      {"time with something after it",
       [](Json& s) { s["feature"]["archivedAt"] = "2023-11-14T22:13:20Z!"; }, "trailing input"},
      {"time in month 13", [](Json& s) { s["feature"]["expiresAt"] = "2023-13-14T22:13:20Z"; },
       "input is out of range"},
      {"cut-off time", [](Json& s) { s["feature"]["deprecatedAt"] = "2023-11-14T22:13"; },
       "premature end of input"},
      {"integer below the range", [](Json& s) { s["stages"][0]["orderIndex"] = -2147483649LL; },
       "invalid value: integer `-2147483649`, expected i32"},
      {"integer above the range", [](Json& s) { s["criteria"][0]["priority"] = 2147483648LL; },
       "invalid value: integer `2147483648`, expected i32"},
      {"whole number held as floating point",
       [](Json& s) { s["criteria"][0]["variantAllocations"][0]["weight"] = 100.0; },
       "invalid type: floating point `100.0`, expected i32"},
      {"integer as text", [](Json& s) { s["schemaVersion"] = "1"; },
       R"(invalid type: string "1", expected i32)"},
      // Nested records of the wrong kind name their own struct.
      {"feature null", [](Json& s) { s["feature"] = nullptr; },
       "invalid type: unit value, expected struct FeatureSnapshotMetadata"},
      {"stage as text", [](Json& s) { s["stages"][0] = "stage"; },
       R"(invalid type: string "stage", expected struct FeatureStageSnapshot)"},
      {"variant as number", [](Json& s) { s["variants"][0] = 7; },
       "invalid type: integer `7`, expected struct FeatureVariantSnapshot"},
      {"criterion as boolean", [](Json& s) { s["criteria"][0] = true; },
       "invalid type: boolean `true`, expected struct StageCriterionSnapshot"},
      {"allocation null", [](Json& s) { s["criteria"][0]["variantAllocations"][0] = nullptr; },
       "invalid type: unit value, expected struct VariantAllocationSnapshot"},
      {"group as number", [](Json& s) { s["criteria"][0]["ruleGroups"][0] = 1.5; },
       "invalid type: floating point `1.5`, expected struct RuleGroupSnapshot"},
      {"condition as text",
       [](Json& s) { s["criteria"][0]["ruleGroups"][0]["conditions"] = Json::array({"c"}); },
       R"(invalid type: string "c", expected struct RuleConditionSnapshot)"},
      // A required member that holds null fails like a value of the wrong type.
      {"null selection mode", [](Json& s) { s["criteria"][0]["variantSelectionMode"] = nullptr; },
       "invalid type: unit value, expected a string"},
      {"null group id", [](Json& s) { s["criteria"][1]["ruleGroups"][0]["id"] = nullptr; },
       "invalid type: unit value, expected a UUID string"},
      {"missing operator",
       [](Json& s) { s["criteria"][0]["ruleGroups"][1]["conditions"][0].erase("operator"); },
       "missing field `operator`"},
      {"missing allocation weight",
       [](Json& s) { s["criteria"][0]["variantAllocations"][0].erase("weight"); },
       "missing field `weight`"},
      {"missing criteria", [](Json& s) { s.erase("criteria"); }, "missing field `criteria`"},
      // Array forms: every field holds its place, optional ones included.
      {"stage of six elements",
       [](Json& s) {
         // Built in full before the assignment, which replaces the object it was read from.
         // Dropping the last element, "enabled", leaves six good values, so the length is the one
         // fault.
         Json stage = stage_array(s);
         stage.erase(stage.size() - 1);
         s["stages"][0] = stage;
       },
       "invalid length 6, expected struct FeatureStageSnapshot with 7 elements"},
      {"stage of eight elements",
       [](Json& s) {
         // The first seven elements are a valid stage, so the extra 0 is the one fault. The text
         // gives the length found, 8, and does not name the struct.
         Json stage = stage_array(s);
         stage.push_back(0);
         s["stages"][0] = stage;
       },
       "invalid length 8, expected fewer elements in array"},
      {"empty feature array", [](Json& s) { s["feature"] = Json::array(); },
       "invalid length 0, expected struct FeatureSnapshotMetadata with 24 elements"},
      {"short variant array",
       [](Json& s) {
         // The element left out is the description. As an object key it may be absent, but in an
         // array its place must be filled, with null if there is no value.
         s["variants"][0] = Json::array({"on", true, "boolean"});
       },
       "invalid length 3, expected struct FeatureVariantSnapshot with 4 elements"},
      {"short criterion array", [](Json& s) { s["criteria"][0] = Json::array(); },
       "invalid length 0, expected struct StageCriterionSnapshot with 7 elements"},
      {"short allocation array",
       [](Json& s) { s["criteria"][0]["variantAllocations"][0] = Json::array({"on"}); },
       "invalid length 1, expected struct VariantAllocationSnapshot with 2 elements"},
      {"short group array",
       [](Json& s) {
         // Both elements are valid, so the read gets as far as the missing conditions and then
         // reports the two elements it found.
         s["criteria"][0]["ruleGroups"][0] = Json::array({std::string(kGroupA), "AND"});
       },
       "invalid length 2, expected struct RuleGroupSnapshot with 3 elements"},
      {"short condition array",
       [](Json& s) { s["criteria"][0]["ruleGroups"][0]["conditions"][0] = Json::array(); },
       "invalid length 0, expected struct RuleConditionSnapshot with 5 elements"},
      {"array element of the wrong type before the missing ones",
       [](Json& s) { s["variants"][0] = Json::array({1}); },
       "invalid type: integer `1`, expected a string"},
  };
  // Every case starts from a fresh snapshot. The comparison does not stop the loop, so one run
  // shows all the texts that have changed.
  for (const auto& c : cases) {
    Json snapshot = written_snapshot();
    c.change(snapshot);
    EXPECT_EQ(read_failure(std::move(snapshot)), "Invalid feature snapshot: " + c.description)
        << c.name;
  }
}

TEST(FeatureSnapshotReaderTexts, TheFirstProblemInKeyOrderEndsTheRead) {
  // Keys are met in byte order: "criteria" < "dependencies" < "feature" < "schemaVersion".
  Json snapshot = written_snapshot();
  // Three members are spoiled, from the last in key order to the first. The criteria are sound and
  // are passed, then "dependencies" stops the read, so neither of the other two faults is
  // mentioned.
  snapshot["schemaVersion"] = nullptr;
  snapshot["feature"]["key"] = nullptr;
  snapshot["dependencies"] = 1;
  EXPECT_EQ(read_failure(snapshot),
            "Invalid feature snapshot: invalid type: integer `1`, expected a sequence");

  // Upper-case letters sort before lower-case ones: "Key" comes before "createdAt".
  snapshot = written_snapshot();
  snapshot["feature"]["createdAt"] = 1;
  // Copied before the original is erased. The reader knows no "Key", so it skips that member and
  // goes on to the bad "createdAt"; names are matched with regard to case.
  snapshot["feature"]["Key"] = snapshot["feature"]["key"];
  snapshot["feature"].erase("key");
  EXPECT_EQ(read_failure(snapshot),
            "Invalid feature snapshot: invalid type: integer `1`, expected an RFC 3339 formatted "
            "date and time string");
  // With the time repaired nothing present is wrong any more, and the missing "key" comes to
  // light. It was missing in the read before as well, but the wrong value ended that one first.
  snapshot["feature"]["createdAt"] = "2023-11-14T22:13:20Z";
  EXPECT_EQ(read_failure(snapshot), "Invalid feature snapshot: missing field `key`");
}

TEST(FeatureSnapshotReaderValues, AcceptsEveryFormTheTypesAllow) {
  Json snapshot = written_snapshot();
  snapshot["schemaVersion"] = 2;
  // The lowest and, on the next line, the highest i32. Together with the refusals one step
  // outside, they fix both ends of the range as included.
  snapshot["stages"][0]["orderIndex"] = -2147483648LL;
  snapshot["criteria"][0]["priority"] = 2147483647;
  // Ids are read in braces, with the "urn:uuid:" prefix, and as 32 digits without hyphens in upper
  // case. All give the same value as the hyphenated lower-case form that the checks below compare
  // with.
  snapshot["feature"]["id"] = "{00000000-0000-4000-8000-000000000001}";
  snapshot["feature"]["teamId"] = "urn:uuid:00000000-0000-4000-8000-000000000002";
  snapshot["dependencies"] = Json::array({"0000000000004000800000000000000F"});
  snapshot["feature"]["killSwitchActivatedAt"] = "2023-11-14T22:13:20.5-01:30";
  // The value key is required but may hold null, while the description may be left out altogether.
  // Erasing the value instead would be refused as a missing field.
  snapshot["variants"][0]["value"] = nullptr;
  snapshot["variants"][0].erase("description");
  // Must follow the change of the order index above, as the array copies the stage's values at
  // this point. The null parent keeps its place in the array and reads as no parent.
  snapshot["stages"][0] = stage_array(snapshot);

  auto read = db::parse_feature_config_snapshot(snapshot);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->schema_version, 2);
  EXPECT_EQ(read->stages[0].order_index, -2147483648);
  EXPECT_FALSE(read->stages[0].parent_stage_id);
  EXPECT_EQ(read->criteria[0].priority, 2147483647);
  EXPECT_EQ(read->feature.id, id("00000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(read->feature.team_id, id("00000000-0000-4000-8000-000000000002"));
  EXPECT_EQ(read->dependencies, std::vector<Uuid>{id("00000000-0000-4000-8000-00000000000f")});
  // An offset of -01:30 means UTC is 90 minutes ahead: 22:13:20.5 becomes 23:43:20.5Z. That adds
  // 5'400 seconds, or 5'400'000'000 microseconds, to the base time, and the half second adds
  // 500'000 more.
  EXPECT_EQ(read->feature.kill_switch_activated_at,
            from_unix_micros(1'700'000'000'000'000 + 5'400'000'000 + 500'000));
  EXPECT_TRUE(read->variants[0].value.is_null());
  EXPECT_FALSE(read->variants[0].description);
  EXPECT_TRUE(read->criteria[0].rule_groups[0].conditions[0].value.is_null());
  // Words are held as found, whatever they say.
  EXPECT_EQ(read->criteria[0].rule_groups[1].logic_operator, "OR");
}

TEST(FeatureSnapshotReaderValues, AnEmptyListReadsAsNoItemsAndNullAsAFailure) {
  Json snapshot = written_snapshot();
  snapshot["stages"] = Json::array();
  auto read = db::parse_feature_config_snapshot(snapshot);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->stages.empty());
  // The empty stage list is still in place. "stages" sorts before "variants", so it is read
  // without complaint before the null list ends the read.
  snapshot["variants"] = nullptr;
  EXPECT_EQ(read_failure(snapshot),
            "Invalid feature snapshot: invalid type: unit value, expected a sequence");
}

TEST(SnapshotRuleGroupLookup, FindsTheFirstGroupWithTheIdInCriterionOrder) {
  // Kept in a named variable because the lookup returns a pointer into it, which holds for as long
  // as the snapshot lives and its lists are not changed.
  const auto snapshot = db::parse_feature_config_snapshot(written_snapshot()).value();

  const auto* first = logic::find_snapshot_rule_group(snapshot, id(kGroupB));
  ASSERT_NE(first, nullptr);
  // The same id in a later criterion is not the one found.
  EXPECT_EQ(first, &snapshot.criteria[0].rule_groups[1]);
  EXPECT_EQ(first->logic_operator, "OR");

  // A group that was found passes through as a reference to the same object, so the snapshot must
  // outlive this result too.
  auto found = rest::rule_group_missing_error(first);
  ASSERT_TRUE(found);
  EXPECT_EQ(&found->get(), first);

  EXPECT_EQ(logic::find_snapshot_rule_group(snapshot, id(kGroupC)), nullptr);
  // A snapshot without criteria gives null like an unknown id, so callers need no separate check
  // for it. The temporary is no danger here, as no pointer into it is kept.
  EXPECT_EQ(logic::find_snapshot_rule_group(FeatureConfigSnapshot{}, id(kGroupA)), nullptr);
}

TEST(SnapshotRuleGroupLookup, AGroupMissingFromTheSnapshotIsAServerFault) {
  // This helper takes the lookup's result directly, null included, and turns null into the error.
  // Callers can thus go from id to group or response without testing the pointer in between.
  auto missing = rest::rule_group_missing_error(nullptr);
  ASSERT_FALSE(missing);
  const rest::ApiError& error = missing.error();
  // Internal with status 500 rather than a not-found answer: the fault is put on the server's data
  // and not on the request.
  EXPECT_EQ(error.kind(), rest::ApiErrorKind::Internal);
  EXPECT_EQ(error.status_code(), 500u);
  // The whole body is compared as text, so the order of its keys counts: "error" comes first,
  // where byte order would put "code". The two members without a value are written as null, not
  // left out.
  EXPECT_EQ(error.body().dump(),
            R"({"error":"internal","message":"Rule group missing from the flag snapshot",)"
            R"("code":null,"details":null})");
}

}  // namespace
}  // namespace quorvel::feature_snapshot_reader_test
