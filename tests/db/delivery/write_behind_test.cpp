// The write-behind writer against the real schema: what a request hands over is stored with
// its own instant, batches survive a refused record and a deleted actor, a full queue is written
// by the request that finds it full, and a stop writes everything still waiting.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/inline_attempt.hpp"
#include "database/identity/system_client.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/write_behind.hpp"
#include "support/log_capture.hpp"

namespace quorvel::write_behind_test {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr logic::RecordFailureNote kNote{"cindral_backend::logic::policy",
                                         "Failed to record policy decision audit log: "};

// Nothing is written on the writer's own schedule: only a full queue, flush() or stop() write.
logic::WriteBehindSettings held() {
  return {.activity_capacity = 1000,
          .batch_rows = 500,
          .activity_linger = hours(1),
          .touch_capacity = 1000,
          .touch_interval = hours(1)};
}

db::NewActivity activity(std::string type, std::string entity_id) {
  return db::NewActivity{.activity_type = std::move(type),
                         .entity_type = "team",
                         .entity_id = std::move(entity_id),
                         .actor_id = std::nullopt,
                         .actor_name = std::nullopt,
                         .description = "a policy record",
                         .metadata = nlohmann::json{{"decision", "allow"}}};
}

class WriteBehindTest : public testing::PoolDatabaseTest {
 protected:
  std::string rows_of(std::string_view type) {
    return scalar("SELECT count(*) FROM activity_log WHERE activity_type = $1", type);
  }

  Uuid add_user(std::string_view name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO users (id, username, first_name, last_name, email) "
        "VALUES ($1, $2, 'F', 'L', $3)",
        id, name, std::string(name) + "@example.com");
    return id;
  }

  // A system client with one token of the given digest.
  Uuid add_system_client(std::string_view token_hash) {
    const Uuid team = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
        "team " + team.to_string());
    auto tx = pool_->begin();
    EXPECT_TRUE(tx);
    auto client = db::insert_system_client(*tx, team,
                                           {.name = "ci " + team.to_string(),
                                            .description = std::nullopt,
                                            .enabled = true,
                                            .expires_at = now() + hours(24)});
    EXPECT_TRUE(client) << (client ? "" : client.error().debug());
    auto token = db::insert_system_client_token(*tx, client->id, token_hash, "ci", {"evaluate"},
                                                now() + hours(1));
    EXPECT_TRUE(token) << (token ? "" : token.error().debug());
    EXPECT_TRUE(tx->commit());
    return client->id;
  }

  std::string client_last_used(const Uuid& client) {
    return scalar(
        "SELECT to_char(last_used_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
        "FROM system_clients WHERE id = $1",
        client);
  }

  std::string token_last_used(std::string_view hash) {
    return scalar(
        "SELECT to_char(last_used_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
        "FROM system_client_tokens WHERE token_hash = $1",
        hash);
  }
};

