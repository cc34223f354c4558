#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::auth_status_test {
namespace {

nlohmann::json status_of(TestApp& app) {
  const auto reply = app.request("GET", "/api/v1/auth/status");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  return reply.json();
}

TEST(AuthStatusTest, TellsWhetherAnEnabledAdministratorExists) {
  TestApp app(TestAppOptions{.create_admin = false});
  EXPECT_EQ(status_of(app), (nlohmann::json{{"adminConfigured", false}}));

  // The shadow user of a system client never counts, whatever its flag.
  app.execute("INSERT INTO teams (id, name, description) VALUES (gen_random_uuid(), 'ops', '')");
  app.execute(
      "INSERT INTO system_clients (id, team_id, name, expires_at) SELECT "
      "'1b4e28ba-2fa1-11d2-883f-0016d3cca427', id, 'deploy-bot', now() + interval '1 day' FROM "
      "teams");
  app.execute(
      "INSERT INTO users (id, username, first_name, last_name, email, is_admin, auth_source) "
      "VALUES ('1b4e28ba-2fa1-11d2-883f-0016d3cca427', 'deploy-bot', '', '', "
      "'deploy-bot@clients.invalid', TRUE, 'system')");
  EXPECT_EQ(status_of(app)["adminConfigured"], false);

  app.create_user("root", "root-password-1", /*is_admin=*/true);
  EXPECT_EQ(status_of(app)["adminConfigured"], true);

  // Asked of the database every time: a disabled administrator no longer counts.
  app.execute("UPDATE users SET enabled = FALSE WHERE username = 'root'");
  EXPECT_EQ(status_of(app)["adminConfigured"], false);
}

}  // namespace
}  // namespace quorvel::testing::auth_status_test
