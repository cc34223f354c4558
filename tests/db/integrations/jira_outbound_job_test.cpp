// Queueing Jira write-back jobs on a caller's executor, what counts as a job already queued, and
// giving up an integration's pending jobs without touching anything else; then the queue as the
// sender and the jobs endpoints use it: the claim with its lease and per-issue hold-back, the
// outcomes that only a pending job takes, the list, the retry of a dead job and the purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/integrations/jira_outbound_job.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::testing::jira_outbound_job_test {
namespace {

using db::JiraOutboundJobKind;
using namespace std::chrono_literals;

class JiraOutboundJobTest : public FeatureDatabaseTest {
 protected:
  // An integration row with its shadow user, written straight into the tables.
  Uuid add_integration(const std::string& name) {
    const Uuid actor = add_user("jira-" + name);
    const Uuid id = Uuid::v4();
    run("INSERT INTO jira_integrations (id, team_id, name, secret_hash, environment_field, "
        "actor_user_id) VALUES ($1, $2, $3, 'digest', 'customfield_1', $4)",
        id, team_, name, actor);
    return id;
  }

  db::NewJiraOutboundJob job(std::string dedupe_key, JiraOutboundJobKind kind,
                             std::optional<Uuid> feature, std::string issue = "PROJ-1",
                             std::optional<Uuid> integration = std::nullopt) {
    return {.integration_id = integration.value_or(integration_),
            .issue_key = std::move(issue),
            .feature_id = feature,
            .kind = kind,
            .payload = {{"dedupe", dedupe_key}},
            .dedupe_key = dedupe_key};
  }

  bool queued(const db::NewJiraOutboundJob& new_job) {
    auto inserted = db::insert_outbound_job(*pool_, new_job);
    EXPECT_TRUE(inserted) << inserted.error().debug();
    return inserted.value_or(false);
  }

  // Every column of the job but its id, as one text.
  std::string state(const std::string& dedupe_key) {
    return scalar(
        "SELECT concat_ws(' | ', integration_id, issue_key, coalesce(feature_id::text, '-'), "
        "kind, payload::text, status, attempts, next_attempt_at, coalesce(last_error, '-'), "
        "created_at, coalesce(sent_at::text, '-')) FROM jira_outbound_jobs WHERE dedupe_key = $1",
        dedupe_key);
  }

  std::string column(const std::string& dedupe_key, const std::string& name) {
    return scalar("SELECT " + name + "::text FROM jira_outbound_jobs WHERE dedupe_key = $1",
                  dedupe_key);
  }

  void set_status(const std::string& dedupe_key, std::string_view status) {
    run("UPDATE jira_outbound_jobs SET status = $2::text, sent_at = CASE WHEN $2::text = 'sent' "
        "THEN now() "
        "END WHERE dedupe_key = $1",
        dedupe_key, status);
  }

  long jobs() { return count("SELECT count(*) FROM jira_outbound_jobs"); }

  // Write-back on, so that the claim takes the integration's jobs.
  Uuid add_sending_integration(const std::string& name) {
    const Uuid id = add_integration(name);
    run("UPDATE jira_integrations SET writeback_enabled = TRUE WHERE id = $1", id);
    return id;
  }

  Uuid id_of(const std::string& dedupe_key) {
    return Uuid::parse(column(dedupe_key, "id")).value();
  }

  // Queues comment jobs one after another (so in this creation order) on `issue`.
  void queue_comments(const std::vector<std::string>& keys, const std::string& issue = "PROJ-1",
                      std::optional<Uuid> integration = std::nullopt) {
    for (const auto& key : keys) {
      ASSERT_TRUE(queued(job(key, JiraOutboundJobKind::Comment, flag_, issue, integration)));
    }
  }

