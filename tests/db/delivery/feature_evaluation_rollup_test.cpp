// The roll-ups of the evaluation records (per-minute, ten-minute and per-hour counts, per flag and
// of every flag together; users last seen per environment, per flag and per summary, and the
// summary users last seen in each minute): kept equal to what the records themselves give through
// every kind of write, filled by their migrations from the records already stored, and read back
// with windows whose ends hold to the microsecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/delivery/feature_evaluation.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_evaluation_rollup_test {
namespace {

using namespace std::chrono;
using db::EvaluationFilter;
using db::EvaluationScope;
using db::NewFeatureEvaluation;
using testing::reported_evaluation;

constexpr std::int64_t kRollupsVersion = 20261231100000;
constexpr std::int64_t kHourlyRollupsVersion = 20261231110000;
constexpr std::int64_t kSummaryUsersVersion = 20261231120000;
constexpr std::int64_t kTenMinuteRollupsVersion = 20261231130000;

const Timestamp kNoon = Timestamp(sys_days(year(2026) / 3 / 10)) + hours(12);

// The roll-ups as the records give them, each table compared both ways: the rows that differ.
constexpr std::string_view kRollupDifferencesSql = R"(
  WITH minutes AS (
    SELECT feature_evaluation_minute(evaluated_at) AS minute, feature_key, environment_id,
           environment_ref_id, client_id, count(*) AS total_evaluations,
           count(*) FILTER (WHERE evaluation_success) AS successful_evaluations,
           count(*) FILTER (WHERE prior_assignment) AS cached_evaluations,
           max(evaluated_at) AS last_evaluated_at
      FROM feature_evaluations GROUP BY 1, 2, 3, 4, 5),
  environment_users AS (
    SELECT environment_id, environment_ref_id, client_id, user_context,
           max(evaluated_at) AS last_evaluated_at
      FROM feature_evaluations WHERE user_context IS NOT NULL GROUP BY 1, 2, 3, 4),
  flag_users AS (
    SELECT feature_key, environment_id, environment_ref_id, client_id, user_context,
           max(evaluated_at) AS last_evaluated_at
      FROM feature_evaluations WHERE user_context IS NOT NULL GROUP BY 1, 2, 3, 4, 5),
  summary_users AS (
    SELECT NULL::uuid AS team_id, user_context, max(evaluated_at) AS last_evaluated_at
      FROM feature_evaluations WHERE user_context IS NOT NULL GROUP BY 1, 2
    UNION ALL
    SELECT e.team_id, fe.user_context, max(fe.evaluated_at)
      FROM feature_evaluations fe JOIN environments e ON e.id = fe.environment_ref_id
     WHERE fe.user_context IS NOT NULL GROUP BY 1, 2),
  stored_summary_users AS (
    SELECT team_id, user_context, last_evaluated_at FROM feature_evaluation_summary_users),
  summary_minutes AS (
    SELECT team_id, feature_evaluation_minute(last_evaluated_at) AS minute, count(*) AS users
      FROM summary_users GROUP BY 1, 2),
  stored_summary_minutes AS (
    SELECT team_id, minute, sum(users) AS users FROM feature_evaluation_summary_user_minutes
     GROUP BY 1, 2 HAVING sum(users) <> 0)
  SELECT '')";

// ", <name> <n>": the rows in one of the two relations and not in the other.
std::string differing_rows(std::string_view name, std::string_view expected,
                           std::string_view stored) {
  const std::string a(expected), b(stored);
  return " || ', " + std::string(name) + " ' || (SELECT count(*) FROM ((SELECT * FROM " + a +
         " EXCEPT SELECT * FROM " + b + ") UNION ALL (SELECT * FROM " + b +
         " EXCEPT SELECT * FROM " + a + ")) d)";
}

std::string rollup_differences_sql() {
  std::string sql(kRollupDifferencesSql);
  sql += differing_rows("minutes", "minutes", "feature_evaluation_minutes");
  sql += differing_rows("environment users", "environment_users",
                        "feature_evaluation_environment_users");
  sql += differing_rows("flag users", "flag_users", "feature_evaluation_flag_users");
  sql += differing_rows("summary users", "summary_users", "stored_summary_users");
  sql += differing_rows("summary minutes", "summary_minutes", "stored_summary_minutes");
  return sql;
}

// The same for the hours and the roll-ups of every flag together: each table's key (its time
// column first) and the counts the records give for it.
struct CountedRollup {
  const char* name;
  const char* table;
  const char* key;
  int key_columns;
};
constexpr CountedRollup kHourlyRollups[] = {
    {"hours", "feature_evaluation_hours",
     "feature_evaluation_hour(evaluated_at) AS hour, feature_key, environment_id, "
     "environment_ref_id, client_id",
     5},
    {"environment minutes", "feature_evaluation_environment_minutes",
     "feature_evaluation_minute(evaluated_at) AS minute, environment_id, environment_ref_id, "
     "client_id",
     4},
    {"environment hours", "feature_evaluation_environment_hours",
     "feature_evaluation_hour(evaluated_at) AS hour, environment_id, environment_ref_id, "
     "client_id",
     4},
    {"ten minutes", "feature_evaluation_ten_minutes",
     "feature_evaluation_ten_minutes(evaluated_at) AS ten_minutes, feature_key, environment_id, "
     "environment_ref_id, client_id",
     5},
};

std::string hourly_differences_sql() {
  std::string sql = "SELECT ''";
  for (const CountedRollup& rollup : kHourlyRollups) {
    std::string group = "1";
    for (int column = 2; column <= rollup.key_columns; ++column) {
      group += ", " + std::to_string(column);
    }
    const std::string counted =
        std::string("(SELECT ") + rollup.key +
        ", count(*) AS total_evaluations, "
        "count(*) FILTER (WHERE evaluation_success) AS successful_evaluations, "
        "count(*) FILTER (WHERE prior_assignment) AS cached_evaluations, "
        "max(evaluated_at) AS last_evaluated_at FROM feature_evaluations GROUP BY " +
        group + ") c";
    sql += differing_rows(rollup.name, counted, rollup.table);
  }
  return sql;
}

constexpr std::string_view kNoDifference =
    "minutes 0, environment users 0, flag users 0, summary users 0, summary minutes 0, hours 0, "
    "environment minutes 0, environment hours 0, ten minutes 0";

// Both comparisons on a pool, as one text.
std::string rollup_differences_on(db::Pool& pool) {
  std::string differences;
  for (const std::string& sql : {rollup_differences_sql(), hourly_differences_sql()}) {
    auto rows = pool.exec(sql);
    if (!rows) return rows.error().debug();
    differences += (*rows)[0][0].as<std::string>();
  }
  // Each table's part starts ", ": the first one's is dropped.
  return differences.substr(2);
}

// A window of a figure, named for the trace of a failing case.
struct Window {
  const char* name;
  Timestamp from;
  Timestamp to;
};

class FeatureEvaluationRollupTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  std::string rollup_differences() { return rollup_differences_on(*pool_); }
  long rollup_rows() {
    return count(
        "SELECT (SELECT count(*) FROM feature_evaluation_minutes) + "
        "(SELECT count(*) FROM feature_evaluation_environment_users) + "
        "(SELECT count(*) FROM feature_evaluation_flag_users) + "
        "(SELECT count(*) FROM feature_evaluation_hours) + "
        "(SELECT count(*) FROM feature_evaluation_environment_minutes) + "
        "(SELECT count(*) FROM feature_evaluation_environment_hours) + "
        "(SELECT count(*) FROM feature_evaluation_ten_minutes) + "
        "(SELECT count(*) FROM feature_evaluation_summary_users) + "
        "(SELECT count(*) FROM feature_evaluation_summary_user_minutes)");
  }

  // `writers` writers at once, each in transactions of its own, of `writes` evaluations of one
  // flag by user "shared", alternating two environments, `spacing` apart in the order the writers
  // take turns; odd writers run a turn behind, so that some writes are older than the last one.
  void write_one_user_at_once(int writers, int writes, microseconds spacing) {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        const auto store = store_.rebind();
        for (int i = 0; i < writes; ++i) {
          const int step = i * writers + w - (w % 2) * writers;
          auto outcome = store->insert_evaluation(reported_evaluation(
              "checkout", i % 2 == 0 ? std::string("production") : staging_.to_string(), client_,
              kNoon + spacing * step, "shared"));
          if (!outcome) ADD_FAILURE() << outcome.error().debug();
        }
      });
    }
  }

  // `count` evaluations of two flags over two environments (one by name, one by id), every
  // third from a prior assignment, every fifth failed, every seventh without a user, spaced
  // `step` apart from `start`.
  std::vector<NewFeatureEvaluation> spread(int count, Timestamp start, microseconds step,
                                           const std::string& tag) {
    std::vector<NewFeatureEvaluation> evaluations;
    for (int i = 0; i < count; ++i) {
      auto evaluation = reported_evaluation(
          i % 2 == 0 ? "checkout" : "search",
          i % 3 == 0 ? std::string("production") : staging_.to_string(), client_, start + step * i,
          i % 7 == 0 ? std::nullopt : std::optional<std::string>("user-" + std::to_string(i % 40)));
      evaluation.prior_assignment = i % 3 == 0;
      evaluation.evaluation_success = i % 5 != 0;
      evaluation.ingest_dedupe_key = tag + std::to_string(i);
      evaluations.push_back(std::move(evaluation));
    }
    return evaluations;
  }

  // An evaluation at each instant, of two flags in two environments and nine users, with the
  // flags' outcomes mixed.
  std::vector<NewFeatureEvaluation> at_instants(const std::vector<Timestamp>& instants,
                                                const std::string& tag) {
    std::vector<NewFeatureEvaluation> evaluations;
    for (std::size_t i = 0; i < instants.size(); ++i) {
      auto evaluation =
          reported_evaluation(i % 3 == 0 ? "search" : "checkout",
                              i % 4 == 0 ? staging_.to_string() : std::string("production"),
                              client_, instants[i], "user-" + std::to_string(i % 9));
      evaluation.prior_assignment = i % 2 == 0;
      evaluation.evaluation_success = i % 5 != 1;
      evaluation.ingest_dedupe_key = tag + std::to_string(i);
      evaluations.push_back(evaluation);
    }
    return evaluations;
  }

  // Every figure over the window from `from` to `to` (team scope, each flag, each environment,
  // open ends, slots of several widths) equals the evaluations' own, counted one by one; the
  // evaluations are all that is stored, reported by `client_` in the team's environments.
  void expect_figures_of_records(const std::vector<NewFeatureEvaluation>& evaluations,
                                 Timestamp from, Timestamp to) {
    struct Counts {
      std::int64_t total = 0, successful = 0, cached = 0;
      std::set<std::string> users;
      std::optional<Timestamp> last;
      void add(const NewFeatureEvaluation& evaluation) {
        ++total;
        successful += evaluation.evaluation_success ? 1 : 0;
        cached += evaluation.prior_assignment ? 1 : 0;
        if (evaluation.user_context) users.insert(*evaluation.user_context);
        last = std::max(last.value_or(evaluation.evaluated_at), evaluation.evaluated_at);
      }
    };
    constexpr int kWidths[] = {1, 7, 15, 20, 40, 60};
    Counts all;
    std::map<std::string, Counts> by_flag, by_environment;
    std::int64_t until_end = 0, from_start = 0;
    // [width][flag or ""][slot start] -> counts
    std::map<int, std::map<std::string, std::map<Timestamp, Counts>>> slots;
    for (const auto& evaluation : evaluations) {
      until_end += evaluation.evaluated_at <= to ? 1 : 0;
      from_start += evaluation.evaluated_at >= from ? 1 : 0;
      if (evaluation.evaluated_at < from || evaluation.evaluated_at > to) continue;
      all.add(evaluation);
      by_flag[evaluation.feature_key].add(evaluation);
      by_environment[evaluation.environment_id].add(evaluation);
      const auto hour = floor<hours>(evaluation.evaluated_at);
      const auto minute = floor<minutes>(evaluation.evaluated_at - hour).count();
      for (const int width : kWidths) {
        const Timestamp slot = hour + minutes(minute / width * width);
        slots[width][""][slot].add(evaluation);
        slots[width][evaluation.feature_key][slot].add(evaluation);
      }
    }
    const auto flags_in_window = static_cast<std::int64_t>(by_flag.size());

    auto stats = store_.evaluation_stats(EvaluationScope{.team_id = team_}, from, to);
    ASSERT_TRUE(stats) << stats.error().debug();
    EXPECT_EQ(stats->total_evaluations, all.total);
    EXPECT_EQ(stats->successful_evaluations, all.successful);
    EXPECT_EQ(stats->cached_evaluations, all.cached);
    EXPECT_EQ(stats->unique_users, static_cast<std::int64_t>(all.users.size()));
    auto of_every_team = store_.evaluation_stats({}, from, to);
    ASSERT_TRUE(of_every_team) << of_every_team.error().debug();
    EXPECT_EQ(of_every_team->total_evaluations, all.total);
    EXPECT_EQ(of_every_team->unique_users, static_cast<std::int64_t>(all.users.size()));

    const auto expect_count = [&](const EvaluationFilter& filter, std::int64_t expected,
                                  const std::string& what) {
      auto counted = store_.count_evaluations(filter);
      ASSERT_TRUE(counted) << what << ": " << counted.error().debug();
      EXPECT_EQ(*counted, expected) << what;
    };
    expect_count({.from_time = from, .to_time = to}, all.total, "count");
    expect_count({.prior_assignment = true, .from_time = from, .to_time = to}, all.cached,
                 "count of prior assignments");
    expect_count({.prior_assignment = false, .from_time = from, .to_time = to},
                 all.total - all.cached, "count of new assignments");
    expect_count({.to_time = to}, until_end, "count up to the end");
    expect_count({.from_time = from}, from_start, "count from the start");
    for (const std::string flag : {"checkout", "search"}) {
      expect_count({.feature_key = flag, .from_time = from, .to_time = to}, by_flag[flag].total,
                   "count of " + flag);
    }
    for (const std::string& environment : {std::string("production"), staging_.to_string()}) {
      expect_count({.environment_id = environment, .from_time = from, .to_time = to},
                   by_environment[environment].total, "count in " + environment);
    }

    for (const int width : kWidths) {
      for (const std::string flag : {"", "checkout"}) {
        SCOPED_TRACE("slots of " + std::to_string(width) + " minutes of '" + flag + "'");
        const EvaluationScope scope{
            .feature_key = flag.empty() ? std::nullopt : std::optional(flag), .team_id = team_};
        auto series = store_.evaluation_rate_series(scope, from, to, width);
        ASSERT_TRUE(series) << series.error().debug();
        const auto& expected = slots[width][flag];
        ASSERT_EQ(series->size(), expected.size());
        for (const auto& bucket : *series) {
          const auto found = expected.find(bucket.time_bucket);
          ASSERT_NE(found, expected.end()) << bucket.time_bucket.time_since_epoch().count();
          EXPECT_EQ(bucket.evaluation_count, found->second.total);
          EXPECT_EQ(bucket.success_count, found->second.successful);
          EXPECT_EQ(bucket.prior_assignment_count, found->second.cached);
        }
      }
    }

    auto page = store_.per_feature_stats(from, to, std::nullopt, std::nullopt, team_, std::nullopt,
                                         std::nullopt);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->total, flags_in_window);
    for (const auto& row : page->rows) {
      SCOPED_TRACE(row.feature_key);
      const Counts& flag = by_flag[row.feature_key];
      EXPECT_EQ(row.total_evaluations, flag.total);
      EXPECT_EQ(row.successful_evaluations, flag.successful);
      EXPECT_EQ(row.cached_evaluations, flag.cached);
      EXPECT_EQ(row.unique_users, static_cast<std::int64_t>(flag.users.size()));
      EXPECT_EQ(row.last_evaluated_at, flag.last.value_or(Timestamp{}));
    }
    auto of_flag = store_.evaluation_stats(EvaluationScope{.feature_key = "checkout"}, from, to);
    ASSERT_TRUE(of_flag) << of_flag.error().debug();
    EXPECT_EQ(of_flag->total_evaluations, by_flag["checkout"].total);
    EXPECT_EQ(of_flag->unique_users, static_cast<std::int64_t>(by_flag["checkout"].users.size()));
  }

  Uuid team_ = add_team("payments");
  Uuid production_ = add_environment(team_, "production");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid client_ = add_sdk_client(team_, production_, "web");
  Uuid other_team_ = add_team("search");
  Uuid elsewhere_ = add_environment(other_team_, "production");
};

