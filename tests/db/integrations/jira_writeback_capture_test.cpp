// The Jira write-back capture over a real database: where a pass starts and stops reading the
// activity log, its pages, the savepoint that gives up one row whose jobs cannot be queued, the
// jobs each activity type gives (comment lines, remote links, removals) for which integrations,
// the actor a comment names, and the task that runs the passes.
#include "logic/integrations/jira_writeback/jira_writeback_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "database/integrations/jira_writeback_cursor.hpp"
#include "db/feature_fixture.hpp"
#include "scheduler/jira_writeback_capture.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::jira_writeback_capture_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The defaults switch everything on and leave the integration unpaused, so a test names just the
// setting it changes, as in {.remote_link = false}. Designated initializers must follow the order
// of the fields here, so moving a field can stop callers from compiling.
struct IntegrationSettings {
  bool enabled = true;
  bool writeback = true;
  bool comments = true;
  bool remote_link = true;
  // An absent value is stored as NULL. A text goes into writeback_paused_reason, and
  // OnlyIntegrationsOfTheFlagsTeamWithWritebackOnGetJobs shows that such an integration still gets
  // its jobs.
  std::optional<std::string> paused;
};

// The stored integration together with the user in its actor_user_id column. Tests use that user
// as the actor of a change to check that the change is not commented.
struct Integration {
  Uuid id;
  Uuid shadow_user;
};

class JiraWritebackCaptureTest : public FeatureDatabaseTest {
 protected:
  // Creates the shadow user first, because the integration row refers to it. The username carries
  // a random UUID, so two integrations of the same name in different teams do not clash over it.
  Integration add_integration(const Uuid& team, const std::string& name,
                              IntegrationSettings settings = {}) {
    const Uuid shadow = add_user("jira-shadow-" + name + "-" + Uuid::v4().to_string());
    const Uuid id = Uuid::v4();
    run("INSERT INTO jira_integrations (id, team_id, name, secret_hash, environment_field, "
        "actor_user_id, enabled, writeback_enabled, writeback_comments, writeback_remote_link, "
        "writeback_paused_reason) VALUES ($1, $2, $3, 'digest', 'customfield_1', $4, $5, $6, $7, "
        "$8, $9)",
        id, team, name, shadow, settings.enabled, settings.writeback, settings.comments,
        settings.remote_link, settings.paused);
    return {id, shadow};
  }

  // The order of calls matters when a flag has several issues: the jobs are expected in the order
  // in which the links were inserted, not in the order of their keys.
  void link(const Uuid& feature, const std::string& issue_key) {
    run("INSERT INTO feature_external_links (feature_id, system, external_key) "
        "VALUES ($1, 'jira', $2)",
        feature, issue_key);
  }

  // The names are stored exactly as given, blanks and tabs included, since the tests of the
  // comment's actor depend on that padding. The email comes from a fresh UUID, so odd usernames
  // have no effect on it.
  Uuid add_named_user(const std::string& username, const std::string& first,
                      const std::string& last) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
        "VALUES ($1, $2, 'x', $3, $4, $5)",
        id, username, first, last, Uuid::v4().to_string() + "@example.com");
    return id;
  }

  // An activity row stamped `age` before the database's now.
  Uuid add_activity(const std::string& type, const json& metadata,
                    std::chrono::milliseconds age = 10s, std::optional<Uuid> actor = std::nullopt,
                    std::optional<std::string> actor_name = std::string("Ann")) {
    // The row's own id also fills entity_id, so entity_id does not point at a flag. A flag reaches
    // the capture through feature_id in the metadata, which on_flag adds.
    const Uuid id = Uuid::v4();
    run("INSERT INTO activity_log (id, activity_type, entity_type, entity_id, actor_id, "
        "actor_name, description, metadata, created_at) VALUES ($1, $2, 'feature', $3, $4, $5, "
        "'d', $6::jsonb, now() - make_interval(secs => $7))",
        id, type, id.to_string(), actor, actor_name, metadata.dump(),
        std::chrono::duration<double>(age).count());
    return id;
  }

  // Takes `extra` by value, so the caller's object stays as it was and one metadata constant can
  // serve many rows. A feature_id already in `extra` is overwritten.
  json on_flag(const Uuid& feature, json extra = json::object()) {
    extra["feature_id"] = feature.to_string();
    return extra;
  }

  // The cursor as if the last pass had read up to `age` ago.
  void place_cursor(std::chrono::milliseconds age) {
    // The table holds a single row, keyed TRUE. The first call in a test inserts it and later
    // calls overwrite its time, which lets a loop put the cursor back after a pass has moved it
    // forward.
    run("INSERT INTO jira_writeback_cursor (id, last_created_at) VALUES "
        "(TRUE, now() - make_interval(secs => $1)) ON CONFLICT (id) DO UPDATE SET "
        "last_created_at = EXCLUDED.last_created_at",
        std::chrono::duration<double>(age).count());
  }

  // Read as text by the database, like stamp_of, so that the two can be compared for exact
  // equality without rounding through a C++ clock type.
  std::string cursor() { return scalar("SELECT last_created_at::text FROM jira_writeback_cursor"); }
  std::string stamp_of(const Uuid& activity) {
    return scalar("SELECT created_at::text FROM activity_log WHERE id = $1", activity);
  }

  // Runs one whole pass and returns the number of jobs it queued, which is not the number of rows
  // it read. A failed pass is reported as a test failure and then counts as 0, so the test goes
  // on. The error is only touched when the expectation fails, because gtest builds the message
  // only then.
  std::uint64_t capture() {
    auto queued = logic::capture_jira_writeback_jobs(*state_);
    EXPECT_TRUE(queued) << queued.error().debug();
    return queued.value_or(0);
  }

  // Derives the jobs of one row without queueing them. Each call starts with a new memo, so it
  // sees links, integrations and users added since the previous call.
  // APassReadsWhatItNeedsOnceAndKeepsIt covers a memo shared between calls.
  std::vector<db::NewJiraOutboundJob> jobs_of(const db::ActivityLog& row) {
    logic::CaptureMemo memo;
    auto jobs = logic::jobs_for_activity(*state_, row, memo);
    EXPECT_TRUE(jobs) << jobs.error().debug();
    return jobs.value_or(std::vector<db::NewJiraOutboundJob>{});
  }

  // Builds an activity in memory and stores nothing. Its random id lets a test work out the dedupe
  // keys it expects. Mind the parameters: here the actor's name comes before the actor's id, the
  // reverse of add_activity.
  db::ActivityLog row(const std::string& type, json metadata,
                      std::optional<std::string> actor_name = std::string("Ann"),
                      std::optional<Uuid> actor = std::nullopt) {
    db::ActivityLog activity;
    activity.id = Uuid::v4();
    activity.activity_type = type;
    activity.entity_type = "feature";
    activity.actor_id = actor;
    activity.actor_name = std::move(actor_name);
    activity.metadata = std::move(metadata);
    activity.created_at = quorvel::now();
    return activity;
  }

  // Every stored job in queue order: "kind issue integration-name dedupe-key".
  std::vector<std::string> stored_jobs() {
    // Jobs with an equal created_at are ordered by id.
    // JobsGoPerIssueThenPerIntegrationCommentFirst compares this order with the order in which the
    // jobs were derived.
    auto rows = pool_->exec(
        "SELECT j.kind || ' ' || j.issue_key || ' ' || i.name || ' ' || j.dedupe_key "
        "FROM jira_outbound_jobs j JOIN jira_integrations i ON i.id = j.integration_id "
        "ORDER BY j.created_at, j.id");
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<std::string> out;
    // A failed query has already been reported above and gives an empty list, so callers that
    // index into the result check its size first.
    if (rows) {
      for (const auto& r : *rows) out.push_back(r[0].c_str());
    }
    return out;
  }

  long jobs_count() { return count("SELECT count(*) FROM jira_outbound_jobs"); }

  // The kind and issue of each job, with its integration's position in `integrations`.
  static std::vector<std::string> shape(const std::vector<db::NewJiraOutboundJob>& jobs,
                                        const std::vector<Uuid>& integrations) {
    std::vector<std::string> out;
    for (const auto& job : jobs) {
      // A linear search for the integration's position. One that is not in the list ends at the
      // list's size: with {main_.id}, a job for another integration reads "#1". Unexpected
      // integrations therefore break the comparison instead of going unnoticed.
      std::size_t at = 0;
      while (at < integrations.size() && integrations[at] != job.integration_id) ++at;
      out.push_back(std::string(db::db_text(job.kind)) + " " + job.issue_key + " #" +
                    std::to_string(at));
    }
    return out;
  }

  // These members are initialised in the order they are declared: main_ and flag_ both need team_,
  // and all of them need the base fixture's pool. Since gtest builds a new fixture for each test,
  // every test begins with one team, one integration with all its settings on, and one flag
  // without links.
  std::shared_ptr<logic::JiraWritebackCapture> state_ = logic::new_jira_writeback_capture(pool_);
  const Uuid team_ = add_team("jira-team");
  const Integration main_ = add_integration(team_, "main");
  const Uuid flag_ = add_feature(team_, "checkout");
};

