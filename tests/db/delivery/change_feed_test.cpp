// The change feed over a real database: the triggers of the watched tables, the listener that
// hands their notes to the feed, the fence that makes a writer's own changes known before its
// call returns, and the fall-back to the database while the listening connection is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/delivery/change_feed.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "support/test_database.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::change_feed_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using quorvel::testing::eventually;

void terminate_backend(int pid) {
  pqxx::connection admin(testing::TestDatabase::admin_url());
  pqxx::nontransaction tx(admin);
  tx.exec_params("SELECT pg_terminate_backend($1)", pid);
}

// What the feed handed on to one subscriber.
class Recorder {
 public:
  explicit Recorder(ChangeFeed& feed)
      : subscription_(feed.subscribe(
            [this](std::span<const ChangeNote> notes) {
              std::lock_guard lock(mutex_);
              notes_.insert(notes_.end(), notes.begin(), notes.end());
            },
            [this] {
              std::lock_guard lock(mutex_);
              ++losses_;
            })) {}

  // The notes so far, which are then forgotten.
  std::vector<ChangeNote> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(notes_, {});
  }

  int losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }

 private:
  std::mutex mutex_;
  std::vector<ChangeNote> notes_;
  int losses_ = 0;
  ChangeFeed::Subscription subscription_;
};

ChangeNote note(WatchedTable table, std::optional<Uuid> team, std::optional<Uuid> row,
                std::optional<Uuid> feature = std::nullopt,
                std::optional<Uuid> user = std::nullopt) {
  return ChangeNote{
      .table = table, .team_id = team, .row_id = row, .feature_id = feature, .user_id = user};
}

class ChangeFeedTest : public testing::FeatureDatabaseTest {
 protected:
  void SetUp() override { listen(); }

  void TearDown() override {
    pool_->set_commit_fence(nullptr);
    if (listener_) listener_->stop();
  }

  void listen(ChangeListenerOptions options = {}) {
    listener_ = std::make_shared<ChangeListener>(database_.url(), feed_, options);
    pool_->set_commit_fence(listener_);
    listener_->start();
    ASSERT_TRUE(eventually([&] { return feed_->live(); })) << "the listener never listened";
  }

  void restart_listening(ChangeListenerOptions options) {
    pool_->set_commit_fence(nullptr);
    listener_->stop();
    listen(options);
  }

  std::shared_ptr<ChangeFeed> feed_ = std::make_shared<ChangeFeed>();
  Recorder recorder_{*feed_};
  std::shared_ptr<ChangeListener> listener_;
};

