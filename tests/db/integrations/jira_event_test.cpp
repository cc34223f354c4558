// The inbound Jira event log against the real schema: the plain insert and the insert with the
// event's jobs (both or neither), the duplicate lookup and its window, the first store of a
// delivery under its advisory lock (also with identical deliveries racing), the later outcome
// written onto that row, the page read, and the retention delete.
#include "database/integrations/jira_event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::jira_event_test {
namespace {

using namespace std::chrono_literals;
using db::JiraEventOutcome;
using db::JiraEventRow;
using db::NewJiraEvent;
using db::NewJiraOutboundJob;
using nlohmann::json;

// Every test starts with one team and one integration. Rows are laid down with stored(), moved in
// time with received(), and then looked at through the repository or by direct SQL, so that an
// answer can be compared with what the table really holds.
class JiraEventDatabaseTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid add_integration(const std::string& name) {
    auto created = db::JiraIntegrationRepository(pool_).create_integration(
        {.team_id = team_,
         .name = name,
         .secret_hash = std::string(64, 'a'),
         .environment_field = "labels"});
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failure a random id is returned, and the error is not dereferenced as a row.
    EXPECT_TRUE(created) << created.error().debug();
    return created ? created->id : Uuid::v4();
  }

  // Each call makes a new id, so two events with the same hash are still two different rows.
  // Without a hash the event takes no part in the duplicate lookup.
  NewJiraEvent event(std::optional<std::string> hash = std::nullopt,
                     std::optional<Uuid> integration = std::nullopt) const {
    return NewJiraEvent{.id = Uuid::v4(),
                        .integration_id = integration.value_or(integration_),
                        .issue_key = std::string("PROJ-12"),
                        .jira_status = std::string("Done"),
                        .jira_actor = json{{"accountId", "5b10"}, {"displayName", "Jo Doe"}},
                        .delivery_hash = std::move(hash)};
  }

  JiraEventRow stored(const NewJiraEvent& e) {
    // The plain insert does not look for duplicates, which lets tests place several rows with the
    // same hash.
    auto row = events_.insert_event(e);
    EXPECT_TRUE(row) << row.error().debug();
    return row.value_or(JiraEventRow{});
  }

  // Moves a stored event to `at`, as if it had been received then.
  void received(const Uuid& id, Timestamp at) {
    // The insert takes no time of receipt from these tests, so a row's age can only be set
    // afterwards.
    run("UPDATE jira_integration_events SET received_at = $2 WHERE id = $1", id, at);
  }

  long events(const Uuid& integration) {
    return count("SELECT COUNT(*) FROM jira_integration_events WHERE integration_id = $1",
                 integration);
  }

  NewJiraOutboundJob comment_job(const std::string& dedupe_key,
                                 const std::string& issue_key = "PROJ-12") const {
    return NewJiraOutboundJob{.integration_id = integration_,
                              .issue_key = issue_key,
                              .payload = json{{"body", dedupe_key}},
                              .dedupe_key = dedupe_key};
  }

  // A comment job per dedupe key, then, when asked, one the queue refuses (its integration does
  // not exist).
  std::vector<NewJiraOutboundJob> queue(const std::vector<std::string>& dedupe_keys,
                                        bool then_fail = false) const {
    std::vector<NewJiraOutboundJob> jobs;
    for (const auto& key : dedupe_keys) jobs.push_back(comment_job(key));
    if (then_fail) {
      // The refused job has its own dedupe key, so it cannot pass as a skipped repeat. It comes
      // last, after the good jobs have been inserted, so a failure has real work to undo.
      NewJiraOutboundJob refused = comment_job("event:refused");
      refused.integration_id = Uuid::v4();
      jobs.push_back(std::move(refused));
    }
    return jobs;
  }

  // The queued jobs as "issue:dedupe key", oldest first.
  std::string queued_jobs() {
    // string_agg over no rows gives NULL, which coalesce turns into an empty text. The dedupe key
    // decides the order only between jobs with the same creation time.
    return scalar(
        "SELECT coalesce(string_agg(issue_key || ':' || dedupe_key, ',' ORDER BY "
        "created_at, dedupe_key), '') FROM jira_outbound_jobs");
  }

