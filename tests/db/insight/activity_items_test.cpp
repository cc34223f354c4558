// Activity items over the real flag and environment services: the entity details of flags,
// stages and other entities with their fallbacks to the record's metadata, the sign-in address
// hidden from readers who are not administrators, each distinct id read once per page (a failed
// read too), and a search page whose offset lies past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/insight/activity_items.hpp"
#include "logic/targeting/environment.hpp"

namespace quorvel::activity_items_test {
namespace {

using nlohmann::json;

// The service lookups, each call counted by the id it asked for; the ids in `failing` fail.
struct CountedLookups {
  // Answers the calls that are not made to fail, so the tests still run against real rows.
  logic::ActivityEntityLookups real;
  // The counts add up over the life of the fixture and are not reset between two builds in one
  // test.
  std::map<std::string, int> calls;  // "<kind>:<id>"
  std::vector<std::string> failing;

  // Compares text, so an id has to be listed exactly in the form that to_string gives, or as the
  // environment lookup receives it.
  bool fails(const std::string& id) const {
    return std::find(failing.begin(), failing.end(), id) != failing.end();
  }

  // The returned functions hold a pointer to this object, which must therefore outlive them and
  // stay where it is.
  logic::ActivityEntityLookups lookups() {
    const auto refused = [] { return fail(ServiceError::database({"connection lost", "", ""})); };
    return logic::ActivityEntityLookups{
        .feature = [this, refused](const Uuid& id) -> Result<logic::FeatureResponse> {
          // Counted before the check for failure, so a refused read shows up in the counts as
          // well; the other three lookups keep the same order.
          ++calls["feature:" + id.to_string()];
          if (fails(id.to_string())) return refused();
          return real.feature(id);
        },
        .stage_feature_id = [this, refused](const Uuid& id) -> Result<std::optional<Uuid>> {
          ++calls["owner:" + id.to_string()];
          if (fails(id.to_string())) return refused();
          return real.stage_feature_id(id);
        },
        .feature_stages = [this,
                           refused](const Uuid& id) -> Result<std::vector<db::FeatureStageRow>> {
          // The id is that of the flag and not of a stage: the stages are fetched as one list per
          // flag.
          ++calls["stages:" + id.to_string()];
          if (fails(id.to_string())) return refused();
          return real.feature_stages(id);
        },
        .environment = [this,
                        refused](const std::string& id) -> Result<logic::EnvironmentResponse> {
          ++calls["environment:" + id];
          if (fails(id)) return refused();
          return real.environment(id);
        },
    };
  }
};

class ActivityItemsTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Builds a record in memory only. Nothing is stored in the activity table, so the id, type and
  // metadata may be combined freely, including ids that match no entity.
  static db::ActivityLog record(std::string entity_type, std::string entity_id,
                                std::optional<json> metadata = std::nullopt,
                                std::string activity_type = "something_changed") {
    return db::ActivityLog{.id = Uuid::v4(),
                           .activity_type = std::move(activity_type),
                           .entity_type = std::move(entity_type),
                           .entity_id = std::move(entity_id),
                           .actor_id = std::nullopt,
                           .actor_name = std::nullopt,
                           .description = "changed",
                           .metadata = std::move(metadata),
                           .created_at = now(),
                           .team_id = std::nullopt};
  }

  // Takes new lookup functions for each call while the counters stay in counted_, so a test can
  // compare the reads of two builds.
  std::vector<logic::ActivityItem> build(std::vector<db::ActivityLog> records, bool admin = false) {
    return logic::build_activity_items(std::move(records), admin, counted_.lookups());
  }

  // For tests on a single record. An empty result makes at(0) throw, so a dropped record fails the
  // test and is not taken for missing details.
  std::optional<logic::ActivityEntityDetails> details_of(db::ActivityLog one) {
    auto items = build({std::move(one)});
    return items.at(0).entity_details;
  }

  // Must stay declared before counted_: members are initialized in order of declaration, and
  // counted_ is built from this object.
  logic::EnvironmentLogic environments_{std::make_unique<db::EnvironmentRepository>(pool_),
                                        db::ActivityLogRepository(pool_)};
  CountedLookups counted_{.real = logic::service_lookups(*service_, environments_)};

