// The write-back outbox of a Jira integration over HTTP through the whole chain: the list newest
// first with its window, status filter and total, never another integration's jobs; the retry of
// a dead job only, refused with its own text while write-back is off, for jobs that are not
// dead and for a remote link that a pending one already covers, each refusal leaving the job as
// it was; bad input answered before anything is read; and who may call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/integrations/jira_writeback_fixture.hpp"
#include "core/time.hpp"

namespace quorvel::testing::jira_outbound_jobs_test {
namespace {

using jira_writeback_fixture::integration_path;
using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

// One job as the test stores it; `age` seconds before now is its creation time.
struct StoredJob {
  // The defaults describe a fresh pending comment job, so add_job(id, {}) is already a valid call.
  // Designated initializers must name the fields in declaration order, so moving a field here
  // breaks the tests that set several of them.
  std::string issue = "OPS-1";
  std::string kind = "comment";
  std::string status = "pending";
  int age = 0;
  std::optional<std::string> feature;
  std::optional<std::string> last_error;
  int attempts = 0;
};

// Rows are written with SQL rather than produced by real write-back work, so a test can put a job
// into a given state at once, such as dead after eight attempts. The list and the retry still go
// over HTTP, and the assertions compare their answers with what the table holds.
class JiraOutboundJobsTest : public jira_writeback_fixture::JiraWritebackApiTest {
 protected:
  // A job written straight into the queue; its id.
  std::string add_job(std::string_view integration, const StoredJob& job) {
    // The values are pasted into the SQL text, so a single quote in an issue, a key or an error
    // would break the statement. The random dedupe key keeps two jobs with the same issue and kind
    // from sharing one. The next attempt lies an hour ahead, which lets a test tell a rescheduled
    // job from an untouched one. A sent job gets its creation time as sent_at; with any other
    // status the column stays NULL.
    return app_
        ->scalar(fmt::format(
            "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, status, feature_id, "
            "last_error, attempts, dedupe_key, created_at, next_attempt_at, sent_at) VALUES ('{}', "
            "'{}', '{}', '{}', {}, {}, {}, gen_random_uuid()::text, now() - make_interval(secs => "
            "{}), now() + interval '1 hour', {}) RETURNING id",
            integration, job.issue, job.kind, job.status,
            job.feature ? "'" + *job.feature + "'" : "NULL",
            job.last_error ? "'" + *job.last_error + "'" : "NULL", job.attempts, job.age,
            job.status == "sent" ? "now() - make_interval(secs => " + std::to_string(job.age) + ")"
                                 : "NULL"))
        .value();
  }
  std::string add_feature(std::string_view key) {
    // The flag belongs to the fixture's team. Its id is returned because jobs refer to a flag by
    // id, not by key.
    return app_
        ->scalar(fmt::format("INSERT INTO features (id, key, feature_type, team_id) VALUES "
                             "(gen_random_uuid(), '{}', "
                             "'Simple', '{}') RETURNING id",
                             key, team_->to_string()))
        .value();
  }
  // The stored row of a job, for what a refusal must leave alone.
  std::string job_row(std::string_view job) {
    // The whole row is turned into one JSON text, so a change in any column, not just the status,
    // makes a before and after comparison fail.
    return value(
        fmt::format("SELECT row_to_json(j)::text FROM jira_outbound_jobs j WHERE id = '{}'", job));
  }