// Every watched table's notes carry the ids of the changed rows, and a single statement through
// the pool has been dispatched by the time it returns (no waiting here).
TEST_F(ChangeFeedTest, EachTableNamesTheIdsOfItsChangedRows) {
  using enum WatchedTable;
  const Uuid team = add_team("core");
  const Uuid environment = add_environment(team, "prod");
  const Uuid feature = add_feature(team, "checkout", "active", "Contextual");
  const Uuid other_feature = add_feature(team, "search");
  const Uuid stage = add_stage(feature, environment, 0);
  add_variant(feature, "on");
  const Uuid variant = add_variant(feature, "off", "false");
  const Uuid criterion = add_criterion(stage, 1);
  const Uuid allocation = add_allocation(criterion, "on", 100);
  const Uuid group = add_rule_group(criterion);
  const Uuid condition = add_condition(group, "country", "EQUALS", "\"DE\"", 0);
  const Uuid context = add_context(team, "beta");
  const Uuid user = add_user("ada");
  const auto client = add_keyed_client(team, environment, "web");
  const Uuid role = Uuid::v4();
  const Uuid session = Uuid::v4();
  run("INSERT INTO jwt_tokens (id, user_id, token_hash, expires_at, session_started_at) "
      "VALUES ($1, $2, 'h1', now() + interval '1 hour', now())",
      session, user);
  const Uuid secret = Uuid::v4();
  run("INSERT INTO jwt_secrets (id, secret, is_active) VALUES ($1, 'sealed', FALSE)", secret);
  const Uuid system_client = Uuid::v4();
  run("INSERT INTO system_clients (id, team_id, name, expires_at) "
      "VALUES ($1, $2, 'ci', now() + interval '1 day')",
      system_client, team);
  const Uuid system_token = Uuid::v4();
  run("INSERT INTO system_client_tokens (id, system_client_id, token_hash, expires_at) "
      "VALUES ($1, $2, 'h2', now() + interval '1 day')",
      system_token, system_client);
  const Uuid pipeline = Uuid::v4();
  run("INSERT INTO pipelines (id, name, active, team_id) VALUES ($1, 'main', TRUE, $2)", pipeline,
      team);
  const Uuid entry = Uuid::v4();
  const Uuid origin = Uuid::v4();
  const Uuid pipeline_stage = Uuid::v4();
  recorder_.take();

  struct Case {
    std::string change;
    std::vector<ChangeNote> expected;
  };
  const std::vector<Case> cases = {
      {"UPDATE teams SET description = 'x' WHERE id = '" + team.to_string() + "'",
       {note(teams, team, team)}},
      {"UPDATE environments SET name = 'live' WHERE id = '" + environment.to_string() + "'",
       {note(environments, team, environment)}},
      {"UPDATE features SET kill_switch_enabled = FALSE WHERE id = '" + feature.to_string() + "'",
       {note(features, team, feature, feature)}},
      // A stage moved to another flag reaches both flags.
      {"UPDATE features_pipeline_stages SET feature_id = '" + other_feature.to_string() +
           "' WHERE id = '" + stage.to_string() + "'",
       {note(features_pipeline_stages, team, stage, feature),
        note(features_pipeline_stages, team, stage, other_feature)}},
      {"UPDATE features_pipeline_stages SET feature_id = '" + feature.to_string() +
           "' WHERE id = '" + stage.to_string() + "'",
       {note(features_pipeline_stages, team, stage, feature),
        note(features_pipeline_stages, team, stage, other_feature)}},
      {"INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ('" +
           feature.to_string() + "', '" + other_feature.to_string() + "')",
       {note(feature_dependencies, team, other_feature, feature)}},
      {"UPDATE feature_variants SET description = 'x' WHERE id = '" + variant.to_string() + "'",
       {note(feature_variants, team, variant, feature)}},
      {"INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES ('" + stage.to_string() +
           "', '" + context.to_string() + "')",
       {note(feature_stage_contexts, team, context, feature)}},
      {"UPDATE feature_stage_criteria SET priority = 2 WHERE id = '" + criterion.to_string() + "'",
       {note(feature_stage_criteria, team, criterion, feature)}},
      {"UPDATE rule_groups SET logic_operator = 'OR' WHERE id = '" + group.to_string() + "'",
       {note(rule_groups, team, group, feature)}},
      {"UPDATE rule_conditions SET value = '\"FR\"'::jsonb WHERE id = '" + condition.to_string() +
           "'",
       {note(rule_conditions, team, condition, feature)}},
      {"DELETE FROM variant_allocations WHERE id = '" + allocation.to_string() + "'",
       {note(variant_allocations, team, allocation, feature)}},
      {"UPDATE contexts SET key = 'gamma' WHERE id = '" + context.to_string() + "'",
       {note(contexts, team, context)}},
      {"INSERT INTO context_entries (id, context_id, value) VALUES ('" + entry.to_string() +
           "', '" + context.to_string() + "', 'a')",
       {note(context_entries, team, entry)}},
      {"UPDATE clients SET enabled = FALSE WHERE id = '" + client.client.id.to_string() + "'",
       {note(clients, team, client.client.id)}},
      {"INSERT INTO client_web_origins (id, client_id, origin) VALUES ('" + origin.to_string() +
           "', '" + client.client.id.to_string() + "', 'https://a.example')",
       {note(client_web_origins, team, client.client.id)}},
      {"UPDATE users SET enabled = FALSE, updated_at = now() WHERE id = '" + user.to_string() + "'",
       {note(users, std::nullopt, user, std::nullopt, user)}},
      {"INSERT INTO user_teams (user_id, team_id) VALUES ('" + user.to_string() + "', '" +
           team.to_string() + "')",
       {note(user_teams, team, std::nullopt, std::nullopt, user)}},
      {"INSERT INTO roles (id, name, description) VALUES ('" + role.to_string() +
           "', 'Auditor', '')",
       {note(roles, std::nullopt, role)}},
      {"INSERT INTO user_roles (user_id, role_id) VALUES ('" + user.to_string() + "', '" +
           role.to_string() + "')",
       {note(user_roles, std::nullopt, role, std::nullopt, user)}},
      {"UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = now() WHERE id = '" +
           session.to_string() + "'",
       {note(jwt_tokens, std::nullopt, session, std::nullopt, user)}},
      {"UPDATE system_clients SET enabled = FALSE WHERE id = '" + system_client.to_string() + "'",
       {note(system_clients, team, system_client)}},
      {"UPDATE system_client_tokens SET is_revoked = TRUE WHERE id = '" + system_token.to_string() +
           "'",
       {note(system_client_tokens, team, system_token)}},
      {"INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned) "
       "VALUES ('visitor-1', '" +
           feature.to_string() + "', '" + environment.to_string() + "', TRUE)",
       {note(user_flag_assignments, team, std::nullopt, feature)}},
      {"INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position) "
       "VALUES ('" +
           pipeline_stage.to_string() + "', '" + pipeline.to_string() + "', '" +
           environment.to_string() + "', 0, 'first')",
       {note(pipeline_stages, team, pipeline_stage)}},
      {"UPDATE jwt_secrets SET revoked_at = now() WHERE id = '" + secret.to_string() + "'",
       {note(jwt_secrets, std::nullopt, secret)}},
      // Last-use times and evaluation counts alone are not changes anybody caches.
      {"UPDATE features SET evaluation_count_7d = 5 WHERE id = '" + feature.to_string() + "'", {}},
      {"UPDATE features SET last_evaluated_at = now(), evaluation_count_30d = 9 WHERE id = '" +
           feature.to_string() + "'",
       {}},
      {"UPDATE users SET last_login = now(), updated_at = now() WHERE id = '" + user.to_string() +
           "'",
       {}},
      {"UPDATE system_clients SET last_used_at = now() WHERE id = '" + system_client.to_string() +
           "'",
       {}},
      {"UPDATE system_client_tokens SET last_used_at = now() WHERE id = '" +
           system_token.to_string() + "'",
       {}},
      // A statement that changes no row says nothing.
      {"UPDATE teams SET description = 'y' WHERE FALSE", {}},
  };
  std::size_t tables_seen = 0;
  std::vector<bool> seen(kWatchedTableCount, false);
  for (const auto& test : cases) {
    run(test.change);
    EXPECT_THAT(recorder_.take(), UnorderedElementsAreArray(test.expected)) << test.change;
    for (const auto& expected : test.expected) {
      const auto index = static_cast<std::size_t>(expected.table);
      if (!seen[index]) ++tables_seen;
      seen[index] = true;
    }
  }
  EXPECT_EQ(tables_seen, kWatchedTableCount) << "a watched table has no case above";
}