// The key a comment job must have. It joins row, integration and issue, so one row can comment on
// several issues through several integrations, but not twice on the same pair. The issue keeps its
// letter case.
std::string dedupe_comment(const Uuid& activity, const Integration& integration,
                           const std::string& issue) {
  return "activity:" + activity.to_string() + ":" + integration.id.to_string() + ":" + issue;
}

// --- where a pass reads ------------------------------------------------------------------------

TEST_F(JiraWritebackCaptureTest, TheFirstPassOnlyCreatesTheCursorAtTheDatabasesNow) {
  link(flag_, "PROJ-1");
  // Ten minutes lies far outside the one minute that a pass reads back from its cursor, so the
  // second pass below cannot reach this row either.
  const Uuid old = add_activity("stage_deployed", on_flag(flag_), 10min);

  EXPECT_EQ(capture(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM jira_writeback_cursor"), 1);
  // The lower bound leaves a minute for slow runs, while the upper bound proves that the cursor
  // was not set in the future, which would hide activity still to come.
  EXPECT_EQ(count("SELECT count(*) FROM jira_writeback_cursor WHERE last_created_at "
                  "BETWEEN now() - interval '1 minute' AND now()"),
            1);
  EXPECT_EQ(jobs_count(), 0);

  // Another process that also found no cursor: its insert changes nothing.
  const std::string created = cursor();
  ASSERT_TRUE(db::create_writeback_cursor(*pool_));
  // The text is compared in full, so even a rewrite to a slightly later now() would fail here.
  EXPECT_EQ(cursor(), created);
  EXPECT_EQ(count("SELECT count(*) FROM jira_writeback_cursor"), 1);

  // Activity from before the cursor's minute is never captured.
  EXPECT_EQ(capture(), 0u);
  EXPECT_EQ(jobs_count(), 0);
  EXPECT_EQ(cursor(), created);
  EXPECT_NE(stamp_of(old), "NULL");
}

// With the cursor 5 seconds back, a pass reads from 65 seconds back. The row aged 64 seconds is
// inside that range by one second, and the row aged 66 seconds is outside it by one second.
TEST_F(JiraWritebackCaptureTest, APassRereadsTheMinuteBeforeTheCursorAndQueuesNothingTwice) {
  link(flag_, "PROJ-1");
  place_cursor(5s);
  // Stamped before the cursor, but committed late: inside the minute it is read again.
  const Uuid late = add_activity("stage_deployed", on_flag(flag_), 5s + 59s);
  // Each age counts from the database's now at its own insert, so this row stays out of range as
  // long as less than a second has passed since the cursor was placed.
  const Uuid lost = add_activity("stage_deployed", on_flag(flag_), 5s + 61s);
  const std::string before = cursor();

  // Both jobs come from `late`: one comment and one remote link for the single linked issue. A
  // third or fourth job would mean that `lost` had been read as well.
  EXPECT_EQ(capture(), 2u);
  EXPECT_EQ(stored_jobs(), (std::vector<std::string>{
                               "comment PROJ-1 main " + dedupe_comment(late, main_, "PROJ-1"),
                               "remote_link PROJ-1 main link:" + main_.id.to_string() +
                                   ":PROJ-1:" + flag_.to_string() + ":activity:" + late.to_string(),
                           }));
  // The row was older than the cursor: it never moves back.
  EXPECT_EQ(cursor(), before);

  // The next pass reads the same row and derives the same jobs, which the queue already has.
  EXPECT_EQ(capture(), 0u);
  // The count returned by the pass and the rows in the table are checked separately: 0 newly
  // queued, and still the 2 jobs of the first pass.
  EXPECT_EQ(jobs_count(), 2);
  EXPECT_NE(stamp_of(lost), "NULL");

  // Also once the first jobs are finished: their dedupe keys stay taken.
  run("UPDATE jira_outbound_jobs SET status = 'sent', sent_at = now()");
  // The finished jobs remain in the table, and the key is matched whatever a job's status is.
  // Otherwise each pass within the minute would send the same comment to Jira again.
  EXPECT_EQ(capture(), 0u);
  EXPECT_EQ(jobs_count(), 2);
}

// The two rows are 3 seconds and 1 second old, and the lag a new state starts with must fall
// between these ages: the older row is read and the younger one is left alone.
TEST_F(JiraWritebackCaptureTest, ActivityYoungerThanTheLagWaitsForALaterPass) {
  link(flag_, "PROJ-1");
  place_cursor(30s);
  const Uuid settled = add_activity("stage_approved", on_flag(flag_), 3s);
  const Uuid fresh = add_activity("stage_rejected", on_flag(flag_), 1s);

  EXPECT_EQ(capture(), 2u);
  // The cursor stops at the last row that was read, not at now. The younger row therefore still
  // lies ahead of it and is found by a later pass.
  EXPECT_EQ(cursor(), stamp_of(settled));
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key LIKE $1",
                  "%" + fresh.to_string() + "%"),
            0);

  // Without the lag the same row is read at once.
  state_->lag = 0s;
  EXPECT_EQ(capture(), 1u);  // its comment; the flag's remote link is still pending
  EXPECT_EQ(cursor(), stamp_of(fresh));
}

