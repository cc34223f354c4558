// The change an approval request shows: snapshot id, where the before and after images come
// from, when a payload counts as malformed, and the section, label and risk markers of each
// difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "rest/governance/approval_change_diff.hpp"

namespace quorvel::rest::approval_change_diff_test {
namespace {

using json::Json;
using nlohmann::ordered_json;

// Parsed from upper-case digits while the expected text is lower case: where the request id stands
// in for a snapshot id, it must appear in its normal written form and not as it was typed.
const Uuid kRequest = *Uuid::parse("ABCDEF01-2345-4678-9ABC-DEF012345678");
constexpr std::string_view kRequestText = "abcdef01-2345-4678-9abc-def012345678";

// Only the scope matters to the cases below, so the other policy fields keep their defaults.
db::ApprovalPolicy policy_scoped(std::string applies_to) {
  db::ApprovalPolicy policy;
  policy.applies_to = std::move(applies_to);
  return policy;
}

// Writes the diff for a payload and parses it back. ordered_json keeps the keys in the order they
// were written, where plain nlohmann::json would sort them and hide a change of order. A null
// policy stands for a request shown without one.
ordered_json diff_of(const Json& payload, const db::ApprovalPolicy* policy = nullptr) {
  std::string text;
  json::Writer out(text);
  const auto document = json::TextDocument::of(payload);
  write_approval_change_diff(out, document, ApprovalPayloadText(document), kRequest, policy);
  return ordered_json::parse(text);
}

// The entries' paths in written order, for tests that care about which differences are listed and
// not about their values.
std::vector<std::string> paths(const ordered_json& diff) {
  std::vector<std::string> out;
  for (const auto& entry : diff["entries"]) out.push_back(entry["path"]);
  return out;
}

TEST(ApprovalChangeDiffTest, SnapshotIdComesFromThePayloadOrTheRequest) {
  struct Case {
    Json payload;
    std::string expected;
  };
  // "snapshot_id" is looked up first and "snapshotId" only when that key is missing. The id must
  // be a text; in every other case, a payload that is no object included, the request's own id is
  // used.
  const std::vector<Case> cases = {
      {Json{{"snapshot_id", "snap-1"}, {"snapshotId", "snap-2"}}, "snap-1"},
      {Json{{"snapshotId", "snap-2"}}, "snap-2"},
      // A present key of another type is not passed over for the other spelling.
      {Json{{"snapshot_id", 7}, {"snapshotId", "snap-2"}}, std::string(kRequestText)},
      {Json{{"snapshot_id", nullptr}}, std::string(kRequestText)},
      {Json{{"snapshotId", Json::array()}}, std::string(kRequestText)},
      {Json::object(), std::string(kRequestText)},
      {Json("snap-3"), std::string(kRequestText)},
      {Json(nullptr), std::string(kRequestText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_snapshot_id(json::TextDocument::of(c.payload), kRequest), c.expected)
        << c.payload.dump();
    // The id in the written diff has to agree with what the function returns by itself.
    EXPECT_EQ(diff_of(c.payload)["snapshotId"], c.expected) << c.payload.dump();
  }
}

// Even a malformed payload yields the full set of keys, so a reader of the output need not test
// for their presence. The images are null, the lists are empty and the payload is repeated under
// "rawSnapshot".
TEST(ApprovalChangeDiffTest, PayloadThatIsNoObjectIsMalformedAndShownRaw) {
  for (const Json& payload : {Json("a text"), Json(nullptr), Json::array({1, 2}), Json(5)}) {
    const auto diff = diff_of(payload);
    const std::vector<std::string> keys = {"snapshotId", "beforeSnapshot", "afterSnapshot",
                                           "entries",    "riskMarkers",    "rawSnapshot",
                                           "malformed"};
    std::vector<std::string> written;
    for (const auto& [key, value] : diff.items()) written.push_back(key);
    // Comparing the key list as a vector checks the order as well as the names.
    EXPECT_EQ(written, keys);
    EXPECT_TRUE(diff["beforeSnapshot"].is_null());
    EXPECT_TRUE(diff["afterSnapshot"].is_null());
    EXPECT_EQ(diff["entries"], ordered_json::array());
    EXPECT_EQ(diff["riskMarkers"], ordered_json::array());
    // The two sides are different JSON types, ordered and sorted, so they are compared through
    // their text.
    EXPECT_EQ(diff["rawSnapshot"].dump(), payload.dump());
    EXPECT_EQ(diff["malformed"], true) << payload.dump();
  }
}

// The differences are computed only when both images are found; otherwise the stored "diff" list
// is used. A missing list just gives no entries, whereas one that cannot be read gives no entries
// and marks the payload as malformed.
TEST(ApprovalChangeDiffTest, DifferencesComeFromBothImagesElseFromTheStoredList) {
  const Json stored_diff = Json::array(
      {Json{{"path", "stored.one"}, {"change_type", "changed"}, {"before", 1}, {"after", 2}}});
  struct Case {
    const char* name;
    Json payload;
    std::vector<std::string> paths;
    bool malformed;
    Json before;  // as shown; null also when not found
    Json after;
  };
  // In the second case "beforeSnapshot" wins over "before", and the null under "afterSnapshot"
  // wins over the object under "after". An object is thus compared with null, which is a single
  // change at the root, "$". With one image and a stored list, the entries come from the list, but
  // the image that was found is still shown.
  const std::vector<Case> cases = {
      {"both images win over a stored list",
       Json{{"before_snapshot", {{"a", 1}}}, {"after_snapshot", {{"a", 2}}}, {"diff", stored_diff}},
       {"a"},
       false,
       {{"a", 1}},
       {{"a", 2}}},
      {"the other spellings, the first present one winning",
       Json{{"beforeSnapshot", {{"b", 1}}},
            {"before", {{"b", 9}}},
            {"after", {{"b", 2}}},
            {"afterSnapshot", nullptr}},
       {"$"},
       false,
       {{"b", 1}},
       nullptr},
      {"a present null counts as found",
       Json{{"before", nullptr}, {"after", {{"x", 1}}}},
       {"$"},
       false,
       nullptr,
       {{"x", 1}}},
      {"one image and a stored list", Json{{"after", {{"x", 1}}}, {"diff", stored_diff}},
       {"stored.one"}, false, nullptr, {{"x", 1}}},
      {"neither images nor a list", Json{{"stage_id", "s"}}, {}, false, nullptr, nullptr},
      {"a list that is an object", Json{{"diff", {{"path", "a"}}}}, {}, true, nullptr, nullptr},
      {"an item without a path",
       Json{{"diff", Json::array({Json{{"change_type", "added"}}})}},
       {},
       true,
       nullptr,
       nullptr},
      {"an item whose change type is no text",
       Json{{"diff", Json::array({Json{{"path", "a"}, {"change_type", 3}}})}},
       {},
       true,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    const auto diff = diff_of(c.payload);
    EXPECT_EQ(paths(diff), c.paths) << c.name;
    EXPECT_EQ(diff["malformed"], c.malformed) << c.name;
    // A missing image and one that is null are both written as null, so these two checks cannot
    // tell them apart; the entry paths above do.
    EXPECT_EQ(diff["beforeSnapshot"].dump(), c.before.dump()) << c.name;
    EXPECT_EQ(diff["afterSnapshot"].dump(), c.after.dump()) << c.name;
    EXPECT_EQ(diff["rawSnapshot"].dump(), c.payload.dump()) << c.name;
  }
}

// A value absent from the stored item is written as null, and a change type the walk would not
// produce, such as "renamed", passes through unchanged.
TEST(ApprovalChangeDiffTest, EntriesCarryTheirValuesAndKeepTheStoredChangeType) {
  const Json payload = {
      {"diff", Json::array({
                   Json{{"path", "feature.name"}, {"change_type", "renamed"}, {"after", "b"}},
                   Json{{"path", "variants[0]"}, {"change_type", "removed"}, {"before", {{"k", 1}}}},
               })}};
  const auto diff = diff_of(payload);
  // The entries are indexed below, so the test has to stop if there are fewer than two.
  ASSERT_EQ(diff["entries"].size(), 2u);
  // The whole text is compared, which also fixes the order of the keys within an entry.
  EXPECT_EQ(diff["entries"][0].dump(),
            R"({"path":"feature.name","section":"Metadata","label":"name","changeType":"renamed",)"
            R"("before":null,"after":"b","riskMarkers":[]})");
  EXPECT_EQ(diff["entries"][1].dump(),
            R"({"path":"variants[0]","section":"Variants","label":"variants #0",)"
            R"("changeType":"removed","before":{"k":1},"after":null,"riskMarkers":[]})");
}

// The start of the path decides the section before the environment rule is tried:
// "stages[0].environmentId" belongs to Stages, "meta.ENVIRONMENT" to Environments. "featureFlags"
// lands in Other, so the word "feature" must stand alone or be followed by a dot.
TEST(ApprovalChangeDiffTest, SectionsAndLabelsFollowThePath) {
  struct Case {
    std::string path;
    std::string_view section;
    std::string label;
  };
  // For the label, "feature." is dropped, an index [n] becomes " #n", a dot becomes " / " and an
  // underscore a blank. So "criteria[1].allocations[0].weight" gives "criteria #1 / allocations #0
  // / weight", and "variants[2].feature.key" gives "variants #2 / key". If nothing is left, as
  // with "feature.", the label is "Snapshot"; a bare "feature" has no dot and stays.
  const std::vector<Case> cases = {
      {"feature.killSwitchEnabled", "Metadata", "killSwitchEnabled"},
      {"feature.kill_switch_enabled", "Metadata", "kill switch enabled"},
      {"feature", "Metadata", "feature"},
      {"featureFlags", "Other", "featureFlags"},
      {"stages[0].status", "Stages", "stages #0 / status"},
      {"stages[0].environmentId", "Stages", "stages #0 / environmentId"},
      {"criteria[1].allocations[0].weight", "Criteria", "criteria #1 / allocations #0 / weight"},
      {"variants[2].feature.key", "Variants", "variants #2 / key"},
      {"dependencies[0]", "Dependencies", "dependencies #0"},
      {"environmentIds", "Environments", "environmentIds"},
      {"meta.ENVIRONMENT", "Environments", "meta / ENVIRONMENT"},
      // The section rules are case-sensitive; only the environment rule ignores case.
      {"Stages[0]", "Other", "Stages #0"},
      {"schemaVersion", "Other", "schemaVersion"},
      {"", "Other", "Snapshot"},
      {"feature.", "Metadata", "Snapshot"},
      {"$", "Other", "$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_diff_section(c.path), c.section) << c.path;
    EXPECT_EQ(approval_diff_label(c.path), c.label) << c.path;
  }
}

// The markers depend on the path, on the two values and on whether the policy covers production
// only. One difference can earn several, and their order is fixed.
TEST(ApprovalChangeDiffTest, RiskMarkersOfOneDifference) {
  using Markers = std::vector<std::string_view>;
  struct Case {
    std::string path;
    std::optional<Json> before;
    std::optional<Json> after;
    bool production_only;
    Markers markers;
  };
  // A weight counts as a rollout increase only when both values are numbers and the second is
  // larger: 50 to 50.5 counts, while 60 to 50, the text "50" to 60 and a missing value before 60
  // do not. A status needs the upper-case words, so "deployed" marks nothing unless the policy is
  // production_only. The last row meets all four conditions and shows the full order.
  const std::vector<Case> cases = {
      {"dependencies[0]", Json("a"), Json("b"), false, {kRiskDependencyChange}},
      {"Dependencies.x", std::nullopt, Json(1), false, {kRiskDependencyChange}},
      {"feature.rollbackScheduledAt", Json(nullptr), Json("2024"), false, {kRiskEmergencyAction}},
      {"feature.kill_switch_enabled", Json(false), Json(true), false, {kRiskEmergencyAction}},
      {"feature.KillSwitchEnabled", Json(false), Json(true), false, {kRiskEmergencyAction}},
      {"criteria[0].weight", Json(50), Json(60), false, {kRiskRolloutIncrease}},
      {"criteria[0].weight", Json(50), Json(50.5), false, {kRiskRolloutIncrease}},
      {"criteria[0].weight", Json(60), Json(50), false, {}},
      {"criteria[0].weight", Json("50"), Json(60), false, {}},
      {"criteria[0].weight", std::nullopt, Json(60), false, {}},
      {"stages[2].status", Json("NOT_DEPLOYED"), Json("DEPLOYMENT_REQUESTED"), false,
       {kRiskProductionImpact}},
      {"stages[2].status", Json("DEPLOYED"), Json("ROLLBACK_REQUESTED"), false,
       {kRiskProductionImpact}},
      {"stages[2].status", Json("NOT_DEPLOYED"), Json("deployed"), false, {}},
      {"stages[2].status", Json("NOT_DEPLOYED"), Json("deployed"), true, {kRiskProductionImpact}},
      {"stages[2].name", Json("a"), Json("DEPLOY"), false, {}},
      {"dependencies[0].rollback_weight", Json(1), Json(2), true,
       {kRiskDependencyChange, kRiskEmergencyAction, kRiskRolloutIncrease,
        kRiskProductionImpact}},
  };
  for (const auto& c : cases) {
    // The change type is the same throughout, even where a value is absent, so the cases vary only
    // the path, the values and the policy.
    const logic::FeatureVersionDiffEntry entry{
        .path = c.path, .change_type = "changed", .before = c.before, .after = c.after};
    EXPECT_EQ(approval_diff_risk_markers(entry, c.production_only), c.markers) << c.path;
  }
}

// The markers of the whole change are gathered from its entries first, and the words stored in the
// payload follow, each listed once.
TEST(ApprovalChangeDiffTest, ChangeMarkersAreEachOnceInEntryOrderThenTheStoredOnes) {
  // Three differences result: the added dependency and the status of both stages. Keys are walked
  // in byte order, so the dependency marker comes first, and both statuses earn the same
  // production marker, which must appear just once.
  const Json before = {{"stages", Json::array({{{"status", "NOT_DEPLOYED"}}, {{"status", "X"}}})},
                       {"dependencies", Json::array()}};
  const Json after = {
      {"stages", Json::array({{{"status", "DEPLOYMENT_REQUESTED"}}, {{"status", "DEPLOYED"}}})},
      {"dependencies", Json::array({"other"})}};
  struct Case {
    const char* name;
    Json stored;
    std::vector<std::string> markers;
  };
  // In the first case the stored "production-impact" is already there, the number 3 is no text and
  // the second "high-traffic" is a repeat, so one word is added to the two computed ones. A
  // "risk_markers" key that is present but no list still keeps "riskMarkers" from being used.
  const std::vector<Case> cases = {
      {"risk_markers list: new words appended, repeats and non-texts dropped",
       Json{{"risk_markers", Json::array({"production-impact", "high-traffic", 3, "high-traffic"})},
            {"riskMarkers", Json::array({"ignored"})}},
       {"dependency-change", "production-impact", "high-traffic"}},
      {"riskMarkers used only without risk_markers",
       Json{{"riskMarkers", Json::array({"rollback-impact"})}},
       {"dependency-change", "production-impact", "rollback-impact"}},
      {"risk_markers not a list adds nothing",
       Json{{"risk_markers", "high-traffic"}, {"riskMarkers", Json::array({"ignored"})}},
       {"dependency-change", "production-impact"}},
  };
  for (const auto& c : cases) {
    // The same images are added to each case's stored words, so the computed markers stay equal
    // and only the merging differs.
    Json payload = c.stored;
    payload["before_snapshot"] = before;
    payload["after_snapshot"] = after;
    const auto diff = diff_of(payload);
    EXPECT_EQ(paths(diff), (std::vector<std::string>{"dependencies[0]", "stages[0].status",
                                                     "stages[1].status"}))
        << c.name;
    EXPECT_EQ(diff["riskMarkers"].get<std::vector<std::string>>(), c.markers) << c.name;
  }
}

TEST(ApprovalChangeDiffTest, ProductionOnlyPolicyMarksEveryDifference) {
  // The paths "a" and "b" earn no marker of their own, so whatever marker appears below must come
  // from the policy.
  const Json payload = {{"before", {{"a", 1}, {"b", 1}}}, {"after", {{"a", 2}, {"b", 3}}}};
  const auto production = policy_scoped("production_only");
  const auto all = policy_scoped("all");
  const auto marked = diff_of(payload, &production);
  for (const auto& entry : marked["entries"]) {
    EXPECT_EQ(entry["riskMarkers"], ordered_json::array({"production-impact"}));
  }
  // Both entries carry the marker, yet the list for the whole change holds it once.
  EXPECT_EQ(marked["riskMarkers"], ordered_json::array({"production-impact"}));
  // A policy with another scope has the same effect on the markers as no policy: none are added.
  EXPECT_EQ(diff_of(payload, &all)["riskMarkers"], ordered_json::array());
  EXPECT_EQ(diff_of(payload)["riskMarkers"], ordered_json::array());
}

}  // namespace
}  // namespace quorvel::rest::approval_change_diff_test