// One statement over many rows sends one note per row, all there when it returns; a delete
// names the rows it removed.
TEST_F(ChangeFeedTest, BulkStatementsNameEveryRow) {
  const Uuid team = add_team("core");
  const Uuid context = add_context(team, "beta");
  recorder_.take();
  run("INSERT INTO context_entries (id, context_id, value) "
      "SELECT gen_random_uuid(), $1, 'v' || n FROM generate_series(1, 500) AS n",
      context);
  const auto inserted = recorder_.take();
  EXPECT_EQ(inserted.size(), 500u);
  run("DELETE FROM context_entries WHERE context_id = $1", context);
  auto deleted = recorder_.take();
  EXPECT_THAT(deleted, UnorderedElementsAreArray(inserted));
}

// A transaction's changes reach the feed only when it commits, and before commit() returns.
TEST_F(ChangeFeedTest, OnlyCommittedTransactionsAreHandedOn) {
  const Uuid team = add_team("core");
  const Uuid other = add_team("edge");
  recorder_.take();
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'gone' WHERE id = $1", other));
    // Dropped without commit: rolled back.
  }
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'kept' WHERE id = $1", team));
  EXPECT_THAT(recorder_.take(), IsEmpty()) << "handed on before the commit";
  ASSERT_TRUE(tx->commit());
  // Notes arrive in commit order, so the rolled-back change would have come first.
  EXPECT_THAT(recorder_.take(), ElementsAre(note(WatchedTable::teams, team, team)));
}

