#include <gtest/gtest.h>

#include "logic/flags/feature.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::test_app_smoke_test {
namespace {

TEST(TestAppTest, ServesTheWiredApplicationWithItsGuards) {
  TestApp app;
  EXPECT_EQ(app.client().get("/api/v1/health").status, 200);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE is_admin"), "1");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_secrets WHERE is_active"), "1");
}

TEST(TestAppTest, WiresTheFeatureServiceIntoTheSharedState) {
  TestApp app;
  ASSERT_TRUE(app.state().features);
  auto count = app.state().features->count_features(std::nullopt);
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 0);
  // Copies for the loops and services read the same store.
  EXPECT_EQ(app.state().features->rebind()->count_features(std::nullopt).value(), 0);
}

}  // namespace
}  // namespace quorvel::testing::test_app_smoke_test
