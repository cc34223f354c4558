// Credentials in memory: what the caches keep while the change feed is live, which notes and
// revocation announcements drop what, and that nothing is kept (or answered from memory) while
// the feed is down. The feed is played by hand, so these tests do not depend on the listener;
// a row changed behind the feed's back (without a note) shows what memory still answers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/secret_box.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/identity/jwt_secret.hpp"
#include "db/feature_fixture.hpp"
#include "grpc/client_credentials.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "support/encryption_keys.hpp"

namespace quorvel::credential_cache_test {
namespace {

using namespace std::chrono_literals;
using db::ChangeNote;
using db::WatchedTable;

crypto::EncryptionKey test_key() { return testing::make_test_key(7); }

class CredentialCacheTest : public testing::FeatureDatabaseTest {
 protected:
  void SetUp() override { feed_->set_live(true); }

  void note(ChangeNote change) { feed_->dispatch(std::vector<ChangeNote>{change}); }

  db::SdkClient add_client(const Uuid& team, const Uuid& environment, const std::string& name) {
    return add_keyed_client(team, environment, name).client;
  }

  // A session row of `user` with that digest; its id.
  Uuid add_session(const Uuid& user, const std::string& digest,
                   std::string_view lifetime = "1 hour") {
    return Uuid::parse(scalar("INSERT INTO jwt_tokens (user_id, token_hash, expires_at, "
                              "session_started_at) VALUES ($1, $2, now() + $3::interval, now()) "
                              "RETURNING id",
                              user, digest, std::string(lifetime)))
        .value();
  }

  // A system client of `team` with its shadow user row.
  Uuid add_system_client(const Uuid& team, const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ($1, $2, $3, "
        "now() + interval '1 day')",
        id, team, name);
    return id;
  }

  Uuid add_client_token(const Uuid& client, const std::string& digest) {
    return Uuid::parse(scalar("INSERT INTO system_client_tokens (system_client_id, token_hash, "
                              "expires_at, scopes) VALUES ($1, $2, now() + interval '1 day', "
                              "ARRAY['evaluate']) RETURNING id",
                              client, digest))
        .value();
  }

  std::optional<db::TokenClaims> session(const std::string& digest, const Uuid& user) {
    auto found = credentials_.live_session(digest, user);
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::nullopt;
  }

  bool member(const Uuid& user, const Uuid& team) {
    auto found = credentials_.is_team_member(user, team);
    EXPECT_TRUE(found) << found.error().debug();
    return found && *found;
  }

  std::shared_ptr<db::ChangeFeed> feed_ = std::make_shared<db::ChangeFeed>();
  std::shared_ptr<const logic::JwtSecretLogic> secrets_ =
      std::make_shared<const logic::JwtSecretLogic>(db::JwtSecretRepository(pool_, test_key()),
                                                    std::chrono::minutes(15));
  logic::SdkClientCache clients_{pool_, feed_};
  logic::CredentialCache credentials_{pool_, feed_, secrets_};
  Uuid team_ = add_team("ops");
  Uuid environment_ = add_environment(team_, "prod");
};

TEST_F(CredentialCacheTest, SdkClientsComeFromMemoryUntilANoteNamesThem) {
  const auto first = add_client(team_, environment_, "first");
  const auto second = add_client(team_, environment_, "second");
  ASSERT_EQ(clients_.get_client(first.id).value().api_key_hash, first.api_key_hash);
  ASSERT_TRUE(clients_.get_client(second.id));

  // A key rotated behind the feed's back: memory still answers the old digest.
  run("UPDATE clients SET api_key_hash = repeat('a', 64) WHERE id = $1", first.id);
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", second.id);
  EXPECT_EQ(clients_.get_client(first.id).value().api_key_hash, first.api_key_hash);

  // The note of the first client drops that client only.
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = first.id});
  EXPECT_EQ(clients_.get_client(first.id).value().api_key_hash, std::string(64, 'a'));
  EXPECT_TRUE(clients_.get_client(second.id).value().enabled);

  // An origin's note names its client; a note without ids cannot be narrowed.
  note({.table = WatchedTable::client_web_origins, .team_id = team_, .row_id = Uuid::v4()});
  EXPECT_TRUE(clients_.get_client(second.id).value().enabled);
  note({.table = WatchedTable::client_web_origins, .team_id = team_, .row_id = second.id});
  EXPECT_FALSE(clients_.get_client(second.id).value().enabled);
  run("UPDATE clients SET enabled = TRUE WHERE id = $1", second.id);
  note({.table = WatchedTable::clients});
  EXPECT_TRUE(clients_.get_client(second.id).value().enabled);