  HttpReply list(std::string_view id, std::string_view query = {},
                 const std::string* token = nullptr) {
    // An empty query adds no question mark, which keeps "no query" apart from "status=". A null
    // token means the administrator here, not an anonymous caller, so a request without a token
    // has to go through app_->request directly.
    return app_->request(
        "GET",
        integration_path(id, "/outbound-jobs") + (query.empty() ? "" : "?" + std::string(query)),
        token ? *token : *admin_);
  }
  HttpReply retry(std::string_view id, std::string_view job, const std::string* token = nullptr) {
    return app_->request("POST", integration_path(id, fmt::format("/outbound-jobs/{}/retry", job)),
                         token ? *token : *admin_);
  }
  // The ids of a list answer's items, in answer order.
  static std::vector<std::string> ids(const HttpReply& reply) {
    // The parsed body is kept in a named variable because the loop walks a reference into it.
    // Looping over reply.json()["items"] directly could leave that reference pointing into a
    // destroyed temporary. The body is const, so "items" must be present: call this on a
    // successful list answer.
    std::vector<std::string> out;
    const json body = reply.json();
    for (const auto& item : body["items"]) out.push_back(item["id"]);
    return out;
  }
};

// The three jobs are 300, 200 and 100 seconds old, so the expected order is the reverse of their
// insertion. The neighbour's jobs, 50 and 10 seconds old, are newer than these; if they leaked in,
// they would head the list and raise the total from 3 to 5.
TEST_F(JiraOutboundJobsTest, TheListShowsTheIntegrationsJobsNewestFirstInTheirView) {
  const std::string id = create_id("Listed");
  const std::string neighbour = create_id("Listed neighbour");
  const std::string flag = add_feature("listed-flag");
  const std::string oldest = add_job(id, {.status = "sent", .age = 300});
  const std::string dead = add_job(id, {.issue = "OPS-2",
                                        .kind = "remote_link",
                                        .status = "dead",
                                        .age = 200,
                                        .feature = flag,
                                        .last_error = "404: gone",
                                        .attempts = 3});
  const std::string newest = add_job(id, {.kind = "remote_link_delete", .age = 100});
  add_job(neighbour, {.age = 50});
  add_job(neighbour, {.status = "dead", .age = 10});

  const auto reply = list(id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Key order is checked on the raw text, because nlohmann::json sorts object keys and would hide
  // the order in which they were sent.
  EXPECT_EQ(ordered_keys(reply.body), (std::vector<std::string>{"items", "total"}));
  const json body = reply.json();
  EXPECT_EQ(ids(reply), (std::vector<std::string>{newest, dead, oldest}));
  EXPECT_EQ(body["total"], 3);

  // A second parse with ordered_json keeps the members as sent. Item 1 is the dead job, the middle
  // one by age, which has every optional value but sentAt filled in.
  const auto items = nlohmann::ordered_json::parse(reply.body)["items"];
  std::vector<std::string> keys;
  for (const auto& [key, member] : items[1].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "issueKey", "featureId", "kind", "status", "attempts",
                                      "nextAttemptAt", "lastError", "createdAt", "sentAt"}));
  const json& job = body["items"][1];
  EXPECT_EQ(job["issueKey"], "OPS-2");
  EXPECT_EQ(job["featureId"], flag);
  EXPECT_EQ(job["kind"], "remote_link");
  EXPECT_EQ(job["status"], "dead");
  EXPECT_EQ(job["attempts"], 3);
  EXPECT_EQ(job["lastError"], "404: gone");
  EXPECT_EQ(job["sentAt"], nullptr);
  // The stored times in the answers' form, to the microsecond.
  for (const auto& [member, column] :
       {std::pair{"createdAt", "created_at"}, std::pair{"nextAttemptAt", "next_attempt_at"}}) {
    // The doubled braces are fmt's escape, so PostgreSQL receives the empty path '{}'. With it,
    // #>> returns the JSON string without its quotes, which is the text parse_rfc3339 is given.
    // Reading the time back from the row avoids guessing what now() was at the insert.
    const auto stored = parse_rfc3339(value(fmt::format(
        "SELECT to_json({}) #>> '{{}}' FROM jira_outbound_jobs WHERE id = '{}'", column, dead)));
    // This has to stop the test, since the next line dereferences the optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(job[member], format_rfc3339(*stored, Rfc3339Style::Z)) << member;
    EXPECT_TRUE(job[member].get<std::string>().ends_with("Z")) << job[member];
  }
  const json& sent = body["items"][2];
  // This job was stored without a flag or an error. Both members must still be there with a null
  // value.
  EXPECT_EQ(sent["featureId"], nullptr);
  EXPECT_EQ(sent["lastError"], nullptr);
  EXPECT_TRUE(sent["sentAt"].is_string()) << sent;
  // Neither the payload, the dedupe key nor the integration is shown.
  EXPECT_EQ(reply.body.find("dedupe"), std::string::npos);
  // The body carries the jobs' own ids, which are different values, so finding the integration's
  // id anywhere in the text means that it was exposed.
  EXPECT_EQ(reply.body.find(id), std::string::npos);