  // The dedupe keys of what a claim took, sorted.
  std::vector<std::string> claim(std::int64_t limit = 50, std::chrono::milliseconds lease = 300s) {
    auto claimed = jobs_.claim_due_jobs(limit, lease);
    EXPECT_TRUE(claimed) << claimed.error().debug();
    std::vector<std::string> keys;
    if (!claimed) return keys;
    for (const auto& one : *claimed) keys.push_back(one.dedupe_key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Moves the job's next attempt time `offset` from now (a negative interval is in the past).
  void due_in(const std::string& dedupe_key, const std::string& offset) {
    run("UPDATE jira_outbound_jobs SET next_attempt_at = now() + $2::text::interval "
        "WHERE dedupe_key = $1",
        dedupe_key, offset);
  }

  using Keys = std::vector<std::string>;

  Uuid team_ = add_team("jira-team");
  Uuid integration_ = add_integration("main");
  Uuid flag_ = add_feature(team_, "checkout");
  db::JiraOutboundJobRepository jobs_{pool_};
};

TEST_F(JiraOutboundJobTest, AQueuedJobIsPendingWithNoAttemptAndDueAtOnce) {
  db::NewJiraOutboundJob comment = job("c-1", JiraOutboundJobKind::Comment, flag_);
  comment.payload = {{"body", "Flag checkout deployed"}, {"lines", {1, 2}}};
  ASSERT_TRUE(queued(comment));
  EXPECT_EQ(column("c-1", "integration_id"), integration_.to_string());
  EXPECT_EQ(column("c-1", "issue_key"), "PROJ-1");
  EXPECT_EQ(column("c-1", "feature_id"), flag_.to_string());
  EXPECT_EQ(column("c-1", "payload"), R"({"body": "Flag checkout deployed", "lines": [1, 2]})");
  EXPECT_EQ(column("c-1", "status"), "pending");
  EXPECT_EQ(column("c-1", "attempts"), "0");
  EXPECT_EQ(column("c-1", "last_error"), "NULL");
  EXPECT_EQ(column("c-1", "sent_at"), "NULL");
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key = 'c-1' "
                  "AND next_attempt_at <= now() AND created_at > now() - interval '1 minute'"),
            1);