  // A deleted client: NotFound with its id, never kept.
  run("DELETE FROM clients WHERE id = $1", first.id);
  note({.table = WatchedTable::clients, .row_id = first.id});
  auto gone = clients_.get_client(first.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(CredentialCacheTest, GrpcCallersAreCheckedAgainstTheClientAsTheLastNoteLeftIt) {
  const auto created = add_keyed_client(team_, environment_, "sdk");
  const std::string id = created.client.id.to_string();
  const auto check = [&](const std::string& secret) {
    auto checked = rpc::check_client_credentials(clients_, id, secret);
    return checked ? rpc::RpcStatus{} : checked.error();
  };
  ASSERT_EQ(check(created.api_key), rpc::RpcStatus{});

  // A rotated key: the old one works until the rotation's note, the new one from then on.
  run("UPDATE clients SET api_key_hash = encode(sha256('rotated-key'::bytea), 'hex') "
      "WHERE id = $1",
      created.client.id);
  EXPECT_EQ(check(created.api_key), rpc::RpcStatus{});
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = created.client.id});
  EXPECT_EQ(check(created.api_key),
            (rpc::RpcStatus{rpc::RpcCode::Unauthenticated, "invalid client_secret"}));
  EXPECT_EQ(check("rotated-key"), rpc::RpcStatus{});

  run("UPDATE clients SET enabled = FALSE WHERE id = $1", created.client.id);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = created.client.id});
  EXPECT_EQ(check("rotated-key"),
            (rpc::RpcStatus{rpc::RpcCode::PermissionDenied, "client is disabled"}));

  run("DELETE FROM clients WHERE id = $1", created.client.id);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = created.client.id});
  EXPECT_EQ(check("rotated-key"), (rpc::RpcStatus{rpc::RpcCode::NotFound, "client not found"}));
}

