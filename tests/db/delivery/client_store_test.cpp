// The SDK client store against the real schema: keys kept only as digests, a client and its
// origins written together, reads, filtered lists and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"
#include "database/delivery/client.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::client_store_test {
namespace {

using db::ClientFilter;
using db::ClientType;
using Origins = std::vector<std::string>;

// Exercises the client repository directly and checks its answers against the rows it leaves in
// clients, client_web_origins and feature_evaluations. The fixture sets up two teams, each with
// its own environment, because a client may only use an environment of its own team. Tests create
// clients, act on them through the repository, then read back through it or by plain SQL where the
// repository would hide rows. List results are reduced to their names for comparison. One test
// also holds a row lock from a second connection to force two updates to overlap.
std::vector<std::string> names_of(const std::vector<db::SdkClient>& clients) {
  std::vector<std::string> names;
  for (const auto& client : clients) names.push_back(client.name);
  return names;
}

class ClientStoreTest : public testing::FeatureDatabaseTest {
 protected:
  // The environment belongs to team_. To create a client for other_team_, a caller must replace
  // environment_id with other_environment_, or the creation fails with a database error.
  db::NewSdkClient new_client(std::string name, ClientType type = ClientType::Backend,
                              std::optional<Origins> origins = std::nullopt) {
    return db::NewSdkClient{.name = std::move(name),
                            .description = std::nullopt,
                            .web_origins = std::move(origins),
                            .environment_id = environment_,
                            .enabled = true,
                            .client_type = type};
  }

  db::CreatedSdkClient create(std::string name, ClientType type = ClientType::Backend,
                              std::optional<Origins> origins = std::nullopt) {
    auto created = clients_.create_client(team_, new_client(std::move(name), type, origins));
    // The check is non-fatal because the function returns a value; a failed creation is reported
    // here and the caller receives an empty client.
    EXPECT_TRUE(created) << created.error().debug();
    return created.value_or(db::CreatedSdkClient{});
  }

  // Counts the table's rows directly, including those that a read of a Backend client leaves out.
  long origin_rows(const Uuid& client) {
    return count("SELECT COUNT(*) FROM client_web_origins WHERE client_id = $1", client);
  }

  // Waits until a statement of this database waits for a lock.
  void await_lock_waiter() {
    // At most 2000 rounds with a pause of 5 ms, so it gives up after 10 seconds at the earliest.
    for (int i = 0; i < 2000; ++i) {
      // The filter on the current database keeps lock waits in other databases of the same server
      // from ending the wait too early.
      if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                "datname = current_database()") > 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL returns from this function only, which must be void for that; the calling test goes on.
    FAIL() << "no statement came to wait for a lock";
  }

  Uuid team_ = add_team("platform");
  Uuid other_team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "production");
  // It has the same name as the first team's environment, so the two can be told apart only by id
  // and team.
  Uuid other_environment_ = add_environment(other_team_, "production");
  db::ClientRepository clients_{pool_};
};

TEST_F(ClientStoreTest, CreationStoresOnlyTheDigestOfTheKeyItHandsBack) {
  const auto created = create("mobile");
  // The clear key is a member of the creation result, beside the client record, which carries only
  // the digest.
  const std::string& key = created.api_key;
  ASSERT_EQ(key.size(), 48u);
  EXPECT_EQ(created.client.api_key_hash, crypto::sha256_hex(key));
  // The row is read by SQL as well, so the check does not rest on the record that the repository
  // returned.
  EXPECT_EQ(scalar("SELECT api_key_hash FROM clients WHERE id = $1", created.client.id),
            crypto::sha256_hex(key));
  // The clear key is nowhere in the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients c WHERE strpos(c::text, $1) > 0", key), 0);

  // Every client gets a key of its own.
  const auto second = create("web");
  EXPECT_NE(second.api_key, key);
  EXPECT_NE(second.client.api_key_hash, created.client.api_key_hash);

  auto read = clients_.get_client(created.client.id);
  ASSERT_TRUE(read) << read.error().debug();
  // The record handed back by creation must equal a fresh read in full, not just in the members
  // checked below.
  EXPECT_EQ(*read, created.client);
  EXPECT_EQ(read->team_id, team_);
  EXPECT_EQ(read->environment_id, environment_);
}