  // Jobs created at one moment come by id, descending.
  const std::string twins = create_id("Listed twins");
  // One INSERT gives four rows the same fixed creation time, so the time alone cannot order them.
  // The running number keeps their dedupe keys apart. The time falls on a whole second, and the
  // last check of this test expects it back without a fraction.
  app_->execute(fmt::format(
      "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key, created_at) "
      "SELECT '{0}', 'OPS-9', 'comment', '{0}-' || n, '2026-01-02T03:04:05Z' FROM "
      "generate_series(1, 4) AS n",
      twins));
  // The database sorts the ids itself, so the expected order follows its own comparison of the id
  // column.
  const auto by_id = value(
      fmt::format("SELECT string_agg(id::text, ',' ORDER BY id DESC) FROM jira_outbound_jobs WHERE "
                  "integration_id = '{}'",
                  twins));
  std::string listed;
  for (const auto& job_id : ids(list(twins))) listed += (listed.empty() ? "" : ",") + job_id;
  EXPECT_EQ(listed, by_id);
  EXPECT_EQ(list(twins).json()["items"][0]["createdAt"], "2026-01-02T03:04:05Z");
}

TEST_F(JiraOutboundJobsTest, TheStatusFilterAndTheWindowBoundWhatIsListed) {
  const std::string id = create_id("Windowed");
  // 210 jobs; newest first: 5 dead, 195 pending, 10 sent.
  app_->execute(fmt::format(
      "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key, status, "
      "created_at, sent_at) SELECT '{0}', 'OPS-1', 'comment', '{0}-' || n, CASE WHEN n <= 10 "
      "THEN 'sent' WHEN n <= 205 THEN 'pending' ELSE 'dead' END, now() - make_interval(secs => "
      "1000 - n), CASE WHEN n <= 10 THEN now() END FROM generate_series(1, 210) AS n",
      id));
  // The total counts what the status filter matches, whatever the limit and the offset, so it can
  // exceed the number of items. An empty first_status means that the page has no first item to
  // look at.
  struct Case {
    std::string query;
    std::size_t items;
    int total;
    std::string first_status;
  };
  // Row n was created 1000 - n seconds ago, so a higher n is newer: rows 210 to 206 are dead, 205
  // to 11 pending and 10 to 1 sent. Without a limit 50 items come back, and limits outside 1 to
  // 200 are pulled to the nearer end: 1000 gives 200, while 0 and -5 give 1. A negative offset
  // counts as 0. Offset 5 skips exactly the dead jobs, so the page starts with a pending one, and
  // offset 208 leaves the last 2 of 210. An offset past the end yields an empty page, not an
  // error.
  const std::vector<Case> cases = {
      {"", 50, 210, "dead"},
      {"status=", 50, 210, "dead"},
      {"status=%20%09", 50, 210, "dead"},
      {"status=dead", 5, 5, "dead"},
      {"status=%20sent%20", 10, 10, "sent"},
      // White space beyond ASCII is trimmed as well (an em space and a no-break space).
      {"status=%E2%80%83dead%C2%A0", 5, 5, "dead"},
      {"status=pending&limit=1000", 195, 195, "pending"},
      {"limit=1000", 200, 210, "dead"},
      {"limit=200", 200, 210, "dead"},
      {"limit=0", 1, 210, "dead"},
      {"limit=-5", 1, 210, "dead"},
      {"limit=7", 7, 210, "dead"},
      {"offset=-1&limit=3", 3, 210, "dead"},
      {"offset=5&limit=3", 3, 210, "pending"},
      {"offset=208", 2, 210, "sent"},
      {"offset=210", 0, 210, ""},
      {"offset=9223372036854775807", 0, 210, ""},
      {"status=dead&offset=5", 0, 5, ""},
      {"other=ignored&status=dead", 5, 5, "dead"},
  };
  // The longest page serves as the reference order for the offset check after the loop, which
  // needs its entries 5 to 7.
  const auto everything = ids(list(id, "limit=200"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = list(id, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["items"].size(), c.items);
    EXPECT_EQ(body["total"], c.total);
    // A wrong item count above does not stop the test, so the page is checked again for being
    // empty before its first item is read.
    if (!c.first_status.empty() && !body["items"].empty()) {
      EXPECT_EQ(body["items"][0]["status"], c.first_status);
    }
  }
  // The offset moves along the same order.
  EXPECT_EQ(ids(list(id, "offset=5&limit=3")),
            (std::vector<std::string>{everything[5], everything[6], everything[7]}));

  // An integration without jobs, and a switched-off one, are listed like any other.
  const std::string empty = create_id("Windowed empty");
  // An empty outbox answers with an empty array, not with null or a missing member.
  EXPECT_EQ(list(empty).json(), (json{{"items", json::array()}, {"total", 0}}));
  app_->execute(fmt::format("UPDATE jira_integrations SET enabled = FALSE WHERE id = '{}'", id));
  EXPECT_EQ(list(id, "status=dead").json()["total"], 5);
}

TEST_F(JiraOutboundJobsTest, BadListInputIsRefusedBeforeTheIntegrationIsLookedUp) {
  const std::string id = create_id("Refused lists");
  add_job(id, {});
  const std::string unknown = Uuid::v4().to_string();
  struct Case {
    std::string target_id;
    std::string query;
    unsigned status;
    std::string message;  // empty: only the status and the code are checked
  };
  const std::string bad_status = "status must be pending, sent or dead";
  // The cases pin the order of the checks. A malformed integration id wins over a bad status, and
  // a bad status wins over an unknown integration, which therefore gets 400 and not 404. The
  // status is case sensitive and takes a single value. A limit too large for 64 bits is refused,
  // unlike a readable one such as 1000, which is cut to 200.
  const std::vector<Case> cases = {
      {id, "status=Dead", 400, bad_status},
      {id, "status=failed", 400, bad_status},
      {id, "status=pending,sent", 400, bad_status},
      {unknown, "status=Dead", 400, bad_status},
      {"abc", "status=Dead", 400, "invalid integration id"},
      {"abc", "", 400, "invalid integration id"},
      {unknown, "", 404, "Jira integration " + unknown + " not found"},
      {unknown, "status=dead", 404, "Jira integration " + unknown + " not found"},
      // The query is read before the path.
      {"abc", "limit=ten", 400, ""},
      {id, "offset=1.5", 400, ""},
      {id, "limit=99999999999999999999", 400, ""},
      {id, "status=dead&status=sent", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_id + "?" + c.query);
    const auto reply = list(c.target_id, c.query);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(reply.json()["error"], "invalid_input") << reply.body;
    } else {
      expect_error(reply, c.status, c.status == 404 ? "not_found" : "invalid_input", c.message);
    }
  }
  // A refused query names the parameter it could not read.
  const auto limit = list(id, "limit=ten");
  // Only the parameter's name is looked for, so the rest of the message may be reworded without
  // breaking this test.
  EXPECT_NE(limit.json()["message"].get<std::string>().find("limit"), std::string::npos)
      << limit.body;
}

TEST_F(JiraOutboundJobsTest, ARetryPutsADeadJobBackInTheQueueFromScratch) {
  const std::string id = create_id("Retried");
  // A retry is refused while write-back is off, so it must be switched on first.
  enable_writeback(id);
  const std::string flag = add_feature("retried-flag");
  // The job starts far from the expected result, with 8 attempts, an error and a next attempt an
  // hour away, so that a value the retry failed to reset would show.
  const std::string dead = add_job(id, {.issue = "OPS-4",
                                        .kind = "remote_link",
                                        .status = "dead",
                                        .age = 3600,
                                        .feature = flag,
                                        .last_error = "500: boom",
                                        .attempts = 8});
  // The lower bound is taken from the database's clock before the request. The job's times can
  // then be compared with it even if the test's own clock differs.
  const auto before = value("SELECT to_json(now()) #>> '{}'");
  // The count covers entries about the integration as well as about the job, and it is taken
  // before and after the retry.
  const auto records = [&] {
    // The access policy's own records of its decisions aside.
    return value(fmt::format(
        "SELECT count(*) FROM activity_log WHERE entity_id IN ('{}', '{}') AND activity_type NOT "
        "LIKE 'policy_%'",
        id, dead));
  };
  const auto records_before = records();
  const auto reply = retry(id, dead, team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"id", "issueKey", "featureId", "kind", "status", "attempts",
                                      "nextAttemptAt", "lastError", "createdAt", "sentAt"}));
  const auto job = reply.json();
  EXPECT_EQ(job["id"], dead);
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["attempts"], 0);
  EXPECT_EQ(job["sentAt"], nullptr);
  // The last error survives the retry, although the attempts go back to 0.
  EXPECT_EQ(job["lastError"], "500: boom");
  EXPECT_EQ(job["featureId"], flag);
  // Due at the time of the retry, no longer in an hour.
  const auto due = parse_rfc3339(job["nextAttemptAt"].get<std::string>());
  const auto asked = parse_rfc3339(before);
  ASSERT_TRUE(due && asked);
  // The new due time must lie between the moment before the request and one minute later. The
  // stored hour would miss the upper bound by about 59 minutes.
  EXPECT_GE(*due, *asked);
  EXPECT_LT(*due, *asked + std::chrono::minutes(1));
  // The answer is the stored row, and the list shows it so.
  EXPECT_EQ(value(fmt::format("SELECT status || '/' || attempts || '/' || (sent_at IS NULL) || "
                              "'/' || (next_attempt_at <= now()) FROM jira_outbound_jobs WHERE "
                              "id = '{}'",
                              dead)),
            "pending/0/true/true");
  // The integration has a single job at this point, so item 0 is the retried one, and the whole
  // object must match the retry's answer.
  EXPECT_EQ(list(id).json()["items"][0], job);
  // Nothing is recorded for a retry.
  EXPECT_EQ(records(), records_before);

  // A paused integration passes: its job waits for the end of the pause.
  app_->execute(fmt::format(
      "UPDATE jira_integrations SET writeback_paused_reason = 'Jira returned 401' WHERE id = '{}'",
      id));
  // The job is added after the pause is set, so its retry runs entirely under the pause.
  const std::string paused = add_job(id, {.status = "dead", .last_error = "timeout"});
  EXPECT_EQ(retry(id, paused).status, 200);
  EXPECT_EQ(value(fmt::format("SELECT status FROM jira_outbound_jobs WHERE id = '{}'", paused)),
            "pending");
}