  // A job without a flag, and each kind stored as its word.
  const std::vector<std::pair<JiraOutboundJobKind, std::string>> kinds = {
      {JiraOutboundJobKind::Comment, "comment"},
      {JiraOutboundJobKind::RemoteLink, "remote_link"},
      {JiraOutboundJobKind::RemoteLinkDelete, "remote_link_delete"},
  };
  for (const auto& [kind, word] : kinds) {
    SCOPED_TRACE(word);
    EXPECT_EQ(db::db_text(kind), word);
    ASSERT_TRUE(queued(job("kind-" + word, kind, std::nullopt)));
    EXPECT_EQ(column("kind-" + word, "kind"), word);
    EXPECT_EQ(column("kind-" + word, "feature_id"), "NULL");
  }
}

// A producer's text that is not UTF-8 (an issue summary cut mid-character, say) must not fail
// the transaction that queues the job.
TEST_F(JiraOutboundJobTest, APayloadTextThatIsNotUtf8IsStoredReplaced) {
  db::NewJiraOutboundJob comment = job("broken", JiraOutboundJobKind::Comment, flag_);
  comment.payload = {{"body", std::string("caf\xc3")}};
  ASSERT_TRUE(queued(comment));
  EXPECT_EQ(column("broken", "payload"), "{\"body\": \"caf\xEF\xBF\xBD\"}");
}

TEST_F(JiraOutboundJobTest, JobsQueuedInATransactionKeepTheirOrderAndGoWithIt) {
  {
    auto tx = pool_->begin().value();
    auto inserted = db::insert_outbound_job(tx, job("gone", JiraOutboundJobKind::Comment, flag_));
    ASSERT_TRUE(inserted) << inserted.error().debug();
    EXPECT_TRUE(*inserted);
  }  // rolled back
  EXPECT_EQ(jobs(), 0);

  auto tx = pool_->begin().value();
  for (const std::string key : {"first", "second", "third"}) {
    auto inserted = db::insert_outbound_job(tx, job(key, JiraOutboundJobKind::Comment, flag_));
    ASSERT_TRUE(inserted) << inserted.error().debug();
    EXPECT_TRUE(*inserted);
  }
  // The same dedupe key again inside the transaction: the transaction's own job counts.
  auto repeated = db::insert_outbound_job(tx, job("second", JiraOutboundJobKind::Comment, flag_));
  ASSERT_TRUE(repeated) << repeated.error().debug();
  EXPECT_FALSE(*repeated);
  ASSERT_TRUE(tx.commit());

  // Each statement's own clock, not the transaction's start: strictly increasing.
  EXPECT_EQ(
      scalar("SELECT string_agg(dedupe_key, ',' ORDER BY created_at) FROM jira_outbound_jobs"),
      "first,second,third");
  EXPECT_EQ(count("SELECT count(DISTINCT created_at) FROM jira_outbound_jobs"), 3);
}

// An equal job already queued: nothing is written and the existing job stays as it is, whatever
// state the sender left it in.
TEST_F(JiraOutboundJobTest, ARepeatedDedupeKeyInAnyStatusIsRefusedAndLeavesTheJob) {
  for (const std::string status : {"pending", "sent", "dead"}) {
    SCOPED_TRACE(status);
    const std::string key = "dedupe-" + status;
    ASSERT_TRUE(queued(job(key, JiraOutboundJobKind::Comment, flag_)));
    set_status(key, status);
    run("UPDATE jira_outbound_jobs SET attempts = 3, last_error = 'timeout', "
        "next_attempt_at = now() + interval '1 hour' WHERE dedupe_key = $1",
        key);
    const std::string before = state(key);

    // Everything but the dedupe key differs: another integration, issue, flag, kind and payload.
    const Uuid other_flag = add_feature(team_, "flag-" + status);
    auto other = job(key, JiraOutboundJobKind::RemoteLink, other_flag, "OTHER-9",
                     add_integration("other-" + status));
    other.payload = {{"replaced", true}};
    EXPECT_FALSE(queued(other));
    EXPECT_EQ(state(key), before);
  }
  EXPECT_EQ(jobs(), 3);
}

TEST_F(JiraOutboundJobTest, OnlyOnePendingRemoteLinkPerIntegrationIssueAndFlag) {
  ASSERT_TRUE(queued(job("link-1", JiraOutboundJobKind::RemoteLink, flag_)));
  const std::string before = state("link-1");
  EXPECT_FALSE(queued(job("link-2", JiraOutboundJobKind::RemoteLink, flag_)));
  EXPECT_EQ(state("link-1"), before);

  // Another issue, flag or integration is another refresh.
  const Uuid other_flag = add_feature(team_, "payments");
  const Uuid other_integration = add_integration("second");
  EXPECT_TRUE(queued(job("link-issue", JiraOutboundJobKind::RemoteLink, flag_, "PROJ-2")));
  EXPECT_TRUE(queued(job("link-flag", JiraOutboundJobKind::RemoteLink, other_flag)));
  EXPECT_TRUE(
      queued(job("link-int", JiraOutboundJobKind::RemoteLink, flag_, "PROJ-1", other_integration)));
  // Comments and deletions are never limited by it, nor are links without a flag.
  EXPECT_TRUE(queued(job("comment-1", JiraOutboundJobKind::Comment, flag_)));
  EXPECT_TRUE(queued(job("comment-2", JiraOutboundJobKind::Comment, flag_)));
  EXPECT_TRUE(queued(job("delete-1", JiraOutboundJobKind::RemoteLinkDelete, flag_)));
  EXPECT_TRUE(queued(job("delete-2", JiraOutboundJobKind::RemoteLinkDelete, flag_)));
  EXPECT_TRUE(queued(job("flagless-1", JiraOutboundJobKind::RemoteLink, std::nullopt)));
  EXPECT_TRUE(queued(job("flagless-2", JiraOutboundJobKind::RemoteLink, std::nullopt)));

  // Once the pending refresh is sent or dead, a new one is queued.
  for (const std::string status : {"sent", "dead"}) {
    SCOPED_TRACE(status);
    const std::string pending = status == "sent" ? "link-1" : "link-after-sent";
    set_status(pending, status);
    EXPECT_TRUE(queued(job("link-after-" + status, JiraOutboundJobKind::RemoteLink, flag_)));
  }
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE kind = 'remote_link' AND "
                  "status = 'pending' AND feature_id = $1 AND issue_key = 'PROJ-1' AND "
                  "integration_id = $2",
                  flag_, integration_),
            1);
}

TEST_F(JiraOutboundJobTest, AnUnknownIntegrationOrFlagIsADatabaseError) {
  const std::vector<std::pair<std::string, db::NewJiraOutboundJob>> cases = {
      {"integration", job("x-1", JiraOutboundJobKind::Comment, flag_, "PROJ-1", Uuid::v4())},
      {"flag", job("x-2", JiraOutboundJobKind::Comment, Uuid::v4())},
  };
  for (const auto& [name, new_job] : cases) {
    SCOPED_TRACE(name);
    auto inserted = db::insert_outbound_job(*pool_, new_job);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), ErrorKind::DatabaseError);
  }
  EXPECT_EQ(jobs(), 0);
}