  // The rows depend on one another in this order: the team owns the environments and the flag, and
  // each stage needs the flag and an environment.
  Uuid team_ = add_team("growth");
  Uuid production_ = add_environment(team_, "production");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid checkout_ = add_feature(team_, "checkout");
  Uuid deployed_ = add_stage(checkout_, production_, 0, "DEPLOYED");
  Uuid staged_ = add_stage(checkout_, staging_, 1, "DEPLOYED");
};

TEST_F(ActivityItemsTest, FlagRecordsAreNamedByTheFlagOrElseByTheirMetadata) {
  run("UPDATE features SET description = 'Pay now' WHERE id = $1", checkout_);
  // A well-formed id that belongs to no flag, so the lookup is tried and finds nothing; this
  // differs from an id that can't be parsed.
  const std::string gone = Uuid::v4().to_string();
  // The extra entry shows that the fallback passes the metadata on whole and does not pick out the
  // key.
  const json with_key = {{"feature_key", "old-checkout"}, {"extra", 1}};
  // A flag that can be read supplies the name and the details itself. The details keep the id as
  // the record spells it, braces and capitals included, while feature_id inside them has the
  // standard form. Otherwise a feature_key that is a string names the entry, and without one there
  // are no details at all.
  const struct {
    std::string label;
    db::ActivityLog record;
    std::optional<logic::ActivityEntityDetails> expected;
  } cases[] = {
      {"an existing flag, its id braced and upper-case",
       record("feature", "{" + text::to_upper_ascii(checkout_.to_string()) + "}"),
       logic::ActivityEntityDetails{.id = "{" + text::to_upper_ascii(checkout_.to_string()) + "}",
                                    .name = "checkout",
                                    .entity_type = "feature",
                                    .details = json{{"feature_key", "checkout"},
                                                    {"feature_id", checkout_.to_string()},
                                                    {"description", "Pay now"}}}},
      {"a deleted flag with a feature_key", record("feature", gone, with_key),
       logic::ActivityEntityDetails{
           .id = gone, .name = "old-checkout", .entity_type = "feature", .details = with_key}},
      {"an id that is no UUID with a feature_key", record("feature", "checkout", with_key),
       logic::ActivityEntityDetails{.id = "checkout",
                                    .name = "old-checkout",
                                    .entity_type = "feature",
                                    .details = with_key}},
      {"a deleted flag without a feature_key", record("feature", gone, json{{"key", "x"}}),
       std::nullopt},
      {"a deleted flag whose feature_key is no string",
       record("feature", gone, json{{"feature_key", 7}}), std::nullopt},
      {"a deleted flag without metadata", record("feature", gone), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(details_of(c.record), c.expected) << c.label;
  }
}

TEST_F(ActivityItemsTest, FlagDescriptionIsNullWhenTheFlagHasNone) {
  auto details = details_of(record("feature", checkout_.to_string()));
  ASSERT_TRUE(details);
  // The description is present with a JSON null and not left out, so readers of the details can
  // rely on the key.
  EXPECT_EQ(details->details, (json{{"feature_key", "checkout"},
                                    {"feature_id", checkout_.to_string()},
                                    {"description", nullptr}}));
}

TEST_F(ActivityItemsTest, StageRecordsAreNamedByFlagAndEnvironmentOrElseByTheirMetadata) {
  const json metadata = {{"feature_key", "checkout"}, {"status", "DEPLOYED"}};
  // Only the staging environment fails, so in one test a stage with a readable environment stands
  // beside one without.
  counted_.failing = {staging_.to_string()};
  // Builds the details expected for a stage that was read. When the environment can't be read,
  // null is passed and the key stays in place.
  const auto stage_json = [&](const Uuid& stage, int order_index, json environment) {
    return json{{"feature_key", "checkout"},
                {"feature_id", checkout_.to_string()},
                {"stage",
                 {{"id", stage.to_string()},
                  {"status", "DEPLOYED"},
                  {"order_index", order_index},
                  {"position", "pos-" + std::to_string(order_index)},
                  {"environment", std::move(environment)}}}};
  };
  const std::string unknown = Uuid::v4().to_string();
  // The name degrades in steps. With everything readable it is "checkout - production", and
  // without the environment it is "checkout - Stage (DEPLOYED)". When the stage itself can't be
  // found the metadata gives "checkout (DEPLOYED)", which needs both feature_key and status as
  // strings; if either is missing or of another type there are no details.
  const struct {
    std::string label;
    db::ActivityLog record;
    std::optional<logic::ActivityEntityDetails> expected;
  } cases[] = {
      {"a stage in a readable environment", record("stage", deployed_.to_string()),
       logic::ActivityEntityDetails{
           .id = deployed_.to_string(),
           .name = "checkout - production",
           .entity_type = "stage",
           .details = stage_json(
               deployed_, 0,
               {{"id", production_.to_string()}, {"name", "production"}, {"active", true}})}},
      {"a stage whose environment cannot be read", record("stage", staged_.to_string()),
       logic::ActivityEntityDetails{.id = staged_.to_string(),
                                    .name = "checkout - Stage (DEPLOYED)",
                                    .entity_type = "stage",
                                    .details = stage_json(staged_, 1, nullptr)}},
      {"an id that is no UUID", record("stage", "stage-1", metadata),
       logic::ActivityEntityDetails{.id = "stage-1",
                                    .name = "checkout (DEPLOYED)",
                                    .entity_type = "stage",
                                    .details = metadata}},
      {"a stage that no longer exists", record("stage", unknown, metadata),
       logic::ActivityEntityDetails{.id = unknown,
                                    .name = "checkout (DEPLOYED)",
                                    .entity_type = "stage",
                                    .details = metadata}},
      {"no status in the metadata", record("stage", "stage-1", json{{"feature_key", "checkout"}}),
       std::nullopt},
      {"a status that is no string",
       record("stage", "stage-1", json{{"feature_key", "checkout"}, {"status", 3}}), std::nullopt},
      {"no metadata", record("stage", unknown), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(details_of(c.record), c.expected) << c.label;
  }
}

TEST_F(ActivityItemsTest, StageOfAFlagThatCannotBeReadFallsBackToTheMetadata) {
  counted_.failing = {checkout_.to_string()};
  // The status differs from that of the stored stage, which is DEPLOYED, so the name below proves
  // that the metadata was used and not the row.
  const json metadata = {{"feature_key", "checkout"}, {"status", "NOT_DEPLOYED"}};
  auto details = details_of(record("stage", deployed_.to_string(), metadata));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->name, "checkout (NOT_DEPLOYED)");
  EXPECT_EQ(details->details, metadata);
}

TEST_F(ActivityItemsTest, OtherEntitiesAreNamedFromTheirMetadataAndAlwaysHaveDetails) {
  // A name that is present but no string ends the search at the record's id; key is tried only
  // when name is absent. With name 5 and key "growth" the result is "e-1", not "growth".
  const struct {
    std::string label;
    std::string entity_type;
    std::optional<json> metadata;
    std::string name;
  } cases[] = {
      {"a string name", "team", json{{"name", "Growth"}, {"key", "growth"}}, "Growth"},
      {"a name that is no string does not lead to key", "team",
       json{{"name", 5}, {"key", "growth"}}, "e-1"},
      {"a string key without a name", "environment", json{{"key", "prod"}}, "prod"},
      {"a key that is no string", "environment", json{{"key", false}}, "e-1"},
      {"an empty object", "team", json::object(), "e-1"},
      {"metadata that is no object", "team", json::array({"name"}), "e-1"},
      {"a JSON null", "team", json(nullptr), "e-1"},
      {"no metadata", "team", std::nullopt, "e-1"},
      {"entity types are compared with their letter case", "Feature",
       json{{"feature_key", "checkout"}}, "e-1"},
  };
  for (const auto& c : cases) {
    auto details = details_of(record(c.entity_type, "e-1", c.metadata));
    ASSERT_TRUE(details) << c.label;
    EXPECT_EQ(
        *details,
        (logic::ActivityEntityDetails{
            .id = "e-1", .name = c.name, .entity_type = c.entity_type, .details = c.metadata}))
        << c.label;
  }
}

TEST_F(ActivityItemsTest, SignInAddressIsShownToAdministratorsOnly) {
  // The address appears at the top level and again inside nested; only the top-level one is to be
  // removed.
  const json signed_in = {
      {"address", "203.0.113.9"}, {"name", "ada"}, {"nested", {{"address", 1}}}};
  const json without_address = {{"name", "ada"}, {"nested", {{"address", 1}}}};
  // Both the activity type and the role decide: the address is dropped only for the exact type
  // "user_logged_in" and a reader who is not an administrator. Metadata that is no object passes
  // through untouched.
  const struct {
    std::string label;
    std::string activity_type;
    std::optional<json> metadata;
    bool admin;
    std::optional<json> shown;
  } cases[] = {
      {"a sign-in read by a member", "user_logged_in", signed_in, false, without_address},
      {"a sign-in read by an administrator", "user_logged_in", signed_in, true, signed_in},
      {"another type read by a member", "user_updated", signed_in, false, signed_in},
      {"a type that only resembles it", "User_Logged_In", signed_in, false, signed_in},
      {"a sign-in whose metadata is no object", "user_logged_in", json::array({"address"}), false,
       json::array({"address"})},
      {"a sign-in without an address", "user_logged_in", without_address, false, without_address},
      {"a sign-in without metadata", "user_logged_in", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = build({record("user", "u-1", c.metadata, c.activity_type)}, c.admin);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.metadata, c.shown) << c.label;
    ASSERT_TRUE(items[0].entity_details) << c.label;
    // The details of such an entity are a copy of the metadata, so the address has to be gone from
    // both places; hiding it in the record alone would still show it here.
    EXPECT_EQ(items[0].entity_details->details, c.shown) << c.label << " (details)";
  }
}

TEST_F(ActivityItemsTest, AFlagAddressedByTheMetadataFallbackNeverCarriesTheAddress) {
  const json metadata = {{"feature_key", "checkout"}, {"address", "203.0.113.9"}};
  // The id can't be parsed, so the details come from the metadata by the flag's own fallback, a
  // different path from that of the user records above. The reader is a member, as build defaults
  // to.
  auto items =
      build({record("feature", "not-a-uuid", metadata, std::string(logic::kSignInActivityType))});
  ASSERT_TRUE(items.at(0).entity_details);
  EXPECT_EQ(items[0].entity_details->details, (json{{"feature_key", "checkout"}}));
  EXPECT_EQ(items[0].record.metadata, (json{{"feature_key", "checkout"}}));
}

TEST_F(ActivityItemsTest, EachDistinctIdIsReadOncePerPageFailuresIncluded) {
  const Uuid gone = Uuid::v4();
  std::vector<db::ActivityLog> records;
  // The page has 34 records: 0 to 19 are the flag, 20 to 24 the first stage, 25 to 29 the second,
  // and 30 to 33 a flag that does not exist.
  for (int i = 0; i < 20; ++i) records.push_back(record("feature", checkout_.to_string()));
  for (int i = 0; i < 5; ++i) records.push_back(record("stage", deployed_.to_string()));
  for (int i = 0; i < 5; ++i) records.push_back(record("stage", staged_.to_string()));
  for (int i = 0; i < 4; ++i) records.push_back(record("feature", gone.to_string()));
  counted_.failing = {staging_.to_string()};

  // build takes its records by value, so the originals remain here for comparing the order.
  auto items = build(records);
  ASSERT_EQ(items.size(), records.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].record.id, records[i].id) << "items keep the page's order";
  }
  EXPECT_EQ(items[0].entity_details->name, "checkout");
  EXPECT_EQ(items[19].entity_details->name, "checkout");
  // The last of the five records whose environment failed: the remembered failure must give the
  // same name as the first read did.
  EXPECT_EQ(items[29].entity_details->name, "checkout - Stage (DEPLOYED)");
  EXPECT_EQ(items[33].entity_details, std::nullopt);
  // Comparing the whole map also rules out any further lookup. The single read of the checkout
  // flag serves its 20 own records and the 10 stage records, and one list of stages serves both
  // stages. The missing flag and the failing environment are each asked for once and not retried.
  EXPECT_EQ(counted_.calls, (std::map<std::string, int>{
                                {"feature:" + checkout_.to_string(), 1},
                                {"feature:" + gone.to_string(), 1},
                                {"owner:" + deployed_.to_string(), 1},
                                {"owner:" + staged_.to_string(), 1},
                                {"stages:" + checkout_.to_string(), 1},
                                {"environment:" + production_.to_string(), 1},
                                {"environment:" + staging_.to_string(), 1},
                            }));