  // Worked out anew on each call, so the window moves along with the test.
  Timestamp window_start() const { return now() - db::kJiraDedupeWindow; }

  Uuid team_ = add_team("checkout");
  // The initializer calls add_integration(), which uses team_ and the pool, so this member must
  // stay below team_.
  Uuid integration_ = add_integration("Jira Cloud");
  db::JiraEventRepository events_{pool_};
};

// --- inserts ----------------------------------------------------------------------------------

TEST_F(JiraEventDatabaseTest, InsertStoresEveryColumnAndAnswersTheStoredRow) {
  NewJiraEvent e = event("ab12");
  e.results = json::array({{{"featureKey", "checkout"}, {"outcome", "applied"}}});
  e.unknown_environments = {"QA", "Perf"};
  e.unknown_features = {"missing-flag"};
  e.ignored = "no status change";
  e.error = "boom";
  const Timestamp before = now();

  const JiraEventRow row = stored(e);

  EXPECT_EQ(row.id, e.id);
  EXPECT_EQ(row.integration_id, integration_);
  // The time is set while the row is stored; the second of slack allows for a small difference
  // between the database's clock and this process's.
  EXPECT_GE(row.received_at, before - 1s);
  EXPECT_EQ(row.issue_key, "PROJ-12");
  EXPECT_EQ(row.jira_status, "Done");
  EXPECT_EQ(row.jira_actor, e.jira_actor);
  EXPECT_EQ(row.delivery_hash, "ab12");
  EXPECT_EQ(row.results, e.results);
  EXPECT_EQ(row.unknown_environments, e.unknown_environments);
  EXPECT_EQ(row.unknown_features, e.unknown_features);
  EXPECT_EQ(row.ignored, "no status change");
  EXPECT_EQ(row.error, "boom");
  // The page reads the row again, so the comparison shows that the insert answered what was stored
  // and not merely what was passed in.
  auto page = events_.list_integration_events(integration_, 0, 10);
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0], row);
}

// A row of a body that could not be read carries only its error; its lists are empty, never
// NULL.
TEST_F(JiraEventDatabaseTest, EventWithoutRuleResultsStoresEmptyArrays) {
  const NewJiraEvent e{.id = Uuid::v4(),
                       .integration_id = integration_,
                       .error = std::string("body is not JSON: unexpected end")};

  const JiraEventRow row = stored(e);

  EXPECT_EQ(row.issue_key, std::nullopt);
  EXPECT_EQ(row.jira_actor, std::nullopt);
  EXPECT_EQ(row.results, json::array());
  EXPECT_TRUE(row.unknown_environments.empty());
  EXPECT_TRUE(row.unknown_features.empty());
  // Checked in SQL because the row type alone might show a NULL as an empty list. A NULL column
  // would make the whole condition NULL, which is not "t".
  EXPECT_EQ(scalar("SELECT results = '[]'::jsonb AND unknown_environments = '{}' AND "
                   "unknown_features = '{}' FROM jira_integration_events WHERE id = $1",
                   e.id),
            "t");
}

TEST_F(JiraEventDatabaseTest, InsertForUnknownIntegrationIsADatabaseError) {
  const Uuid unknown = Uuid::v4();
  // All three ways of storing an event meet the same unknown integration, and none may leave a row
  // behind.
  auto plain = events_.insert_event(event(std::nullopt, unknown));
  auto with_jobs = events_.insert_event_in_tx(event(std::nullopt, unknown), {});
  auto first = events_.store_first_delivery(event("h", unknown), window_start());

  // The first two share a result type and can be checked in one loop; the first store answers with
  // a different type and is checked on its own.
  for (const auto* outcome : {&plain, &with_jobs}) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), ErrorKind::DatabaseError);
  }
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jira_integration_events"), 0);
}

