#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace quorvel::testing {
namespace {

TEST(TestAppTest, ServesTheWiredApplicationWithItsGuards) {
  TestApp app;
  EXPECT_EQ(app.client().get("/api/v1/health").status, 200);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE is_admin"), "1");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_secrets WHERE is_active"), "1");
}

}  // namespace
}  // namespace quorvel::testing