TEST_F(JiraWritebackCaptureTest, FullPagesAreFollowedByTheNextOneAfterTheirLastRow) {
  // Comments only, so that every row gives one job.
  const Uuid team = add_team("paged");
  // main_ belongs to another team, so this is the one integration that sees the paged flag, and
  // the number of jobs equals the number of rows read.
  add_integration(team, "comments", {.remote_link = false});
  const Uuid flag = add_feature(team, "paged-flag");
  link(flag, "PAGE-1");
  place_cursor(20s);
  // 501 rows of one instant: the second page starts after the first's last id, not its time.
  run("INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_name, description, "
      "metadata, created_at) SELECT 'stage_deployed', 'feature', $1, 'Ann', 'd', $2::jsonb, "
      "now() - interval '10 seconds' FROM generate_series(1, 501)",
      flag.to_string(), on_flag(flag).dump());
  // Rows of types the capture does not read do not fill its pages.
  run("INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
      "created_at) SELECT 'feature_created', 'feature', $1, 'd', $2::jsonb, "
      "now() - interval '10 seconds' FROM generate_series(1, 600)",
      flag.to_string(), on_flag(flag).dump());

  // now() is fixed within a statement, so all 501 rows share one created_at. A page holds 500
  // rows; if the second page asked only for later times, the last row would be lost and the count
  // would be 500.
  EXPECT_EQ(capture(), 501u);
  // Together with the next check this shows that the rows and the comments match one to one: 501
  // different keys, and no deployment row without a key that starts with its id.
  EXPECT_EQ(count("SELECT count(DISTINCT dedupe_key) FROM jira_outbound_jobs WHERE kind = "
                  "'comment'"),
            501);
  EXPECT_EQ(count("SELECT count(*) FROM activity_log a WHERE a.activity_type = 'stage_deployed' "
                  "AND NOT EXISTS (SELECT 1 FROM jira_outbound_jobs j WHERE j.dedupe_key LIKE "
                  "'activity:' || a.id || ':%')"),
            0);
  // The 600 rows of the other type were inserted by a later statement, so the maximum is taken
  // over the deployment rows alone.
  EXPECT_EQ(cursor(), scalar("SELECT max(created_at)::text FROM activity_log WHERE "
                             "activity_type = 'stage_deployed'"));

  // Exactly 500 rows: the second page is empty and changes nothing.
  run("DELETE FROM jira_outbound_jobs");
  // All rows share one time, so it does not matter which one goes. Taking the lowest id just makes
  // the choice definite and leaves 500 rows, exactly one full page.
  run("DELETE FROM activity_log WHERE id = (SELECT id FROM activity_log WHERE activity_type = "
      "'stage_deployed' ORDER BY id LIMIT 1)");
  // The rows are about 10 seconds old and so still within the minute that is reread before the
  // cursor. Deleting the jobs has freed their dedupe keys, which is why all 500 are queued once
  // more.
  EXPECT_EQ(capture(), 500u);
}

TEST_F(JiraWritebackCaptureTest, AnEmptyReadLeavesTheCursorWhereItIs) {
  place_cursor(30s);
  const std::string before = cursor();
  EXPECT_EQ(capture(), 0u);
  EXPECT_EQ(cursor(), before);

  // Rows that give no job still move the cursor past them.
  const Uuid unlinked = add_activity("stage_deployed", on_flag(flag_), 5s);
  EXPECT_EQ(capture(), 0u);
  // The cursor follows the rows that were read, not the jobs that were queued.
  EXPECT_EQ(cursor(), stamp_of(unlinked));
}

// --- one row's failure --------------------------------------------------------------------------