// The defaults describe a call that succeeds with no jobs and leaves the queue empty, so each case
// names only what differs.
struct JobsCase {
  std::string name;
  std::vector<std::string> dedupe_keys;
  bool existing_key = false;  // "event:taken" queued before, for issue PROJ-9
  bool job_fails = false;     // a job the queue refuses follows the others
  bool stored = true;
  std::string jobs_after;  // queued_jobs() afterwards
};

// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const JobsCase& c, std::ostream* out) { *out << c.name; }

class JiraEventJobsTest : public JiraEventDatabaseTest,
                          public ::testing::WithParamInterface<JobsCase> {
 protected:
  // The base set-up runs first, then the earlier job is queued. It belongs to PROJ-9 while the
  // tests queue for PROJ-12, so the queue's text shows whether the earlier job was kept or
  // replaced.
  void SetUp() override {
    JiraEventDatabaseTest::SetUp();
    if (GetParam().existing_key) {
      auto queued = db::insert_outbound_job(*pool_, comment_job("event:taken", "PROJ-9"));
      // Two checks in one: the call succeeded, and it answered that the job was really queued.
      ASSERT_TRUE(queued && *queued);
    }
  }
};

// The event and its jobs commit together; a job equal to one already queued is skipped (the
// earlier one stays as it was), any other failure keeps the event and every job out. The same
// holds for the outcome written onto a stored row.
TEST_P(JiraEventJobsTest, EventAndJobsAreStoredTogetherOrNotAtAll) {
  const JobsCase& c = GetParam();
  const NewJiraEvent e = event();

  auto row = events_.insert_event_in_tx(e, queue(c.dedupe_keys, c.job_fails));

  EXPECT_EQ(row.has_value(), c.stored);
  if (!c.stored) {
    EXPECT_EQ(row.error().kind(), ErrorKind::DatabaseError);
  }
  // Looks for this event's id in the table, since an error answer alone would not prove that the
  // insert was rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jira_integration_events WHERE id = $1", e.id),
            c.stored ? 1 : 0);
  EXPECT_EQ(queued_jobs(), c.jobs_after);
}

TEST_P(JiraEventJobsTest, OutcomeAndJobsAreStoredTogetherOrNotAtAll) {
  const JobsCase& c = GetParam();
  // The row is stored before the call under test, so a refused job must take back only the
  // outcome: the row stays, with its empty results.
  const JiraEventRow first = stored(event("h1"));
  const JiraEventOutcome outcome{.results = json::array({{{"outcome", "applied"}}}),
                                 .unknown_environments = {"QA"}};

  auto row = events_.record_event_outcome(first.id, outcome, queue(c.dedupe_keys, c.job_fails));

  EXPECT_EQ(row.has_value(), c.stored);
  if (!c.stored) {
    EXPECT_EQ(row.error().kind(), ErrorKind::DatabaseError);
  }
  // PostgreSQL prints jsonb with a blank after the colon, so the expected text has one too.
  EXPECT_EQ(scalar("SELECT results::text FROM jira_integration_events WHERE id = $1", first.id),
            c.stored ? R"([{"outcome": "applied"}])" : "[]");
  EXPECT_EQ(queued_jobs(), c.jobs_after);
}

// TwoJobsInListOrder expects event:b before event:a. With equal creation times the key would put
// event:a first, so the case also requires that jobs of one call get rising times. In the last
// case event:taken is skipped, event:f is inserted and the refused job fails, which leaves only
// the PROJ-9 job.
INSTANTIATE_TEST_SUITE_P(
    Jobs, JiraEventJobsTest,
    ::testing::Values(JobsCase{.name = "NoJobs"},
                      JobsCase{.name = "TwoJobsInListOrder",
                               .dedupe_keys = {"event:b", "event:a"},
                               .jobs_after = "PROJ-12:event:b,PROJ-12:event:a"},
                      JobsCase{.name = "TakenKeySkipped",
                               .dedupe_keys = {"event:taken", "event:c"},
                               .existing_key = true,
                               .jobs_after = "PROJ-9:event:taken,PROJ-12:event:c"},
                      JobsCase{.name = "RepeatedKeyInTheListSkipped",
                               .dedupe_keys = {"event:e", "event:e"},
                               .jobs_after = "PROJ-12:event:e"},
                      JobsCase{.name = "RefusedJobKeepsAllOut",
                               .dedupe_keys = {"event:d"},
                               .job_fails = true,
                               .stored = false},
                      JobsCase{.name = "RefusedJobKeepsTheEarlierQueueAsItWas",
                               .dedupe_keys = {"event:taken", "event:f"},
                               .existing_key = true,
                               .job_fails = true,
                               .stored = false,
                               .jobs_after = "PROJ-9:event:taken"}),
    [](const auto& info) { return info.param.name; });