// The graceful stop: records and last uses still waiting are all stored before stop() returns,
// each with the instant it arose, texts and metadata exactly as handed over.
TEST_F(WriteBehindTest, StopStoresEverythingStillWaiting) {
  const std::string hash(64, 'a');
  const Uuid client = add_system_client(hash);
  const Uuid actor = add_user("auditor");
  auto writer = logic::WriteBehind::start(pool_, held());

  const Timestamp at = from_unix_micros(1'765'000'000'123'456);
  auto tricky = activity("policy_allow", "n/a");
  tricky.actor_id = actor;
  tricky.actor_name = "O'Brien \"the\" \\ auditor, {x}";
  tricky.description = "Policy allow for action 'act_in_team' on resource 'team' (n/a): ok ✓";
  tricky.metadata =
      nlohmann::json{{"actor_kind", "user"}, {"team_id", nullptr}, {"quote", "a\"b\\c,{d}"}};
  writer->record(tricky, kNote, at);
  auto bare = activity("policy_deny", "x");
  bare.metadata.reset();
  writer->record(bare, kNote, at + microseconds(1));
  for (int i = 0; i < 40; ++i) {
    writer->record(activity("policy_allow", std::to_string(i)), kNote);
  }
  writer->touch_system_client(client, hash, at);

  EXPECT_EQ(writer->waiting().activities, 42u);
  EXPECT_EQ(writer->waiting().clients, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM activity_log"), "0");

  writer->stop();

  EXPECT_EQ(rows_of("policy_allow"), "41");
  EXPECT_EQ(rows_of("policy_deny"), "1");
  EXPECT_EQ(scalar("SELECT actor_id::text || '|' || actor_name || '|' || description || '|' || "
                   "entity_type || '|' || entity_id FROM activity_log WHERE entity_id = 'n/a'"),
            actor.to_string() + "|" + *tricky.actor_name + "|" + tricky.description + "|team|n/a");
  EXPECT_EQ(nlohmann::json::parse(
                scalar("SELECT metadata::text FROM activity_log WHERE entity_id = 'n/a'")),
            *tricky.metadata);
  EXPECT_EQ(scalar("SELECT (metadata IS NULL)::text FROM activity_log WHERE entity_id = 'x'"),
            "true");
  EXPECT_EQ(scalar("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                   "FROM activity_log WHERE entity_id = 'n/a'"),
            "2025-12-06 05:46:40.123456");
  EXPECT_EQ(scalar("SELECT count(*) FROM activity_log WHERE tx_id IS NULL"), "0");
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:40.123456");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:40.123456");
  EXPECT_EQ(logic::write_behind_for(*pool_), nullptr);
}

TEST_F(WriteBehindTest, AfterStopEachCallerWritesItsOwnRecord) {
  const std::string hash(64, 'b');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(pool_, held());
  writer->stop();

  writer->record(activity("policy_allow", "late"), kNote);
  writer->touch_system_client(client, hash, from_unix_micros(1'765'000'000'000'000));

  EXPECT_EQ(rows_of("policy_allow"), "1");
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:40.000000");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:40.000000");
}

// What the guard and the policy engine hand over must not wait for a pooled connection: here
// the pool's only connection is held while they do, and a record that had tried to borrow one
// would have failed when the wait ran out.
TEST_F(WriteBehindTest, HandingOverBorrowsNoConnection) {
  auto pool = db::Pool::connect(database_.url(),
                                {.max_connections = 1, .acquire_timeout = milliseconds(200)});
  ASSERT_TRUE(pool);
  const std::string hash(64, 'c');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(*pool, held());
  {
    auto held_connection = (*pool)->acquire();
    ASSERT_TRUE(held_connection);
    logic::record_handler_deny(*pool, "system_client_scope", "system_client_scope_denied",
                               std::nullopt, logic::ResourceKind::SystemClient, client,
                               std::nullopt);
    logic::note_system_client_use(*pool, client, hash);
    EXPECT_EQ(writer->waiting().activities, 1u);
    EXPECT_EQ(writer->waiting().tokens, 1u);
  }
  writer->stop();
  EXPECT_EQ(scalar("SELECT (metadata->>'source') || '|' || (metadata->>'reason') FROM activity_log "
                   "WHERE activity_type = 'policy_deny'"),
            "handler|system_client_scope_denied");
  EXPECT_NE(client_last_used(client), "NULL");
}

TEST_F(WriteBehindTest, AFullQueueIsWrittenByTheCallerThatFindsItFull) {
  auto settings = held();
  settings.activity_capacity = 3;
  auto writer = logic::WriteBehind::start(pool_, settings);

  writer->record(activity("policy_allow", "1"), kNote);
  writer->record(activity("policy_allow", "2"), kNote);
  EXPECT_EQ(rows_of("policy_allow"), "0");
  writer->record(activity("policy_allow", "3"), kNote);
  // Written before the third call returned.
  EXPECT_EQ(rows_of("policy_allow"), "3");
  EXPECT_EQ(writer->waiting().activities, 0u);
}

// A batch the database refuses is retried record by record: the good ones are stored, the bad
// one is logged as its owner logs a failed record.
TEST_F(WriteBehindTest, ARefusedRecordCostsOnlyItself) {
  testing::LogCapture logs;
  auto writer = logic::WriteBehind::start(pool_, held());
  writer->record(activity("policy_allow", "before"), kNote);
  writer->record(activity(std::string(51, 'x'), "too long"), kNote);
  writer->record(activity("policy_allow", "after"), kNote);
  writer->flush();

  EXPECT_EQ(scalar("SELECT string_agg(entity_id, ',' ORDER BY entity_id) FROM activity_log"),
            "after,before");
  std::size_t failures = 0;
  for (const auto& record : logs.records()) {
    if (record.target == kNote.log_target && record.level == spdlog::level::err &&
        record.message.starts_with(kNote.message)) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1u);
}

// A record may wait for its batch while its actor is deleted; it is then stored without the
// actor, as the deletion would have left it, and the other records of the batch with theirs.
TEST_F(WriteBehindTest, AnActorDeletedWhileTheRecordWaitsIsStoredAsNone) {
  const Uuid gone = add_user("gone");
  const Uuid staying = add_user("staying");
  auto writer = logic::WriteBehind::start(pool_, held());
  auto first = activity("policy_allow", "gone");
  first.actor_id = gone;
  first.actor_name = "gone";
  auto second = activity("policy_allow", "staying");
  second.actor_id = staying;
  second.actor_name = "staying";
  writer->record(first, kNote);
  writer->record(second, kNote);
  run("DELETE FROM users WHERE id = $1", gone);
  writer->flush();

  EXPECT_EQ(scalar("SELECT coalesce(actor_id::text, 'none') || '|' || actor_name FROM "
                   "activity_log WHERE entity_id = 'gone'"),
            "none|gone");
  EXPECT_EQ(scalar("SELECT actor_id::text FROM activity_log WHERE entity_id = 'staying'"),
            staying.to_string());
}

// Uses of one client coalesce into the latest, and a stored time is never moved back, so a late
// batch (or another process's) cannot undo a later use.
TEST_F(WriteBehindTest, LastUsesCoalesceAndNeverMoveBack) {
  const std::string hash(64, 'd');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(pool_, held());
  const Timestamp base = from_unix_micros(1'765'000'000'000'000);

  writer->touch_system_client(client, hash, base + microseconds(1));
  writer->touch_system_client(client, hash, base + microseconds(3));
  writer->touch_system_client(client, hash, base + microseconds(2));
  writer->touch_system_client(Uuid::v4(), std::string(64, 'e'), base);  // names no row
  EXPECT_EQ(writer->waiting().clients, 2u);
  EXPECT_EQ(writer->waiting().tokens, 2u);
  writer->flush();
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:40.000003");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:40.000003");

  run("UPDATE system_clients SET last_used_at = $1 WHERE id = $2", base + microseconds(9), client);
  writer->touch_system_client(client, hash, base + microseconds(5));
  writer->flush();
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:40.000009");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:40.000005");
}

// What a request notes through the pool's writer: each thread keeps a standing note per token
// that only moves its time on while the writer has not written it yet. Written or not, every
// use lands: the time stored is never older than the last use before the flush, also while
// other threads note uses of the same token and the writer writes in between.
TEST_F(WriteBehindTest, NotedUsesThroughThePoolLoseNoneWhileTheWriterWrites) {
  const std::string hash(64, 'a');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(pool_, held());
  const auto stored_since = [&](Timestamp before) {
    return scalar("SELECT (c.last_used_at >= $1 AND t.last_used_at >= $1)::text "
                  "FROM system_clients c JOIN system_client_tokens t ON t.system_client_id = c.id "
                  "WHERE c.id = $2",
                  before, client) == "true";
  };
  const auto noted_since = [&](Timestamp before) {
    writer->flush();
    EXPECT_TRUE(stored_since(before));
    const std::string token_text = token_last_used(hash);
    EXPECT_EQ(client_last_used(client), token_text);
    return token_text;
  };

  logic::note_system_client_use(pool_, client, hash);
  logic::note_system_client_use(pool_, client, hash);
  EXPECT_EQ(writer->waiting().clients, 1u);
  EXPECT_EQ(writer->waiting().tokens, 1u);
  Timestamp before = now();
  logic::note_system_client_use(pool_, client, hash);
  const std::string first = noted_since(before);
  EXPECT_EQ(writer->waiting().tokens, 0u);

  // Written: the next use hands the note over again.
  std::this_thread::sleep_for(milliseconds(2));
  before = now();
  logic::note_system_client_use(pool_, client, hash);
  EXPECT_EQ(writer->waiting().tokens, 1u);
  EXPECT_GT(noted_since(before), first);

  // Threads noting while the writer writes.
  std::vector<Timestamp> lasts(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lasts.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int use = 0; use < 2000; ++use) {
        lasts[i] = now();
        logic::note_system_client_use(pool_, client, hash);
      }
    });
  }
  for (int round = 0; round < 20; ++round) writer->flush();
  for (auto& thread : threads) thread.join();
  noted_since(*std::ranges::max_element(lasts));

  // After the stop a use is written by its caller, at once.
  writer->stop();
  std::this_thread::sleep_for(milliseconds(2));
  before = now();
  logic::note_system_client_use(pool_, client, hash);
  EXPECT_TRUE(stored_since(before));
}