TEST_F(JiraOutboundJobTest, AFlagsDeletionKeepsItsJobsAndTheIntegrationsDeletionTakesThem) {
  const Uuid other_integration = add_integration("second");
  ASSERT_TRUE(queued(job("kept", JiraOutboundJobKind::RemoteLinkDelete, flag_)));
  ASSERT_TRUE(
      queued(job("goes", JiraOutboundJobKind::Comment, flag_, "PROJ-1", other_integration)));

  run("DELETE FROM features WHERE id = $1", flag_);
  EXPECT_EQ(column("kept", "feature_id"), "NULL");
  EXPECT_EQ(column("kept", "status"), "pending");
  EXPECT_EQ(column("goes", "feature_id"), "NULL");

  run("DELETE FROM jira_integrations WHERE id = $1", other_integration);
  EXPECT_EQ(scalar("SELECT string_agg(dedupe_key, ',') FROM jira_outbound_jobs"), "kept");
}

TEST_F(JiraOutboundJobTest, MarkingDeadTakesOnlyThePendingJobsOfTheIntegration) {
  const Uuid other_integration = add_integration("second");
  ASSERT_TRUE(queued(job("waiting", JiraOutboundJobKind::Comment, flag_)));
  // A job leased by a sender, after two failed sends.
  ASSERT_TRUE(queued(job("leased", JiraOutboundJobKind::RemoteLink, flag_)));
  run("UPDATE jira_outbound_jobs SET attempts = 2, last_error = 'HTTP 503', "
      "next_attempt_at = now() + interval '300 seconds' WHERE dedupe_key = 'leased'");
  ASSERT_TRUE(queued(job("sent", JiraOutboundJobKind::Comment, flag_, "PROJ-2")));
  set_status("sent", "sent");
  ASSERT_TRUE(queued(job("dead", JiraOutboundJobKind::Comment, flag_, "PROJ-3")));
  set_status("dead", "dead");
  run("UPDATE jira_outbound_jobs SET last_error = 'HTTP 404' WHERE dedupe_key = 'dead'");
  ASSERT_TRUE(
      queued(job("foreign", JiraOutboundJobKind::Comment, flag_, "PROJ-1", other_integration)));

  const std::vector<std::string> pending = {"waiting", "leased"};
  const std::vector<std::string> untouched = {"sent", "dead", "foreign"};
  std::vector<std::pair<std::string, std::string>> timing;  // attempts and next attempt time
  for (const auto& key : pending) {
    timing.emplace_back(column(key, "attempts"), column(key, "next_attempt_at"));
  }
  std::vector<std::string> others;
  for (const auto& key : untouched) others.push_back(state(key));

  {
    auto tx = pool_->begin().value();
    ASSERT_TRUE(db::mark_pending_jobs_dead(tx, integration_, "Jira host changed"));
  }  // rolled back
  EXPECT_EQ(column("waiting", "status"), "pending");

  auto tx = pool_->begin().value();
  auto marked = db::mark_pending_jobs_dead(tx, integration_, "Jira host changed");
  ASSERT_TRUE(marked) << marked.error().debug();
  ASSERT_TRUE(tx.commit());

  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(pending[i]);
    EXPECT_EQ(column(pending[i], "status"), "dead");
    EXPECT_EQ(column(pending[i], "last_error"), "Jira host changed");
    EXPECT_EQ(column(pending[i], "attempts"), timing[i].first);
    EXPECT_EQ(column(pending[i], "next_attempt_at"), timing[i].second);
    EXPECT_EQ(column(pending[i], "sent_at"), "NULL");
  }
  for (std::size_t i = 0; i < untouched.size(); ++i) {
    SCOPED_TRACE(untouched[i]);
    EXPECT_EQ(state(untouched[i]), others[i]);
  }

  // Nothing left pending, and an integration with no jobs at all: both succeed.
  EXPECT_TRUE(db::mark_pending_jobs_dead(*pool_, integration_, "write-back disabled"));
  EXPECT_EQ(column("waiting", "last_error"), "Jira host changed");
  EXPECT_TRUE(db::mark_pending_jobs_dead(*pool_, Uuid::v4(), "integration disabled"));
}

TEST_F(JiraOutboundJobTest, EnqueueOnAConnectionOfItsOwnIsTheSameInsert) {
  auto first = jobs_.enqueue_job(job("own", JiraOutboundJobKind::Comment, flag_));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(*first);
  auto again = jobs_.enqueue_job(job("own", JiraOutboundJobKind::Comment, flag_));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(*again);
  EXPECT_EQ(column("own", "status"), "pending");
  EXPECT_EQ(jobs(), 1);
}

