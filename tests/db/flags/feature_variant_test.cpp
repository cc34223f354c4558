// Variant reads against the real schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_variant_test {
namespace {

// Reads flag variants back from the database, for one flag and for a list of flags, and checks
// their order, stored values and grouping. The tests insert variants and then set the creation
// times by hand wherever order matters, so the result does not hang on how fast the inserts ran.
// The team and the flag are inserted afresh for each test as the members are initialised, the team
// first because the flag needs its id.
class FeatureVariantTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("variant team");
  Uuid feature_ = add_feature(team_, "varied", "active", "Contextual");

  // The server casts the text to a timestamp. The callers write the offset +00 out, so the
  // session's time zone cannot shift the value.
  void age(const Uuid& variant, std::string_view created_at) {
    run("UPDATE feature_variants SET created_at = $2::timestamptz WHERE id = $1", variant,
        created_at);
  }
};

std::vector<std::string> controls_of(const std::vector<db::FeatureVariantRow>& variants) {
  std::vector<std::string> controls;
  for (const auto& variant : variants) controls.push_back(variant.control);
  return controls;
}

TEST_F(FeatureVariantTest, OneFlagsVariantsOldestFirstWithValuesAsStored) {
  // Inserted as newest, oldest, middle, so neither insertion order nor alphabetical order (middle,
  // newest, oldest) matches the order expected below.
  age(add_variant(feature_, "newest", R"({"colour": "red"})", "json"), "2026-01-03 00:00:00+00");
  // The value is an array although the declared type is number; the read has to return both
  // unchanged.
  age(add_variant(feature_, "oldest", "[1, 2]", "number"), "2026-01-01 00:00:00+00");
  age(add_variant(feature_, "middle", "null", "string"), "2026-01-02 00:00:00+00");
  run("UPDATE feature_variants SET description = 'the middle one' WHERE control = 'middle'");

  auto variants = features_.list_feature_variants(feature_);
  ASSERT_TRUE(variants) << variants.error().debug();
  EXPECT_EQ(controls_of(*variants), (std::vector<std::string>{"oldest", "middle", "newest"}));
  EXPECT_EQ((*variants)[0].value, nlohmann::json::array({1, 2}));
  EXPECT_EQ((*variants)[0].value_type, db::VariantValueType::Number);
  EXPECT_FALSE((*variants)[0].description);
  EXPECT_TRUE((*variants)[1].value.is_null());
  EXPECT_EQ((*variants)[1].description, "the middle one");
  EXPECT_EQ((*variants)[2].value, nlohmann::json({{"colour", "red"}}));
  EXPECT_EQ((*variants)[2].value_type, db::VariantValueType::Json);
  EXPECT_EQ((*variants)[2].feature_id, feature_);

  auto none = features_.list_feature_variants(add_feature(team_, "plain"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FeatureVariantTest, ManyFlagsVariantsGroupedByFlag) {
  const Uuid other = add_feature(team_, "other");
  const Uuid bare = add_feature(team_, "bare");
  // "b" goes in first but is dated a day later, so insertion order would give b, a instead of a,
  // b.
  age(add_variant(feature_, "b"), "2026-01-02 00:00:00+00");
  age(add_variant(feature_, "a"), "2026-01-01 00:00:00+00");
  add_variant(other, "on");

  // Padded with ids of no flag past the length read through the prepared form: both forms of
  // the read answer the same.
  for (const std::size_t padding : {std::size_t{0}, db::kMostIdsForPreparedPlan}) {
    SCOPED_TRACE(padding);
    // `other` is listed twice, yet its single variant must come back once. `bare` has no variants
    // and gets no entry at all, which leaves two keys for four ids.
    std::vector<Uuid> ids = {feature_, other, bare, other};
    for (std::size_t i = 0; i < padding; ++i) ids.push_back(Uuid::v4());
    auto grouped = features_.list_variants_of_features(ids);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->size(), 2u);
    EXPECT_EQ(controls_of(grouped->at(feature_)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(controls_of(grouped->at(other)), std::vector<std::string>{"on"});
    EXPECT_FALSE(grouped->contains(bare));
  }

  auto none = features_.list_variants_of_features({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorvel::feature_variant_test