// A prepared statement that writes is followed by the fence as any other: its change has
// reached the feed when it returns on its own, and when its transaction's commit returns.
TEST_F(ChangeFeedTest, APreparedStatementThatWritesIsFencedAsAnyOther) {
  constexpr PreparedStatement kDescribeTeam{
      .name = "change_feed_test_describe_team",
      .sql = "UPDATE teams SET description = $2 WHERE id = $1"};
  const Uuid team = add_team("core");
  recorder_.take();
  ASSERT_TRUE(pool_->exec_prepared(kDescribeTeam, team, "alone"));
  EXPECT_THAT(recorder_.take(), ElementsAre(note(WatchedTable::teams, team, team)));

  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec_prepared(kDescribeTeam, team, "in a transaction"));
  ASSERT_TRUE(tx->commit());
  EXPECT_THAT(recorder_.take(), ElementsAre(note(WatchedTable::teams, team, team)));
}

// A savepoint rolled back takes its changes with it, and the transaction's other changes
// still arrive before commit() returns.
TEST_F(ChangeFeedTest, RolledBackSavepointsAreNotHandedOn) {
  const Uuid team = add_team("core");
  const Uuid other = add_team("edge");
  recorder_.take();
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec("SAVEPOINT undone"));
  ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'gone' WHERE id = $1", other));
  ASSERT_TRUE(tx->exec("ROLLBACK TO SAVEPOINT undone"));
  ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'kept' WHERE id = $1", team));
  ASSERT_TRUE(tx->commit());
  EXPECT_THAT(recorder_.take(), ElementsAre(note(WatchedTable::teams, team, team)));
}

// A committed transaction has its subscribers settle on its own thread once its notes are
// handed on, before commit() returns; a statement committed on its own holds its connection
// meanwhile and does not; an ended subscription settles no more.
TEST_F(ChangeFeedTest, ACommitSettlesOnItsOwnThreadAfterItsNotes) {
  const Uuid team = add_team("core");
  std::atomic<int> noted = 0;
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, int>> settles;  // the thread, and the notes by then
  auto subscription = std::make_unique<ChangeFeed::Subscription>(feed_->subscribe(
      [&](std::span<const ChangeNote> notes) { noted += static_cast<int>(notes.size()); }, {},
      [&] {
        std::lock_guard lock(mutex);
        settles.emplace_back(std::this_thread::get_id(), noted.load());
      }));
  const auto settled = [&] {
    std::lock_guard lock(mutex);
    return settles;
  };
  const auto commit_change = [&](std::string_view description) {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec("UPDATE teams SET description = $2 WHERE id = $1", team, description));
    ASSERT_TRUE(tx->commit());
  };

  commit_change("settled");
  EXPECT_THAT(settled(), ElementsAre(std::pair(std::this_thread::get_id(), 1)));

  ASSERT_TRUE(pool_->exec("UPDATE teams SET description = 'alone' WHERE id = $1", team));
  EXPECT_EQ(noted.load(), 2);
  EXPECT_EQ(settled().size(), 1U);

  subscription.reset();
  commit_change("after the end");
  EXPECT_EQ(settled().size(), 1U);
}