// A claim leases what it takes, returns it with the lease end, and leaves attempts alone; a
// second claim right after finds nothing.
TEST_F(JiraOutboundJobTest, AClaimLeasesDueJobsOldestFirstUpToItsLimit) {
  run("UPDATE jira_integrations SET writeback_enabled = TRUE WHERE id = $1", integration_);
  {
    auto tx = pool_->begin().value();
    for (const std::string key : {"a", "b", "c"}) {
      // One issue each, so that no job holds back another.
      ASSERT_TRUE(db::insert_outbound_job(
          tx, job(key, JiraOutboundJobKind::Comment, flag_, "ISSUE-" + key)));
    }
    ASSERT_TRUE(tx.commit());
  }
  run("UPDATE jira_outbound_jobs SET attempts = 2 WHERE dedupe_key = 'b'");

  auto claimed = jobs_.claim_due_jobs(2, 300s);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 2u);
  std::vector<std::string> keys;
  for (const auto& one : *claimed) {
    keys.push_back(one.dedupe_key);
    EXPECT_EQ(one.status, "pending");
    // The returned row carries the lease end, which the table holds too.
    EXPECT_EQ(column(one.dedupe_key, "next_attempt_at"),
              scalar("SELECT $1::timestamptz::text", one.next_attempt_at));
    EXPECT_EQ(one.attempts, one.dedupe_key == "b" ? 2 : 0);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Keys{"a", "b"}));
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key IN ('a', 'b') AND "
                  "next_attempt_at BETWEEN now() + interval '299 seconds' AND "
                  "now() + interval '301 seconds'"),
            2);
  EXPECT_EQ(column("b", "attempts"), "2");

  EXPECT_EQ(claim(), (Keys{"c"}));
  EXPECT_EQ(claim(), Keys{});
}

TEST_F(JiraOutboundJobTest, JobsOfAnIntegrationThatIsOffOrPausedAreNotClaimed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"disabled", "enabled = FALSE, writeback_enabled = TRUE"},
      {"write-back off", "writeback_enabled = FALSE"},
      {"paused", "writeback_enabled = TRUE, writeback_paused_reason = 'Jira returned 401'"},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    const Uuid integration = add_integration(name);
    run("UPDATE jira_integrations SET " + settings + " WHERE id = $1", integration);
    queue_comments({"job-" + name}, "PROJ-1", integration);
    const std::string before = state("job-" + name);
    EXPECT_EQ(claim(), Keys{});
    EXPECT_EQ(state("job-" + name), before);
  }
  // Resumed, its job is claimed with its order intact.
  run("UPDATE jira_integrations SET writeback_paused_reason = NULL WHERE name = 'paused'");
  EXPECT_EQ(claim(), (Keys{"job-paused"}));
}

// The jobs of one issue go out in creation order: while an earlier job of the issue waits for a
// retry or is leased, the later ones stay, even when due; other issues are not held up.
TEST_F(JiraOutboundJobTest, AnIssuesLaterJobsWaitWhileAnEarlierOneIsNotDue) {
  const Uuid integration = add_sending_integration("sending");
  queue_comments({"first", "second", "third"}, "PROJ-1", integration);
  queue_comments({"elsewhere"}, "PROJ-2", integration);
  // The same issue key in another integration is another issue.
  const Uuid other = add_sending_integration("other");
  queue_comments({"other-site"}, "PROJ-1", other);

  // Waiting after a failure.
  due_in("first", "30 seconds");
  EXPECT_EQ(claim(), (Keys{"elsewhere", "other-site"}));

  // Leased by another claim: the earlier job due again, but taken alone by a claim of one.
  due_in("first", "-1 second");
  EXPECT_EQ(claim(1), (Keys{"first"}));
  EXPECT_EQ(claim(), Keys{});

  // Sent, it holds back nothing more; the next one waiting after a failure holds back the rest
  // until it is dead.
  set_status("first", "sent");
  due_in("second", "1 hour");
  EXPECT_EQ(claim(), Keys{});
  set_status("second", "dead");
  EXPECT_EQ(claim(), (Keys{"third"}));

  // Two due jobs of one issue are claimed together.
  queue_comments({"fourth", "fifth"}, "PROJ-3", integration);
  EXPECT_EQ(claim(), (Keys{"fifth", "fourth"}));
}