// The mark that repeated gRPC callers keep their passed checks under: it moves on with every
// drop of SDK clients, whatever caused it, and only then; while the feed is down there is none.
TEST_F(CredentialCacheTest, TheClientMarkMovesOnWithEveryDropOfClientsOnly) {
  logic::ClientRevocations channel(8);
  clients_.follow(channel.subscribe());
  const auto client = add_client(team_, environment_, "sdk");
  struct Case {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  const Case cases[] = {
      {"the client's note", [&] { note({.table = WatchedTable::clients, .row_id = client.id}); },
       true},
      {"another client's note",
       [&] { note({.table = WatchedTable::clients, .row_id = Uuid::v4()}); }, true},
      {"a note without ids", [&] { note({.table = WatchedTable::clients}); }, true},
      {"an origin's note",
       [&] { note({.table = WatchedTable::client_web_origins, .row_id = client.id}); }, true},
      {"an announced revocation",
       [&] { channel.sender().send(logic::ClientRevocation{.client_id = client.id}); }, true},
      {"forget", [&] { clients_.forget(client.id); }, true},
      {"forget all", [&] { clients_.forget_all(); }, true},
      {"a flag's note", [&] { note({.table = WatchedTable::features, .team_id = team_}); }, false},
      {"a session's note", [&] { note({.table = WatchedTable::jwt_tokens}); }, false},
      {"a read", [&] { ASSERT_TRUE(clients_.get_client(client.id)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = clients_.mark();
    ASSERT_TRUE(before);
    c.act();
    const auto after = clients_.mark();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *before, c.moves);
  }

  const auto live = clients_.mark();
  feed_->set_live(false);
  EXPECT_EQ(clients_.mark(), std::nullopt);
  feed_->set_live(true);
  const auto back = clients_.mark();
  ASSERT_TRUE(back);
  EXPECT_NE(*back, *live) << "a mark from before the loss is taken for one after it";

  // Marks are never shared between caches, so a mark kept for one says nothing of another.
  logic::SdkClientCache other(pool_, feed_);
  EXPECT_NE(other.mark(), clients_.mark());
}

// Repeated callers answer as the full check does at every step, however many times they passed
// before: a change refuses them from its note (or announcement) on, a near miss of a kept
// secret never passes, and while the feed is down every call reads the store.
TEST_F(CredentialCacheTest, RepeatedGrpcCallersAreCheckedAgainAfterEveryChange) {
  logic::ClientRevocations channel(8);
  clients_.follow(channel.subscribe());
  const auto created = add_keyed_client(team_, environment_, "sdk");
  const auto other = add_keyed_client(team_, environment_, "other");
  const Uuid id = created.client.id;
  const rpc::CheckedClient expected{id, team_, environment_};
  const auto status_of = [](const auto& checked) {
    return checked ? rpc::RpcStatus{} : checked.error();
  };
  // Three calls of the repeated check, each answered as the full check answers.
  const auto check = [&](const std::string& client_id, const std::string& secret) {
    rpc::RpcStatus answered;
    for (int i = 0; i < 3; ++i) {
      auto repeated = rpc::check_repeated_client_credentials(clients_, client_id, secret);
      auto full = rpc::check_client_credentials_after_presence(clients_, client_id, secret);
      EXPECT_EQ(status_of(repeated), status_of(full)) << "call " << i;
      if (repeated) {
        EXPECT_EQ(*repeated, expected);
      }
      answered = status_of(repeated);
    }
    return answered;
  };
  const auto note_client = [&] {
    note({.table = WatchedTable::clients, .team_id = team_, .row_id = id});
  };
  const rpc::RpcStatus passed{};
  const rpc::RpcStatus invalid{rpc::RpcCode::Unauthenticated, "invalid client_secret"};
  const std::string key = created.api_key;
  ASSERT_EQ(check(id.to_string(), key), passed);

  // Near misses of the kept texts, while they are kept.
  std::string last_changed = key;
  last_changed.back() = last_changed.back() == 'a' ? 'b' : 'a';
  std::string first_changed = key;
  first_changed.front() = first_changed.front() == 'a' ? 'b' : 'a';
  EXPECT_EQ(check(id.to_string(), last_changed), invalid);
  EXPECT_EQ(check(id.to_string(), first_changed), invalid);
  EXPECT_EQ(check(id.to_string(), key.substr(0, key.size() - 1)), invalid);
  EXPECT_EQ(check(id.to_string(), key + "x"), invalid);
  EXPECT_EQ(check(id.to_string(), created.client.api_key_hash), invalid);
  EXPECT_EQ(check(other.client.id.to_string(), key), invalid);
  // Another spelling of the id passes as the first did.
  std::string upper = id.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check(upper, key), passed);
  EXPECT_EQ(check(id.to_string(), key), passed);

  // A rotated key: the old one passes until the rotation's note, as the full check does.
  run("UPDATE clients SET api_key_hash = encode(sha256('rotated-key'::bytea), 'hex') "
      "WHERE id = $1",
      id);
  EXPECT_EQ(check(id.to_string(), key), passed);
  note_client();
  EXPECT_EQ(check(id.to_string(), key), invalid);
  EXPECT_EQ(check(upper, key), invalid);
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed);

  // Disabled; enabled again; the note of some other client drops what was kept as well.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", id);
  note_client();
  EXPECT_EQ(check(id.to_string(), "rotated-key"),
            (rpc::RpcStatus{rpc::RpcCode::PermissionDenied, "client is disabled"}));
  run("UPDATE clients SET enabled = TRUE WHERE id = $1", id);
  note_client();
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed);
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", id);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = other.client.id});
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed)
      << "the client's own entry still says enabled, as the full check reads it";
  note_client();
  EXPECT_EQ(check(id.to_string(), "rotated-key"),
            (rpc::RpcStatus{rpc::RpcCode::PermissionDenied, "client is disabled"}));
  run("UPDATE clients SET enabled = TRUE WHERE id = $1", id);
  note_client();
  ASSERT_EQ(check(id.to_string(), "rotated-key"), passed);

  // Down: every call reads the store, so a change behind the feed's back counts at once.
  feed_->set_live(false);
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed);
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", id);
  EXPECT_EQ(check(id.to_string(), "rotated-key"),
            (rpc::RpcStatus{rpc::RpcCode::PermissionDenied, "client is disabled"}));
  run("UPDATE clients SET enabled = TRUE WHERE id = $1", id);
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed);
  feed_->set_live(true);
  ASSERT_EQ(check(id.to_string(), "rotated-key"), passed);

  // Deleted, and announced in this process before its note arrives.
  run("DELETE FROM clients WHERE id = $1", id);
  EXPECT_EQ(check(id.to_string(), "rotated-key"), passed);
  channel.sender().send(logic::ClientRevocation{.client_id = id});
  EXPECT_EQ(check(id.to_string(), "rotated-key"),
            (rpc::RpcStatus{rpc::RpcCode::NotFound, "client not found"}));
}