// On its own schedule the writer stores without anyone flushing.
TEST_F(WriteBehindTest, TheWritersThreadStoresWithoutBeingAsked) {
  const std::string hash(64, 'f');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(
      pool_, {.activity_linger = milliseconds(10), .touch_interval = milliseconds(50)});
  writer->record(activity("policy_allow", "soon"), kNote);
  writer->touch_system_client(client, hash);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((rows_of("policy_allow") != "1" || client_last_used(client) == "NULL" ||
          token_last_used(hash) == "NULL") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(rows_of("policy_allow"), "1");
  EXPECT_NE(client_last_used(client), "NULL");
  EXPECT_NE(token_last_used(hash), "NULL");
}

// --- Records handed over by an attempt that must not block ------------------------------------

// A decision record an attempt hands over is stored only when the attempt succeeds, once; an
// abandoned one leaves none behind. A use of a token is noted at once: the rerun of an
// abandoned attempt notes the same use again, and the latest time is the one kept.
TEST_F(WriteBehindTest, AnAttemptHandsItsRecordsOverOnlyWhenItSucceeds) {
  const std::string hash(64, '1');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(pool_, held());
  const Timestamp at = from_unix_micros(1'765'000'000'000'000);

  EXPECT_FALSE(inline_attempt::run([&] {
    writer->record(activity("policy_allow", "abandoned"), kNote);
    writer->touch_system_client(client, hash, at);
    // The record waits for the attempt's end; the use is already noted.
    EXPECT_EQ(writer->waiting().activities, 0u);
    EXPECT_EQ(writer->waiting().clients, 1u);
    inline_attempt::ensure_may_block();
  }));
  EXPECT_EQ(writer->waiting().activities, 0u);
  // The request's run that may block notes the same use again.
  writer->touch_system_client(client, hash, at);
  EXPECT_EQ(writer->waiting().clients, 1u);
  EXPECT_EQ(writer->waiting().tokens, 1u);
  writer->flush();
  EXPECT_EQ(rows_of("policy_allow"), "0");
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:40.000000");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:40.000000");

  EXPECT_TRUE(inline_attempt::run([&] {
    writer->record(activity("policy_allow", "kept"), kNote);
    writer->record(activity("policy_deny", "kept"), kNote);
    writer->touch_system_client(client, hash, at + std::chrono::seconds(1));
  }));
  EXPECT_EQ(writer->waiting().activities, 2u);
  EXPECT_EQ(writer->waiting().clients, 1u);
  writer->flush();
  EXPECT_EQ(rows_of("policy_allow"), "1");
  EXPECT_EQ(rows_of("policy_deny"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM activity_log WHERE entity_id = 'abandoned'"), "0");
  EXPECT_EQ(client_last_used(client), "2025-12-06 05:46:41.000000");
  EXPECT_EQ(token_last_used(hash), "2025-12-06 05:46:41.000000");
}

// An attempt that would have to write a full queue itself is abandoned instead: nothing is
// written on its thread, and the run that may block then writes the queue as any caller does.
TEST_F(WriteBehindTest, AnAttemptFindingTheQueueFullIsAbandonedUnwritten) {
  const std::string hash(64, '2');
  const Uuid client = add_system_client(hash);
  auto settings = held();
  settings.activity_capacity = 3;
  settings.touch_capacity = 1;
  auto writer = logic::WriteBehind::start(pool_, settings);
  writer->record(activity("policy_allow", "1"), kNote);
  writer->record(activity("policy_allow", "2"), kNote);
  writer->touch_system_client(Uuid::v4(), std::string(64, '3'));

  struct Case {
    const char* name;
    std::function<void()> hand_over;
  };
  const std::vector<Case> cases = {
      {"decision record", [&] { writer->record(activity("policy_allow", "3"), kNote); }},
      {"last use", [&] { writer->touch_system_client(client, hash); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(inline_attempt::run(c.hand_over));
    EXPECT_EQ(rows_of("policy_allow"), "0");
    EXPECT_EQ(client_last_used(client), "NULL");
    EXPECT_EQ(writer->waiting().activities, 2u);
    EXPECT_EQ(writer->waiting().clients, 1u);
  }
  for (const auto& c : cases) c.hand_over();
  EXPECT_EQ(rows_of("policy_allow"), "3");
  EXPECT_NE(client_last_used(client), "NULL");
  EXPECT_EQ(writer->waiting().activities, 0u);
  EXPECT_EQ(writer->waiting().clients, 0u);
}

// The attempt found room, another thread filled the queue before the attempt ended: the
// committing thread must not write the queue (it must not wait); it leaves it to the writer.
TEST_F(WriteBehindTest, ACommitIntoAQueueFilledMeanwhileLeavesTheWritingToTheWriter) {
  const std::string hash(64, '4');
  const Uuid client = add_system_client(hash);
  auto settings = held();
  settings.activity_capacity = 3;
  settings.touch_capacity = 2;
  auto writer = logic::WriteBehind::start(pool_, settings);
  writer->record(activity("policy_allow", "before"), kNote);
  writer->touch_system_client(Uuid::v4(), std::string(64, '5'));

  EXPECT_TRUE(inline_attempt::run([&] {
    writer->record(activity("policy_allow", "attempt"), kNote);
    writer->touch_system_client(client, hash);
    // Another request, on a thread that may block, takes the last room meanwhile.
    std::thread([&] {
      writer->record(activity("policy_allow", "other"), kNote);
      writer->touch_system_client(Uuid::v4(), std::string(64, '6'));
    }).join();
  }));
  // Over capacity by the attempt's own record, nothing written by the committing thread.
  EXPECT_EQ(writer->waiting().activities, 3u);
  EXPECT_EQ(rows_of("policy_allow"), "0");
  // The attempt's use was noted at once; the other thread's use, over capacity, was written by
  // that thread, which may wait, with the two waiting before it.
  EXPECT_EQ(writer->waiting().clients, 0u);
  EXPECT_NE(client_last_used(client), "NULL");

  writer->flush();
  EXPECT_EQ(scalar("SELECT string_agg(entity_id, ',' ORDER BY entity_id) FROM activity_log"),
            "attempt,before,other");
}

// Once the writer has stopped, each caller writes its own record, which an attempt must not:
// it is abandoned, and the run that may block writes the record, once.
TEST_F(WriteBehindTest, AfterStopAnAttemptLeavesItsRecordToTheRunThatMayBlock) {
  const std::string hash(64, '7');
  const Uuid client = add_system_client(hash);
  auto writer = logic::WriteBehind::start(pool_, held());
  writer->stop();
  auto hand_over = [&] {
    writer->record(activity("policy_allow", "late"), kNote);
    writer->touch_system_client(client, hash);
  };
  EXPECT_FALSE(inline_attempt::run(hand_over));
  EXPECT_EQ(rows_of("policy_allow"), "0");
  EXPECT_EQ(client_last_used(client), "NULL");
  hand_over();
  EXPECT_EQ(rows_of("policy_allow"), "1");
  EXPECT_NE(client_last_used(client), "NULL");
}

// Memberships answered from memory, as the credential cache answers them: nobody is a member.
class NoMemberships final : public logic::PolicyLookups {
 public:
  Result<bool> is_team_member(const Uuid&, const Uuid&) const override { return false; }
  Result<bool> is_system_client_of_team(const Uuid&, const Uuid&) const override { return false; }
  Result<bool> is_system_client(const Uuid&) const override { return false; }
};

// A refusal is recorded at most once a minute per key. When it is decided in an attempt that is
// then abandoned for want of room for its record, the run that may block must still record it:
// the abandoned attempt recorded nothing.
TEST_F(WriteBehindTest, ARefusalDecidedInAnAbandonedAttemptIsStillRecordedOnce) {
  auto settings = held();
  settings.activity_capacity = 2;
  auto writer = logic::WriteBehind::start(pool_, settings);
  const NoMemberships lookups;

  struct Case {
    const char* name;
    std::function<void(const logic::PolicyActor&, const Uuid& team)> refuse;
  };
  const std::vector<Case> cases = {
      {"read refused by the policy",
       [&](const logic::PolicyActor& actor, const Uuid& team) {
         (void)logic::evaluate_policy(pool_, actor, team, logic::PolicyAction::ActInTeam,
                                      logic::ResourceKind::Feature, &lookups);
       }},
      {"refusal of a handler",
       [&](const logic::PolicyActor& actor, const Uuid& team) {
         logic::record_handler_deny(pool_, "system_client_scope", "system_client_scope_denied",
                                    actor, logic::ResourceKind::SystemClient, team, team);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "outsider-" + std::to_string(++n);
    const logic::PolicyActor actor{.role_names = {},
                                   .name = name,
                                   .actor_id = add_user(name),
                                   .admin = false,
                                   .kind = logic::ActorKind::User};
    const Uuid team = Uuid::v4();
    writer->flush();
    writer->record(activity("policy_allow", "filler"), kNote);  // no room for one more

    EXPECT_FALSE(inline_attempt::run([&] { c.refuse(actor, team); }));
    c.refuse(actor, team);  // run again where it may block
    writer->flush();
    EXPECT_EQ(scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' "
                     "AND actor_id = $1",
                     *actor.actor_id),
              "1");
  }
}

}  // namespace
}  // namespace quorvel::write_behind_test