TEST_F(ClientStoreTest, CreationRefusesATakenNameBeforeWritingAnything) {
  create("Mobile");
  // Exact comparison: another letter case is another name, and another team may use it.
  create("mobile");
  // The lambda builds the request in place, with the environment moved to the other team so that
  // only the repeated name is under test.
  ASSERT_TRUE(clients_.create_client(other_team_, [&] {
    auto client = new_client("Mobile");
    client.environment_id = other_environment_;
    return client;
  }()));

  auto clash = clients_.create_client(team_, new_client("Mobile"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(clash.error().text(), "Client with same name in team");
  // The three are "Mobile" and "mobile" in the first team and "Mobile" in the other; the refused
  // one left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 3);
}

// Each case fails on a different rule, and the tables are counted only after all of them, so a row
// left by any one would show.
TEST_F(ClientStoreTest, AFailedCreationLeavesNoHalfMadeClient) {
  struct Case {
    std::string_view name;
    db::NewSdkClient client;
    ErrorKind kind;
  };
  // The client itself is valid and only its second origin clashes with the first, so the client
  // must be undone together with its origins.
  auto repeated_origin =
      new_client("spa", ClientType::Web, Origins{"https://a.test", "https://a.test"});
  auto foreign_environment = new_client("foreign");
  foreign_environment.environment_id = other_environment_;
  auto missing_environment = new_client("nowhere");
  missing_environment.environment_id = Uuid::v4();

  // A repeated origin is reported as a record that already exists, while an environment that is
  // foreign or missing comes back as a general database error.
  const Case cases[] = {
      {"an origin listed twice", repeated_origin, ErrorKind::RecordAlreadyExists},
      {"an environment of another team", foreign_environment, ErrorKind::DatabaseError},
      {"an environment that does not exist", missing_environment, ErrorKind::DatabaseError},
  };
  for (const auto& c : cases) {
    auto created = clients_.create_client(team_, c.client);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind(), c.kind) << c.name << ": " << created.error().debug();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_web_origins"), 0);

  // The environment exists here but the team does not, which is also a general database error.
  const auto missing_team = clients_.create_client(Uuid::v4(), new_client("orphan"));
  ASSERT_FALSE(missing_team);
  EXPECT_EQ(missing_team.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(ClientStoreTest, OnlyWebClientsHaveOriginsAndThoseComeSorted) {
  const auto web = create("spa", ClientType::Web, Origins{"https://b.test", "https://a.test"});
  // The origins were given as b, a and come back as a, b, already in the answer to the creation.
  EXPECT_EQ(web.client.web_origins, Origins({"https://a.test", "https://b.test"}));

  // A Backend client's given origins are not stored.
  const auto backend = create("api", ClientType::Backend, Origins{"https://c.test"});
  // No list at all, as opposed to an empty one, is how a Backend client is told from a Web client
  // without origins.
  EXPECT_FALSE(backend.client.web_origins.has_value());
  EXPECT_EQ(origin_rows(backend.client.id), 0);

  // Rows that a Backend client holds anyway are not read; a Web client without rows has an
  // empty list.
  run("INSERT INTO client_web_origins (id, client_id, origin) VALUES ($1, $2, 'https://x.test')",
      Uuid::v4(), backend.client.id);
  const auto bare = create("bare", ClientType::Web);
  EXPECT_EQ(bare.client.web_origins, Origins{});

  struct Case {
    Uuid id;
    std::optional<Origins> origins;
  };
  // The three states are a Web client with origins, a Backend client whose stored row is ignored,
  // and a Web client with none. The list below must agree with these single reads.
  for (const auto& c : {Case{web.client.id, Origins{"https://a.test", "https://b.test"}},
                        Case{backend.client.id, std::nullopt}, Case{bare.client.id, Origins{}}}) {
    auto read = clients_.get_client(c.id);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->web_origins, c.origins) << read->name;
  }
  auto listed = clients_.list_team_clients(team_, {});
  ASSERT_TRUE(listed) << listed.error().debug();
  // This check is fatal because the lines after it index the list by position and rely on this
  // order.
  ASSERT_EQ(names_of(*listed), std::vector<std::string>({"api", "bare", "spa"}));
  EXPECT_FALSE((*listed)[0].web_origins.has_value());
  EXPECT_EQ((*listed)[1].web_origins, Origins{});
  EXPECT_EQ((*listed)[2].web_origins, Origins({"https://a.test", "https://b.test"}));
}

TEST_F(ClientStoreTest, ReadsChangesAndDeletionsOfAMissingClientAreNotFound) {
  const Uuid missing = Uuid::v4();
  auto read = clients_.get_client(missing);
  ASSERT_FALSE(read);
  // The whole error is compared, so it must have been built for the very id that was asked for.
  EXPECT_EQ(read.error(), ServiceError::not_found(missing));
  auto updated = clients_.update_client(missing, {.name = "x"});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), ServiceError::not_found(missing));
  auto deleted = clients_.delete_client(missing);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), ServiceError::not_found(missing));
}

