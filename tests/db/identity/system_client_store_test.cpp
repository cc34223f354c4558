// Writing system clients with their shadow users, their tokens, the team's client list, and the
// reading service over them, against the real schema.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/identity/system_client.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/system_client.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::system_client_store_test {
namespace {

using std::chrono::hours;

// Fixture for the tests of system clients. A client's rows must be written inside a transaction,
// so the helpers below open one, write and commit, after which the repositories and the plain SQL
// checks can see the rows through the pool. Some tests count whole tables, so they need a database
// that starts without system clients.
class SystemClientRepositoryTest : public ::testing::Test {
 protected:
  // Connecting here rather than in a member initializer lets a failure be reported with its error
  // text, and a fatal failure in SetUp keeps the test body from running. Two teams are needed
  // because client names clash only within one team and a team's list must leave out the other's
  // clients.
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    ASSERT_TRUE(pool) << pool.error().debug();
    pool_ = *pool;
    team_ = add_team("Platform");
    other_team_ = add_team("Payments");
  }

  Uuid add_team(std::string_view name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, name);
    return id;
  }

  // ASSERT_TRUE returns from the enclosing function, which must therefore be void. It leaves only
  // this helper, so after a failed statement the calling test is marked as failed but goes on.
  // Statements go through the pool, not through a transaction the test holds open.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome) << sql << ": " << outcome.error().debug();
  }

  // Gives the first column of the first row as text, so a count is compared with "2" and not with
  // 2. A failed query, an empty result and a NULL value all give "<null>"; only the failed query
  // also fails the test.
  template <class... Args>
  std::string scalar(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    EXPECT_TRUE(outcome) << sql << ": " << (outcome ? "" : outcome.error().debug());
    if (!outcome || outcome->empty() || (*outcome)[0][0].is_null()) return "<null>";
    return (*outcome)[0][0].c_str();
  }

  // Creates a client in a transaction of its own and commits it.
  Result<db::SystemClientRow> create(const Uuid& team, std::string_view name, bool enabled = true) {
    auto tx = pool_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto client = db::insert_system_client(*tx, team,
                                           {.name = std::string(name),
                                            .description = std::nullopt,
                                            .enabled = enabled,
                                            .expires_at = now() + hours(24)});
    // A refused insert returns before the commit, so the caller gets the insert's own error and
    // nothing is kept.
    if (!client) return client;
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return client;
  }

  // Stores the hash exactly as given and commits, with an expiry one hour ahead, so the token
  // counts as live until a test changes its row. It returns a value, so it can only use EXPECT; a
  // failed insert yields an empty row.
  db::SystemClientTokenRow add_token(const Uuid& client, std::string_view hash,
                                     std::vector<std::string> scopes = {"flag:write", "evaluate"}) {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx);
    auto token = db::insert_system_client_token(*tx, client, hash, "ci", scopes, now() + hours(1));
    EXPECT_TRUE(token) << (token ? "" : token.error().debug());
    EXPECT_TRUE(tx->commit());
    return token.value_or(db::SystemClientTokenRow{});
  }

  // Members are destroyed in reverse order, so pool_ gives up its hold on the pool before db_
  // goes. Keep db_ declared first.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
  Uuid team_;
  Uuid other_team_;
};

TEST_F(SystemClientRepositoryTest, InsertWritesTheClientItsShadowUserAndItsRoles) {
  const auto client = create(team_, "ci-bot");
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_EQ(client->team_id, team_);
  EXPECT_EQ(client->name, "ci-bot");
  EXPECT_TRUE(client->enabled);
  EXPECT_FALSE(client->last_used_at.has_value());

  const std::string id = client->id.to_string();
  // The shadow user has the same id as the client, and its username and email are built from that
  // id. concat_ws skips NULLs, so a NULL in one of the nine columns would shorten the string and
  // fail the comparison. Booleans print as t and f.
  EXPECT_EQ(scalar("SELECT concat_ws('|', username, password_hash, first_name, last_name, email, "
                   "is_admin, enabled, is_temporary_password, auth_source) FROM users "
                   "WHERE id = $1",
                   client->id),
            "system_client_" + id + "|MGMDSS_TNMVJM_CW_DRZCY|ci-bot|Automation|system-client-" +
                id + "@system-clients.invalid|f|t|f|system");
  // The filter is part of the check: a role with an assigning user or another source would drop
  // out of the list. Ordering by role_id keeps the joined text stable.
  EXPECT_EQ(scalar("SELECT string_agg(role_id::text, ',' ORDER BY role_id) FROM user_roles "
                   "WHERE user_id = $1 AND assigned_by IS NULL AND source = 'manual'",
                   client->id),
            "00000000-0000-0000-0000-000000000001,00000000-0000-0000-0000-000000000002");
}