TEST_F(JiraOutboundJobsTest, ARefusedRetryAnswersItsReasonAndLeavesTheJobAsItWas) {
  const std::string id = create_id("Refused retries");
  const std::string other = create_id("Refused retries elsewhere");
  enable_writeback(id);
  enable_writeback(other);
  const std::string flag = add_feature("refused-flag");
  const std::string sent = add_job(id, {.status = "sent", .age = 60});
  // The attempts and the error are set so that a retry wrongly applied to this pending job would
  // change its row visibly.
  const std::string pending = add_job(id, {.age = 30, .last_error = "timeout", .attempts = 2});
  const std::string foreign = add_job(other, {.status = "dead", .last_error = "gone"});
  // A dead remote link whose issue and flag already have a pending refresh.
  const std::string covered = add_job(id, {.issue = "OPS-7",
                                           .kind = "remote_link",
                                           .status = "dead",
                                           .age = 90,
                                           .feature = flag,
                                           .last_error = "429"});
  // This job matches the dead one in issue, kind and flag, and it is pending. That combination
  // makes the retry of the dead one a conflict.
  add_job(id, {.issue = "OPS-7", .kind = "remote_link", .age = 10, .feature = flag});
  const std::string unknown = Uuid::v4().to_string();
  struct Case {
    std::string what;
    std::string integration;
    std::string job;
    unsigned status;
    std::string code;
    std::string message;
  };
  const std::string not_dead = "job is not dead";
  // A job of another integration and a job that does not exist get the same answer as one that is
  // not dead, so the reply does not tell the caller which case it was. The integration id is
  // checked before the job id, as the case with both bad shows. An unknown integration gives 404
  // even though the job in the path exists.
  const std::vector<Case> cases = {
      {"sent", id, sent, 409, "conflict", not_dead},
      {"pending", id, pending, 409, "conflict", not_dead},
      {"another integration's dead job", id, foreign, 409, "conflict", not_dead},
      {"no such job", id, unknown, 409, "conflict", not_dead},
      {"covered remote link", id, covered, 409, "conflict",
       "a pending job already covers this one"},
      {"bad integration id", "abc", covered, 400, "invalid_input", "invalid integration id"},
      {"bad job id", id, "abc", 400, "invalid_input", "invalid job id"},
      {"both ids bad", "abc", "abc", 400, "invalid_input", "invalid integration id"},
      {"no such integration", unknown, covered, 404, "not_found",
       "Jira integration " + unknown + " not found"},
  };
  // The foreign job is read by its own id because it belongs to the other integration, while
  // jobs(id) is asked about this one.
  const auto rows = [&] {
    return job_row(sent) + job_row(pending) + job_row(foreign) + job_row(covered) + jobs(id);
  };
  // One snapshot serves the whole loop: no case may change a row, so the state before the first is
  // also the state expected after the last.
  const auto before = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(retry(c.integration, c.job), c.status, c.code, c.message);
    EXPECT_EQ(rows(), before);
  }
  // Once the pending refresh is done, the dead one may come back.
  app_->execute(fmt::format(
      "UPDATE jira_outbound_jobs SET status = 'sent', sent_at = now() WHERE integration_id = '{}' "
      "AND issue_key = 'OPS-7' AND status = 'pending'",
      id));
  // The same call was answered with 409 in the loop above. It passes now because the other job is
  // sent, and a sent job no longer covers the dead one.
  EXPECT_EQ(retry(id, covered).status, 200);
}