// Each step writes the records another way; after each one the roll-ups are what the records
// give. The steps build on each other.
TEST_F(FeatureEvaluationRollupTest, RollUpsFollowEveryWayRecordsAreWrittenChangedAndRemoved) {
  const auto batch = spread(2'500, kNoon, milliseconds(700), "a-");
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a batch of three statements in one transaction",
       [&] { ASSERT_TRUE(store_.insert_evaluations_batch(batch)); }},
      {"the same batch again: nothing is stored twice",
       [&] {
         auto again = store_.insert_evaluations_batch(batch);
         ASSERT_TRUE(again);
         EXPECT_TRUE(again->empty());
       }},
      {"single writes, one of them a repeat",
       [&] {
         auto one = reported_evaluation("checkout", "production", client_, kNoon - seconds(5),
                                        "user-late");
         ASSERT_TRUE(store_.insert_evaluation(one));
         ASSERT_TRUE(store_.insert_evaluation(one));
         ASSERT_TRUE(store_.insert_evaluation(batch[17]));
       }},
      {"a batch across two hours",
       [&] {
         ASSERT_TRUE(store_.insert_evaluations_batch(
             spread(400, kNoon + minutes(50), seconds(3), "hours-")));
       }},
      {"a batch the database refuses leaves the roll-ups as they were",
       [&] {
         auto refused = spread(10, kNoon + hours(2), seconds(1), "refused-");
         refused[9].variant = std::string(101, 'v');
         EXPECT_FALSE(store_.insert_evaluations_batch(refused));
       }},
      {"records of no environment, and of another team's environment",
       [&] {
         auto nowhere = spread(30, kNoon + minutes(4), seconds(3), "nowhere-");
         for (auto& evaluation : nowhere) {
           evaluation.environment_id = "nowhere";
           evaluation.client_id = Uuid::v4();
         }
         ASSERT_TRUE(store_.insert_evaluations_batch(nowhere));
         auto elsewhere = spread(30, kNoon + minutes(2), seconds(5), "elsewhere-");
         for (auto& evaluation : elsewhere) evaluation.environment_id = elsewhere_.to_string();
         ASSERT_TRUE(store_.insert_evaluations_batch(elsewhere));
       }},
      {"an environment moved to another team by hand takes its users with it",
       [&] { run("UPDATE environments SET team_id = $1 WHERE id = $2", other_team_, staging_); }},
      {"an environment changed otherwise",
       [&] { run("UPDATE environments SET name = 'stage' WHERE id = $1", staging_); }},
      {"records changed in place",
       [&] {
         run("UPDATE feature_evaluations SET environment_id = $1, evaluation_success = NOT "
             "evaluation_success WHERE feature_key = 'search' AND evaluated_at < $2",
             production_.to_string(), kNoon + minutes(3));
       }},
      {"a deleted environment clears the references of its records",
       [&] { run("DELETE FROM environments WHERE id = $1", staging_); }},
      {"records deleted",
       [&] {
         run("DELETE FROM feature_evaluations WHERE evaluated_at >= $1 AND evaluated_at < $2",
             kNoon + seconds(90), kNoon + minutes(11) + milliseconds(300));
       }},
      {"records deleted on both sides of an hour, and changed across it",
       [&] {
         run("DELETE FROM feature_evaluations WHERE evaluated_at >= $1 AND evaluated_at < $2 "
             "AND feature_key = 'checkout'",
             kNoon + minutes(58), kNoon + minutes(61) + microseconds(1));
         run("UPDATE feature_evaluations SET prior_assignment = NOT prior_assignment, "
             "evaluated_at = evaluated_at + INTERVAL '30 minutes' WHERE evaluated_at >= $1 "
             "AND evaluated_at < $2",
             kNoon + minutes(45), kNoon + minutes(52));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(rollup_differences(), kNoDifference);
  }
  EXPECT_GT(rollup_rows(), 100);

  run("TRUNCATE feature_evaluations");
  EXPECT_EQ(rollup_rows(), 0);
}

// Writers of the same minutes at once, in batches that span several statements, each its own
// mix of users: every record is counted once and none is lost.
TEST_F(FeatureEvaluationRollupTest, ConcurrentWritersOfOneMinuteAreEachCountedOnce) {
  constexpr int kWriters = 4;
  std::vector<std::vector<NewFeatureEvaluation>> batches;
  for (int w = 0; w < kWriters; ++w) {
    batches.push_back(spread(1'500, kNoon, microseconds(20'000 + w), "w" + std::to_string(w)));
  }
  bool stored[kWriters] = {};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const auto store = store_.rebind();
        for (int round = 0; round < 2; ++round) {
          auto outcome = store->insert_evaluations_batch(batches[w]);
          stored[w] = outcome.has_value();
          if (!outcome) ADD_FAILURE() << outcome.error().debug();
        }
      });
    }
  }
  for (bool ok : stored) EXPECT_TRUE(ok);
  EXPECT_EQ(stored_evaluations(), kWriters * 1'500);
  for (const char* table :
       {"feature_evaluation_minutes", "feature_evaluation_hours",
        "feature_evaluation_environment_minutes", "feature_evaluation_environment_hours",
        "feature_evaluation_ten_minutes"}) {
    EXPECT_EQ(count(std::string("SELECT sum(total_evaluations) FROM ") + table), kWriters * 1'500)
        << table;
  }
  EXPECT_EQ(rollup_differences(), kNoDifference);
}

// Writers of the same minutes and hours while records of them are deleted and changed: the
// recounts take the roll-up tables in the order the writers do, so no recount is ended to break
// a deadlock, and the roll-ups end as the records give them.
TEST_F(FeatureEvaluationRollupTest, RecountsAmongWritersOfTheSameHoursNeitherFailNorMiscount) {
  constexpr int kWriters = 2;
  const Timestamp start = kNoon + minutes(55);
  std::vector<std::vector<NewFeatureEvaluation>> batches;
  for (int w = 0; w < kWriters; ++w) {
    batches.push_back(spread(1'500, start, microseconds(400'000 + w), "r" + std::to_string(w)));
  }
  ASSERT_TRUE(store_.insert_evaluations_batch(spread(300, start, seconds(2), "first-")));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const auto store = store_.rebind();
        for (int round = 0; round < 3; ++round) {
          auto outcome = store->insert_evaluations_batch(batches[w]);
          if (!outcome) ADD_FAILURE() << outcome.error().debug();
        }
      });
    }
    writers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        const Timestamp from = start + seconds(40) * i;
        auto deleted = pool_->exec(
            "DELETE FROM feature_evaluations WHERE evaluated_at >= $1 AND evaluated_at < $2", from,
            from + seconds(10));
        if (!deleted) ADD_FAILURE() << deleted.error().debug();
        auto changed = pool_->exec(
            "UPDATE feature_evaluations SET evaluation_success = NOT evaluation_success "
            "WHERE evaluated_at >= $1 AND evaluated_at < $2",
            from + seconds(10), from + seconds(25));
        if (!changed) ADD_FAILURE() << changed.error().debug();
      }
    });
  }
  EXPECT_EQ(rollup_differences(), kNoDifference);
}