// --- duplicates -------------------------------------------------------------------------------

struct LookupCase {
  std::string name;
  // Runs as SQL with the earlier row's id as $1, so a case can change any column the lookup
  // depends on.
  std::string change;  // run on the earlier row ($1 its id) before the lookup; empty: none
  bool found = true;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class RecentDeliveryTest : public JiraEventDatabaseTest,
                           public ::testing::WithParamInterface<LookupCase> {};

TEST_P(RecentDeliveryTest, FindsOnlyAnUnfailedRowOfTheSameDeliveryInTheWindow) {
  const LookupCase& c = GetParam();
  const Timestamp bound = now() - db::kJiraDedupeWindow;
  const JiraEventRow earlier = stored(event("same-hash"));
  if (!c.change.empty()) run(c.change, earlier.id);
  // Another integration's row with the same hash never answers for this one.
  stored(event("same-hash", add_integration("Jira Server")));

  auto found = events_.find_recent_delivery(integration_, "same-hash", bound);

  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->has_value(), c.found);
  if (c.found) {
    // Finding some row is not enough: it must be the earlier one of this integration.
    EXPECT_EQ((*found)->id, earlier.id);
  }
}

// An ignored event was handled and still answers a repeat; a failed one does not, so that it can
// be run again. The 601 seconds must stay longer than the dedupe window, so this number has to
// follow if the window is widened.
INSTANTIATE_TEST_SUITE_P(
    Lookup, RecentDeliveryTest,
    ::testing::Values(
        LookupCase{.name = "Fresh"},
        LookupCase{.name = "Ignored",
                   .change = "UPDATE jira_integration_events SET ignored = 'no status change' "
                             "WHERE id = $1"},
        LookupCase{.name = "Failed",
                   .change = "UPDATE jira_integration_events SET error = 'x' WHERE id = $1",
                   .found = false},
        LookupCase{.name = "OlderThanTheWindow",
                   .change = "UPDATE jira_integration_events SET received_at = now() - "
                             "interval '601 seconds' WHERE id = $1",
                   .found = false},
        LookupCase{.name = "OtherHash",
                   .change = "UPDATE jira_integration_events SET delivery_hash = 'other' "
                             "WHERE id = $1",
                   .found = false}),
    [](const auto& info) { return info.param.name; });

TEST_F(JiraEventDatabaseTest, LookupAnswersTheNewestMatchAndCountsTheBoundItself) {
  // The lookup takes its bound as an argument, so the edge can be tested with a fixed moment
  // instead of the real window.
  const Timestamp bound = now() - 300s;
  const JiraEventRow at_bound = stored(event("h"));
  received(at_bound.id, bound);
  const JiraEventRow older = stored(event("h"));
  // A microsecond is the smallest step a PostgreSQL timestamp can hold, so this row lies just
  // outside the bound and the other exactly on it.
  received(older.id, bound - 1us);

  auto found = events_.find_recent_delivery(integration_, "h", bound);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, at_bound.id);

  // Now two rows match, one received at the bound and one just now; the newer is answered.
  const JiraEventRow newest = stored(event("h"));
  found = events_.find_recent_delivery(integration_, "h", bound);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, newest.id);
}