TEST_F(JiraOutboundJobsTest, NoRetryWhileTheIntegrationOrItsWritebackIsOff) {
  struct Case {
    std::string what;
    // This is the SET part of an UPDATE, applied after enable_writeback so that each case starts
    // from a working integration and differs in these columns alone.
    std::string change;  // SQL applied to the enabled integration
  };
  const std::vector<Case> cases = {
      {"write-back off", "writeback_enabled = FALSE"},
      {"integration disabled", "enabled = FALSE"},
      {"both off", "enabled = FALSE, writeback_enabled = FALSE"},
  };
  // The counter gives each integration its own name, "Switched off 1" to "Switched off 3".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = create_id(fmt::format("Switched off {}", ++n));
    enable_writeback(id);
    const std::string dead = add_job(id, {.status = "dead", .last_error = "gone"});
    const std::string sent = add_job(id, {.status = "sent"});
    app_->execute(fmt::format("UPDATE jira_integrations SET {} WHERE id = '{}'", c.change, id));
    const auto before = jobs(id);
    // Whatever the job's status, and whether it exists at all.
    for (const auto& job : {dead, sent, Uuid::v4().to_string()}) {
      expect_error(retry(id, job), 409, "conflict", "write-back is off");
    }
    EXPECT_EQ(jobs(id), before);
  }
}