// The SDK key guard asks for the same key on every call and is answered from the keys its thread
// saw pass while the client mark is unchanged: a key that differs in one character is another
// key, and a re-keyed, disabled or revoked client is seen on the next call after its note or
// announcement.
TEST_F(CredentialCacheTest, AKeyPresentedAgainFollowsItsClientAtOnce) {
  logic::ClientRevocations channel(8);
  clients_.follow(channel.subscribe());
  const auto created = add_keyed_client(team_, environment_, "provider");
  const auto other = add_keyed_client(team_, environment_, "other provider");
  const std::string key = created.api_key;
  const auto find = [&](const std::string& presented) {
    auto found = clients_.find_entry_by_key(presented);
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : nullptr;
  };

  const auto first = find(key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, created.client.id);
  const auto kept = find(key);
  EXPECT_EQ(find(key), kept);
  for (const std::size_t at : {std::size_t{0}, key.size() / 2, key.size() - 1}) {
    std::string altered = key;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(find(altered)) << at;
    EXPECT_EQ(find(key), kept);
  }
  EXPECT_FALSE(find(key.substr(0, key.size() - 1)));
  EXPECT_EQ(find(other.api_key)->id, other.client.id);
  EXPECT_EQ(find(key)->id, created.client.id);

  run("UPDATE clients SET enabled = FALSE WHERE id = $1", created.client.id);
  EXPECT_TRUE(find(key)->enabled);  // behind the feed's back
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = created.client.id});
  EXPECT_FALSE(find(key)->enabled);

  run("UPDATE clients SET api_key_hash = encode(sha256('rotated-key'::bytea), 'hex') "
      "WHERE id = $1",
      created.client.id);
  EXPECT_TRUE(find(key));
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = created.client.id});
  EXPECT_FALSE(find(key));
  ASSERT_TRUE(find("rotated-key"));

  run("DELETE FROM clients WHERE id = $1", created.client.id);
  ASSERT_TRUE(find("rotated-key"));
  channel.sender().send(logic::ClientRevocation{.client_id = created.client.id});
  EXPECT_FALSE(find("rotated-key"));
  EXPECT_TRUE(find(other.api_key));
}

// The key guard and gRPC's repeated callers keep the keys that passed in one place, under one
// mark: a key that passed on either path passes on the other, a change refuses it on both from
// its note (or announcement) on, and keys that share a slot of the thread's keys (the same
// length and last bytes) are still told apart in full.
TEST_F(CredentialCacheTest, AKeyThatPassedOnEitherPathFollowsItsClientOnBoth) {
  logic::ClientRevocations channel(8);
  clients_.follow(channel.subscribe());
  const auto first = add_keyed_client(team_, environment_, "first");
  const auto second = add_keyed_client(team_, environment_, "second");
  const std::string first_key = "first-key-" + std::string(30, 'z') + "same-end";
  const std::string second_key = "other-key-" + std::string(30, 'z') + "same-end";
  const auto set_key = [&](const Uuid& id, const std::string& key) {
    run("UPDATE clients SET api_key_hash = encode(sha256($2::bytea), 'hex') WHERE id = $1", id,
        key);
    note({.table = WatchedTable::clients, .team_id = team_, .row_id = id});
  };
  set_key(first.client.id, first_key);
  set_key(second.client.id, second_key);

  const auto by_key = [&](const std::string& key) -> std::optional<Uuid> {
    auto found = clients_.find_entry_by_key(key);
    EXPECT_TRUE(found) << found.error().debug();
    if (!found || !*found || !(*found)->enabled) return std::nullopt;
    return (*found)->id;
  };
  const auto by_grpc = [&](const Uuid& id, const std::string& key) -> std::optional<Uuid> {
    auto checked = rpc::check_repeated_client_credentials(clients_, id.to_string(), key);
    if (!checked) return std::nullopt;
    return checked->id;
  };
  const Uuid a = first.client.id;
  const Uuid b = second.client.id;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(by_key(first_key), a);
    EXPECT_EQ(by_grpc(a, first_key), a);
    EXPECT_EQ(by_grpc(b, first_key), std::nullopt) << "passed as another client";
    EXPECT_EQ(by_grpc(b, second_key), b);
    EXPECT_EQ(by_key(second_key), b);
    EXPECT_EQ(by_key(first_key), a);
    EXPECT_EQ(by_grpc(a, second_key), std::nullopt);
  }

  // Rotated behind the feed's back, the old key still passes on both paths; from the note on,
  // on neither.
  run("UPDATE clients SET api_key_hash = encode(sha256('rotated-key'::bytea), 'hex') "
      "WHERE id = $1",
      a);
  EXPECT_EQ(by_grpc(a, first_key), a);
  EXPECT_EQ(by_key(first_key), a);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = a});
  EXPECT_EQ(by_key(first_key), std::nullopt);
  EXPECT_EQ(by_grpc(a, first_key), std::nullopt);
  EXPECT_EQ(by_grpc(a, "rotated-key"), a);
  EXPECT_EQ(by_key("rotated-key"), a);

  // Disabled: refused on both from the note on.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", a);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = a});
  EXPECT_EQ(by_key("rotated-key"), std::nullopt);
  EXPECT_EQ(by_grpc(a, "rotated-key"), std::nullopt);

  // Deleted, and announced in this process before its note arrives: refused on both at once.
  EXPECT_EQ(by_key(second_key), b);
  EXPECT_EQ(by_grpc(b, second_key), b);
  run("DELETE FROM clients WHERE id = $1", b);
  channel.sender().send(logic::ClientRevocation{.client_id = b});
  EXPECT_EQ(by_grpc(b, second_key), std::nullopt);
  EXPECT_EQ(by_key(second_key), std::nullopt);
}