TEST_F(JiraEventDatabaseTest, FirstStoreOfADeliveryAnswersARepeatWithTheEarlierRow) {
  const NewJiraEvent first = event("h");
  auto stored_first = events_.store_first_delivery(first, window_start());
  ASSERT_TRUE(stored_first) << stored_first.error().debug();
  EXPECT_FALSE(stored_first->duplicate);
  EXPECT_EQ(stored_first->row.id, first.id);
  EXPECT_EQ(stored_first->row.results, json::array());

  // The repeat comes with a new event id but the same hash. Its own id is dropped and the caller
  // gets the first row, complete and unchanged.
  auto repeat = events_.store_first_delivery(event("h"), window_start());
  ASSERT_TRUE(repeat) << repeat.error().debug();
  EXPECT_TRUE(repeat->duplicate);
  EXPECT_EQ(repeat->row, stored_first->row);
  EXPECT_EQ(events(integration_), 1);

  // Another delivery of the same issue is no repeat.
  auto other = events_.store_first_delivery(event("h2"), window_start());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->duplicate);
  EXPECT_EQ(events(integration_), 2);
}

// A delivery whose processing failed is run again when Jira repeats it; so is one whose first
// row has left the window. Without a hash every delivery is stored.
TEST_F(JiraEventDatabaseTest, FailedOrOldDeliveriesAndUnhashedEventsAreStoredAgain) {
  auto failed = events_.store_first_delivery(event("failed"), window_start());
  ASSERT_TRUE(failed);
  // Only the error is set. That is enough to take the row out of the duplicate lookup, so the next
  // delivery with this hash is stored as new.
  ASSERT_TRUE(events_.record_event_outcome(failed->row.id,
                                           {.error = std::string("event processing failed")}));
  auto retried = events_.store_first_delivery(event("failed"), window_start());
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->duplicate);

  auto old = events_.store_first_delivery(event("old"), window_start());
  ASSERT_TRUE(old);
  // Moves the first row past the window. As in the lookup cases, 601 seconds must remain longer
  // than the window.
  received(old->row.id, now() - 601s);
  auto again = events_.store_first_delivery(event("old"), window_start());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->duplicate);

  for (int i = 0; i < 2; ++i) {
    auto unhashed = events_.store_first_delivery(event(), window_start());
    ASSERT_TRUE(unhashed);
    EXPECT_FALSE(unhashed->duplicate);
  }
  // Two rows each for the failed, the old and the unhashed deliveries: 2 + 2 + 2 = 6.
  EXPECT_EQ(events(integration_), 6);
}

// Identical deliveries arriving together: exactly one is stored, every other one is answered
// with that row.
TEST_F(JiraEventDatabaseTest, RacingIdenticalDeliveriesStoreOneRow) {
  // A race may happen to run in a harmless order, so it is repeated; each round has its own hash
  // and starts without an earlier row.
  constexpr int kRounds = 10;
  constexpr int kWriters = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string hash = "race-" + std::to_string(round);
    std::barrier start(kWriters);
    // Every slot starts as an error, so a writer that never reported would fail the check below.
    std::vector<Result<db::StoredDelivery>> outcomes(kWriters,
                                                     fail(ServiceError::invalid_input("unset")));
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of a vector that does not grow, so no lock is needed.
      writers.emplace_back([&, i] {
        db::JiraEventRepository own(pool_);
        const NewJiraEvent e = event(hash);
        // The event is prepared before the barrier, so that the writers reach the store as close
        // together as possible.
        start.arrive_and_wait();
        outcomes[i] = own.store_first_delivery(e, window_start());
      });
    }
    // All writers are joined before any outcome is read; the threads also use this round's locals
    // by reference.
    for (auto& writer : writers) writer.join();

    int first = 0;
    std::optional<Uuid> stored_id;
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome) << outcome.error().debug();
      if (!outcome->duplicate) {
        ++first;
        stored_id = outcome->row.id;
      }
    }
    // Has to be an ASSERT: with no first store, stored_id would be empty and the next line would
    // dereference it.
    ASSERT_EQ(first, 1);
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome->row.id, *stored_id);
    // The answers could agree while a second row exists, so the table is counted as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM jira_integration_events WHERE delivery_hash = $1", hash),
              1);
  }
}