// A batch of several statements and another writer of its minute that each hold a roll-up row
// the other needs: the database ends the batch, which is written again once the other is done.
TEST_F(FeatureEvaluationRollupTest, ABatchEndedToBreakADeadlockIsWrittenAgain) {
  const Timestamp minute = kNoon;
  std::vector<NewFeatureEvaluation> batch;
  for (std::size_t i = 0; i < db::kEvaluationInsertChunk; ++i) {
    batch.push_back(reported_evaluation("zeta", "production", client_, minute + milliseconds(i)));
  }
  batch.push_back(reported_evaluation("alpha", "production", client_, minute + seconds(2)));
  const auto insert_one = [&](db::Tx& tx, const std::string& key) {
    return tx.exec(
        "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
        "evaluation_result, evaluation_success) VALUES ($1, 'production', $2, $3, TRUE, TRUE)",
        key, client_, minute + seconds(30));
  };

  auto other = pool_->begin();
  ASSERT_TRUE(other);
  ASSERT_TRUE(insert_one(*other, "alpha"));
  Result<std::vector<db::FeatureEvaluationRecord>> stored;
  std::jthread writer([&] { stored = store_.rebind()->insert_evaluations_batch(batch); });
  // The batch's first statement holds the "zeta" row and its second waits for "alpha".
  for (int i = 0;
       i < 2000 && count("SELECT COUNT(*) FROM pg_stat_activity WHERE "
                         "wait_event_type = 'Lock' AND datname = current_database()") == 0;
       ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto crossed = insert_one(*other, "zeta");
  ASSERT_TRUE(crossed) << crossed.error().debug();
  ASSERT_TRUE(other->commit());
  writer.join();

  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->size(), batch.size());
  EXPECT_EQ(stored_evaluations(), static_cast<long>(batch.size()) + 2);
  EXPECT_EQ(rollup_differences(), kNoDifference);
}

// Each migration counts what was stored before it ran (the hours' from the minutes the earlier
// one keeps), and the triggers it adds take over.
TEST(FeatureEvaluationRollupMigrationTest, FillsTheRollUpsFromTheRecordsAlreadyStored) {
  struct Case {
    const char* name;
    std::int64_t stored_before;  // the records are written before this migration
  };
  for (const Case& c :
       {Case{"before any roll-up", kRollupsVersion},
        Case{"with only the minutes kept", kHourlyRollupsVersion},
        Case{"with the counts kept but no summary users", kSummaryUsersVersion},
        Case{"with hours and users kept but no ten minutes", kTenMinuteRollupsVersion}}) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase database;
    auto pool = db::Pool::connect(database.url()).value();
    std::vector<db::Migration> before;
    for (const auto& migration : db::embedded_migrations()) {
      if (migration.version < c.stored_before) before.push_back(migration);
    }
    ASSERT_TRUE(db::run_migrations(*pool, before).has_value());
    auto exec = [&](std::string_view sql, auto&&... args) {
      auto outcome = pool->exec(sql, args...);
      EXPECT_TRUE(outcome) << sql << ": " << outcome.error().debug();
    };
    const Uuid team = Uuid::v4();
    const Uuid environment = Uuid::v4();
    exec("INSERT INTO teams (id, name, description) VALUES ($1, 'payments', '')", team);
    exec("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'production', TRUE, $2)",
         environment, team);
    // Over an hour and a half, so that the hours have more than one row per key; half of them in
    // the team's environment, half in none.
    exec(R"(
      INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at,
                                       evaluation_result, user_context, prior_assignment,
                                       evaluation_success)
      SELECT 'flag-' || (g % 3), CASE WHEN g % 2 = 0 THEN $1::text ELSE 'production' END,
             '00000000-0000-4000-8000-000000000001', $2::timestamptz + g * INTERVAL '13.3 second',
             TRUE, CASE WHEN g % 11 = 0 THEN NULL ELSE 'user-' || (g % 17) END, g % 4 = 0,
             g % 6 <> 0
        FROM generate_series(1, 400) g)",
         environment.to_string(), kNoon);

    ASSERT_TRUE(db::run_migrations(*pool).has_value());
    EXPECT_EQ(rollup_differences_on(*pool), kNoDifference);
    const auto totals = [&] {
      auto rows = pool->exec(
          "SELECT (SELECT sum(total_evaluations) FROM feature_evaluation_minutes) || ' ' || "
          "(SELECT sum(total_evaluations) FROM feature_evaluation_hours) || ' ' || "
          "(SELECT sum(total_evaluations) FROM feature_evaluation_environment_minutes) || ' ' || "
          "(SELECT sum(total_evaluations) FROM feature_evaluation_environment_hours)");
      return rows ? (*rows)[0][0].as<std::string>() : rows.error().debug();
    };
    EXPECT_EQ(totals(), "400 400 400 400");
    auto users = pool->exec(
        "SELECT count(*) FILTER (WHERE team_id IS NULL) || ' ' || "
        "count(*) FILTER (WHERE team_id = $1) FROM feature_evaluation_summary_users",
        team);
    ASSERT_TRUE(users);
    EXPECT_EQ((*users)[0][0].as<std::string>(), "17 17");

    exec(
        "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
        "evaluation_result, evaluation_success, user_context) VALUES ('flag-1', $1, "
        "'00000000-0000-4000-8000-000000000001', $2, TRUE, TRUE, 'user-new')",
        environment.to_string(), kNoon);
    EXPECT_EQ(totals(), "401 401 401 401");
    EXPECT_EQ(rollup_differences_on(*pool), kNoDifference);
  }
}

// Writers of one user at once, each in transactions of its own, moving the user's last sighting
// within a minute, across minutes and (as instants interleave) not at all: each move starts from
// where the user was, whoever put it there, so the user stays in one minute per summary.
TEST_F(FeatureEvaluationRollupTest, ConcurrentWritersOfOneUserMoveItFromWhereItWas) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  write_one_user_at_once(kWriters, kWrites, seconds(7));
  EXPECT_EQ(stored_evaluations(), kWriters * kWrites);
  EXPECT_EQ(rollup_differences(), kNoDifference);
  EXPECT_EQ(count("SELECT sum(users) FROM feature_evaluation_summary_user_minutes"), 2);
}