  // A second page starts with nothing remembered.
  build({record("feature", checkout_.to_string())});
  // The count goes from 1 to 2 because results are remembered for one build only; a change to the
  // flag is thus seen on the next page.
  EXPECT_EQ(counted_.calls["feature:" + checkout_.to_string()], 2);
}

TEST_F(ActivityItemsTest, SearchPagePastTheEndIsEmptyWithTheTrueTotal) {
  db::ActivityLogRepository activities(pool_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(activities.log_activity(db::NewActivity{.activity_type = "feature_created",
                                                        .entity_type = "feature",
                                                        .entity_id = checkout_.to_string(),
                                                        .actor_id = std::nullopt,
                                                        .actor_name = std::nullopt,
                                                        .description = "Created",
                                                        .metadata = std::nullopt}));
  }
  // Offset 2 leaves one of the three rows and offset 3 none. The last two are the first value
  // beyond 32 bits and the largest of 64 bits, which must give an empty page and not an error.
  const struct {
    std::int64_t offset;
    std::size_t items;
  } cases[] = {{0, 3}, {2, 1}, {3, 0}, {2147483648, 0}, {9223372036854775807, 0}};
  for (const auto& c : cases) {
    auto page = logic::load_activity_item_page(activities, {.limit = 200, .offset = c.offset},
                                               false, *service_, environments_);
    ASSERT_TRUE(page) << c.offset << ": " << page.error().debug();
    EXPECT_EQ(page->items.size(), c.items) << c.offset;
    // The total must not come from the rows returned, since an offset past the end returns none.
    EXPECT_EQ(page->total, 3) << c.offset;
  }
  // The largest possible limit must work as well and return the three rows there are.
  auto page = logic::load_activity_item_page(activities, {.limit = 9223372036854775807}, false,
                                             *service_, environments_);
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->items.size(), 3u);
  // This page is built with the real services and not with counted_, so it covers the path from
  // the stored record to the flag's name.
  EXPECT_EQ(page->items.at(0).entity_details->name, "checkout");
}

}  // namespace
}  // namespace quorvel::activity_items_test