// --- the outcome ------------------------------------------------------------------------------

TEST_F(JiraEventDatabaseTest, OutcomeIsWrittenOntoTheStoredRowAndKeepsItsDelivery) {
  auto first = events_.store_first_delivery(event("h"), window_start());
  ASSERT_TRUE(first);
  const JiraEventOutcome outcome{
      .results = json::array({{{"featureKey", "checkout"}, {"outcome", "refused"}},
                              {{"featureKey", "search"}, {"outcome", "applied"}}}),
      .unknown_environments = {"QA"},
      .unknown_features = {"gone", "lost"}};

  auto written = events_.record_event_outcome(first->row.id, outcome);

  ASSERT_TRUE(written && *written) << (written ? "" : written.error().debug());
  // The expected row is the stored one with just the three lists replaced. Comparing whole rows
  // catches a write that also touched the time of receipt, the issue or the delivery hash.
  JiraEventRow expected = first->row;
  expected.results = outcome.results;
  expected.unknown_environments = outcome.unknown_environments;
  expected.unknown_features = outcome.unknown_features;
  EXPECT_EQ(**written, expected);

  // A repeat now answers the outcome.
  auto repeat = events_.store_first_delivery(event("h"), window_start());
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->duplicate);
  EXPECT_EQ(repeat->row, expected);
}

TEST_F(JiraEventDatabaseTest, OutcomeOfAMissingRowIsNoneAndQueuesNothing) {
  // The job is valid and would be accepted for an existing row. It must stay out because the event
  // it belongs to is not there.
  auto written = events_.record_event_outcome(Uuid::v4(), {}, queue({"event:lost"}));

  ASSERT_TRUE(written) << written.error().debug();
  // A missing row is a successful answer without a value, which callers can tell apart from a
  // database error.
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(queued_jobs(), "");
}

// --- the page ---------------------------------------------------------------------------------

struct PageCase {
  std::string name;
  std::int64_t offset;
  std::int64_t limit;
  // Positions instead of ids, since the ids are made at random when the test runs.
  std::vector<int> expected;  // indexes into the rows newest first
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class JiraEventPageTest : public JiraEventDatabaseTest,
                          public ::testing::WithParamInterface<PageCase> {};

// Five rows: two received at the same moment (listed by id descending), three others.
TEST_P(JiraEventPageTest, PagesNewestFirstWithTiesByIdDescending) {
  const PageCase& c = GetParam();
  // An hour back, so that the latest time, three minutes later, is still in the past.
  const Timestamp base = now() - 1h;
  std::vector<JiraEventRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(stored(event()));
  const std::vector<Timestamp> times = {base + 3min, base + 2min, base + 2min, base + 1min, base};
  std::vector<Uuid> tied = {rows[1].id, rows[2].id};
  // PostgreSQL orders uuid values byte by byte, so comparing the bytes gives the same order as the
  // query. Which of the two tied rows comes first is known only after this sort.
  std::ranges::sort(tied, [](const Uuid& a, const Uuid& b) { return a.bytes() > b.bytes(); });
  std::vector<Uuid> newest_first = {rows[0].id, tied[0], tied[1], rows[3].id, rows[4].id};
  // Positions 1 and 2 both get base + 2min; only their ids separate them.
  for (int i = 0; i < 5; ++i) received(newest_first[i], times[i]);
  // Received later than the others, this row would lead the list and raise the total to 6 if the
  // page were not limited to the integration.
  stored(event(std::nullopt, add_integration("Jira Server")));

  auto page = events_.list_integration_events(integration_, c.offset, c.limit);

  ASSERT_TRUE(page) << page.error().debug();
  // The total counts all rows of the integration, also when the page is cut short or lies beyond
  // the end.
  EXPECT_EQ(page->total, 5);
  std::vector<Uuid> ids;
  for (const auto& row : page->items) ids.push_back(row.id);
  std::vector<Uuid> expected;
  for (int index : c.expected) expected.push_back(newest_first[index]);
  EXPECT_EQ(ids, expected);
}

// SplitBetweenTies starts at offset 2, between the two rows of equal time. If ties had no fixed
// order, a row could appear on two pages or on none. LargestBounds passes the greatest 64-bit
// limit, which must simply mean all rows.
INSTANTIATE_TEST_SUITE_P(
    Pages, JiraEventPageTest,
    ::testing::Values(
        PageCase{"Everything", 0, 50, {0, 1, 2, 3, 4}}, PageCase{"FirstTwo", 0, 2, {0, 1}},
        PageCase{"SplitBetweenTies", 2, 2, {2, 3}}, PageCase{"LastOne", 4, 1, {4}},
        PageCase{"OffsetAtTheEnd", 5, 10, {}}, PageCase{"OffsetBeyondTheEnd", 1000, 10, {}},
        PageCase{"LargestBounds", 0, std::numeric_limits<std::int64_t>::max(), {0, 1, 2, 3, 4}}),
    [](const auto& info) { return info.param.name; });

TEST_F(JiraEventDatabaseTest, PageOfAnIntegrationWithoutEventsIsEmpty) {
  // An integration without events and an id that belongs to none get the same empty page; the read
  // does not tell them apart.
  for (const Uuid& id : {add_integration("Quiet"), Uuid::v4()}) {
    auto page = events_.list_integration_events(id, 0, 50);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->total, 0);
  }
}

