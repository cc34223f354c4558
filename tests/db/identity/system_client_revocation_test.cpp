// Revoking a system-client token by id inside the caller's transaction, with its activity
// record, and the reads and touches of the client and token stores, against the real schema.
#include "database/identity/system_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "crypto/hash.hpp"
#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::system_client_revocation_test {
namespace {

using db::SystemClientActor;

// Gives each test a migrated database with one team, one client, its shadow user, one person and
// one live token. Tests call the store functions and then read the rows back through scalar() and
// the activity search, so that what a call returns and what it stored are checked apart. Most
// revocations go through revoke(), which commits; the test of an abandoned transaction calls the
// function itself.
class SystemClientStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    ASSERT_TRUE(pool) << pool.error().debug();
    pool_ = *pool;
    activities_ = std::make_unique<db::ActivityLogRepository>(pool_);
    team_ = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'Platform', '')", team_);
    // The client and its shadow user share this id, which is what lets client_ stand as the actor
    // in the logout test.
    client_ = Uuid::v4();
    run("INSERT INTO system_clients (id, team_id, name, expires_at) "
        "VALUES ($1, $2, 'ci-bot', now() + interval '30 days')",
        client_, team_);
    // The client's shadow user, and a person; activity actors must be users.
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email, "
        "auth_source) VALUES ($1, $2, 'x', 'ci-bot', 'Automation', $3, 'system')",
        client_, "system_client_" + client_.to_string(),
        "system-client-" + client_.to_string() + "@example.invalid");
    alice_ = Uuid::v4();
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
        "VALUES ($1, 'alice', 'x', 'Alice', 'A', 'alice@example.com')",
        alice_);
    // Only the hash is stored. Tests that look the token up by hash compute it again from the same
    // text.
    token_ = insert_token("deploy", crypto::sha256_hex("token-one"));
  }

  // ASSERT_TRUE leaves only this function. A failed statement marks the test as failed, but the
  // caller goes on with its next line.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome) << sql << ": " << outcome.error().debug();
  }

  // Returns the first column of the first row. No row, a NULL and a failed statement all give
  // nullopt, though a failure also marks the test; a caller that needs a value has to check for
  // it.
  template <class... Args>
  std::optional<std::string> scalar(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    EXPECT_TRUE(outcome) << sql << ": " << (outcome ? "" : outcome.error().debug());
    if (!outcome || outcome->empty() || (*outcome)[0][0].is_null()) return std::nullopt;
    return std::string((*outcome)[0][0].c_str());
  }

  // Adds a live token of client_ that expires in a day. The order of its two scopes matters, as a
  // later test compares them as a list.
  Uuid insert_token(std::string_view name, std::string_view hash) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO system_client_tokens (id, system_client_id, token_hash, name, scopes, "
        "expires_at) VALUES ($1, $2, $3, $4, ARRAY['evaluate', 'flag:write'], "
        "now() + interval '1 day')",
        id, client_, hash, name);
    return id;
  }

  // Revokes in a transaction of its own and commits.
  Result<bool> revoke(const std::optional<SystemClientActor>& actor, const Uuid& token_id,
                      bool via_logout) {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx) << (tx ? "" : tx.error().debug());
    if (!tx) return std::unexpected(tx.error());
    // The result has three outcomes: true for a token revoked now, false for nothing to revoke,
    // and an error. The first two are committed; an error drops the transaction.
    auto revoked =
        db::revoke_system_client_token_by_id(actor, *tx, *activities_, token_id, via_logout);
    if (revoked) {
      auto committed = tx->commit();
      EXPECT_TRUE(committed) << (committed ? "" : committed.error().debug());
    }
    return revoked;
  }

  // Searches by type only, so it sees the records of all actors, including those without one.
  std::vector<db::ActivityLog> revocation_records() {
    auto found = activities_->search_activities(
        {.activity_types = std::vector<std::string>{"system_client_token_revoked"}});
    EXPECT_TRUE(found) << (found ? "" : found.error().debug());
    // A failed search has already been reported above and continues as an empty list.
    return found.value_or(std::vector<db::ActivityLog>{});
  }

  // Declared first and therefore destroyed last, after the repository and the pool handle that use
  // the database.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::ActivityLogRepository> activities_;
  Uuid team_;
  Uuid client_;
  Uuid alice_;
  Uuid token_;
};