TEST_F(SystemClientRepositoryTest, NameClashesAndMissingTeamsAreTheCallersMistakes) {
  ASSERT_TRUE(create(team_, "ci-bot"));

  // The first client is already committed, so this clash is with a stored row. The error's text
  // names the kind of record, not the name that was taken.
  const auto clash = create(team_, "ci-bot");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(clash.error().text(), "system client");

  const Uuid missing = Uuid::v4();
  // The NotFound error carries the id of the team, since that is what the caller got wrong.
  const auto orphan = create(missing, "ci-bot");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(orphan.error().id(), missing);

  // The same name is free in another team. Of the four attempts in this test two succeed, and both
  // counts being 2 shows that the refused ones left neither a client nor a shadow user behind.
  EXPECT_TRUE(create(other_team_, "ci-bot"));
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE auth_source = 'system'"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM system_clients"), "2");
}

TEST_F(SystemClientRepositoryTest, UpdateAppliesOnlyThePresentFields) {
  const auto client = create(team_, "ci-bot");
  ASSERT_TRUE(client);
  ASSERT_TRUE(create(team_, "taken"));
  // With the stored time a day back, an update that left updated_at alone would return a time
  // before client->updated_at and fail the comparison below.
  run("UPDATE system_clients SET updated_at = now() - interval '1 day' WHERE id = $1", client->id);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);

  // An update without fields is not an error: it returns the row and still moves updated_at
  // forward.
  auto untouched = db::update_system_client_row(*tx, client->id, {});
  ASSERT_TRUE(untouched) << untouched.error().debug();
  EXPECT_EQ(untouched->name, "ci-bot");
  EXPECT_GT(untouched->updated_at, client->updated_at);

  const Timestamp expiry = client->expires_at + hours(48);
  // An absent field keeps its value, while a present one is written even if it is empty or false:
  // the name stays "ci-bot", the description becomes an empty string and not null, and the expiry
  // moves from 24 to 72 hours after creation.
  auto changed = db::update_system_client_row(
      *tx, client->id,
      {.name = std::nullopt, .description = "", .enabled = false, .expires_at = expiry});
  ASSERT_TRUE(changed) << changed.error().debug();
  EXPECT_EQ(changed->name, "ci-bot");
  EXPECT_EQ(changed->description, std::optional<std::string>(""));
  EXPECT_FALSE(changed->enabled);
  EXPECT_EQ(changed->expires_at, expiry);
  ASSERT_TRUE(tx->commit());

  auto tx2 = pool_->begin();
  ASSERT_TRUE(tx2);
  const Uuid missing = Uuid::v4();
  // The missing id has to leave the transaction usable, because the clash is tried in the same
  // one. The clash comes last, as PostgreSQL refuses further statements in a transaction once one
  // has failed.
  auto absent = db::update_system_client_row(*tx2, missing, {.name = "other"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(absent.error().id(), missing);
  auto clash = db::update_system_client_row(*tx2, client->id, {.name = "taken"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(clash.error().text(), "system client");
}

TEST_F(SystemClientRepositoryTest, TokensKeepTheirScopesAndAreListedNewestFirst) {
  const auto client = create(team_, "ci-bot");
  ASSERT_TRUE(client);
  const auto first = add_token(client->id, "hash-one", {"metrics:write", "admin:read"});
  const auto second = add_token(client->id, "hash-two");
  // The scopes come back in the order given, not sorted: "metrics:write" stays ahead of
  // "admin:read".
  EXPECT_EQ(first.scopes, (std::vector<std::string>{"metrics:write", "admin:read"}));
  EXPECT_EQ(first.token_hash, "hash-one");
  EXPECT_FALSE(first.is_revoked);
  // Puts an hour between the two tokens, so the expected order does not rest on the moments
  // between two inserts.
  run("UPDATE system_client_tokens SET created_at = now() - interval '1 hour' WHERE id = $1",
      first.id);

  const db::SystemClientTokenRepository tokens(pool_);
  auto listed = tokens.list_for_client(client->id);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);
  EXPECT_EQ((*listed)[1].id, first.id);

  auto owner = pool_->begin();
  ASSERT_TRUE(owner);
  // There are two layers to the answer: the result tells whether the query worked, the optional
  // inside it whether the token exists. An unknown token is thus an empty optional, not an error.
  auto found = db::find_system_client_of_token(*owner, first.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<Uuid>(client->id));
  auto none = db::find_system_client_of_token(*owner, Uuid::v4());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SystemClientRepositoryTest, RevokingAllCountsLiveTokensAndKeepsEarlierRevocations) {
  const auto client = create(team_, "ci-bot");
  ASSERT_TRUE(client);
  add_token(client->id, "live");
  const auto expired = add_token(client->id, "expired");
  const auto revoked = add_token(client->id, "revoked");
  run("UPDATE system_client_tokens SET expires_at = now() - interval '1 minute' WHERE id = $1",
      expired.id);
  run("UPDATE system_client_tokens SET is_revoked = TRUE, "
      "revoked_at = '2020-01-01 00:00:00+00' WHERE id = $1",
      revoked.id);

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto count = db::revoke_all_system_client_tokens(*tx, client->id);
  ASSERT_TRUE(count) << count.error().debug();
  // The live and the expired token count, since expiry does not make a token revoked. The one
  // revoked earlier does not, and a second call finds nothing left to revoke.
  EXPECT_EQ(*count, 2u);
  auto again = db::revoke_all_system_client_tokens(*tx, client->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  ASSERT_TRUE(tx->commit());
  // The date from 2020 must survive, so revoking all may touch only rows not yet revoked. The
  // "+00" in the text needs a session that runs in UTC.
  EXPECT_EQ(scalar("SELECT revoked_at::text FROM system_client_tokens WHERE id = $1", revoked.id),
            "2020-01-01 00:00:00+00");
  EXPECT_EQ(scalar("SELECT count(*) FROM system_client_tokens WHERE NOT is_revoked"), "0");
}

TEST_F(SystemClientRepositoryTest, TeamListFiltersPagesAndCounts) {
  for (const auto* name : {"alpha", "aXb", "a_b"}) ASSERT_TRUE(create(team_, name));
  ASSERT_TRUE(create(team_, "sleeper", false));
  ASSERT_TRUE(create(other_team_, "elsewhere"));
  // Gives each name in the team its own age, from alpha at four minutes to sleeper at one. Newest
  // first is then sleeper, a_b, aXb, alpha.
  run("UPDATE system_clients SET created_at = now() - (interval '1 minute' * "
      "CASE name WHEN 'alpha' THEN 4 WHEN 'aXb' THEN 3 WHEN 'a_b' THEN 2 ELSE 1 END)");
  const db::SystemClientRepository clients(pool_);

  const auto names = [](const db::SystemClientPage& page) {
    std::vector<std::string> out;
    for (const auto& client : page.items) out.push_back(client.name);
    return out;
  };
  struct Row {
    std::string name;
    std::optional<std::string> search;
    std::optional<bool> enabled;
    std::int64_t offset;
    std::int64_t limit;
    std::vector<std::string> names;
    // Counts every match before paging, so it can be larger than the number of names.
    std::int64_t total;
  };
  // An offset of -5 is raised to 0 and a limit of 0 to 1, which leaves only sleeper. Were '_' a
  // wildcard, "a_b" would also find aXb, and "a%" would find three clients. Three clients are
  // enabled, a_b, aXb and alpha, so skipping one and taking one gives aXb with a total of 3.
  const std::vector<Row> rows = {
      {"everything", std::nullopt, std::nullopt, 0, 100, {"sleeper", "a_b", "aXb", "alpha"}, 4},
      {"raised bounds", std::nullopt, std::nullopt, -5, 0, {"sleeper"}, 4},
      {"past the end", std::nullopt, std::nullopt, 10, 5, {}, 4},
      {"empty search", "", std::nullopt, 0, 100, {"sleeper", "a_b", "aXb", "alpha"}, 4},
      {"underscore is literal", "a_b", std::nullopt, 0, 100, {"a_b"}, 1},
      {"percent is literal", "a%", std::nullopt, 0, 100, {}, 0},
      {"case-insensitive", "ALP", std::nullopt, 0, 100, {"alpha"}, 1},
      {"disabled only", std::nullopt, false, 0, 100, {"sleeper"}, 1},
      {"enabled, second page", std::nullopt, true, 1, 1, {"aXb"}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = clients.list_by_team(team_, row.search, row.enabled, row.offset, row.limit);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(names(*page), row.names);
    EXPECT_EQ(page->total, row.total);
  }
}

TEST_F(SystemClientRepositoryTest, TheReadingServiceParsesIdsAndRefusesMissingClients) {
  const auto client = create(team_, "ci-bot");
  ASSERT_TRUE(client);
  const logic::SystemClientLogic service{db::SystemClientRepository(pool_),
                                         db::SystemClientTokenRepository(pool_)};

  auto malformed = service.get_system_client("abc");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(malformed.error().text().starts_with("Invalid system client id: "))
      << malformed.error().text();
  auto bad_team = service.list_system_clients("abc", std::nullopt, std::nullopt, 0, 10);
  ASSERT_FALSE(bad_team);
  EXPECT_TRUE(bad_team.error().text().starts_with("Invalid team id: "));

  const Uuid missing = Uuid::v4();
  // Listing the tokens of a missing client is NotFound too, unlike a client that exists but has no
  // tokens, which gives an empty list further down.
  for (auto outcome : {service.get_system_client(missing.to_string()).error(),
                       service.list_system_client_tokens(missing.to_string()).error()}) {
    EXPECT_EQ(outcome.kind(), ErrorKind::NotFound);
    EXPECT_EQ(outcome.id(), missing);
  }

  // An id in capitals is accepted, and the answers below carry it in lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  std::string upper = team_.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto listed = service.list_system_clients(upper, std::nullopt, std::nullopt, 0, 10);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].id, client->id.to_string());
  EXPECT_EQ(listed->items[0].team_id, team_.to_string());

  auto none = service.list_system_client_tokens(client->id.to_string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Absent values are shown as null.
  const auto json = logic::to_json(listed->items[0]);
  // The client was created without a description and has never been used, so both fields are
  // absent in the row.
  EXPECT_TRUE(json["description"].is_null());
  EXPECT_TRUE(json["lastUsedAt"].is_null());
}

}  // namespace
}  // namespace quorvel::system_client_store_test