// A row another claim holds locked is skipped, not waited for; two claimers racing take
// disjoint sets that together make every job.
TEST_F(JiraOutboundJobTest, ClaimsSkipLockedRowsAndNeverShareAJob) {
  const Uuid integration = add_sending_integration("sending");
  queue_comments({"locked"}, "LOCK-1", integration);
  queue_comments({"free"}, "FREE-1", integration);
  {
    auto holder = pool_->begin().value();
    ASSERT_TRUE(
        holder.exec("SELECT id FROM jira_outbound_jobs WHERE dedupe_key = 'locked' "
                    "FOR UPDATE"));
    auto other = db::Pool::connect(database_.url()).value();
    auto claimed = std::async(std::launch::async, [&] {
      return db::JiraOutboundJobRepository(other).claim_due_jobs(50, 300s);
    });
    ASSERT_EQ(claimed.wait_for(10s), std::future_status::ready) << "the claim waited for a lock";
    auto taken = claimed.get();
    ASSERT_TRUE(taken) << taken.error().debug();
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(taken->front().dedupe_key, "free");
  }
  EXPECT_EQ(claim(), (Keys{"locked"}));

  // Many jobs on issues of their own, two claimers on pools of their own.
  Keys all;
  for (int i = 0; i < 60; ++i) {
    all.push_back("race-" + std::to_string(i));
    queue_comments({all.back()}, "RACE-" + std::to_string(i), integration);
  }
  std::sort(all.begin(), all.end());
  const auto claimer = [&] {
    db::JiraOutboundJobRepository repository(db::Pool::connect(database_.url()).value());
    Keys keys;
    for (int round = 0; round < 10; ++round) {
      auto claimed = repository.claim_due_jobs(7, 300s);
      if (!claimed) continue;
      for (const auto& one : *claimed) keys.push_back(one.dedupe_key);
    }
    return keys;
  };
  auto first = std::async(std::launch::async, claimer);
  auto second = std::async(std::launch::async, claimer);
  Keys a = first.get();
  Keys b = second.get();
  Keys both = a;
  both.insert(both.end(), b.begin(), b.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(std::adjacent_find(both.begin(), both.end()), both.end()) << "a job claimed twice";
  EXPECT_EQ(both, all);
}

// A holder that neither finishes nor gives a job back loses it when the lease ends; the lease
// counts whole milliseconds.
TEST_F(JiraOutboundJobTest, AJobWhoseLeaseRanOutIsClaimedAgain) {
  const Uuid integration = add_sending_integration("sending");
  queue_comments({"held"}, "PROJ-1", integration);

  EXPECT_EQ(claim(50, 1500ms), (Keys{"held"}));
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE next_attempt_at BETWEEN "
                  "now() + interval '1.4 seconds' AND now() + interval '1.6 seconds'"),
            1);
  EXPECT_EQ(claim(50, 200ms), Keys{});

  run("UPDATE jira_outbound_jobs SET next_attempt_at = now() + interval '200 milliseconds'");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(claim(), (Keys{"held"}));
  EXPECT_EQ(column("held", "attempts"), "0");
}

// Every outcome lands on a pending job, leased or not, and on nothing else: a job that was given
// up or finished while a sender held it keeps its state, and the late outcome still succeeds.
TEST_F(JiraOutboundJobTest, OutcomesChangeOnlyAPendingJob) {
  const Uuid integration = add_sending_integration("sending");
  const Timestamp later = now() + std::chrono::hours(1);
  struct Outcome {
    std::string name;
    std::function<Result<void>(const Uuid&)> apply;
    std::string expected;  // status | attempts | last_error | sent_at set
  };
  const std::vector<Outcome> outcomes = {
      {"sent", [&](const Uuid& id) { return jobs_.mark_job_sent(id, std::nullopt); },
       "sent | 2 | - | t"},
      {"sent with a note",
       [&](const Uuid& id) {
         return jobs_.mark_job_sent(id, std::string("skipped: feature deleted"));
       },
       "sent | 2 | skipped: feature deleted | t"},
      {"rescheduled", [&](const Uuid& id) { return jobs_.reschedule_job(id, 3, later, "503: {}"); },
       "pending | 3 | 503: {} | f"},
      {"dead", [&](const Uuid& id) { return jobs_.mark_job_dead(id, 3, "400: bad"); },
       "dead | 3 | 400: bad | f"},
  };
  const auto row = [&](const std::string& key) {
    return scalar(
        "SELECT concat_ws(' | ', status, attempts, coalesce(last_error, '-'), "
        "sent_at IS NOT NULL) FROM jira_outbound_jobs WHERE dedupe_key = $1",
        key);
  };
  int issue = 0;
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(outcome.name);
    const std::string key = "pending-" + outcome.name;
    queue_comments({key}, "P-" + std::to_string(++issue), integration);
    run("UPDATE jira_outbound_jobs SET attempts = 2, last_error = 'timeout' WHERE "
        "dedupe_key = $1",
        key);
    ASSERT_EQ(claim(), Keys{key});  // leased: the outcome comes from the claimer
    ASSERT_TRUE(outcome.apply(id_of(key)));
    EXPECT_EQ(row(key), outcome.expected);
    if (outcome.name == "rescheduled") {
      EXPECT_EQ(column(key, "next_attempt_at"), scalar("SELECT $1::timestamptz::text", later));
    }

    for (const std::string status : {"sent", "dead"}) {
      SCOPED_TRACE(status);
      const std::string finished = status + "-" + outcome.name;
      queue_comments({finished}, "F-" + std::to_string(++issue), integration);
      set_status(finished, status);
      const std::string before = state(finished);
      EXPECT_TRUE(outcome.apply(id_of(finished)));
      EXPECT_EQ(state(finished), before);
    }
    EXPECT_TRUE(outcome.apply(Uuid::v4()));
  }
}