// The caller keeps the bounds; what slips through is refused by the database, never answered
// as some other page.
TEST_F(JiraEventDatabaseTest, NegativeBoundsAreADatabaseError) {
  stored(event());
  // One bound is negative at a time, so each has to be refused by itself. PostgreSQL rejects a
  // negative OFFSET as well as a negative LIMIT.
  for (auto [offset, limit] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {0, -1}}) {
    auto page = events_.list_integration_events(integration_, offset, limit);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), ErrorKind::DatabaseError);
  }
}

// --- retention --------------------------------------------------------------------------------

TEST_F(JiraEventDatabaseTest, DeleteBeforeKeepsTheRowAtTheBound) {
  const Timestamp bound = now() - db::kJiraEventRetention;
  const JiraEventRow before = stored(event());
  received(before.id, bound - 1us);
  // Belongs to another integration: the delete goes by age alone, across all integrations.
  const JiraEventRow long_before = stored(event(std::nullopt, add_integration("Jira Server")));
  received(long_before.id, bound - 24h);
  const JiraEventRow at = stored(event());
  received(at.id, bound);
  const JiraEventRow fresh = stored(event());

  auto deleted = events_.delete_events_before(bound);

  ASSERT_TRUE(deleted) << deleted.error().debug();
  // The rows a microsecond and a day before the bound are gone; the one exactly at the bound
  // stays.
  EXPECT_EQ(*deleted, 2u);
  // Ordered by time of receipt, so the row at the bound comes before the fresh one in the expected
  // text.
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ',' ORDER BY received_at) FROM "
                   "jira_integration_events"),
            at.id.to_string() + "," + fresh.id.to_string());
  // Repeating the delete with the same bound finds nothing more, so running it again does no harm.
  EXPECT_EQ(events_.delete_events_before(bound), 0u);
}

TEST_F(JiraEventDatabaseTest, DeletingTheIntegrationRemovesItsEvents) {
  const Uuid other = add_integration("Jira Server");
  stored(event());
  stored(event("h"));
  stored(event(std::nullopt, other));

  // Only the integration is deleted here; its events have to go with it, both the hashed and the
  // unhashed one, while the other integration keeps its own.
  ASSERT_TRUE(db::JiraIntegrationRepository(pool_).delete_integration(integration_));

  EXPECT_EQ(events(integration_), 0);
  EXPECT_EQ(events(other), 1);
}

}  // namespace
}  // namespace quorvel::jira_event_test