// Records a microsecond either side of minute and window boundaries; every figure over windows
// that start and end inside minutes, on them and across none, against the records counted one
// by one.
TEST_F(FeatureEvaluationRollupTest, WindowEndsHoldToTheMicrosecond) {
  const Timestamp minute = kNoon + minutes(10);
  const std::vector<Timestamp> instants = {minute - minutes(3) - microseconds(1),
                                           minute - minutes(3),
                                           minute - seconds(30),
                                           minute - microseconds(1),
                                           minute,
                                           minute + microseconds(1),
                                           minute + seconds(59) + microseconds(999'999),
                                           minute + minutes(1),
                                           minute + minutes(2) + milliseconds(400),
                                           minute + minutes(5)};
  std::vector<NewFeatureEvaluation> evaluations;
  for (std::size_t i = 0; i < instants.size(); ++i) {
    auto evaluation = reported_evaluation(i % 3 == 0 ? "search" : "checkout", "production", client_,
                                          instants[i], "user-" + std::to_string(i % 4));
    evaluation.prior_assignment = i % 2 == 0;
    evaluation.evaluation_success = i % 4 != 1;
    evaluations.push_back(evaluation);
    // A user of its own at each instant, so that the users of the edge minutes are read one by
    // one rather than all seen again after the window.
    evaluations.push_back(reported_evaluation("solo", "production", client_, instants[i],
                                              "alone-" + std::to_string(i)));
  }
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));

  const std::vector<Window> windows = {
      {"inside one minute", minute - seconds(40), minute - microseconds(1)},
      {"from a record to the next", minute - microseconds(1), minute},
      {"one instant", minute, minute},
      {"ends just before records", minute - minutes(3) + microseconds(1), minute - microseconds(2)},
      {"whole minutes from edge to edge", minute - minutes(3), minute + minutes(1)},
      {"mid-minute to mid-minute", minute - minutes(2) - seconds(59),
       minute + minutes(2) + milliseconds(400)},
      {"a microsecond short at both ends", minute - minutes(3) + microseconds(1),
       minute + minutes(5) - microseconds(1)},
      {"everything", minute - hours(1), minute + hours(1)},
      {"backwards", minute + minutes(1), minute - minutes(1)},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    expect_figures_of_records(evaluations, window.from, window.to);
  }
}

// Records a microsecond either side of hour boundaries and spread over three hours, of two
// flags in two environments; every figure over windows within one minute, within one hour, on
// whole hours and across several, against the records counted one by one.
TEST_F(FeatureEvaluationRollupTest, WindowEndsHoldToTheMicrosecondAtHours) {
  const Timestamp hour = kNoon + hours(2);
  std::vector<Timestamp> instants;
  for (const Timestamp edge : {hour - hours(1), hour, hour + minutes(30), hour + hours(1)}) {
    for (const auto offset : {-microseconds(1), microseconds(0), microseconds(1)}) {
      instants.push_back(edge + offset);
    }
  }
  for (Timestamp at = hour - minutes(70); at < hour + minutes(70); at += seconds(37)) {
    instants.push_back(at);
  }
  const auto evaluations = at_instants(instants, "hours-");
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));

  const std::vector<Window> windows = {
      {"inside one minute", hour + minutes(30) + seconds(10), hour + minutes(30) + seconds(50)},
      {"one minute to its last microsecond", hour + minutes(30),
       hour + minutes(31) - microseconds(1)},
      {"one instant on the hour", hour, hour},
      {"inside one hour", hour + minutes(5) + seconds(30), hour + minutes(55) + seconds(10)},
      {"an hour to its last microsecond", hour, hour + hours(1) - microseconds(1)},
      {"an hour and its next instant", hour, hour + hours(1)},
      {"an hour a microsecond wider at both ends", hour - microseconds(1),
       hour + hours(1) + microseconds(1)},
      {"across an hour boundary", hour - minutes(7) - milliseconds(300),
       hour + minutes(2) + seconds(5)},
      {"two whole hours a microsecond short at both ends", hour - hours(1) + microseconds(1),
       hour + hours(1) - microseconds(1)},
      {"mid-hour to mid-hour over a whole hour", hour - minutes(64) - seconds(17),
       hour + minutes(64) + milliseconds(500)},
      {"everything", hour - hours(5), hour + hours(5)},
      {"backwards across hours", hour + hours(1), hour - hours(1)},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    expect_figures_of_records(evaluations, window.from, window.to);
  }
}

// A user's last evaluation may lie after the window: such a user counts when an earlier one lies
// within it, in the summary and per flag alike, and so when more users were seen again since
// than are checked one by one.
TEST_F(FeatureEvaluationRollupTest, UsersSeenAgainAfterTheWindowCountWhenTheyWereSeenInIt) {
  const Timestamp from = kNoon;
  const Timestamp to = kNoon + minutes(30);
  std::vector<NewFeatureEvaluation> evaluations = {
      reported_evaluation("checkout", "production", client_, from + minutes(5), "in-and-after"),
      reported_evaluation("checkout", "production", client_, to + minutes(5), "in-and-after"),
      reported_evaluation("checkout", "production", client_, to + seconds(1), "only-after"),
      reported_evaluation("search", "production", client_, from - seconds(1), "before-and-after"),
      reported_evaluation("search", "production", client_, to + minutes(1), "before-and-after"),
      reported_evaluation("search", "production", client_, to, "at-the-end"),
      // Seen within the window on one flag and after it on the other only.
      reported_evaluation("search", "production", client_, from, "per-flag"),
      reported_evaluation("checkout", "production", client_, to + seconds(2), "per-flag"),
      // Seen within the window in no environment, after it in the team's: not one of the team's.
      reported_evaluation("search", "nowhere", Uuid::v4(), from + minutes(3), "team-after"),
      reported_evaluation("search", "production", client_, to + seconds(3), "team-after"),
  };
  const auto expect_users = [&](std::int64_t summary, std::int64_t team, std::int64_t checkout,
                                std::int64_t search) {
    auto stats = store_.evaluation_stats({}, from, to);
    ASSERT_TRUE(stats) << stats.error().debug();
    EXPECT_EQ(stats->unique_users, summary);
    auto of_team = store_.evaluation_stats({.team_id = team_}, from, to);
    ASSERT_TRUE(of_team) << of_team.error().debug();
    EXPECT_EQ(of_team->unique_users, team);
    auto of_flag = store_.evaluation_stats({.feature_key = "checkout"}, from, to);
    ASSERT_TRUE(of_flag);
    EXPECT_EQ(of_flag->unique_users, checkout);
    auto page = store_.per_feature_stats(from, to, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().debug();
    ASSERT_EQ(page->rows.size(), 2u);
    for (const auto& row : page->rows) {
      EXPECT_EQ(row.unique_users, row.feature_key == "checkout" ? checkout : search)
          << row.feature_key;
    }
  };
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));
  {
    SCOPED_TRACE("a few seen again");
    expect_users(4, 3, 1, 3);
  }

  std::vector<NewFeatureEvaluation> crowd;
  for (int i = 0; i < 1'200; ++i) {
    crowd.push_back(reported_evaluation(i % 2 == 0 ? "checkout" : "search", "production", client_,
                                        to + hours(1), "crowd-" + std::to_string(i)));
  }
  ASSERT_TRUE(store_.insert_evaluations_batch(crowd));
  {
    SCOPED_TRACE("more seen again than are checked one by one");
    expect_users(4, 3, 1, 3);
  }
}

// ---- Ten-minute slots