TEST_F(JiraOutboundJobTest, PendingAsksTheStatusAndReleaseGivesLeasedJobsBack) {
  const Uuid integration = add_sending_integration("sending");
  queue_comments({"one", "two"}, "PROJ-1", integration);
  queue_comments({"finished"}, "PROJ-2", integration);
  set_status("finished", "sent");

  const std::vector<std::pair<std::optional<std::string>, bool>> pending = {
      {"one", true}, {"finished", false}, {std::nullopt, false}};
  for (const auto& [key, expected] : pending) {
    SCOPED_TRACE(key.value_or("no such job"));
    auto answer = jobs_.is_job_pending(key ? id_of(*key) : Uuid::v4());
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(*answer, expected);
  }

  run("UPDATE jira_outbound_jobs SET attempts = 1 WHERE dedupe_key = 'two'");
  ASSERT_EQ(claim(), (Keys{"one", "two"}));
  const Timestamp at = now() + std::chrono::seconds(30);
  const std::string finished_before = state("finished");
  ASSERT_TRUE(jobs_.release_jobs({id_of("one"), id_of("two"), id_of("finished")}, at));
  for (const std::string key : {"one", "two"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(column(key, "status"), "pending");
    EXPECT_EQ(column(key, "next_attempt_at"), scalar("SELECT $1::timestamptz::text", at));
  }
  EXPECT_EQ(column("two", "attempts"), "1");
  EXPECT_EQ(state("finished"), finished_before);
  EXPECT_TRUE(jobs_.release_jobs({}, at));

  // Given back due now, they are claimed again.
  ASSERT_TRUE(jobs_.release_jobs({id_of("one"), id_of("two")}, now()));
  EXPECT_EQ(claim(), (Keys{"one", "two"}));
}

TEST_F(JiraOutboundJobTest, TheListPagesAnIntegrationsJobsNewestFirstByStatus) {
  queue_comments({"j1", "j2", "j3", "j4"});
  set_status("j2", "dead");
  set_status("j3", "sent");
  const Uuid other = add_integration("other");
  queue_comments({"foreign"}, "PROJ-1", other);

  const auto page = [&](std::optional<std::string> status, std::int64_t offset,
                        std::int64_t limit) {
    auto listed = jobs_.list_integration_jobs(integration_, status, offset, limit);
    EXPECT_TRUE(listed) << listed.error().debug();
    std::string keys;
    if (!listed) return keys;
    for (const auto& one : listed->items) keys += one.dedupe_key + ",";
    return keys + std::to_string(listed->total);
  };
  struct Case {
    std::optional<std::string> status;
    std::int64_t offset, limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 50, "j4,j3,j2,j1,4"},
      {std::nullopt, 1, 2, "j3,j2,4"},
      {std::nullopt, 10, 50, "4"},
      {"pending", 0, 50, "j4,j1,2"},
      {"dead", 0, 50, "j2,1"},
      {"sent", 0, 50, "j3,1"},
      {"SENT", 0, 50, "0"},  // compared literally
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("any") + " " + std::to_string(c.offset));
    EXPECT_EQ(page(c.status, c.offset, c.limit), c.expected);
  }

  // The whole job comes back as stored.
  auto listed = jobs_.list_integration_jobs(integration_, std::string("dead"), 0, 1);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 1u);
  const db::JiraOutboundJob& dead = listed->items.front();
  EXPECT_EQ(dead.id, id_of("j2"));
  EXPECT_EQ(dead.integration_id, integration_);
  EXPECT_EQ(dead.issue_key, "PROJ-1");
  EXPECT_EQ(dead.feature_id, flag_);
  EXPECT_EQ(dead.kind, "comment");
  EXPECT_EQ(dead.payload, (nlohmann::json{{"dedupe", "j2"}}));
  EXPECT_EQ(dead.status, "dead");
  EXPECT_EQ(dead.attempts, 0);
  EXPECT_EQ(dead.last_error, std::nullopt);
  EXPECT_EQ(dead.sent_at, std::nullopt);
}