// Lets a test pin down exactly which fields the metadata has, without repeating their values.
std::set<std::string> keys_of(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST_F(SystemClientStoreTest, RevokingTwiceRevokesOnceAndRecordsOnce) {
  const SystemClientActor actor{alice_, "alice"};
  auto first = revoke(actor, token_, false);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(*first);
  // Kept as text for comparison after the second call, which must not move the time of the first
  // revocation.
  const auto revoked_at =
      scalar("SELECT revoked_at::text FROM system_client_tokens WHERE id = $1", token_);
  // Without this check two missing times would compare equal further down and the test would pass
  // for nothing.
  ASSERT_TRUE(revoked_at.has_value());
  EXPECT_EQ(scalar("SELECT is_revoked::text FROM system_client_tokens WHERE id = $1", token_),
            "true");

  auto second = revoke(actor, token_, false);
  ASSERT_TRUE(second) << second.error().debug();
  // Revoking a revoked token is a success that did nothing, not an error.
  EXPECT_FALSE(*second);
  EXPECT_EQ(scalar("SELECT revoked_at::text FROM system_client_tokens WHERE id = $1", token_),
            revoked_at);

  const auto records = revocation_records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.entity_type, "system_client");
  EXPECT_EQ(record.entity_id, client_.to_string());
  EXPECT_EQ(record.actor_id, actor.user_id);
  EXPECT_EQ(record.actor_name, "alice");
  EXPECT_EQ(record.description, "Revoked token 'deploy' of system client 'ci-bot'");
  ASSERT_TRUE(record.metadata.has_value());
  // Compares the whole object, so an extra key such as "via" would fail here.
  EXPECT_EQ(*record.metadata, (nlohmann::json{{"token_id", token_.to_string()},
                                              {"token_name", "deploy"},
                                              {"system_client_id", client_.to_string()},
                                              {"system_client_name", "ci-bot"},
                                              {"team_id", team_.to_string()}}));
  // The activity is owned by the client's team.
  EXPECT_EQ(record.team_id, team_);
}

TEST_F(SystemClientStoreTest, UnknownTokenIsNothingToRevoke) {
  // A random id matches no token. The result is the same false as for a token already revoked, so
  // a caller cannot tell the two apart.
  auto revoked = revoke(std::nullopt, Uuid::v4(), false);
  ASSERT_TRUE(revoked) << revoked.error().debug();
  EXPECT_FALSE(*revoked);
  EXPECT_TRUE(revocation_records().empty());
  // The token that does exist stays live.
  EXPECT_EQ(scalar("SELECT is_revoked::text FROM system_client_tokens WHERE id = $1", token_),
            "false");
}

TEST_F(SystemClientStoreTest, LogoutRevocationNamesTheClientFirstAndSaysVia) {
  // The client acts on its own token, under the id of its shadow user.
  const SystemClientActor self{client_, "ci-bot"};
  auto revoked = revoke(self, token_, true);
  ASSERT_TRUE(revoked) << revoked.error().debug();
  EXPECT_TRUE(*revoked);

  const auto records = revocation_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description,
            "System client 'ci-bot' logged out and revoked its token 'deploy'");
  EXPECT_EQ(records[0].entity_type, "system_client");
  EXPECT_EQ(records[0].entity_id, client_.to_string());
  ASSERT_TRUE(records[0].metadata.has_value());
  // Against an ordinary revocation the logout adds just "via"; the other five keys are the same.
  EXPECT_EQ(keys_of(*records[0].metadata),
            (std::set<std::string>{"token_id", "token_name", "via", "system_client_id",
                                   "system_client_name", "team_id"}));
  EXPECT_EQ(records[0].metadata->at("via"), "logout");
}

TEST_F(SystemClientStoreTest, RevocationWithoutActorRecordsNoActor) {
  auto revoked = revoke(std::nullopt, token_, false);
  ASSERT_TRUE(revoked) << revoked.error().debug();
  EXPECT_TRUE(*revoked);
  const auto records = revocation_records();
  ASSERT_EQ(records.size(), 1u);
  // Id and name are both absent, not filled with a placeholder. The record is still written.
  EXPECT_FALSE(records[0].actor_id.has_value());
  EXPECT_FALSE(records[0].actor_name.has_value());
  EXPECT_FALSE(records[0].metadata->contains("via"));
}