TEST_F(JiraOutboundJobsTest, OnlyAdministratorsAndTheTeamsTeamAdminsReachTheOutbox) {
  const std::string id = create_id("Guarded outbox");
  enable_writeback(id);
  const std::string dead = add_job(id, {.status = "dead", .last_error = "gone"});
  struct Caller {
    std::string name;
    // Null stands for a request without any token, which must give 401 and not the 403 of a known
    // caller without the right.
    const std::string* token;
    unsigned status;
  };
  const std::vector<Caller> refused = {
      {"member without Team Admin", member_, 403},
      {"Team Admin of another team", outsider_, 403},
      {"nobody", nullptr, 401},
  };
  const auto before = jobs(id);
  for (const auto& caller : refused) {
    SCOPED_TRACE(caller.name);
    // The list and retry helpers would replace a null token with the administrator's, so the
    // requests below are sent directly with an optional one.
    const auto token = caller.token ? std::optional<std::string_view>(*caller.token) : std::nullopt;
    EXPECT_EQ(app_->request("GET", integration_path(id, "/outbound-jobs"), token).status,
              caller.status);
    EXPECT_EQ(
        app_->request("POST", integration_path(id, fmt::format("/outbound-jobs/{}/retry", dead)),
                      token)
            .status,
        caller.status);
    // The job is dead and write-back is on, so nothing but the caller's missing right stands in
    // the way of the retry. An unchanged queue shows that the refusal came before any write.
    EXPECT_EQ(jobs(id), before);
  }
  // The permitted caller comes last, because this retry really changes the job and the snapshot
  // would no longer match afterwards.
  EXPECT_EQ(list(id, "", team_admin_).json()["total"], 1);
  EXPECT_EQ(retry(id, dead, team_admin_).status, 200);
}

}  // namespace
}  // namespace quorvel::testing::jira_outbound_jobs_test