// Records a microsecond either side of ten-minute boundaries (hours among them) and spread over
// two hours, of two flags in two environments; every figure over windows within one ten-minute
// slot, on one, across one boundary and across hours, against the records counted one by one.
TEST_F(FeatureEvaluationRollupTest, WindowEndsHoldToTheMicrosecondAtTenMinuteBoundaries) {
  const Timestamp hour = kNoon + hours(4);
  std::vector<Timestamp> instants;
  for (const auto boundary : {-minutes(10), minutes(0), minutes(10), minutes(20), minutes(50),
                              minutes(60), minutes(70)}) {
    for (const auto offset : {-microseconds(1), microseconds(0), microseconds(1)}) {
      instants.push_back(hour + boundary + offset);
    }
  }
  for (Timestamp at = hour - minutes(25); at < hour + minutes(75); at += seconds(23)) {
    instants.push_back(at);
  }
  const auto evaluations = at_instants(instants, "slots-");
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));
  ASSERT_EQ(rollup_differences(), kNoDifference);

  const Timestamp slot = hour + minutes(10);
  const std::vector<Window> windows = {
      {"inside one slot", slot + seconds(5), slot + minutes(9) + seconds(50)},
      {"one slot to its last microsecond", slot, slot + minutes(10) - microseconds(1)},
      {"one slot and the next one's first instant", slot, slot + minutes(10)},
      {"one slot a microsecond wider at both ends", slot - microseconds(1),
       slot + minutes(10) + microseconds(1)},
      {"one slot a microsecond short at both ends", slot + microseconds(1),
       slot + minutes(10) - microseconds(1)},
      {"across one boundary", slot + minutes(7) + milliseconds(300),
       slot + minutes(12) + seconds(4)},
      {"a microsecond either side of a boundary", slot + minutes(10) - microseconds(1),
       slot + minutes(10) + microseconds(1)},
      {"from one boundary to another an hour later", hour - minutes(10), hour + minutes(50)},
      {"from an hour's last slot into the next hour", hour + minutes(55),
       hour + minutes(65) + seconds(1)},
      {"whole slots of both edge hours around a whole hour", hour - minutes(20),
       hour + minutes(70)},
      {"mid-slot to mid-slot around a whole hour", hour - minutes(23) + seconds(7),
       hour + minutes(71) + milliseconds(500)},
      {"backwards within an hour", hour + minutes(30), hour + minutes(10)},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    expect_figures_of_records(evaluations, window.from, window.to);
  }

  // A flag's count with an open end cuts the other end along the same slots.
  for (const Timestamp end : {slot - microseconds(1), slot, slot + microseconds(1),
                              hour + minutes(55) + seconds(3), hour + minutes(70)}) {
    SCOPED_TRACE(end.time_since_epoch().count());
    std::int64_t until = 0, since = 0, all = 0;
    for (const auto& evaluation : evaluations) {
      if (evaluation.feature_key != "checkout") continue;
      ++all;
      until += evaluation.evaluated_at <= end ? 1 : 0;
      since += evaluation.evaluated_at >= end ? 1 : 0;
    }
    for (const auto& [filter, expected] :
         {std::pair{EvaluationFilter{.feature_key = "checkout", .to_time = end}, until},
          std::pair{EvaluationFilter{.feature_key = "checkout", .from_time = end}, since},
          std::pair{EvaluationFilter{.feature_key = "checkout"}, all}}) {
      auto counted = store_.count_evaluations(filter);
      ASSERT_TRUE(counted) << counted.error().debug();
      EXPECT_EQ(*counted, expected) << (filter.from_time ? "from" : filter.to_time ? "to" : "all");
    }
  }
}

// --- The users per flag of the by-flag pages of one team and of every team -------------------

constexpr std::int64_t kFlagSummaryUsersVersion = 20261231140000;

// The users last seen per flag of each team and of every team, and how many of them were last
// seen in each minute and each hour, as the records give them and as stored: a text naming each
// table with the count of rows that differ.
std::string flag_summary_differences_on(db::Pool& pool) {
  std::string sql = R"(
    WITH flag_users AS (
      SELECT NULL::uuid AS team_id, feature_key, user_context, max(evaluated_at) AS last_at
        FROM feature_evaluations WHERE user_context IS NOT NULL GROUP BY 1, 2, 3
      UNION ALL
      SELECT e.team_id, fe.feature_key, fe.user_context, max(fe.evaluated_at)
        FROM feature_evaluations fe JOIN environments e ON e.id = fe.environment_ref_id
       WHERE fe.user_context IS NOT NULL GROUP BY 1, 2, 3),
    stored_users AS (
      SELECT team_id, feature_key, user_context, last_evaluated_at
        FROM feature_evaluation_flag_summary_users),
    minutes AS (
      SELECT team_id, feature_key, feature_evaluation_minute(last_at) AS minute, count(*) AS users
        FROM flag_users GROUP BY 1, 2, 3),
    stored_minutes AS (
      SELECT team_id, feature_key, minute, sum(users) AS users
        FROM feature_evaluation_flag_summary_user_minutes GROUP BY 1, 2, 3 HAVING sum(users) <> 0),
    hours AS (
      SELECT team_id, feature_key, feature_evaluation_hour(last_at) AS hour, count(*) AS users
        FROM flag_users GROUP BY 1, 2, 3),
    stored_hours AS (
      SELECT team_id, feature_key, hour, sum(users) AS users
        FROM feature_evaluation_flag_summary_user_hours GROUP BY 1, 2, 3 HAVING sum(users) <> 0)
    SELECT '')";
  sql += differing_rows("flag summary users", "flag_users", "stored_users");
  sql += differing_rows("flag summary minutes", "minutes", "stored_minutes");
  sql += differing_rows("flag summary hours", "hours", "stored_hours");
  auto rows = pool.exec(sql);
  if (!rows) return rows.error().debug();
  return (*rows)[0][0].as<std::string>().substr(2);
}

constexpr std::string_view kNoFlagSummaryDifference =
    "flag summary users 0, flag summary minutes 0, flag summary hours 0";

// A page as the records give it: per flag of the window (within the team, or of every team),
// its counts, its distinct users and its last instant, most evaluated first, then by key.
std::vector<db::FeatureEvaluationStats> page_of_records(db::Pool& pool, Timestamp from,
                                                        Timestamp to,
                                                        const std::optional<Uuid>& team) {
  const std::string sql =
      "SELECT feature_key, count(*), count(*) FILTER (WHERE evaluation_success), "
      "count(*) FILTER (WHERE prior_assignment), count(DISTINCT user_context), "
      "(extract(epoch FROM max(evaluated_at)) * 1000000)::bigint FROM feature_evaluations WHERE "
      "evaluated_at >= $1 AND evaluated_at <= $2" +
      std::string(team ? " AND environment_ref_id IN "
                         "(SELECT id FROM environments WHERE team_id = $3)"
                       : "") +
      " GROUP BY feature_key ORDER BY 2 DESC, 1";
  auto rows = team ? pool.exec(sql, from, to, *team) : pool.exec(sql, from, to);
  EXPECT_TRUE(rows) << rows.error().debug();
  std::vector<db::FeatureEvaluationStats> page;
  if (!rows) return page;
  for (const auto& row : *rows) {
    page.push_back(db::FeatureEvaluationStats{
        .feature_key = row[0].as<std::string>(),
        .total_evaluations = row[1].as<std::int64_t>(),
        .successful_evaluations = row[2].as<std::int64_t>(),
        .cached_evaluations = row[3].as<std::int64_t>(),
        .unique_users = row[4].as<std::int64_t>(),
        .last_evaluated_at = Timestamp(microseconds(row[5].as<std::int64_t>())),
    });
  }
  return page;
}

class FlagSummaryUsersTest : public FeatureEvaluationRollupTest {
 protected:
  std::string flag_summary_differences() { return flag_summary_differences_on(*pool_); }