TEST_F(SystemClientStoreTest, AbandonedTransactionUndoesRevocationAndRecord) {
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().debug();
    auto revoked =
        db::revoke_system_client_token_by_id(std::nullopt, *tx, *activities_, token_, false);
    ASSERT_TRUE(revoked) << revoked.error().debug();
    // The answer is already true before any commit, so a caller must not take it as final until
    // its transaction has ended well.
    EXPECT_TRUE(*revoked);
  }  // dropped without commit
  EXPECT_EQ(scalar("SELECT is_revoked::text FROM system_client_tokens WHERE id = $1", token_),
            "false");
  // The record goes with the revocation because both were written through the caller's
  // transaction. Written on a connection of its own, it would have outlived the rollback and
  // reported a revocation that never took hold.
  EXPECT_TRUE(revocation_records().empty());
}

TEST_F(SystemClientStoreTest, FetchLocksTheClientRowUntilTheTransactionEnds) {
  // Stays open to the end of the test, as its lock is what the second transaction has to run into.
  auto holder = pool_->begin();
  ASSERT_TRUE(holder) << holder.error().debug();
  auto client = db::fetch_system_client_row(*holder, client_);
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_EQ(client->name, "ci-bot");
  EXPECT_EQ(client->team_id, team_);

  // A second transaction cannot take the same lock while the first holds it.
  auto other = pool_->begin();
  ASSERT_TRUE(other) << other.error().debug();
  // NOWAIT turns the wait into an immediate error. A plain FOR UPDATE would hang, because the
  // holder is released only when this same test returns.
  auto blocked =
      other->exec("SELECT id FROM system_clients WHERE id = $1 FOR UPDATE NOWAIT", client_);
  EXPECT_FALSE(blocked.has_value());
}

TEST_F(SystemClientStoreTest, FetchOfUnknownClientIsNotFoundWithItsId) {
  const Uuid missing = Uuid::v4();
  auto client = db::fetch_system_client_row(*pool_, missing);
  ASSERT_FALSE(client.has_value());
  // The error carries the id that was asked for, so the comparison would fail on a not-found error
  // for another id.
  EXPECT_EQ(client.error(), ServiceError::not_found(missing));
}

TEST_F(SystemClientStoreTest, ActivityMetadataThatIsNoObjectIsStoredUnchanged) {
  auto client = db::fetch_system_client_row(*pool_, client_);
  ASSERT_TRUE(client) << client.error().debug();
  // An array has no keys to which client fields could be added, so it has to come back exactly as
  // it was passed.
  auto recorded =
      db::record_system_client_activity(*pool_, *activities_, "system_client_updated", *client,
                                        std::nullopt, "Updated", nlohmann::json::array({1, 2}));
  ASSERT_TRUE(recorded) << recorded.error().debug();
  auto found = activities_->search_activities(
      {.activity_types = std::vector<std::string>{"system_client_updated"}});
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].metadata, nlohmann::json::array({1, 2}));
}

TEST_F(SystemClientStoreTest, RevokeTokenRowReturnsTheRevokedRowOnce) {
  // This call works on the token row alone: it takes neither an actor nor the activity repository.
  // The row it returns already shows the state after the change.
  auto revoked = db::revoke_token_row(*pool_, token_);
  ASSERT_TRUE(revoked) << revoked.error().debug();
  ASSERT_TRUE(revoked->has_value());
  EXPECT_EQ((*revoked)->id, token_);
  EXPECT_TRUE((*revoked)->is_revoked);
  EXPECT_TRUE((*revoked)->revoked_at.has_value());
  EXPECT_EQ((*revoked)->scopes, (std::vector<std::string>{"evaluate", "flag:write"}));

  // The second call succeeds with an empty optional, which is how a caller learns that somebody
  // else revoked the token first.
  auto again = db::revoke_token_row(*pool_, token_);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(again->has_value());
}

