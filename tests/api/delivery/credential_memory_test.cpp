// The request guard and the access policy answering from memory while the change feed is live:
// a signed-in member's request needs no pooled connection once its credentials are known, each
// revocation takes effect at the note of its commit, the revocations this process announces
// take effect before the revoking request answers, and with the feed down every change shows
// at once. The feed is played by hand; the listener that plays it in production is not started.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/pool.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::credential_memory_test {
namespace {

using db::ChangeNote;
using db::WatchedTable;
using nlohmann::json;
using team_member_fixture::quoted;

class CredentialMemoryTest : public ::testing::Test {
 protected:
  CredentialMemoryTest() : app_(TestAppOptions{.pool_connections = 3}) {
    admin_ = app_.admin_token();
    team_ = team_member_fixture::add_team(app_, "Payments");
    feed().set_live(true);
  }

  db::ChangeFeed& feed() { return *app_.wiring().change_feed; }
  void note(const ChangeNote& change) { feed().dispatch(std::vector<ChangeNote>{change}); }

  std::string member(std::string_view name) {
    return team_member_fixture::member_token(app_, name, team_, false);
  }
  Uuid user_id(std::string_view name) {
    return Uuid::parse(
               *app_.scalar(fmt::format("SELECT id FROM users WHERE username = '{}'", name)))
        .value();
  }

  // A token of a new system client of the team with the `evaluate` scope, and the client's id.
  std::pair<std::string, Uuid> system_client(std::string_view name) {
    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto reply =
        app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
                     json{{"name", name}, {"expiresAt", expires}, {"scopes", {"evaluate"}}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    const auto id = Uuid::parse(
        *app_.scalar(fmt::format("SELECT id FROM system_clients WHERE name = '{}'", name)));
    return {reply.json().value("token", ""), id.value_or(Uuid())};
  }

  // An evaluation the handler refuses before it reads any flag: past the guard and the team
  // check it answers 400, a refused caller gets the guard's or the policy's answer instead.
  HttpReply blank_evaluation(const std::string& token) {
    return app_.request("POST", "/api/v1/evaluate", token,
                        json{{"featureKey", " "},
                             {"teamId", team_.to_string()},
                             {"targetingKey", "t"},
                             {"environmentId", "e"}});
  }

  TestApp app_;
  std::string admin_;
  Uuid team_;
};

TEST_F(CredentialMemoryTest, AKnownMemberIsAdmittedWithoutAPooledConnection) {
  const std::string token = member("reader");
  ASSERT_EQ(blank_evaluation(token).status, 400u);

  // Every connection of the pool held elsewhere: the guard, the actor lookup and the
  // membership check must not wait for one.
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 3; ++i) held.push_back(app_.pool()->acquire().value());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = blank_evaluation(token);
  EXPECT_EQ(reply.status, 400u) << reply.body;
  EXPECT_EQ(reply.json().value("message", ""), "featureKey is required");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(CredentialMemoryTest, EachRevocationTakesEffectAtTheNoteOfItsCommit) {
  // Each revocation with the note its commit sends (the ids as the table's trigger gives them).
  struct Case {
    std::string name;
    bool system_client;
    std::string revoke;  // SQL over the caller's id
    std::string noted;   // SQL over the caller's id: the row id of the note
    WatchedTable table;
    bool with_user;  // the note also names the caller as its user
    unsigned refused_status;
  };
  const std::vector<Case> cases = {
      {"user disabled", false, "UPDATE users SET enabled = FALSE WHERE id = {0}",
       "SELECT {0}::text", WatchedTable::users, true, 401},
      {"session revoked", false, "UPDATE jwt_tokens SET is_revoked = TRUE WHERE user_id = {0}",
       "SELECT id::text FROM jwt_tokens WHERE user_id = {0}", WatchedTable::jwt_tokens, true, 401},
      {"left the team", false, "DELETE FROM user_teams WHERE user_id = {0}", "SELECT NULL",
       WatchedTable::user_teams, true, 403},
      {"client disabled", true, "UPDATE system_clients SET enabled = FALSE WHERE id = {0}",
       "SELECT {0}::text", WatchedTable::system_clients, false, 401},
      {"client token revoked", true,
       "UPDATE system_client_tokens SET is_revoked = TRUE WHERE system_client_id = {0}",
       "SELECT id::text FROM system_client_tokens WHERE system_client_id = {0}",
       WatchedTable::system_client_tokens, false, 401},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "caller-" + std::to_string(++n);
    std::string token;
    Uuid id;
    if (c.system_client) {
      std::tie(token, id) = system_client(name);
    } else {
      token = member(name);
      id = user_id(name);
    }
    ASSERT_EQ(blank_evaluation(token).status, 400u);

    const auto row = app_.scalar(fmt::format(fmt::runtime(c.noted), quoted(id)));
    app_.execute(fmt::format(fmt::runtime(c.revoke), quoted(id)));
    // Committed, but not yet heard of: memory still answers.
    EXPECT_EQ(blank_evaluation(token).status, 400u);

    ChangeNote change{.table = c.table, .team_id = team_};
    if (row) change.row_id = Uuid::parse(*row).value();
    if (c.with_user) change.user_id = id;
    note(change);
    EXPECT_EQ(blank_evaluation(token).status, c.refused_status);
  }
}

TEST_F(CredentialMemoryTest, AnEmergencyDeactivationEndsEverySessionBeforeItAnswers) {
  const std::string token = member("reader");
  const auto [client_token, client_id] = system_client("robot");
  ASSERT_EQ(blank_evaluation(token).status, 400u);
  ASSERT_EQ(blank_evaluation(client_token).status, 400u);

  // No note is played: the announcement of the revoking request is what this process hears.
  const auto reply = app_.request("POST", "/api/v1/auth/jwt-secrets/deactivate-all", admin_);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(blank_evaluation(token).status, 401u);
  // The system client's token row is untouched; its signing secret is revoked.
  EXPECT_EQ(blank_evaluation(client_token).status, 401u);
}

TEST_F(CredentialMemoryTest, WithTheFeedDownEveryChangeShowsAtOnce) {
  const std::string token = member("reader");
  const Uuid id = user_id("reader");
  ASSERT_EQ(blank_evaluation(token).status, 400u);

  feed().set_live(false);
  app_.execute(fmt::format("DELETE FROM user_teams WHERE user_id = {}", quoted(id)));
  EXPECT_EQ(blank_evaluation(token).status, 403u);
  app_.execute(fmt::format("UPDATE users SET enabled = FALSE WHERE id = {}", quoted(id)));
  EXPECT_EQ(blank_evaluation(token).status, 401u);
}

}  // namespace
}  // namespace quorvel::testing::credential_memory_test