TEST_F(JiraOutboundJobTest, RetryPutsOnlyADeadJobOfTheIntegrationBackInTheQueue) {
  queue_comments({"dead"});
  run("UPDATE jira_outbound_jobs SET status = 'dead', attempts = 6, last_error = '502: bad', "
      "next_attempt_at = now() - interval '2 days', sent_at = now() WHERE dedupe_key = 'dead'");

  auto retried = jobs_.retry_dead_job(integration_, id_of("dead"));
  ASSERT_TRUE(retried) << retried.error().debug();
  ASSERT_TRUE(retried->has_value());
  EXPECT_EQ((*retried)->status, "pending");
  EXPECT_EQ((*retried)->attempts, 0);
  EXPECT_EQ((*retried)->last_error, "502: bad");
  EXPECT_EQ((*retried)->sent_at, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key = 'dead' AND "
                  "next_attempt_at BETWEEN now() - interval '5 seconds' AND now()"),
            1);

  queue_comments({"sent"}, "PROJ-2");
  set_status("sent", "sent");
  const Uuid other = add_integration("other");
  queue_comments({"foreign"}, "PROJ-1", other);
  set_status("foreign", "dead");
  const std::vector<std::pair<std::string, std::pair<Uuid, Uuid>>> refused = {
      {"pending", {integration_, id_of("dead")}},
      {"sent", {integration_, id_of("sent")}},
      {"no such job", {integration_, Uuid::v4()}},
      {"another integration's", {integration_, id_of("foreign")}},
  };
  for (const auto& [name, ids] : refused) {
    SCOPED_TRACE(name);
    const auto before = scalar(
        "SELECT string_agg(concat_ws(':', dedupe_key, status, attempts), "
        "',' ORDER BY dedupe_key) FROM jira_outbound_jobs");
    auto none = jobs_.retry_dead_job(ids.first, ids.second);
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(scalar("SELECT string_agg(concat_ws(':', dedupe_key, status, attempts), ',' "
                     "ORDER BY dedupe_key) FROM jira_outbound_jobs"),
              before);
  }

  // A dead remote link whose refresh is pending again under another key: the one-pending rule.
  ASSERT_TRUE(queued(job("link-dead", JiraOutboundJobKind::RemoteLink, flag_, "LINK-1")));
  set_status("link-dead", "dead");
  ASSERT_TRUE(queued(job("link-pending", JiraOutboundJobKind::RemoteLink, flag_, "LINK-1")));
  auto twin = jobs_.retry_dead_job(integration_, id_of("link-dead"));
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(twin.error().text(), "record");
  EXPECT_EQ(column("link-dead", "status"), "dead");
}

// Sent jobs age from their sending, dead ones from their creation; pending ones never go.
TEST_F(JiraOutboundJobTest, ThePurgeDeletesFinishedJobsByTheirOwnAge) {
  struct Aged {
    std::string key, status, created_ago;
    std::optional<std::string> sent_ago;
    bool purged;
  };
  const std::vector<Aged> jobs_by_age = {
      {"sent-31-days", "sent", "40 days", "31 days", true},
      {"sent-29-days", "sent", "40 days", "29 days", false},
      {"dead-created-91-days", "dead", "91 days", std::nullopt, true},  // died yesterday
      {"dead-created-89-days", "dead", "89 days", std::nullopt, false},
      {"pending-200-days", "pending", "200 days", std::nullopt, false},
  };
  int issue = 0;
  for (const auto& aged : jobs_by_age) {
    queue_comments({aged.key}, "AGE-" + std::to_string(++issue));
    run("UPDATE jira_outbound_jobs SET status = $2::text, created_at = now() - $3::text::interval, "
        "sent_at = now() - $4::text::interval WHERE dedupe_key = $1",
        aged.key, aged.status, aged.created_ago, aged.sent_ago);
  }
  const Timestamp at = now();
  auto purged = jobs_.purge_old_jobs(at - db::kSentJobRetention, at - db::kDeadJobRetention);
  ASSERT_TRUE(purged) << purged.error().debug();
  EXPECT_EQ(*purged, 2u);
  for (const auto& aged : jobs_by_age) {
    SCOPED_TRACE(aged.key);
    EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key = $1", aged.key),
              aged.purged ? 0 : 1);
  }
}

}  // namespace
}  // namespace quorvel::testing::jira_outbound_job_test