// Only a transaction that changed a watched table sends a fence: read-only ones and those
// that wrote elsewhere commit without waiting for the listener.
TEST_F(ChangeFeedTest, OnlyWatchedChangesSendAFence) {
  const Uuid team = add_team("core");
  PGconn* raw = PQconnectdb(database_.url().c_str());
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  PQclear(PQexec(raw, "LISTEN quorvel_fence"));
  const auto fences = [&] {
    int count = 0;
    PQconsumeInput(raw);
    while (PGnotify* notice = PQnotifies(raw)) {
      ++count;
      PQfreemem(notice);
    }
    return count;
  };

  for (const std::string sql :
       {"SELECT * FROM teams WHERE id = $1 FOR UPDATE",
        "UPDATE teams SET name = name WHERE id = $1 AND FALSE",
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) "
        "VALUES ('t', 'team', $1, 'not watched')"}) {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec(sql, team)) << sql;
    ASSERT_TRUE(tx->commit());
  }
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'x' WHERE id = $1", team));
  ASSERT_TRUE(tx->commit());
  // Fences arrive in commit order: any of the others would have come before this one.
  int seen = 0;
  EXPECT_TRUE(eventually([&] { return (seen += fences()) >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen + fences(), 1);
  PQfinish(raw);
}

// Which statements are followed by a fence check: a missed write would leave the writer's own
// caches behind its answer; a read taken for a write costs a round trip.
TEST(StatementMayWrite, NamesTheWritingStatementsAsWords) {
  struct Case {
    std::string_view sql;
    bool writes;
  };
  const Case cases[] = {
      {"INSERT INTO teams (id) VALUES ($1)", true},
      {"update teams set name = $1", true},
      {"WITH gone AS (DELETE FROM clients WHERE id = $1 RETURNING id) SELECT count(*) FROM gone",
       true},
      {"MERGE INTO users u USING x ON u.id = x.id WHEN MATCHED THEN DO NOTHING", true},
      {"SELECT id FROM teams WHERE id = $1 FOR UPDATE", true},
      {"SELECT updated_at, deleted_flag, inserted FROM teams", false},
      {"SELECT u.id FROM users u WHERE u.last_update_by = $1", false},
      {"SELECT 1", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(statement_may_write(test.sql), test.writes) << test.sql;
  }
}

// A lost listening connection makes the feed not live at once (every cache drops everything
// and reads the database), and it is live again once LISTEN is back in place.
TEST_F(ChangeFeedTest, ALostConnectionFallsBackUntilItIsBack) {
  // A long first pause keeps the outage visible.
  restart_listening({.first_retry_pause = 300ms});
  const Uuid team = add_team("core");
  recorder_.take();
  const int first = listener_->backend_pid();
  ASSERT_NE(first, 0);

  const int losses = recorder_.losses();
  terminate_backend(first);
  ASSERT_TRUE(eventually([&] { return !feed_->live(); }));
  EXPECT_EQ(recorder_.losses(), losses + 1);
  EXPECT_EQ(listener_->backend_pid(), 0);
  // A write meanwhile does not wait for a listener that is not there.
  run("UPDATE teams SET description = 'during' WHERE id = $1", team);

  ASSERT_TRUE(eventually([&] { return feed_->live(); }));
  EXPECT_NE(listener_->backend_pid(), first);
  EXPECT_EQ(recorder_.losses(), losses + 1);
  recorder_.take();
  run("UPDATE teams SET description = 'after' WHERE id = $1", team);
  EXPECT_THAT(recorder_.take(), ElementsAre(note(WatchedTable::teams, team, team)));
}

// A fence that does not come back in time drops every cache rather than let the writer's own
// change be missed, and the listener listens again afterwards.
TEST_F(ChangeFeedTest, AFenceThatTimesOutDropsTheCaches) {
  restart_listening({.fence_timeout = 50ms});
  const Uuid team = add_team("core");
  std::atomic<bool> slow{true};
  auto stall = feed_->subscribe(
      [&](std::span<const ChangeNote>) {
        if (slow.exchange(false)) std::this_thread::sleep_for(300ms);
      },
      [] {});
  const int losses = recorder_.losses();
  run("UPDATE teams SET description = 'slow' WHERE id = $1", team);
  EXPECT_EQ(recorder_.losses(), losses + 1);
  EXPECT_TRUE(eventually([&] { return feed_->live(); }));
}

// A process that never listens (tests, or start-up before the listener) never waits on a
// commit, and its feed never becomes live.
TEST_F(ChangeFeedTest, WithoutAListenerCommitsDoNotWait) {
  pool_->set_commit_fence(nullptr);
  listener_->stop();
  EXPECT_FALSE(feed_->live());
  const Uuid team = add_team("core");
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec("UPDATE teams SET description = 'x' WHERE id = $1", team));
  ASSERT_TRUE(tx->commit());
  EXPECT_THAT(recorder_.take(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::db::change_feed_test
