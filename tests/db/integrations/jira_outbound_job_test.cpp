// Queueing Jira write-back jobs on a caller's executor, what counts as a job already queued, and
// giving up an integration's pending jobs without touching anything else.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/integrations/jira_outbound_job.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::testing::jira_outbound_job_test {
namespace {

using db::JiraOutboundJobKind;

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

  Uuid team_ = add_team("jira-team");
  Uuid integration_ = add_integration("main");
  Uuid flag_ = add_feature(team_, "checkout");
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

}  // namespace
}  // namespace quorvel::testing::jira_outbound_job_test