TEST_F(ClientStoreTest, UpdateMergesThePresentMembersAndReplacesGivenOrigins) {
  auto web = create("spa", ClientType::Web, Origins{"https://a.test"});
  // The description is set by SQL because new_client leaves it empty, and an update that cleared
  // it would otherwise go unnoticed.
  run("UPDATE clients SET description = 'kept' WHERE id = $1", web.client.id);

  // Nothing given: the row is rewritten with its own values, origins untouched.
  auto same = clients_.update_client(web.client.id, {});
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_EQ(same->name, "spa");
  EXPECT_EQ(same->description, std::optional<std::string>("kept"));
  EXPECT_EQ(same->web_origins, Origins{"https://a.test"});
  EXPECT_EQ(same->api_key_hash, web.client.api_key_hash);

  auto changed = clients_.update_client(web.client.id,
                                        {.name = "spa-2",
                                         .web_origins = Origins{"https://c.test", "https://b.test"},
                                         .enabled = false});
  ASSERT_TRUE(changed) << changed.error().debug();
  EXPECT_EQ(changed->name, "spa-2");
  EXPECT_FALSE(changed->enabled);
  EXPECT_EQ(changed->description, std::optional<std::string>("kept"));
  EXPECT_EQ(changed->web_origins, Origins({"https://b.test", "https://c.test"}));

  // Turned Backend without origins: the rows stay but are not read; back to Web they are.
  auto backend = clients_.update_client(web.client.id, {.client_type = ClientType::Backend});
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->web_origins.has_value());
  // Both rows outlive the change of type, which is why the switch back to Web can bring the
  // origins back without being given any.
  EXPECT_EQ(origin_rows(web.client.id), 2);
  auto again = clients_.update_client(web.client.id, {.client_type = ClientType::Web});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->web_origins, Origins({"https://b.test", "https://c.test"}));

  // An empty list removes every origin.
  auto emptied = clients_.update_client(web.client.id, {.web_origins = Origins{}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->web_origins, Origins{});
  EXPECT_EQ(origin_rows(web.client.id), 0);
}

