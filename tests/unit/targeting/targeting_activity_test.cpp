// The stored form of a version's change list and its way back through the reader, and the
// pieces of a rule-group activity: which fields a change touched and the group's summary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "logic/targeting/snapshot_diff.hpp"
#include "logic/targeting/targeting_activity.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::targeting_activity_test {
namespace {

using json::Json;

TEST(TargetingActivityTest, WritesEveryEntryWithAllFourKeysInListOrder) {
  EXPECT_EQ(serialize_targeting_change({}), Json::array());

  const Json written = serialize_targeting_change({
      {.path = "b", .change_type = "added", .before = std::nullopt, .after = Json{{"c", true}}},
      {.path = "a", .change_type = "removed", .before = Json(1), .after = std::nullopt},
      {.path = "$", .change_type = "changed", .before = Json(nullptr), .after = Json::object()},
  });
  EXPECT_EQ(written.dump(),
            R"([{"after":{"c":true},"before":null,"change_type":"added","path":"b"},)"
            R"({"after":null,"before":1,"change_type":"removed","path":"a"},)"
            R"({"after":{},"before":null,"change_type":"changed","path":"$"}])");
}

TEST(TargetingActivityTest, AWrittenDiffReadsBackAsTheSameEntries) {
  std::vector<FeatureVersionDiffEntry> entries;
  diff_json_snapshots("", Json::parse(R"({"a":1,"s":[1,2],"n":null,"f":{"x":[true]}})"),
                      Json::parse(R"({"a":1.0,"s":[1],"n":"set","g":{}})"), entries);
  ASSERT_EQ(entries.size(), 5u);
  // Through the database's text form, as a stored summary travels.
  auto read = read_diff_entries(Json::parse(serialize_targeting_change(entries).dump()));
  ASSERT_TRUE(read) << read.error();
  // The one loss: a before or after that held JSON null reads back as absent.
  for (auto& entry : entries) {
    if (entry.before && entry.before->is_null()) entry.before.reset();
    if (entry.after && entry.after->is_null()) entry.after.reset();
  }
  ASSERT_EQ(read->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*read)[i].path, entries[i].path);
    EXPECT_EQ((*read)[i].change_type, entries[i].change_type);
    // Dumped, so that 1 and 1.0 stay apart.
    EXPECT_EQ((*read)[i].before ? (*read)[i].before->dump() : "-",
              entries[i].before ? entries[i].before->dump() : "-");
    EXPECT_EQ((*read)[i].after ? (*read)[i].after->dump() : "-",
              entries[i].after ? entries[i].after->dump() : "-");
  }
  EXPECT_EQ((*read)[3].path, "n");
  EXPECT_EQ((*read)[3].before, std::nullopt);
}

db::RuleGroupSnapshot group_with_keys(const std::vector<std::string>& keys) {
  db::RuleGroupSnapshot group{.id = Uuid::v4(), .logic_operator = "OR", .conditions = {}};
  for (const auto& key : keys) {
    group.conditions.push_back(
        {.id = Uuid::v4(), .context_key = key, .op = "EQUALS", .value = 1, .order_index = 0});
  }
  return group;
}

TEST(RuleGroupSummaryTest, CountsEveryConditionAndListsDistinctKeysInByteOrder) {
  EXPECT_EQ(summarize_rule_group(group_with_keys({"b", "a", "b"})),
            (Json{{"logic_operator", "OR"}, {"condition_count", 3}, {"context_keys", {"a", "b"}}}));
  EXPECT_EQ(
      summarize_rule_group(group_with_keys({})),
      (Json{{"logic_operator", "OR"}, {"condition_count", 0}, {"context_keys", Json::array()}}));
  // Bytes, not letters: upper case first, a prefix before its extensions, UTF-8 last.
  EXPECT_EQ(summarize_rule_group(group_with_keys({"\u00e9", "ab", "a", "Z"}))["context_keys"],
            (Json{"Z", "a", "ab", "\u00e9"}));
}

TEST(RuleGroupSummaryTest, NamesAtMostFiftyKeysAndSaysWhenItLeftSomeOut) {
  std::vector<std::string> keys;
  for (int i = 50; i >= 0; --i) keys.push_back(fmt::format("k{:02}", i));  // 51, in reverse

  const Json all_but_one = summarize_rule_group(group_with_keys({keys.begin() + 1, keys.end()}));
  EXPECT_EQ(all_but_one["context_keys"].size(), 50u);
  EXPECT_FALSE(all_but_one.contains("context_keys_truncated"));

  const Json truncated = summarize_rule_group(group_with_keys(keys));
  EXPECT_EQ(truncated["condition_count"], 51);
  ASSERT_EQ(truncated["context_keys"].size(), 50u);
  EXPECT_EQ(truncated["context_keys"].front(), "k00");
  EXPECT_EQ(truncated["context_keys"].back(), "k49");  // k50, the largest, is left out
  EXPECT_EQ(truncated["context_keys_truncated"], true);
}

TEST(RuleGroupChangeTest, OnlyWhatDecidesMatchingCountsAsAChange) {
  const db::RuleGroupState base{
      .logic_operator = "AND",
      .conditions = {{0, "country", "EQUALS", "\"NZ\""}, {1, "plan", "IN", "[\"pro\"]"}}};
  auto with = [&](auto change) {
    db::RuleGroupState state = base;
    change(state);
    return state;
  };
  const std::vector<std::pair<db::RuleGroupState, std::vector<std::string>>> cases = {
      {base, {}},
      {with([](auto& s) { s.logic_operator = "OR"; }), {"logic_operator"}},
      {with([](auto& s) { s.conditions[1].order_index = 2; }), {"conditions"}},
      {with([](auto& s) { s.conditions[0].value = "\"AU\""; }), {"conditions"}},
      {with([](auto& s) { s.conditions[1].operator_text = "NOT_IN"; }), {"conditions"}},
      {with([](auto& s) { s.conditions.pop_back(); }), {"conditions"}},
      {with([](auto& s) {
         s.conditions.clear();
         s.logic_operator = "OR";
       }),
       {"conditions", "logic_operator"}},
  };
  for (const auto& [after, expected] : cases) {
    EXPECT_EQ(changed_rule_group_fields(base, after), expected);
  }
}

}  // namespace
}  // namespace quorvel::logic::targeting_activity_test