  // The page of the team (or of every team) over the window, whole and in pages of two, equals
  // the records' own, row by row, with the count of all flags on every page.
  void expect_page_of_records(Timestamp from, Timestamp to, const std::optional<Uuid>& team) {
    const auto expected = page_of_records(*pool_, from, to, team);
    struct Bounds {
      std::optional<std::int64_t> limit, offset;
    };
    for (const Bounds bounds :
         {Bounds{}, Bounds{2, 0}, Bounds{2, 1}, Bounds{2, 2}, Bounds{3, 50}}) {
      SCOPED_TRACE("limit " + std::to_string(bounds.limit.value_or(-1)) + " offset " +
                   std::to_string(bounds.offset.value_or(-1)));
      auto page = store_.per_feature_stats(from, to, std::nullopt, std::nullopt, team, bounds.limit,
                                           bounds.offset);
      ASSERT_TRUE(page) << page.error().debug();
      EXPECT_EQ(page->total, static_cast<std::int64_t>(expected.size()));
      const auto first = static_cast<std::size_t>(bounds.offset.value_or(0));
      const std::size_t rows =
          first >= expected.size()
              ? 0
              : std::min(expected.size() - first,
                         static_cast<std::size_t>(bounds.limit.value_or(expected.size())));
      ASSERT_EQ(page->rows.size(), rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto& got = page->rows[i];
        const auto& want = expected[first + i];
        SCOPED_TRACE(want.feature_key);
        EXPECT_EQ(got.feature_key, want.feature_key);
        EXPECT_EQ(got.total_evaluations, want.total_evaluations);
        EXPECT_EQ(got.successful_evaluations, want.successful_evaluations);
        EXPECT_EQ(got.cached_evaluations, want.cached_evaluations);
        EXPECT_EQ(got.unique_users, want.unique_users);
        EXPECT_EQ(got.last_evaluated_at, want.last_evaluated_at);
      }
    }
  }

  Uuid other_client_ = add_sdk_client(other_team_, elsewhere_, "other-web");
};

// Each step writes the records another way; after each one the users per flag are what the
// records give. The steps build on each other.
TEST_F(FlagSummaryUsersTest, UsersPerFlagFollowEveryWayRecordsAreWrittenChangedAndRemoved) {
  const auto batch = spread(2'500, kNoon, milliseconds(1'700), "a-");
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a batch over more than an hour",
       [&] { ASSERT_TRUE(store_.insert_evaluations_batch(batch)); }},
      {"the same batch again", [&] { ASSERT_TRUE(store_.insert_evaluations_batch(batch)); }},
      {"single writes: older than the user's last sighting, in its minute, an hour later",
       [&] {
         for (const auto at : {kNoon - seconds(5), kNoon + milliseconds(1'700) * 39 + seconds(1),
                               kNoon + hours(3)}) {
           ASSERT_TRUE(store_.insert_evaluation(
               reported_evaluation("checkout", "production", client_, at, "user-39")));
         }
       }},
      {"users seen in the other team, in no environment and in two flags of one statement",
       [&] {
         std::vector<NewFeatureEvaluation> mixed;
         for (int i = 0; i < 60; ++i) {
           const bool elsewhere = i % 3 == 0;
           auto evaluation = reported_evaluation(
               i % 2 == 0 ? "checkout" : "search",
               elsewhere ? elsewhere_.to_string()
                         : (i % 3 == 1 ? std::string("nowhere") : production_.to_string()),
               elsewhere ? other_client_ : (i % 3 == 1 ? Uuid::v4() : client_),
               kNoon + minutes(20) + seconds(i), "user-" + std::to_string(i % 25));
           evaluation.ingest_dedupe_key = "mixed-" + std::to_string(i);
           mixed.push_back(std::move(evaluation));
         }
         ASSERT_TRUE(store_.insert_evaluations_batch(mixed));
       }},
      {"a batch the database refuses leaves them as they were",
       [&] {
         auto refused = spread(10, kNoon + hours(4), seconds(1), "refused-");
         refused[9].variant = std::string(101, 'v');
         EXPECT_FALSE(store_.insert_evaluations_batch(refused));
       }},
      {"an environment moved to another team takes its users with it",
       [&] { run("UPDATE environments SET team_id = $1 WHERE id = $2", other_team_, staging_); }},
      {"an environment moved back",
       [&] { run("UPDATE environments SET team_id = $1 WHERE id = $2", team_, staging_); }},
      {"an environment changed otherwise",
       [&] { run("UPDATE environments SET name = 'stage' WHERE id = $1", staging_); }},
      {"records moved to another flag and another user",
       [&] {
         run("UPDATE feature_evaluations SET feature_key = 'search', user_context = "
             "user_context || '-moved' WHERE feature_key = 'checkout' AND evaluated_at < $1",
             kNoon + minutes(4));
       }},
      {"records moved to another environment and in time",
       [&] {
         run("UPDATE feature_evaluations SET environment_id = $1, evaluated_at = evaluated_at + "
             "INTERVAL '50 minutes' WHERE evaluated_at >= $2 AND evaluated_at < $3",
             elsewhere_.to_string(), kNoon + minutes(10), kNoon + minutes(15));
       }},
      {"a deleted environment clears the references of its records",
       [&] { run("DELETE FROM environments WHERE id = $1", staging_); }},
      {"records deleted across an hour",
       [&] {
         run("DELETE FROM feature_evaluations WHERE evaluated_at >= $1 AND evaluated_at < $2",
             kNoon + minutes(55), kNoon + minutes(65));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(flag_summary_differences(), kNoFlagSummaryDifference);
  }
  EXPECT_GT(count("SELECT count(*) FROM feature_evaluation_flag_summary_users WHERE team_id IS "
                  "NOT NULL"),
            0);

  run("TRUNCATE feature_evaluations");
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM feature_evaluation_flag_summary_users) + "
                  "(SELECT count(*) FROM feature_evaluation_flag_summary_user_minutes) + "
                  "(SELECT count(*) FROM feature_evaluation_flag_summary_user_hours)"),
            0);
}

// Writers of one user of one flag at once, in transactions of their own, across minutes and
// hours and out of order: each move starts from where the user was, so the user stays in one
// minute and one hour per team.
TEST_F(FlagSummaryUsersTest, ConcurrentWritersOfOneUserMoveItFromWhereItWas) {
  write_one_user_at_once(4, 30, seconds(97));
  EXPECT_EQ(flag_summary_differences(), kNoFlagSummaryDifference);
  for (const char* table : {"feature_evaluation_flag_summary_user_minutes",
                            "feature_evaluation_flag_summary_user_hours"}) {
    EXPECT_EQ(count(std::string("SELECT sum(users) FROM ") + table), 2) << table;
  }
}

