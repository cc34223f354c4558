#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::testing::test_app_smoke_test