TEST_F(CredentialCacheTest, AnnouncedClientRevocationsDropTheClientBeforeTheSendReturns) {
  logic::ClientRevocations channel(8);
  clients_.follow(channel.subscribe());
  const auto client = add_client(team_, environment_, "sdk");
  ASSERT_TRUE(clients_.get_client(client.id));
  run("DELETE FROM clients WHERE id = $1", client.id);
  ASSERT_TRUE(clients_.get_client(client.id));

  channel.sender().send(logic::ClientRevocation{.client_id = client.id});
  EXPECT_FALSE(clients_.get_client(client.id));
}

// A changed client is announced to this process's update streams only once its entry is gone,
// so a stream that checks it again on the announcement reads the change, not the kept copy.
TEST_F(CredentialCacheTest, ChangedClientsAreAnnouncedOnceTheirEntryIsDropped) {
  logic::ClientRevocations channel(8);
  clients_.announce_changes(channel.sender());
  auto streams = channel.subscribe();
  const auto client = add_client(team_, environment_, "sdk");
  const auto other = add_client(team_, environment_, "other");
  ASSERT_TRUE(clients_.get_client(client.id));
  ASSERT_TRUE(clients_.get_client(other.id));

  std::vector<std::pair<Uuid, bool>> announced;  // the id, and whether it was still kept
  streams.set_notify([&] {
    while (true) {
      auto got = streams.try_recv();
      auto* revocation = std::get_if<logic::ClientRevocation>(&got);
      if (!revocation) return;
      // Disabled behind the feed's back: only a kept entry still answers "enabled".
      announced.emplace_back(revocation->client_id,
                             clients_.get_client(revocation->client_id).value().enabled);
    }
  });
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", client.id);
  note({.table = WatchedTable::clients, .team_id = team_, .row_id = client.id});
  EXPECT_EQ(announced, (std::vector<std::pair<Uuid, bool>>{{client.id, false}}));

  // A web origin does not take part in the credentials; nothing is announced for it.
  announced.clear();
  note({.table = WatchedTable::client_web_origins, .team_id = team_, .row_id = other.id});
  EXPECT_TRUE(announced.empty());
}