// A job insert that fails gives up that row alone: its savepoint takes back the jobs it had
// queued, and the page's other rows and the cursor are committed.
TEST_F(JiraWritebackCaptureTest, ARowWhoseJobCannotBeQueuedIsSkippedAndThePageGoesOn) {
  // One way for the insert to fail, and how the log must describe it. The expected warning is the
  // row's id followed by `summary`.
  struct Case {
    std::string name;
    std::string sqlstate;  // raised by the failing insert
    std::string summary;
  };
  // Both codes are PostgreSQL's: P0001 is an exception raised in PL/pgSQL, and 23505 is a unique
  // violation. The first must appear in the warning, while the second is reduced to the bare word
  // "error".
  const std::vector<Case> cases = {
      {"a database failure names its state", "P0001", "database error P0001"},
      {"a refusal is only an error", "23505", "error"},
  };
  const Uuid second_flag = add_feature(team_, "payments");
  link(flag_, "PROJ-1");
  link(second_flag, "PROJ-2");
  // With this second integration each deployment row gives three jobs in name order: main's
  // comment, main's remote link, then a comment through "notes".
  add_integration(team_, "notes", {.remote_link = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's jobs must go before new rows are added: a remote link still pending for
    // PROJ-2 would hold back the one expected below and change the counts.
    run("DELETE FROM jira_outbound_jobs");
    run("DELETE FROM activity_log");
    place_cursor(30s);
    // The ages of 12, 11 and 10 seconds put the failing row between two good ones, so the test
    // covers both the work already queued in the page and the work still to come.
    const Uuid before = add_activity("stage_deployed", on_flag(second_flag), 12s);
    // Three jobs: main's comment and remote link, then the other's comment; the second fails.
    const Uuid failing = add_activity("stage_deployed", on_flag(flag_), 11s);
    const Uuid after = add_activity("stage_approved", on_flag(second_flag), 10s);
    // The key of the second of the failing row's three jobs. By the time it is refused, the row's
    // first comment has already been inserted, so there is something for the savepoint to take
    // back.
    const std::string refused = "link:" + main_.id.to_string() + ":PROJ-1:" + flag_.to_string() +
                                ":activity:" + failing.to_string();
    // A function body is plain text to PostgreSQL and cannot take $1 parameters, so the key and
    // the error code are joined into it. The trigger refuses just this one key and lets other
    // inserts through.
    run("CREATE OR REPLACE FUNCTION capture_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF NEW.dedupe_key = '" +
        refused + "' THEN RAISE EXCEPTION 'refused' " + "USING ERRCODE = '" + c.sqlstate +
        "'; END IF; RETURN NEW; END $$");
    run("CREATE OR REPLACE TRIGGER capture_test_refuse BEFORE INSERT ON jira_outbound_jobs "
        "FOR EACH ROW EXECUTE FUNCTION capture_test_refuse()");

    LogCapture logs;
    // The sum is 3 jobs for `before`, 0 for the failing row and 2 for `after`. The second flag's
    // link is pending from `before`, so `after` adds just its two comments.
    EXPECT_EQ(capture(), 5u);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Jira write-back capture skipped activity row " +
                                                       failing.to_string() + ": " + c.summary));
    // This also covers the comment that went in before the refusal. Without the savepoint's
    // rollback it would still be counted here.
    EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key LIKE $1",
                    "%" + failing.to_string() + "%"),
              0);
    // Before: comment, comment, link; after: comment, comment (the flag's link is pending).
    EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key LIKE $1",
                    "%" + before.to_string() + "%"),
              3);
    EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE dedupe_key LIKE $1",
                    "%" + after.to_string() + "%"),
              2);
    // The cursor has passed the failing row, so one bad row does not hold up the capture of later
    // activity.
    EXPECT_EQ(cursor(), stamp_of(after));
    run("DROP TRIGGER capture_test_refuse ON jira_outbound_jobs");
  }
}

TEST_F(JiraWritebackCaptureTest, AFailedReadEndsThePassWithoutQueueingOrMovingTheCursor) {
  link(flag_, "PROJ-1");
  place_cursor(30s);
  add_activity("stage_deployed", on_flag(flag_), 10s);
  const std::string before = cursor();
  // Only the read of the integrations breaks; the cursor and the activity log can still be read.
  // The pass thus fails midway, with a row in hand. Unlike a refused insert, a failed read does
  // not skip the row but ends the pass.
  run("ALTER TABLE jira_integrations RENAME COLUMN writeback_enabled TO writeback_on");

  // Called directly, because the capture() helper treats an error as a test failure.
  auto queued = logic::capture_jira_writeback_jobs(*state_);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(jobs_count(), 0);
  EXPECT_EQ(cursor(), before);

  run("ALTER TABLE jira_integrations RENAME COLUMN writeback_on TO writeback_enabled");
  // Since the cursor had stayed in place, the next pass finds the row again and queues its comment
  // and its remote link: the failed pass lost nothing.
  EXPECT_EQ(capture(), 2u);
}

// --- the jobs of one row -------------------------------------------------------------------------

