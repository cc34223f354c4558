// The stored form of a version's change list and its way back through the reader.
#include <gtest/gtest.h>

#include <vector>

#include "core/json.hpp"
#include "logic/snapshot_diff.hpp"
#include "logic/targeting_activity.hpp"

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

}  // namespace
}  // namespace quorvel::logic::targeting_activity_test