TEST_F(SystemClientStoreTest, TokenByHashIncludesRevokedRowsAndKeepsScopeOrder) {
  db::SystemClientTokenRepository tokens(pool_);
  const std::string hash = crypto::sha256_hex("token-two");
  const Uuid id = insert_token("second", hash);
  // The scopes stand in reverse alphabetical order, so a read that sorted them would be noticed.
  run("UPDATE system_client_tokens SET scopes = ARRAY['metrics:write', 'code_refs:write', "
      "'admin:read'], is_revoked = TRUE, revoked_at = now() WHERE id = $1",
      id);

  auto found = tokens.get_by_hash(hash);
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, id);
  EXPECT_EQ((*found)->system_client_id, client_);
  EXPECT_EQ((*found)->name, "second");
  // The lookup does not filter out revoked tokens. Whoever uses it to admit a token has to look at
  // is_revoked.
  EXPECT_TRUE((*found)->is_revoked);
  EXPECT_EQ((*found)->scopes,
            (std::vector<std::string>{"metrics:write", "code_refs:write", "admin:read"}));

  auto missing = tokens.get_by_hash(crypto::sha256_hex("no such token"));
  ASSERT_TRUE(missing) << missing.error().debug();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SystemClientStoreTest, EmptyScopeListDecodesAsEmpty) {
  db::SystemClientTokenRepository tokens(pool_);
  // An array with no elements, which differs from NULL and has to decode to an empty list.
  run("UPDATE system_client_tokens SET scopes = '{}' WHERE id = $1", token_);
  auto found = tokens.get_by_hash(crypto::sha256_hex("token-one"));
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE((*found)->scopes.empty());
}

TEST_F(SystemClientStoreTest, ClientByIdAndItsAbsence) {
  db::SystemClientRepository clients(pool_);
  auto client = clients.get_by_id(client_);
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_EQ(client->id, client_);
  // The fixture's insert does not mention this column, so the value is the default of the schema.
  EXPECT_TRUE(client->enabled);
  // The description and the time of last use were never set, and their NULLs arrive as empty
  // optionals.
  EXPECT_FALSE(client->description.has_value());
  EXPECT_FALSE(client->last_used_at.has_value());

  const Uuid missing = Uuid::v4();
  auto none = clients.get_by_id(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
}

TEST_F(SystemClientStoreTest, TouchesSetLastUsedButNotTheClientsUpdatedAt) {
  // Puts the time a day back, so that a touch which renewed it would show as a clear difference.
  run("UPDATE system_clients SET updated_at = now() - interval '1 day' WHERE id = $1", client_);
  const auto updated_before =
      scalar("SELECT updated_at::text FROM system_clients WHERE id = $1", client_);

  db::SystemClientRepository clients(pool_);
  db::SystemClientTokenRepository tokens(pool_);
  auto touched_client = clients.touch_last_used(client_);
  ASSERT_TRUE(touched_client) << touched_client.error().debug();
  // The value is the number of rows changed.
  EXPECT_EQ(*touched_client, 1u);
  // The token is touched by its hash, while the client is touched by its id.
  auto touched_token = tokens.touch_last_used(crypto::sha256_hex("token-one"));
  ASSERT_TRUE(touched_token) << touched_token.error().debug();
  EXPECT_EQ(*touched_token, 1u);

  // The exact time of the touch is unknown, so any time within the last minute is accepted. Before
  // the touch the column was NULL, for which this query gives no "true".
  EXPECT_EQ(scalar("SELECT (last_used_at > now() - interval '1 minute')::text "
                   "FROM system_clients WHERE id = $1",
                   client_),
            "true");
  EXPECT_EQ(scalar("SELECT updated_at::text FROM system_clients WHERE id = $1", client_),
            updated_before);
  EXPECT_EQ(scalar("SELECT (last_used_at > now() - interval '1 minute')::text "
                   "FROM system_client_tokens WHERE id = $1",
                   token_),
            "true");

  auto nobody = clients.touch_last_used(Uuid::v4());
  ASSERT_TRUE(nobody) << nobody.error().debug();
  // An unknown client is no error here, just zero rows, unlike get_by_id(), which answers not
  // found.
  EXPECT_EQ(*nobody, 0u);
}

}  // namespace
}  // namespace quorvel::system_client_revocation_test