TEST_F(JiraWritebackCaptureTest, EachActivityTypeGivesItsCommentAndLinks) {
  link(flag_, "PROJ-1");
  const std::vector<std::string> both = {"comment PROJ-1 #0", "remote_link PROJ-1 #0"};
  const std::vector<std::string> link_only = {"remote_link PROJ-1 #0"};
  const std::vector<std::string> none = {};
  // One activity and all that it must give: the jobs in order and, if there is a comment, its
  // exact lines. The expected `lines` stay empty where no comment is due.
  struct Case {
    std::string name;
    std::string type;
    json metadata;
    std::vector<std::string> jobs;
    std::vector<std::string> lines;  // of the comment, when there is one
  };
  // nlohmann builds an object from a list of pairs whose first parts are strings. The approval,
  // deployment and cancellation headlines use this name, whereas the kill switch headlines leave
  // it out even when it is given.
  const json prod = {{"environment_name", "production"}};
  // The kill switch rows show an order of choices. A positive whole number of minutes wins: 15
  // gives "scheduled by Ann in 15 min". Failing that, a scheduled_execution of true gives
  // "activated (scheduled)" without a name, as with 15.0 or 0. Otherwise it is "activated by Ann",
  // as with -5 or when both values are strings. The literals are parsed from text so that 15 and
  // 15.0 keep different JSON types.
  const std::vector<Case> cases = {
      {"approval",
       "stage_approved",
       prod,
       both,
       {"Quorvel: checkout", "Approved for production by Ann"}},
      {"rejection",
       "stage_rejected",
       prod,
       both,
       {"Quorvel: checkout", "Rejected for production by Ann"}},
      {"deployment",
       "stage_deployed",
       prod,
       both,
       {"Quorvel: checkout", "Deployed to production by Ann"}},
      {"rollback",
       "stage_rollbacked",
       prod,
       both,
       {"Quorvel: checkout", "Rolled back in production by Ann"}},
      {"cancelled request",
       "approval_request_cancelled",
       prod,
       both,
       {"Quorvel: checkout", "Approval request for production cancelled by Ann"}},
      {"kill switch deactivated",
       "kill_switch_deactivated",
       prod,
       both,
       {"Quorvel: checkout", "Kill switch deactivated by Ann"}},
      {"kill switch",
       "kill_switch_activated",
       json::object(),
       both,
       {"Quorvel: checkout", "Kill switch activated by Ann"}},
      {"kill switch with its rollback minutes",
       "kill_switch_activated",
       json::parse(R"({"rollback_in_minutes": 15, "scheduled_execution": true})"),
       both,
       {"Quorvel: checkout", "Kill switch scheduled by Ann in 15 min"}},
      {"minutes with a decimal point are not minutes",
       "kill_switch_activated",
       json::parse(R"({"rollback_in_minutes": 15.0, "scheduled_execution": true})"),
       both,
       {"Quorvel: checkout", "Kill switch activated (scheduled)"}},
      {"zero minutes",
       "kill_switch_activated",
       json::parse(R"({"rollback_in_minutes": 0, "scheduled_execution": true})"),
       both,
       {"Quorvel: checkout", "Kill switch activated (scheduled)"}},
      {"negative minutes",
       "kill_switch_activated",
       json::parse(R"({"rollback_in_minutes": -5})"),
       both,
       {"Quorvel: checkout", "Kill switch activated by Ann"}},
      {"minutes as text",
       "kill_switch_activated",
       json::parse(R"({"rollback_in_minutes": "15", "scheduled_execution": "true"})"),
       both,
       {"Quorvel: checkout", "Kill switch activated by Ann"}},
      {"no environment",
       "stage_approved",
       json::object(),
       both,
       {"Quorvel: checkout", "Approved for an environment by Ann"}},
      {"an empty environment",
       "stage_deployed",
       json({{"environment_name", ""}}),
       both,
       {"Quorvel: checkout", "Deployed to an environment by Ann"}},
      {"reason and reference",
       "stage_approved",
       json({{"environment_name", "staging"}, {"reason", "Looks good"}, {"external_ref", "CR-9"}}),
       both,
       {"Quorvel: checkout", "Approved for staging by Ann", "Reason: Looks good", "Ref: CR-9"}},
      {"a reference alone",
       "stage_rejected",
       json({{"external_ref", "CR-9"}}),
       both,
       {"Quorvel: checkout", "Rejected for an environment by Ann", "Ref: CR-9"}},
      {"empty reason and reference",
       "stage_deployed",
       json({{"reason", ""}, {"external_ref", ""}}),
       both,
       {"Quorvel: checkout", "Deployed to an environment by Ann"}},
      {"a reason of another type",
       "stage_deployed",
       json({{"reason", 7}}),
       both,
       {"Quorvel: checkout", "Deployed to an environment by Ann"}},
      {"stage change request", "stage_change_requested", prod, link_only, {}},
      {"external approval", "approval_request_approved_externally", prod, link_only, {}},
      {"rollback to an earlier version",
       "feature_updated",
       json({{"target_version_id", Uuid::v4().to_string()}}),
       link_only,
       {}},
      {"link added",
       "external_link_added",
       json({{"system", "jira"}, {"external_key", "PROJ-1"}}),
       link_only,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // on_flag adds the flag's id to a copy of the case's metadata, so the table itself need not
    // repeat it.
    const auto activity = row(c.type, on_flag(flag_, c.metadata));
    const auto jobs = jobs_of(activity);
    EXPECT_EQ(shape(jobs, {main_.id}), c.jobs);
    for (const auto& job : jobs) {
      EXPECT_EQ(job.feature_id, flag_);
      if (job.kind == db::JiraOutboundJobKind::Comment) {
        // The whole payload is compared, so any field beside "lines" would fail as well.
        EXPECT_EQ(job.payload, json({{"lines", c.lines}}));
        EXPECT_EQ(job.dedupe_key, dedupe_comment(activity.id, main_, "PROJ-1"));
      } else {
        // A remote link job has nothing in its payload: the flag is given by feature_id and the
        // issue by issue_key.
        EXPECT_EQ(job.payload, json::object());
        // The key ends in the activity id, so a later change to the same flag can ask for its link
        // to be refreshed again once the earlier job is no longer pending.
        EXPECT_EQ(job.dedupe_key, "link:" + main_.id.to_string() + ":PROJ-1:" + flag_.to_string() +
                                      ":activity:" + activity.id.to_string());
      }
    }
  }
}

TEST_F(JiraWritebackCaptureTest, RowsWithoutWhatTheyNeedGiveNoJob) {
  link(flag_, "PROJ-1");
  const Uuid unlinked = add_feature(team_, "unlinked");
  struct Case {
    std::string name;
    std::string type;
    // Optional so that a row with no metadata at all can be told from one whose metadata is a JSON
    // null. Both must give no job.
    std::optional<json> metadata;
  };
  // Each case breaks one need: an object as metadata, a feature_id that is a UUID string, a flag
  // that exists and has Jira links, a type that is read. For link rows the system must match
  // "jira" exactly, so "JIRA" is turned down although its flag and issue are valid.
  const std::vector<Case> cases = {
      {"no metadata", "stage_deployed", std::nullopt},
      {"null metadata", "stage_deployed", json(nullptr)},
      {"metadata that is no object", "stage_deployed", json::array({flag_.to_string()})},
      {"no flag id", "stage_deployed", json({{"feature_key", "checkout"}})},
      {"a flag id that is no UUID", "stage_deployed", json({{"feature_id", "checkout"}})},
      {"a flag id that is no string", "stage_deployed", json({{"feature_id", 7}})},
      {"an unknown flag", "stage_deployed", json({{"feature_id", Uuid::v4().to_string()}})},
      {"a flag without Jira links", "stage_deployed", json({{"feature_id", unlinked.to_string()}})},
      {"a flag update that is no rollback", "feature_updated",
       json({{"feature_id", flag_.to_string()}})},
      {"a rollback without its version", "feature_updated",
       json({{"feature_id", flag_.to_string()}, {"target_version_id", ""}})},
      {"a type the capture does not read", "feature_created",
       json({{"feature_id", flag_.to_string()}})},
      {"a link of another system", "external_link_added",
       json({{"feature_id", flag_.to_string()}, {"system", "JIRA"}, {"external_key", "PROJ-1"}})},
      {"a link without a system", "external_link_added",
       json({{"feature_id", flag_.to_string()}, {"external_key", "PROJ-1"}})},
      {"a link without an issue", "external_link_added",
       json({{"feature_id", flag_.to_string()}, {"system", "jira"}, {"external_key", ""}})},
      {"a removed link of another system", "external_link_removed",
       json({{"feature_id", flag_.to_string()}, {"system", "github"}, {"external_key", "PROJ-1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto activity = row(c.type, json::object());
    // Set directly, because row() takes a plain JSON value and could not express missing metadata.
    activity.metadata = c.metadata;
    // These rows are left out by the pass itself (not read, or passed over once read).
    if (c.type == "feature_updated" || c.type == "feature_created") {
      // An earlier case's pass has moved the cursor, so it is put back, and the log is emptied to
      // leave this case's row as the only one read.
      place_cursor(30s);
      run("DELETE FROM activity_log");
      // The cases of these two types all have metadata, so the optional can be dereferenced here.
      add_activity(c.type, *c.metadata, 10s);
      EXPECT_EQ(capture(), 0u);
      continue;
    }
    EXPECT_TRUE(jobs_of(activity).empty());
  }
  EXPECT_EQ(jobs_count(), 0);
}

TEST_F(JiraWritebackCaptureTest, OnlyIntegrationsOfTheFlagsTeamWithWritebackOnGetJobs) {
  link(flag_, "PROJ-1");
  // The pause reason is filled in while the switches stay on. This integration must still get both
  // of its jobs, so a pause does not make activity disappear from the queue.
  const Integration paused =
      add_integration(team_, "paused", {.paused = std::string("Jira returned 401 at ...")});
  const Integration comments = add_integration(team_, "comments", {.remote_link = false});
  const Integration links = add_integration(team_, "links", {.comments = false});
  add_integration(team_, "writeback-off", {.writeback = false});
  add_integration(team_, "disabled", {.enabled = false});
  add_integration(add_team("elsewhere"), "foreign");
  add_integration(team_, "nothing", {.comments = false, .remote_link = false});

  // In the order of the integrations' names.
  const auto jobs = jobs_of(row("stage_deployed", on_flag(flag_)));
  // The ids are listed in name order, so the positions must rise from #0 to #3. Six jobs come out:
  // one each for "comments" and "links", two each for "main" and "paused". A job for one of the
  // integrations left out of the list would read "#4".
  EXPECT_EQ(shape(jobs, {comments.id, links.id, main_.id, paused.id}),
            (std::vector<std::string>{"comment PROJ-1 #0", "remote_link PROJ-1 #1",
                                      "comment PROJ-1 #2", "remote_link PROJ-1 #2",
                                      "comment PROJ-1 #3", "remote_link PROJ-1 #3"}));
}

TEST_F(JiraWritebackCaptureTest, JobsGoPerIssueThenPerIntegrationCommentFirst) {
  link(flag_, "PROJ-2");
  link(flag_, "proj-1");  // linked later: second, and its letter case kept
  const Integration second = add_integration(team_, "second");

  const auto activity = row("stage_approved", on_flag(flag_));
  const auto jobs = jobs_of(activity);
  // The order nests: issue, then integration, then comment before link. With two integrations each
  // issue takes four places, so index 4 is main's comment on the second issue.
  EXPECT_EQ(shape(jobs, {main_.id, second.id}),
            (std::vector<std::string>{"comment PROJ-2 #0", "remote_link PROJ-2 #0",
                                      "comment PROJ-2 #1", "remote_link PROJ-2 #1",
                                      "comment proj-1 #0", "remote_link proj-1 #0",
                                      "comment proj-1 #1", "remote_link proj-1 #1"}));
  ASSERT_EQ(jobs.size(), 8u);
  EXPECT_EQ(jobs[4].dedupe_key, dedupe_comment(activity.id, main_, "proj-1"));

  // Queued in that order, so the sender sends them in it.
  place_cursor(30s);
  // The same activity type now goes through a real pass, so the rows in the queue can be checked
  // against the order derived in memory above.
  const Uuid stored = add_activity("stage_approved", on_flag(flag_), 10s);
  EXPECT_EQ(capture(), 8u);
  const auto queued = stored_jobs();
  ASSERT_EQ(queued.size(), 8u);
  EXPECT_EQ(queued[0], "comment PROJ-2 main " + dedupe_comment(stored, main_, "PROJ-2"));
  // The first 26 characters are the kind, issue and integration name with the space after each (11
  // + 1 + 6 + 1 + 6 + 1). The dedupe key that follows is left out of the comparison.
  EXPECT_EQ(queued[7].substr(0, 26), "remote_link proj-1 second ");
}

TEST_F(JiraWritebackCaptureTest, LinkRowsActOnTheIssueTheyNameOnly) {
  link(flag_, "PROJ-1");
  const Integration comments = add_integration(team_, "comments", {.remote_link = false});
  // NEW-7 is not among the flag's stored links, which hold just PROJ-1. A job for NEW-7 therefore
  // proves that the issue was taken from the row itself.
  const json added = on_flag(flag_, {{"system", "jira"}, {"external_key", "NEW-7"}});

  const auto link_jobs = jobs_of(row("external_link_added", added));
  EXPECT_EQ(shape(link_jobs, {main_.id, comments.id}),
            (std::vector<std::string>{"remote_link NEW-7 #0"}));

  // The same metadata under the other type: what was a link to write becomes a link to delete,
  // again just for the integration that has remote links on.
  const auto removed = row("external_link_removed", added);
  const auto unlink_jobs = jobs_of(removed);
  EXPECT_EQ(shape(unlink_jobs, {main_.id, comments.id}),
            (std::vector<std::string>{"remote_link_delete NEW-7 #0"}));
  ASSERT_EQ(unlink_jobs.size(), 1u);
  // The job does not refer to the flag through its column but carries the id in the payload, so it
  // can also be queued for a flag that no longer exists.
  EXPECT_EQ(unlink_jobs[0].feature_id, std::nullopt);
  EXPECT_EQ(unlink_jobs[0].payload, json({{"featureId", flag_.to_string()}}));
  // This key has no issue in it, unlike the other two kinds. A removal row names a single issue,
  // so the row and the integration are enough to tell its jobs apart.
  EXPECT_EQ(unlink_jobs[0].dedupe_key,
            "unlink:" + removed.id.to_string() + ":" + main_.id.to_string());
}

TEST_F(JiraWritebackCaptureTest, ARemovedLinkOfADeletedFlagIsTakenFromTheRecord) {
  const Uuid other_team = add_team("other");
  const Integration theirs = add_integration(other_team, "theirs");
  const Integration second = add_integration(other_team, "zz-second");
  // This id is never inserted as a flag, so a lookup finds nothing, just as after a deletion. The
  // team must then come from team_id in the metadata.
  const Uuid gone = Uuid::v4();
  const json base = {{"feature_id", gone.to_string()},
                     {"system", "jira"},
                     {"external_key", "OLD-3"},
                     {"team_id", other_team.to_string()},
                     {"feature_key", ""}};

  const auto removed = row("external_link_removed", base);
  const auto jobs = jobs_of(removed);
  // Both integrations of the recorded team get a deletion, in name order. main_ belongs to a
  // different team and is not in the list, so a job for it would show as "#2".
  EXPECT_EQ(
      shape(jobs, {theirs.id, second.id}),
      (std::vector<std::string>{"remote_link_delete OLD-3 #0", "remote_link_delete OLD-3 #1"}));
  for (const auto& job : jobs) {
    EXPECT_EQ(job.feature_id, std::nullopt);
    EXPECT_EQ(job.payload, json({{"featureId", gone.to_string()}}));
  }

  // Without the team or the key in the record, or for any other type, nothing.
  for (const std::string missing : {"team_id", "feature_key"}) {
    SCOPED_TRACE(missing);
    // Copied anew each time round, so that exactly one field is missing in each case.
    json partial = base;
    partial.erase(missing);
    EXPECT_TRUE(jobs_of(row("external_link_removed", partial)).empty());
  }
  // The team and key recorded in the metadata stand in for the flag only when a link is removed.
  // With other types an unknown flag ends the matter.
  EXPECT_TRUE(jobs_of(row("external_link_added", base)).empty());
  EXPECT_TRUE(jobs_of(row("stage_deployed", base)).empty());

  // Through a pass: the queue takes a job without a flag.
  place_cursor(30s);
  add_activity("external_link_removed", base, 10s);
  // One deletion for each of the other team's two integrations. The insert succeeds because the
  // job leaves feature_id NULL instead of naming a flag that is gone.
  EXPECT_EQ(capture(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM jira_outbound_jobs WHERE feature_id IS NULL AND "
                  "kind = 'remote_link_delete' AND payload = $1::jsonb",
                  json({{"featureId", gone.to_string()}}).dump()),
            2);
}

TEST_F(JiraWritebackCaptureTest, ChangesMadeByAShadowUserAreLinkedButNotCommented) {
  link(flag_, "PROJ-1");
  // Any integration's shadow user counts, of any team, also a disabled one.
  const Integration foreign = add_integration(add_team("far"), "far", {.enabled = false});
  // Neither the integration's team nor its enabled switch matters: the far team's disabled one
  // counts as much as main_, whose jobs these are.
  for (const Uuid& shadow : {main_.shadow_user, foreign.shadow_user}) {
    const auto jobs =
        jobs_of(row("stage_approved", on_flag(flag_), std::string("Jira (Grace)"), shadow));
    EXPECT_EQ(shape(jobs, {main_.id}), (std::vector<std::string>{"remote_link PROJ-1 #0"}));
  }
  // A person's change is commented.
  const Uuid person = add_named_user("ann", "Ann", "Lee");
  // The recorded name is left out here, so the capture has to look the person up, and the lookup
  // must not make them count as a shadow user.
  EXPECT_EQ(shape(jobs_of(row("stage_approved", on_flag(flag_), std::nullopt, person)), {main_.id}),
            (std::vector<std::string>{"comment PROJ-1 #0", "remote_link PROJ-1 #0"}));
}

TEST_F(JiraWritebackCaptureTest, TheCommentNamesTheActorOrFallsBack) {
  link(flag_, "PROJ-1");
  struct Case {
    std::string name;
    std::optional<std::string> actor_name;
    std::optional<Uuid> actor;
    std::string headline;
  };
  // The users differ in which parts are blank: the full name, a padded first name alone, a last
  // name alone, a username alone, and one with nothing to show.
  const Uuid full = add_named_user("ann.lee", "Ann", "Lee");
  const Uuid padded = add_named_user("padded", "  Ann\t", "");
  const Uuid last_only = add_named_user("last", " ", " Lee ");
  const Uuid nameless = add_named_user("  grace  ", "", " ");
  const Uuid blank = add_named_user(" ", " ", "");
  // The choices in order: the recorded name, the user's first and last names, the username, and
  // finally "Quorvel". Names are trimmed before they are judged and joined, so "  Ann\t" becomes
  // "Ann", " " with " Lee " becomes "Lee", and blank names with the username "  grace  " become
  // "grace".
  const std::vector<Case> cases = {
      {"the recorded name first", std::string("Jira (Grace)"), full,
       "Deployed to an environment by Jira (Grace)"},
      {"the user's names", std::nullopt, full, "Deployed to an environment by Ann Lee"},
      {"an empty recorded name counts as none", std::string(""), full,
       "Deployed to an environment by Ann Lee"},
      {"a padded first name alone", std::nullopt, padded, "Deployed to an environment by Ann"},
      {"a last name alone", std::nullopt, last_only, "Deployed to an environment by Lee"},
      {"blank names give the user name", std::nullopt, nameless,
       "Deployed to an environment by grace"},
      {"nothing to name", std::nullopt, blank, "Deployed to an environment by Quorvel"},
      {"a missing user", std::nullopt, Uuid::v4(), "Deployed to an environment by Quorvel"},
      {"no actor at all", std::nullopt, std::nullopt, "Deployed to an environment by Quorvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jobs = jobs_of(row("stage_deployed", on_flag(flag_), c.actor_name, c.actor));
    // Stops the test before the index below. The first job is the comment, since a comment comes
    // before the link for the same issue and integration.
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs[0].payload, json({{"lines", {"Quorvel: checkout", c.headline}}}));
  }
}

// Within one pass a flag's links, a team's integrations, the shadow users and a user's name are
// read once, as they were when first needed.
TEST_F(JiraWritebackCaptureTest, APassReadsWhatItNeedsOnceAndKeepsIt) {
  link(flag_, "PROJ-1");
  const Uuid person = add_named_user("ann", "Ann", "Lee");
  // Shared by both calls, as it would be by the rows of one pass. The first call fills it and the
  // second must answer from it.
  logic::CaptureMemo memo;
  const auto first = row("stage_deployed", on_flag(flag_), std::nullopt, person);
  auto before = logic::jobs_for_activity(*state_, first, memo);
  ASSERT_TRUE(before) << before.error().debug();

  // From here to the last update each statement changes one thing the memo holds: the flag's
  // links, the integration's settings, the person's name, the team's list of integrations and the
  // set of shadow users.
  run("DELETE FROM feature_external_links");
  run("UPDATE jira_integrations SET writeback_comments = FALSE");
  run("UPDATE users SET first_name = 'Changed' WHERE id = $1", person);
  add_integration(team_, "later");
  // If the shadow users were read again, the person would now be one of them and the second row
  // would lose its comment.
  run("UPDATE jira_integrations SET actor_user_id = $1 WHERE id = $2", person, main_.id);

  const auto second = row("stage_deployed", on_flag(flag_), std::nullopt, person);
  auto after = logic::jobs_for_activity(*state_, second, memo);
  ASSERT_TRUE(after) << after.error().debug();
  // A fresh read of the team would add "later", which is not in the list and would show as "#1".
  EXPECT_EQ(shape(*after, {main_.id}), shape(*before, {main_.id}));
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].payload,
            json({{"lines", {"Quorvel: checkout", "Deployed to an environment by Ann Lee"}}}));

  // A new pass starts from what is stored now: the person is a shadow user, and no link is left.
  logic::CaptureMemo fresh;
  // The same row with an empty memo gives a different answer, so the earlier result came from the
  // memo and not from the row.
  auto now_read = logic::jobs_for_activity(*state_, second, fresh);
  ASSERT_TRUE(now_read) << now_read.error().debug();
  EXPECT_TRUE(now_read->empty());
}

// --- the task ----------------------------------------------------------------------------------

TEST_F(JiraWritebackCaptureTest, TheTaskRunsAtOnceEveryFiveSecondsAndLogsAFailedPass) {
  // The task is built but not scheduled: the test reads its settings and calls its pass by hand.
  const auto task = scheduler::jira_writeback_capture_task(state_);
  EXPECT_EQ(task.period, 5s);
  EXPECT_EQ(task.first_delay, 0s);
  EXPECT_EQ(task.late_ticks, scheduler::LateTicks::Skip);
  EXPECT_EQ(task.log_target, "cindral_backend::scheduler::jira_writeback_capture");
  EXPECT_EQ(task.failure_message, "Jira write-back capture failed: {}");
  EXPECT_EQ(task.failure_level, spdlog::level::err);

  // A successful pass logs nothing of its own.
  {
    LogCapture logs;
    // No cursor exists yet, so this pass just creates one and counts as a success.
    ASSERT_TRUE(task.pass());
    for (const auto& record : logs.records()) {
      // Other parts of the program may log while the capture is running; just the capture's own
      // target has to stay silent.
      EXPECT_NE(record.target, logic::kJiraWritebackCaptureLogTarget) << record.message;
    }
  }
  // Without its table the cursor cannot be read, so the pass must return the failure to its
  // caller.
  run("ALTER TABLE jira_writeback_cursor RENAME TO jira_writeback_cursor_elsewhere");
  EXPECT_FALSE(task.pass());
}

// Start-up's task list captures over the server's own pool; with background tasks switched off
// nothing is captured.
TEST_F(JiraWritebackCaptureTest, TheServerCapturesWhenBackgroundTasksRun) {
  link(flag_, "PROJ-1");
  place_cursor(30s);
  add_activity("stage_deployed", on_flag(flag_), 10s);
  // Wired over the fixture's own pool, so the started tasks see the link, the cursor and the
  // activity stored above.
  const startup::Wiring wiring =
      startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  // Declared after the wiring and so destroyed before it, even if an assertion leaves the test
  // early. The runtime its tasks run on is then gone before the repositories they use.
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();

  EXPECT_EQ(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/false), 0u);
  // The capture has no first delay, so a task started by mistake would have had time to queue its
  // jobs by the end of this wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(jobs_count(), 0);

  // The count covers all background tasks, not just the capture, so the test asks for more than
  // none instead of an exact number.
  ASSERT_GT(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/true), 0u);
  // Long enough never to run out on a slow machine; only reached when something is broken.
  for (int i = 0; i < 3000 && jobs_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts at most 3000 times 10 ms, or 30 seconds, and ends as soon as two jobs are
  // stored. The runtime goes before the final count, which must be exactly the row's comment and
  // link, however many passes have run.
  runtime.reset();
  EXPECT_EQ(jobs_count(), 2);
}

}  // namespace
}  // namespace quorvel::testing::jira_writeback_capture_test