TEST_F(CredentialCacheTest, ALostFeedDropsEverythingAndReadsTheDatabaseUntilItIsBack) {
  const auto client = add_client(team_, environment_, "sdk");
  const Uuid user = add_user("alice");
  add_session(user, "digest-a");
  ASSERT_TRUE(clients_.get_client(client.id));
  ASSERT_TRUE(session("digest-a", user));

  feed_->set_live(false);
  EXPECT_EQ(clients_.size(), 0u);
  // Down: every answer is the database's, and none is kept.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", client.id);
  run("UPDATE users SET enabled = FALSE WHERE id = $1", user);
  EXPECT_FALSE(clients_.get_client(client.id).value().enabled);
  EXPECT_FALSE(session("digest-a", user));
  EXPECT_EQ(clients_.size(), 0u);
  run("UPDATE clients SET enabled = TRUE WHERE id = $1", client.id);
  run("UPDATE users SET enabled = TRUE WHERE id = $1", user);
  EXPECT_TRUE(clients_.get_client(client.id).value().enabled);
  EXPECT_TRUE(session("digest-a", user));

  // Back: filled afresh.
  feed_->set_live(true);
  EXPECT_TRUE(clients_.get_client(client.id).value().enabled);
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(CredentialCacheTest, SessionsFollowTheirTokenUserAndRoles) {
  const Uuid alice = add_user("alice");
  const Uuid bob = add_user("bob");
  const Uuid role = Uuid::v4();
  run("INSERT INTO roles (id, name, description) VALUES ($1, 'Observer', '')", role);
  run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", alice, role);
  const Uuid alice_token = add_session(alice, "digest-a");
  add_session(bob, "digest-b");

  auto live = session("digest-a", alice);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->username, "alice");
  EXPECT_EQ(live->roles, std::vector<std::string>{"Observer"});
  ASSERT_TRUE(session("digest-b", bob));
  // The token is alice's: nobody else's session, from memory as from the database.
  EXPECT_FALSE(session("digest-a", bob));

  // Renamed role: every session is read again.
  run("UPDATE roles SET name = 'Reviewer' WHERE id = $1", role);
  EXPECT_EQ(session("digest-a", alice)->roles, std::vector<std::string>{"Observer"});
  note({.table = WatchedTable::roles, .row_id = role});
  EXPECT_EQ(session("digest-a", alice)->roles, std::vector<std::string>{"Reviewer"});

  // A revoked token, whether its note names the user or only the token row.
  struct Case {
    const char* name;
    ChangeNote change;
  };
  const std::vector<Case> cases = {
      {"by user", {.table = WatchedTable::jwt_tokens, .user_id = alice}},
      {"by token row", {.table = WatchedTable::jwt_tokens, .row_id = alice_token}},
      {"without ids", {.table = WatchedTable::jwt_tokens}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("UPDATE jwt_tokens SET is_revoked = FALSE WHERE id = $1", alice_token);
    note({.table = WatchedTable::jwt_tokens});
    ASSERT_TRUE(session("digest-a", alice));
    run("UPDATE jwt_tokens SET is_revoked = TRUE WHERE id = $1", alice_token);
    EXPECT_TRUE(session("digest-a", alice)) << "answered from memory until the note";
    note(c.change);
    EXPECT_FALSE(session("digest-a", alice));
  }

  // Bob disabled: his note drops his session only.
  ASSERT_TRUE(session("digest-b", bob));
  run("UPDATE users SET enabled = FALSE WHERE id = $1", bob);
  note({.table = WatchedTable::users, .row_id = bob});
  EXPECT_FALSE(session("digest-b", bob));
}

TEST_F(CredentialCacheTest, AKeptSessionEndsAtItsExpiryWithoutANote) {
  const Uuid user = add_user("alice");
  add_session(user, "digest-a", "300 milliseconds");
  ASSERT_TRUE(session("digest-a", user));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(session("digest-a", user));
}

TEST_F(CredentialCacheTest, AnnouncedSessionRevocationsDropSessionsAndSecrets) {
  logic::SessionRevocations channel(8);
  credentials_.follow(channel.subscribe());
  const Uuid alice = add_user("alice");
  const Uuid bob = add_user("bob");
  add_session(alice, "digest-a");
  add_session(bob, "digest-b");
  const auto secret =
      db::JwtSecretRepository(pool_, test_key())
          .store_secret("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlYzE=", std::nullopt);
  ASSERT_TRUE(secret) << secret.error().debug();
  ASSERT_TRUE(session("digest-a", alice));
  ASSERT_TRUE(session("digest-b", bob));
  ASSERT_TRUE(credentials_.verification_secret(secret->id).value());

  run("UPDATE jwt_tokens SET is_revoked = TRUE");
  run("UPDATE jwt_secrets SET revoked_at = now(), is_active = FALSE");
  channel.sender().send(logic::SessionRevocation::of_user(alice));
  EXPECT_FALSE(session("digest-a", alice));
  EXPECT_TRUE(session("digest-b", bob));
  EXPECT_TRUE(credentials_.verification_secret(secret->id).value());

  channel.sender().send(logic::SessionRevocation::all_sessions());
  EXPECT_FALSE(session("digest-b", bob));
  EXPECT_FALSE(credentials_.verification_secret(secret->id).value());
}

TEST_F(CredentialCacheTest, SecretsFollowTheNotesOfTheirRows) {
  const db::JwtSecretRepository repository(pool_, test_key());
  const auto stored =
      repository.store_secret("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlYzE=", std::nullopt);
  const auto other =
      repository.store_secret("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlYzI=", std::nullopt);
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_TRUE(other) << other.error().debug();
  const Uuid kid = stored->id;
  ASSERT_EQ(credentials_.verification_secret(kid).value(), stored->secret);
  EXPECT_EQ(credentials_.verification_secret(Uuid::v4()).value(), std::nullopt);

  // Kept, however long, until a note names the secret; a note of another secret keeps it.
  run("UPDATE jwt_secrets SET revoked_at = now(), is_active = FALSE WHERE id = $1", kid);
  EXPECT_TRUE(credentials_.verification_secret(kid).value());
  note({.table = WatchedTable::jwt_secrets, .row_id = other->id});
  EXPECT_TRUE(credentials_.verification_secret(kid).value());
  note({.table = WatchedTable::jwt_secrets, .row_id = kid});
  EXPECT_FALSE(credentials_.verification_secret(kid).value());

  // What was read after the note is kept in turn: a restored secret verifies once its own note
  // arrives.
  run("UPDATE jwt_secrets SET revoked_at = NULL, deactivated_at = now() WHERE id = $1", kid);
  EXPECT_FALSE(credentials_.verification_secret(kid).value());
  note({.table = WatchedTable::jwt_secrets, .row_id = kid});
  EXPECT_TRUE(credentials_.verification_secret(kid).value());
}

TEST_F(CredentialCacheTest, SystemClientTokensAndRowsFollowTheirNotes) {
  const Uuid robot = add_system_client(team_, "robot");
  const Uuid token = add_client_token(robot, "digest-r");
  const Uuid person = add_user("alice");

  ASSERT_TRUE(credentials_.system_client_token("digest-r").value());
  EXPECT_FALSE(credentials_.system_client_token("digest-unknown").value());
  EXPECT_TRUE(credentials_.is_system_client(robot).value());
  EXPECT_TRUE(credentials_.is_system_client_of_team(robot, team_).value());
  EXPECT_FALSE(credentials_.is_system_client_of_team(robot, Uuid::v4()).value());
  EXPECT_FALSE(credentials_.is_system_client(person).value());

  // A revoked token, by its own row id (with its client's team) or by its client's id.
  for (const ChangeNote& change :
       {ChangeNote{.table = WatchedTable::system_client_tokens, .team_id = team_, .row_id = token},
        ChangeNote{.table = WatchedTable::system_client_tokens, .user_id = robot}}) {
    run("UPDATE system_client_tokens SET is_revoked = FALSE WHERE id = $1", token);
    note({.table = WatchedTable::system_client_tokens});
    ASSERT_FALSE(credentials_.system_client_token("digest-r").value()->is_revoked);
    run("UPDATE system_client_tokens SET is_revoked = TRUE WHERE id = $1", token);
    EXPECT_FALSE(credentials_.system_client_token("digest-r").value()->is_revoked);
    note(change);
    EXPECT_TRUE(credentials_.system_client_token("digest-r").value()->is_revoked);
  }

  // A disabled client.
  run("UPDATE system_clients SET enabled = FALSE WHERE id = $1", robot);
  EXPECT_TRUE(credentials_.system_client(robot).value().enabled);
  note({.table = WatchedTable::system_clients, .team_id = team_, .row_id = robot});
  EXPECT_FALSE(credentials_.system_client(robot).value().enabled);

  // "No such system client" is kept for people, until a note on the table names the id.
  const Uuid moved = add_team("moved");
  run("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ($1, $2, 'late', "
      "now() + interval '1 day')",
      person, moved);
  EXPECT_FALSE(credentials_.is_system_client(person).value());
  note({.table = WatchedTable::system_clients, .team_id = moved, .row_id = person});
  EXPECT_TRUE(credentials_.is_system_client(person).value());
  EXPECT_TRUE(credentials_.is_system_client_of_team(person, moved).value());
}

// The guard keeps the entries it found while the stamp stays where it was: any entry kept,
// replaced or dropped moves it on, lookups that find what is kept do not, and without a live
// feed there is none.
TEST_F(CredentialCacheTest, TheSystemClientStampMovesWithEveryChangeOfItsEntries) {
  const Uuid robot = add_system_client(team_, "robot");
  const Uuid token = add_client_token(robot, "digest-s");

  const auto stamp = [&] { return credentials_.system_client_stamp(); };
  ASSERT_TRUE(stamp());
  auto before = stamp();
  const auto kept_token = credentials_.system_client_token_entry("digest-s").value();
  ASSERT_TRUE(kept_token);
  const auto kept_client = credentials_.system_client_entry(robot).value();
  ASSERT_TRUE(kept_client);
  EXPECT_NE(stamp(), before);  // both were read and kept

  before = stamp();
  EXPECT_EQ(credentials_.system_client_token_entry("digest-s").value(), kept_token);
  EXPECT_EQ(credentials_.system_client_entry(robot).value(), kept_client);
  EXPECT_FALSE(credentials_.system_client_token_entry("digest-unknown").value());
  EXPECT_EQ(stamp(), before);

  struct Row {
    std::string name;
    ChangeNote change;
  };
  const std::vector<Row> rows = {
      {"its token", {.table = WatchedTable::system_client_tokens, .row_id = token}},
      {"its client's tokens", {.table = WatchedTable::system_client_tokens, .user_id = robot}},
      {"every token", {.table = WatchedTable::system_client_tokens}},
      {"its client", {.table = WatchedTable::system_clients, .row_id = robot}},
      {"every client", {.table = WatchedTable::system_clients}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(credentials_.system_client_token_entry("digest-s").value());
    ASSERT_TRUE(credentials_.system_client_entry(robot).value());
    before = stamp();
    note(row.change);
    EXPECT_NE(stamp(), before);
  }

  // Another cache's entries are not these.
  logic::CredentialCache other{pool_, feed_, secrets_};
  ASSERT_TRUE(other.system_client_token_entry("digest-s").value());
  EXPECT_NE(other.system_client_stamp(), stamp());

  feed_->set_live(false);
  EXPECT_FALSE(stamp());
}

// A thread asks for the secret of the token it validated before on every call, and is answered
// from the entry it found last while the secrets' entries are unchanged: what it answers still
// follows the notes at once, and the secret itself is compared every time.
TEST_F(CredentialCacheTest, ASecretAskedAgainFollowsItsEntryAtOnce) {
  const db::JwtSecretRepository repository(pool_, test_key());
  const std::string text = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlYzE=";
  const auto stored = repository.store_secret(text, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().debug();
  const Uuid kid = stored->id;
  const std::string secret = stored->secret.value();

  for (int call = 0; call < 3; ++call) {
    EXPECT_TRUE(credentials_.verifies_with(kid, secret).value());
    EXPECT_FALSE(credentials_.verifies_with(kid, secret + "x").value());
    EXPECT_FALSE(credentials_.verifies_with(Uuid::v4(), secret).value());
  }

  run("UPDATE jwt_secrets SET revoked_at = now(), is_active = FALSE WHERE id = $1", kid);
  EXPECT_TRUE(credentials_.verifies_with(kid, secret).value());
  note({.table = WatchedTable::jwt_secrets, .row_id = kid});
  EXPECT_FALSE(credentials_.verifies_with(kid, secret).value());

  // Restored, then changed behind the feed's back: memory still answers, and another cache on
  // the same thread answers from its own entries.
  run("UPDATE jwt_secrets SET revoked_at = NULL, is_active = TRUE WHERE id = $1", kid);
  note({.table = WatchedTable::jwt_secrets, .row_id = kid});
  ASSERT_TRUE(credentials_.verifies_with(kid, secret).value());
  run("UPDATE jwt_secrets SET revoked_at = now(), is_active = FALSE WHERE id = $1", kid);
  EXPECT_TRUE(credentials_.verifies_with(kid, secret).value());
  logic::CredentialCache other{pool_, feed_, secrets_};
  EXPECT_FALSE(other.verifies_with(kid, secret).value());
  EXPECT_TRUE(credentials_.verifies_with(kid, secret).value());

  // An emergency deactivation in this process drops them without a note.
  credentials_.forget_secrets();
  EXPECT_FALSE(credentials_.verifies_with(kid, secret).value());
}

TEST_F(CredentialCacheTest, MembershipsFollowTheirUserOrTeam) {
  const Uuid alice = add_user("alice");
  const Uuid other_team = add_team("other");
  EXPECT_FALSE(member(alice, team_));
  run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", alice, team_);
  EXPECT_FALSE(member(alice, team_));
  note({.table = WatchedTable::user_teams, .team_id = team_, .user_id = alice});
  EXPECT_TRUE(member(alice, team_));
  EXPECT_FALSE(member(alice, other_team));

  // Removed by the team's deletion: the note may name the team alone.
  run("DELETE FROM user_teams WHERE team_id = $1", team_);
  EXPECT_TRUE(member(alice, team_));
  note({.table = WatchedTable::teams, .row_id = team_});
  EXPECT_FALSE(member(alice, team_));
}

TEST_F(CredentialCacheTest, ACacheStaysWithinItsBound) {
  logic::SdkClientCache small(pool_, feed_, 16);
  for (int i = 0; i < 40; ++i) {
    const auto client = add_client(team_, environment_, "sdk-" + std::to_string(i));
    ASSERT_TRUE(small.get_client(client.id));
    EXPECT_LE(small.size(), 16u);
  }
}

}  // namespace
}  // namespace quorvel::credential_cache_test