// The migration counts the users per flag of what was stored before it ran, and its triggers
// take over.
TEST(FlagSummaryUsersMigrationTest, FillsTheUsersPerFlagFromTheRecordsAlreadyStored) {
  testing::TestDatabase database;
  auto pool = db::Pool::connect(database.url()).value();
  std::vector<db::Migration> before;
  for (const auto& migration : db::embedded_migrations()) {
    if (migration.version < kFlagSummaryUsersVersion) before.push_back(migration);
  }
  ASSERT_TRUE(db::run_migrations(*pool, before).has_value());
  auto exec = [&](std::string_view sql, auto&&... args) {
    auto outcome = pool->exec(sql, args...);
    EXPECT_TRUE(outcome) << sql << ": " << outcome.error().debug();
  };
  const Uuid team = Uuid::v4();
  const Uuid environment = Uuid::v4();
  exec("INSERT INTO teams (id, name, description) VALUES ($1, 'payments', '')", team);
  exec("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'production', TRUE, $2)",
       environment, team);
  // Over an hour and a half, half of them in the team's environment, half in none.
  exec(R"(
    INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at,
                                     evaluation_result, user_context, evaluation_success)
    SELECT 'flag-' || (g % 3), CASE WHEN g % 2 = 0 THEN $1::text ELSE 'production' END,
           '00000000-0000-4000-8000-000000000001', $2::timestamptz + g * INTERVAL '13.3 second',
           TRUE, CASE WHEN g % 11 = 0 THEN NULL ELSE 'user-' || (g % 17) END, TRUE
      FROM generate_series(1, 400) g)",
       environment.to_string(), kNoon);

  ASSERT_TRUE(db::run_migrations(*pool).has_value());
  EXPECT_EQ(flag_summary_differences_on(*pool), kNoFlagSummaryDifference);
  auto users = pool->exec(
      "SELECT count(*) FILTER (WHERE team_id IS NULL) || ' ' || "
      "count(*) FILTER (WHERE team_id = $1) FROM feature_evaluation_flag_summary_users",
      team);
  ASSERT_TRUE(users);
  // 17 users over 3 flags: each user number falls on every flag (17 and 3 are coprime), and on
  // both halves (17 is odd).
  EXPECT_EQ((*users)[0][0].as<std::string>(), "51 51");

  exec(
      "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
      "evaluation_result, evaluation_success, user_context) VALUES ('flag-1', $1, "
      "'00000000-0000-4000-8000-000000000001', $2, TRUE, TRUE, 'user-3')",
      environment.to_string(), kNoon + hours(3));
  EXPECT_EQ(flag_summary_differences_on(*pool), kNoFlagSummaryDifference);
}

// Records a microsecond either side of minute and hour boundaries and of the windows' ends, by
// users seen in two flags, two environments and two teams; the pages of each team and of every
// team over windows within a minute, on minutes, within an hour and across hours equal the
// records' own.
TEST_F(FlagSummaryUsersTest, PagesHoldToTheMicrosecondAndCountEachUserOncePerFlag) {
  const Timestamp hour = kNoon + hours(2);
  std::vector<Timestamp> instants;
  for (const Timestamp edge : {hour - hours(1), hour - minutes(1), hour, hour + minutes(1),
                               hour + minutes(30), hour + hours(1)}) {
    for (const auto offset : {-microseconds(1), microseconds(0), microseconds(1)}) {
      instants.push_back(edge + offset);
    }
  }
  for (Timestamp at = hour - minutes(80); at < hour + minutes(80); at += seconds(41)) {
    instants.push_back(at);
  }
  std::vector<NewFeatureEvaluation> evaluations;
  for (std::size_t i = 0; i < instants.size(); ++i) {
    // Three flags over the team's two environments and the other team's one; users shared
    // between them, and a user of its own at every instant, so that edge minutes hold users
    // last seen there.
    const std::size_t place = i % 3;
    const std::string environment = place == 0   ? std::string("production")
                                    : place == 1 ? staging_.to_string()
                                                 : elsewhere_.to_string();
    const Uuid& client = place == 2 ? other_client_ : client_;
    auto shared =
        reported_evaluation(i % 4 == 0 ? "search" : (i % 4 == 1 ? "beta" : "checkout"), environment,
                            client, instants[i], "user-" + std::to_string(i % 11));
    shared.prior_assignment = i % 2 == 0;
    shared.evaluation_success = i % 5 != 1;
    shared.ingest_dedupe_key = "shared-" + std::to_string(i);
    evaluations.push_back(shared);
    auto own =
        reported_evaluation("solo", environment, client, instants[i], "alone-" + std::to_string(i));
    own.ingest_dedupe_key = "own-" + std::to_string(i);
    evaluations.push_back(own);
  }
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));

  const std::vector<Window> windows = {
      {"inside one minute", hour + minutes(30) + seconds(10), hour + minutes(30) + seconds(50)},
      {"one instant on the hour", hour, hour},
      {"a minute to its last microsecond", hour - minutes(1), hour - microseconds(1)},
      {"a minute a microsecond wider at both ends", hour - minutes(1) - microseconds(1),
       hour + microseconds(1)},
      {"inside one hour", hour + minutes(1) + microseconds(1),
       hour + minutes(30) - microseconds(1)},
      {"an hour to its last microsecond", hour, hour + hours(1) - microseconds(1)},
      {"an hour a microsecond wider at both ends", hour - microseconds(1),
       hour + hours(1) + microseconds(1)},
      {"across an hour boundary", hour - minutes(7) - milliseconds(300),
       hour + minutes(2) + seconds(5)},
      {"mid-hour to mid-hour over a whole hour", hour - minutes(64) - seconds(17),
       hour + minutes(64) + milliseconds(500)},
      {"everything", hour - hours(5), hour + hours(5)},
      {"backwards", hour + hours(1), hour - hours(1)},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    for (const std::optional<Uuid>& team :
         {std::optional(team_), std::optional(other_team_), std::optional<Uuid>()}) {
      SCOPED_TRACE(team ? team->to_string() : "every team");
      expect_page_of_records(window.from, window.to, team);
    }
  }
}

// A user's last evaluation of a flag may lie after the window: such a user counts for that flag
// when an earlier one lies within it, in its team, and so when more users were seen again
// since than are checked one by one.
TEST_F(FlagSummaryUsersTest, UsersSeenAgainAfterTheWindowCountWhereTheyWereSeenInIt) {
  const Timestamp from = kNoon;
  const Timestamp to = kNoon + minutes(30);
  const std::vector<NewFeatureEvaluation> evaluations = {
      reported_evaluation("checkout", "production", client_, from + minutes(5), "in-and-after"),
      reported_evaluation("checkout", "production", client_, to + minutes(5), "in-and-after"),
      reported_evaluation("checkout", "production", client_, to + microseconds(1), "only-after"),
      reported_evaluation("search", "production", client_, from - microseconds(1),
                          "before-and-after"),
      reported_evaluation("search", "production", client_, to + hours(2), "before-and-after"),
      reported_evaluation("search", "production", client_, to, "at-the-end"),
      reported_evaluation("search", "production", client_, to + seconds(1), "at-the-end"),
      // Within the window on one flag, after it on the other only.
      reported_evaluation("search", "production", client_, from, "per-flag"),
      reported_evaluation("checkout", "production", client_, to + seconds(2), "per-flag"),
      // Within the window in the other team, after it in this team's: one of every team's, not
      // one of this team's.
      reported_evaluation("search", elsewhere_.to_string(), other_client_, from + minutes(3),
                          "team-after"),
      reported_evaluation("search", "production", client_, to + seconds(3), "team-after"),
      // Within the window in one of the team's environments, after it in the other.
      reported_evaluation("checkout", "production", client_, from + minutes(1), "two-places"),
      reported_evaluation("checkout", staging_.to_string(), client_, to + hours(1), "two-places"),
  };
  ASSERT_TRUE(store_.insert_evaluations_batch(evaluations));
  const auto expect_pages = [&] {
    for (const std::optional<Uuid>& team :
         {std::optional(team_), std::optional(other_team_), std::optional<Uuid>()}) {
      SCOPED_TRACE(team ? team->to_string() : "every team");
      expect_page_of_records(from, to, team);
    }
  };
  {
    SCOPED_TRACE("a few seen again");
    expect_pages();
  }

  std::vector<NewFeatureEvaluation> crowd;
  for (int i = 0; i < 1'200; ++i) {
    crowd.push_back(reported_evaluation(i % 2 == 0 ? "checkout" : "search", "production", client_,
                                        to + hours(1), "crowd-" + std::to_string(i)));
  }
  ASSERT_TRUE(store_.insert_evaluations_batch(crowd));
  {
    SCOPED_TRACE("more seen again than are checked one by one");
    expect_pages();
  }
}

}  // namespace
}  // namespace quorvel::feature_evaluation_rollup_test
