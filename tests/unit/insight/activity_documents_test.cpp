// The activity page and growth series documents, byte for byte: keys in their order, absent
// values written as null rather than left out, embedded JSON with sorted keys and the house's
// number forms, instants ending in "Z" with only the fraction digits they need.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "rest/insight/dashboards/activity_documents.hpp"

namespace quorvel::rest::activity_documents_test {
namespace {

using nlohmann::json;

// value() throws when the text does not parse, so a mistyped instant in a test fails loudly
// instead of yielding some default time.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Serializes a page from its parts. `total` is independent of the number of items, as it is in a
// real page that shows only a slice, and is written as given.
std::string page_text(std::vector<ActivityLogResponse> items, PageBounds bounds = {0, 50},
                      std::int64_t total = 0) {
  return serialize_activity_page(
             ActivityLogPageResponse{.items = std::move(items), .bounds = bounds, .total = total})
      .value();
}

// An item with each optional member empty. Tests copy it and fill in just what they check, so its
// values also appear in their expected texts.
ActivityLogResponse bare_item() {
  return ActivityLogResponse{.id = "0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11",
                             .activity_type = "team_created",
                             .entity_type = "team",
                             .entity_id = "t-1",
                             .entity_details = std::nullopt,
                             .actor_id = std::nullopt,
                             .actor_name = std::nullopt,
                             .description = "Created a team",
                             .metadata = std::nullopt,
                             .created_at = at("2025-03-01T00:00:00Z")};
}

TEST(ActivityPageDocument, WritesEveryKeyInOrderAndAbsentValuesAsNull) {
  // The whole text is compared, so a reordered, renamed or additional key fails here. One item
  // with a total of 17 also shows that the total is not derived from the list.
  EXPECT_EQ(
      page_text({bare_item()}, {.offset = 5, .limit = 1}, 17),
      R"({"items":[{"id":"0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11","activityType":"team_created",)"
      R"("entityType":"team","entityId":"t-1","entityDetails":null,"actorId":null,)"
      R"("actorName":null,"description":"Created a team","metadata":null,)"
      R"("createdAt":"2025-03-01T00:00:00Z"}],"meta":{"offset":5,"limit":1,"total":17}})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold, so the offset must stay
  // 64 bits wide all the way into the text. An empty page writes [] and not null.
  EXPECT_EQ(page_text({}, {.offset = 4294967296, .limit = 200}, 3),
            R"({"items":[],"meta":{"offset":4294967296,"limit":200,"total":3}})");
}

TEST(ActivityPageDocument, WritesActorDetailsAndEmbeddedValuesWithSortedKeys) {
  auto item = bare_item();
  item.actor_id = "7d0f6e8a-9b1c-4d2e-8f3a-5b6c7d8e9f01";
  // The quotes and the line break must come out escaped. The raw string expected below holds a
  // backslash followed by a quote or an n, not the characters themselves.
  item.actor_name = "Ada \"the\" admin\n";
  // Built in another order than the one written: the in-memory value sorts its keys.
  item.entity_details = ActivityEntityDetailsResponse{
      .id = "t-1",
      .name = "checkout",
      .entity_type = "feature",
      .details = json{{"feature_key", "checkout"},
                      {"feature_id", "f-1"},
                      {"description", nullptr},
                      {"nested", {{"b", 1}, {"a", json::array({2.5, 100.0, -3})}}}}};
  // Holds the cases that are easy to get wrong: mixed letter case for the sort order, a fraction
  // without a short binary form, and a double that JSON cannot express.
  item.metadata =
      json{{"z", true}, {"B", 0.1}, {"a", std::numeric_limits<double>::quiet_NaN()}, {"count", 3}};
  const std::string text = page_text({item});
  // Only fragments are searched for from here on; the order of the outer keys is already fixed by
  // the test above.
  EXPECT_NE(
      text.find(
          R"("actorId":"7d0f6e8a-9b1c-4d2e-8f3a-5b6c7d8e9f01","actorName":"Ada \"the\" admin\n")"),
      std::string::npos)
      << text;
  // Sorting applies at each depth, including the "nested" object, while array elements keep their
  // order. A whole-numbered double keeps its fraction (100.0) and an integer gets none (-3).
  EXPECT_NE(
      text.find(R"("entityDetails":{"id":"t-1","name":"checkout","entityType":"feature",)"
                R"("details":{"description":null,"feature_id":"f-1","feature_key":"checkout",)"
                R"("nested":{"a":[2.5,100.0,-3],"b":1}}})"),
      std::string::npos)
      << text;
  // Upper-case letters sort before lower-case ones in byte order; NaN has no JSON form.
  EXPECT_NE(text.find(R"("metadata":{"B":0.1,"a":null,"count":3,"z":true})"), std::string::npos)
      << text;
}

TEST(ActivityPageDocument, EmbeddedValuesOfAnyShapeAndDetailsWithoutContent) {
  const struct {
    // An absent value and a present JSON null are different inputs but must give the same text, as
    // the first two rows show.
    std::optional<json> metadata;
    std::string written;
  } cases[] = {
      {std::nullopt, "null"},
      {json(nullptr), "null"},
      {json("plain text"), R"("plain text")"},
      {json(42), "42"},
      {json(-7.0), "-7.0"},
      {json::array({json::object({{"y", 1}, {"x", 2}})}), R"([{"x":2,"y":1}])"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) {
    auto item = bare_item();
    item.metadata = c.metadata;
    // The same value goes into both embedded places, so one row checks that they are written
    // alike.
    item.entity_details = ActivityEntityDetailsResponse{
        .id = "t-1", .name = "t-1", .entity_type = "team", .details = c.metadata};
    const std::string text = page_text({item});
    // The closing brace belongs to the pattern because "details" is the last key of its object.
    // Without it, an expected 42 would also match 420.
    EXPECT_NE(text.find(R"("details":)" + c.written + "}"), std::string::npos) << text;
    // Here a comma follows instead, since "createdAt" comes after the metadata.
    EXPECT_NE(text.find(R"("metadata":)" + c.written + ","), std::string::npos) << text;
  }
}

// The fraction is written with none, three or six digits: .5 becomes .500, .250 keeps its zero and
// .000001 needs all six. The last row also converts to UTC, from 16:05 at +02:00 to 14:05.
TEST(ActivityPageDocument, CreatedAtCarriesOnlyTheFractionDigitsItNeeds) {
  const struct {
    std::string_view stored;
    std::string_view written;
  } cases[] = {
      {"2025-03-01T14:05:09Z", "2025-03-01T14:05:09Z"},
      {"2025-03-01T14:05:09.250+00:00", "2025-03-01T14:05:09.250Z"},
      {"2025-03-01T14:05:09.123456Z", "2025-03-01T14:05:09.123456Z"},
      {"2025-03-01T14:05:09.000001Z", "2025-03-01T14:05:09.000001Z"},
      {"2025-03-01T16:05:09.5+02:00", "2025-03-01T14:05:09.500Z"},
  };
  for (const auto& c : cases) {
    auto item = bare_item();
    item.created_at = at(c.stored);
    // The pattern runs to the closing quote and brace, so surplus digits or an offset after the
    // instant would not match.
    EXPECT_NE(page_text({item}).find(R"("createdAt":")" + std::string(c.written) + "\"}"),
              std::string::npos)
        << c.stored;
  }
}

TEST(FeatureGrowthDocument, WritesTheSeriesAsOneArrayWithAGoneTeamsNameAsNull) {
  // No points still give a document, the empty array.
  EXPECT_EQ(serialize_feature_growth_point({}).value(), "[]");
  // The second point has neither team id nor name, and both must be written as null. Its
  // cumulative count continues the series: 3 and then 1 more gives 4.
  const std::vector<FeatureGrowthResponse> points = {
      {.time_bucket = at("2025-03-03T00:00:00Z"),
       .team_id = "5a1e0c3b-2d4f-4a6b-8c9d-0e1f2a3b4c5d",
       .team_name = "growth",
       .feature_count = 3,
       .cumulative_count = 3},
      {.time_bucket = at("2025-03-05T00:00:00Z"),
       .team_id = std::nullopt,
       .team_name = std::nullopt,
       .feature_count = 1,
       .cumulative_count = 4},
  };
  EXPECT_EQ(
      serialize_feature_growth_point(points).value(),
      R"([{"timeBucket":"2025-03-03T00:00:00Z","teamId":"5a1e0c3b-2d4f-4a6b-8c9d-0e1f2a3b4c5d",)"
      R"("teamName":"growth","featureCount":3,"cumulativeCount":3},)"
      R"({"timeBucket":"2025-03-05T00:00:00Z","teamId":null,"teamName":null,)"
      R"("featureCount":1,"cumulativeCount":4}])");
}

TEST(FeatureGrowthDocument, RowsBecomePointsInTheirOrderWithTeamIdsAsText) {
  // Parsed from upper case on purpose: the text form expected below is lower case, so the id must
  // go through the Uuid and not be copied from its source.
  const Uuid team = Uuid::parse("5A1E0C3B-2D4F-4A6B-8C9D-0E1F2A3B4C5D").value();
  // A row with a team id but no name; the two are carried over independently.
  const std::vector<db::FeatureGrowthRow> rows = {
      {.time_bucket = at("2025-03-05T00:00:00Z"),
       .team_id = team,
       .team_name = std::nullopt,
       .feature_count = 2,
       .cumulative_count = 9},
  };
  const auto points = feature_growth_responses(rows);
  // Must be an ASSERT, as points[0] is read below.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].team_id, "5a1e0c3b-2d4f-4a6b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(points[0].team_name, std::nullopt);
  EXPECT_EQ(points[0].feature_count, 2);
  EXPECT_EQ(points[0].cumulative_count, 9);
}

TEST(ActivityPageDocument, ItemsCarryTheirRecordsFieldsWithIdsAsText) {
  // In upper case here and expected in lower case below, like the team id above.
  const Uuid id = Uuid::parse("0B9C2A4E-4F6A-4C54-9D7E-3C1F5E0D2A11").value();
  const Uuid actor = Uuid::parse("7d0f6e8a-9b1c-4d2e-8f3a-5b6c7d8e9f01").value();
  std::vector<logic::ActivityItem> items;
  // The entity id is plain text, not a Uuid. "{ABC}" with its braces and capitals must pass
  // through untouched, whereas the record's id and actor id are converted.
  items.push_back(
      logic::ActivityItem{.record = db::ActivityLog{.id = id,
                                                    .activity_type = "feature_created",
                                                    .entity_type = "feature",
                                                    .entity_id = "{ABC}",
                                                    .actor_id = actor,
                                                    .actor_name = "ada",
                                                    .description = "Created",
                                                    .metadata = json{{"k", 1}},
                                                    .created_at = at("2025-03-01T00:00:00Z"),
                                                    .team_id = std::nullopt},
                          .entity_details = std::nullopt});
  // `items` is moved from here and must not be read afterwards. The offset, limit and total are 2,
  // 3 and 9, all different, so that mixing them up would show.
  const auto page = activity_log_page_response(std::move(items), {.offset = 2, .limit = 3}, 9);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, "0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11");
  EXPECT_EQ(page.items[0].actor_id, "7d0f6e8a-9b1c-4d2e-8f3a-5b6c7d8e9f01");
  EXPECT_EQ(page.items[0].entity_id, "{ABC}");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ(page.items[0].metadata, (json{{"k", 1}}));
  EXPECT_EQ(page.bounds.offset, 2);
  EXPECT_EQ(page.bounds.limit, 3);
  EXPECT_EQ(page.total, 9);
}

}  // namespace
}  // namespace quorvel::rest::activity_documents_test