TEST_F(ClientStoreTest, AFailedUpdateLeavesTheClientAndItsOriginsAsTheyWere) {
  auto web = create("spa", ClientType::Web, Origins{"https://a.test"});
  create("taken");

  // The new name is acceptable and the repeated origin is not. Since both belong to one update,
  // the name must not survive the failure.
  auto repeated = clients_.update_client(
      web.client.id,
      {.name = "renamed", .web_origins = Origins{"https://b.test", "https://b.test"}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), ServiceError::already_exists("record"));

  // The other way round: the origin is fine and the name is taken by the second client, so the old
  // origin list must still be there.
  auto clash = clients_.update_client(web.client.id,
                                      {.name = "taken", .web_origins = Origins{"https://z.test"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), ServiceError::already_exists("record"));

  auto read = clients_.get_client(web.client.id);
  ASSERT_TRUE(read);
  // Comparing with the record from creation covers the name, the origins and the remaining members
  // in one step.
  EXPECT_EQ(*read, web.client);
}

TEST_F(ClientStoreTest, ConcurrentPartialUpdatesKeepEachOthersChanges) {
  auto client = create("mobile");
  // A change of the name holds the row while a change of the enabled flag starts.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The row lock is held until the commit below, so the other update cannot get past this row
  // before then.
  ASSERT_TRUE(tx->exec("SELECT 1 FROM clients WHERE id = $1 FOR UPDATE", client.client.id));
  ASSERT_TRUE(tx->exec("UPDATE clients SET name = 'renamed' WHERE id = $1", client.client.id));
  // std::launch::async is needed: a deferred task would start only at get(), and the wait for a
  // blocked statement would find none.
  auto disabling = std::async(std::launch::async, [&] {
    return clients_.update_client(client.client.id, {.enabled = false});
  });
  // Committing before the other update is blocked would let it run after the rename, and the
  // overlap would go untested.
  await_lock_waiter();
  ASSERT_TRUE(tx->commit());

  auto disabled = disabling.get();
  ASSERT_TRUE(disabled) << disabled.error().debug();
  // An update that merged its change with values read before the lock was free would write back
  // the old name "mobile".
  EXPECT_EQ(disabled->name, "renamed");
  EXPECT_FALSE(disabled->enabled);
}

TEST_F(ClientStoreTest, DeletionTakesTheOriginsAndKeepsTheEvaluationRecords) {
  auto web = create("spa", ClientType::Web, Origins{"https://a.test"});
  auto kept = create("api");
  // The evaluation row is inserted by hand, with the environment id passed as text and the client
  // id as a Uuid.
  run("INSERT INTO feature_evaluations (feature_key, environment_id, client_id, "
      "evaluation_result, evaluation_success) VALUES ('checkout', $1, $2, TRUE, TRUE)",
      environment_.to_string(), web.client.id);

  ASSERT_TRUE(clients_.delete_client(web.client.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE id = $1", web.client.id), 0);
  EXPECT_EQ(origin_rows(web.client.id), 0);
  // The record still holds the id of the deleted client, so the deletion neither removes it nor
  // clears its client_id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE client_id = $1", web.client.id),
            1);
  EXPECT_TRUE(clients_.get_client(kept.client.id));

  // Deleting again is an error, not a silent success.
  auto twice = clients_.delete_client(web.client.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ErrorKind::NotFound);
}

TEST_F(ClientStoreTest, ListsFilterByNameLiterallyAndByEnabledAndType) {
  create("MyApp");
  create("APPLE", ClientType::Web, Origins{"https://apple.test"});
  create("a_c");
  create("abc");
  create("100%");
  auto disabled = create("zeta-app");
  ASSERT_TRUE(clients_.update_client(disabled.client.id, {.enabled = false}));
  // This client's name contains "app" and it is enabled, so it would turn up in several cases
  // below if the team were not applied.
  ASSERT_TRUE(clients_.create_client(other_team_, [&] {
    auto client = new_client("other-app");
    client.environment_id = other_environment_;
    return client;
  }()));

  struct Case {
    std::string_view name;
    ClientFilter filter;
    std::vector<std::string> expected;
  };
  // The name filter matches any part of the name, so "app" finds "zeta-app". Taken as a LIKE
  // wildcard, the underscore in "a_c" would match "abc" too. An empty name filters nothing, and
  // filters given together must all hold.
  const Case cases[] = {
      {"no filter", {}, {"100%", "a_c", "abc", "APPLE", "MyApp", "zeta-app"}},
      {"name in any letter case", {.name = "app"}, {"APPLE", "MyApp", "zeta-app"}},
      {"empty name", {.name = ""}, {"100%", "a_c", "abc", "APPLE", "MyApp", "zeta-app"}},
      {"underscore is no wildcard", {.name = "a_c"}, {"a_c"}},
      {"percent is no wildcard", {.name = "0%"}, {"100%"}},
      {"enabled only", {.name = "app", .enabled = true}, {"APPLE", "MyApp"}},
      {"disabled only", {.enabled = false}, {"zeta-app"}},
      {"web only", {.client_type = ClientType::Web}, {"APPLE"}},
      {"backend and enabled",
       {.enabled = true, .client_type = ClientType::Backend},
       {"100%", "a_c", "abc", "MyApp"}},
  };
  for (const auto& c : cases) {
    auto listed = clients_.list_team_clients(team_, c.filter);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().debug();
    std::vector<std::string> names = names_of(*listed);
    // The database orders names by its collation; compare as sets of names in that order.
    std::vector<std::string> expected = c.expected;
    // Both lists are sorted by byte value, which makes the comparison independent of the
    // database's locale but also leaves the returned order unchecked here.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.name;

    // The count is a separate function that takes the pool directly; running it on the same
    // filters makes sure that lists and totals agree.
    auto counted = db::count_filtered_clients(*pool_, team_, c.filter);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, static_cast<std::int64_t>(c.expected.size())) << c.name;
  }
}

TEST_F(ClientStoreTest, PagesAndWindowsCountEveryMatchingClient) {
  for (std::string name : {"a", "b", "c", "d", "e"}) create(name);
  const ClientFilter all{};

  struct PageCase {
    std::string_view name;
    std::int32_t page;
    std::int32_t size;
    std::vector<std::string> expected;
  };
  // Five clients in pages of 2 give a b, c d and e, so page 4 is empty. In the largest case, (page
  // - 1) × size is about 4.6 × 10^18, which fits in 64 bits but not in 32.
  const PageCase pages[] = {
      {"page 1", 1, 2, {"a", "b"}},
      {"page 0 means page 1", 0, 2, {"a", "b"}},
      {"a negative page means page 1", -3, 2, {"a", "b"}},
      {"last page", 3, 2, {"e"}},
      {"past the end", 4, 2, {}},
      {"page size 0 answers only the total", 1, 0, {}},
      {"negative page size answers only the total", 2, -1, {}},
      {"largest page of largest size", INT32_MAX, INT32_MAX, {}},
  };
  for (const auto& c : pages) {
    auto page = clients_.list_team_clients_page(team_, all, c.page, c.size);
    ASSERT_TRUE(page) << c.name << ": " << page.error().debug();
    EXPECT_EQ(names_of(page->items), c.expected) << c.name;
    // The total stays 5 for empty pages as well, so it cannot be taken from the rows of the page.
    EXPECT_EQ(page->total, 5) << c.name;
  }

  struct WindowCase {
    std::string_view name;
    std::int64_t offset;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Unlike a page size of 0, a limit below 1 is raised to 1 and still gives a client. In the last
  // case the sum of offset and limit would not fit in 64 bits.
  const WindowCase windows[] = {
      {"from the start", 0, 3, {"a", "b", "c"}},
      {"after an offset", 3, 3, {"d", "e"}},
      {"a negative offset counts as 0", -5, 1, {"a"}},
      {"limit 0 gives one client", 1, 0, {"b"}},
      {"a negative limit gives one client", 2, -7, {"c"}},
      {"past the end", 5, 10, {}},
      {"far past the end", INT64_MAX, INT64_MAX, {}},
  };
  for (const auto& c : windows) {
    auto window = clients_.list_team_clients_offset(team_, all, c.offset, c.limit);
    ASSERT_TRUE(window) << c.name << ": " << window.error().debug();
    EXPECT_EQ(names_of(window->items), c.expected) << c.name;
    EXPECT_EQ(window->total, 5) << c.name;
  }

  // The filters apply to the total as to the items.
  auto filtered = clients_.list_team_clients_page(team_, {.name = "e"}, 2, 1);
  ASSERT_TRUE(filtered);
  // Only "e" matches, and page 2 with size 1 starts after it, so the page is empty while the total
  // is 1.
  EXPECT_TRUE(filtered->items.empty());
  EXPECT_EQ(filtered->total, 1);
}

TEST_F(ClientStoreTest, CountsByTeamAndEnabledFlag) {
  create("a");
  auto disabled = create("b");
  ASSERT_TRUE(clients_.update_client(disabled.client.id, {.enabled = false}));
  ASSERT_TRUE(clients_.create_client(other_team_, [&] {
    auto client = new_client("c");
    client.environment_id = other_environment_;
    return client;
  }()));

  struct Case {
    std::optional<Uuid> team;
    std::optional<bool> enabled;
    std::int64_t expected;
  };
  // With a enabled and b disabled in the first team and c in the other, the counts are 3 in all, 2
  // enabled, 2 in the team and 1 of those disabled. An unknown team counts 0 rather than failing.
  for (const auto& c :
       {Case{std::nullopt, std::nullopt, 3}, Case{std::nullopt, true, 2},
        Case{team_, std::nullopt, 2}, Case{team_, false, 1}, Case{Uuid::v4(), std::nullopt, 0}}) {
    auto counted = clients_.count_clients(c.team, c.enabled);
    ASSERT_TRUE(counted) << counted.error().debug();
    EXPECT_EQ(*counted, c.expected);
  }
}

TEST_F(ClientStoreTest, KeysMadeOnATransactionAndARebindServeTheSameStore) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // Takes the open transaction instead of the pool, so a key can be made as part of a larger
  // change. It returns the clear key and its digest as a pair.
  auto key = db::generate_unique_api_key(*tx);
  ASSERT_TRUE(key) << key.error().debug();
  EXPECT_EQ(key->key.size(), 48u);
  EXPECT_EQ(key->digest, crypto::sha256_hex(key->key));

  auto rebound = clients_.rebind();
  auto created = rebound->create_client(team_, new_client("via-rebind"));
  ASSERT_TRUE(created) << created.error().debug();
  // The client made through the rebound repository is looked up through the first one, which shows
  // that they share their data.
  EXPECT_TRUE(clients_.get_client(created->client.id));
}

}  // namespace
}  // namespace quorvel::client_store_test
