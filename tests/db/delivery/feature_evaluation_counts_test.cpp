// Evaluations counted in memory and stored by the minute beside the evaluation records: one row
// per key and minute whatever the number of batches, the roll-ups hold them with the records
// through every write, change and removal of records, the dashboards' figures add them to the
// records' (an edge minute's counts at its start), they name no user, and stored counts are
// never removed but with the records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/delivery/feature_evaluation.hpp"
#include "database/delivery/feature_usage.hpp"
#include "db/feature_evaluation_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_evaluation_counts_test {
namespace {

using namespace std::chrono;
using db::CountedEvaluations;
using db::EvaluationFilter;
using db::EvaluationScope;
using testing::reported_evaluation;

const Timestamp kNoon = Timestamp(sys_days(year(2026) / 3 / 10)) + hours(12);

// Each roll-up of counts: its table, the key the records and counts give it (time column first),
// and whether it is kept per flag.
struct Rollup {
  const char* table;
  const char* slot_function;
  bool by_flag;
};
constexpr Rollup kRollups[] = {
    {"feature_evaluation_minutes", "feature_evaluation_minute", true},
    {"feature_evaluation_ten_minutes", "feature_evaluation_ten_minutes", true},
    {"feature_evaluation_hours", "feature_evaluation_hour", true},
    {"feature_evaluation_environment_minutes", "feature_evaluation_minute", false},
    {"feature_evaluation_environment_hours", "feature_evaluation_hour", false},
};

// The records and the counts as one set of counted rows.
constexpr std::string_view kCountedRowsSql = R"(
  WITH counted AS (
    SELECT evaluated_at AS at, feature_key, environment_id, environment_ref_id, client_id,
           1::bigint AS total, evaluation_success::int::bigint AS successful,
           prior_assignment::int::bigint AS cached, evaluated_at AS last_at
      FROM feature_evaluations
    UNION ALL
    SELECT evaluated_at, feature_key, environment_id, environment_ref_id, client_id,
           total_evaluations, successful_evaluations, 0, last_evaluated_at
      FROM feature_evaluation_counts))";

class FeatureEvaluationCountsTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  // The evaluations of one flag by the client in production within the minute `at` falls in.
  CountedEvaluations counted(std::string key, Timestamp at, std::int64_t total,
                             std::int64_t successful) const {
    return {.feature_key = std::move(key),
            .environment_id = production_.to_string(),
            .client_id = client_,
            .minute = floor<minutes>(at),
            .total = total,
            .successful = successful,
            .last_evaluated_at = at};
  }

  void store(const std::vector<CountedEvaluations>& rows) {
    ASSERT_TRUE(usage_.add_counted_usage(floor<days>(kNoon), {}, rows).has_value());
  }

  void record(const std::string& key, Timestamp at, std::optional<std::string> user = {}) {
    ASSERT_TRUE(store_
                    .insert_evaluation(reported_evaluation(key, production_.to_string(), client_,
                                                           at, std::move(user)))
                    .has_value());
  }

  // "<table> <rows that differ>" for every roll-up of counts, against what the records and the
  // counts give it.
  std::string differences() {
    std::string out;
    for (const Rollup& rollup : kRollups) {
      const std::string keys = std::string(rollup.slot_function) + "(at), " +
                               (rollup.by_flag ? "feature_key, " : "") +
                               "environment_id, environment_ref_id, client_id";
      const std::string expected = "(SELECT " + keys +
                                   ", sum(total)::bigint, sum(successful)::bigint, "
                                   "sum(cached)::bigint, max(last_at) FROM counted GROUP BY " +
                                   keys + ")";
      const std::string stored = std::string("(SELECT * FROM ") + rollup.table + ")";
      out +=
          std::string(rollup.table) + " " +
          scalar(std::string(kCountedRowsSql) + " SELECT count(*) FROM ((" + expected + " EXCEPT " +
                 stored + ") UNION ALL (" + stored + " EXCEPT " + expected + ")) d") +
          "; ";
    }
    return out;
  }

  static std::string agreed() {
    std::string out;
    for (const Rollup& rollup : kRollups) out += std::string(rollup.table) + " 0; ";
    return out;
  }

  db::FeatureUsageRepository usage_{pool_};
  const Uuid team_ = add_team("Payments");
  const Uuid production_ = add_environment(team_, "Production");
  const Uuid client_ = add_sdk_client(team_, production_, "checkout-service");
};

TEST_F(FeatureEvaluationCountsTest, RollUpsHoldTheCountsBesideTheRecordsThroughEveryChange) {
  // Counts alone, counts in the minutes of records, a minute stored by two batches, and counts
  // either side of an hour's end.
  store({counted("checkout", kNoon + 10s + 300ms, 3, 2), counted("search", kNoon + 10s, 1, 1),
         counted("checkout", kNoon - 1s + 999ms, 2, 2)});
  record("checkout", kNoon + 20s, "user-1");
  record("checkout", kNoon - 30s);
  store({counted("checkout", kNoon + 10s + 800ms, 4, 4),
         counted("checkout", kNoon + 7min + 5s, 1, 0)});
  record("checkout", kNoon + 7min);
  EXPECT_EQ(differences(), agreed());
  EXPECT_EQ(scalar("SELECT total_evaluations || '/' || successful_evaluations FROM "
                   "feature_evaluation_minutes WHERE minute = $1 AND feature_key = 'checkout'",
                   kNoon),
            "8/7");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_counts"), 4);
  // Two batches of one key and minute, stored as one row.
  EXPECT_EQ(scalar("SELECT total_evaluations || '/' || successful_evaluations || '/' || "
                   "(last_evaluated_at = $2) FROM feature_evaluation_counts "
                   "WHERE evaluated_at = $1 AND feature_key = 'checkout'",
                   kNoon, kNoon + 10s + 800ms),
            "7/6/true");

  // A deleted record has its keys recounted from the records: the counts of those keys stay.
  run("DELETE FROM feature_evaluations WHERE evaluated_at = $1", kNoon + 20s);
  EXPECT_EQ(differences(), agreed());
  EXPECT_EQ(scalar("SELECT total_evaluations FROM feature_evaluation_hours "
                   "WHERE hour = $1 AND feature_key = 'checkout'",
                   kNoon),
            "9");

  // A deleted environment clears the records' reference; the counts keep theirs, which no
  // longer joins, and the roll-ups hold both. (Its client goes first; records keep theirs.)
  run("DELETE FROM clients WHERE id = $1", client_);
  run("DELETE FROM environments WHERE id = $1", production_);
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluations WHERE environment_ref_id IS NULL"), 2);
  EXPECT_EQ(differences(), agreed());

  // Stored counts are never removed on their own.
  EXPECT_FALSE(pool_->exec("DELETE FROM feature_evaluation_counts"));
  EXPECT_EQ(differences(), agreed());

  // Emptying the records empties the roll-ups and the counts with them.
  run("TRUNCATE feature_evaluations");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_counts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_minutes"), 0);
}

// Batches of counts, writers of records and recounts of the same minutes and hours at once: they
// take the roll-up tables in one order, so none is ended to break a deadlock, no batch is lost
// or counted twice, and the roll-ups end as the records and the counts give them.
TEST_F(FeatureEvaluationCountsTest, BatchesAmongWritersAndRecountsOfTheSameHoursAllCount) {
  constexpr int kBatchWriters = 2;
  constexpr int kRounds = 4;
  const Timestamp start = kNoon + 55min;
  // Twenty flags in each of the ten minutes across the hour's end.
  std::vector<CountedEvaluations> batch;
  std::vector<db::NewFeatureEvaluation> records;
  for (int minute = 0; minute < 10; ++minute) {
    for (int flag = 0; flag < 20; ++flag) {
      const std::string key = "flag-" + std::to_string(flag);
      const Timestamp at = start + minutes(minute) + seconds(flag);
      batch.push_back(counted(key, at, 3, 2));
      records.push_back(reported_evaluation(key, production_.to_string(), client_, at));
      records.push_back(
          reported_evaluation(key, production_.to_string(), client_, at + milliseconds(500)));
    }
  }
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kBatchWriters; ++w) {
      writers.emplace_back([&] {
        const db::FeatureUsageRepository usage(pool_);
        for (int round = 0; round < kRounds; ++round) {
          auto stored = usage.add_counted_usage(floor<days>(kNoon), {}, batch);
          if (!stored) ADD_FAILURE() << stored.error().debug();
        }
      });
    }
    writers.emplace_back([&] {
      const auto store = store_.rebind();
      for (int round = 0; round < kRounds; ++round) {
        auto stored = store->insert_evaluations_batch(records);
        if (!stored) ADD_FAILURE() << stored.error().debug();
        // The next round's records are new ones.
        for (auto& record : records) record.evaluated_at += microseconds(1);
      }
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        const Timestamp from = start + minutes(i) + seconds(5);
        auto deleted = pool_->exec(
            "DELETE FROM feature_evaluations WHERE evaluated_at >= $1 AND evaluated_at < $2", from,
            from + seconds(3));
        if (!deleted) ADD_FAILURE() << deleted.error().debug();
        auto changed = pool_->exec(
            "UPDATE feature_evaluations SET evaluation_success = NOT evaluation_success "
            "WHERE evaluated_at >= $1 AND evaluated_at < $2",
            from + seconds(3), from + seconds(6));
        if (!changed) ADD_FAILURE() << changed.error().debug();
      }
    });
  }
  EXPECT_EQ(count("SELECT sum(total_evaluations) FROM feature_evaluation_counts"),
            kBatchWriters * kRounds * 200 * 3);
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_counts"), 200);
  EXPECT_EQ(differences(), agreed());
}

// As a record's: a UUID-shaped text names the environment (none when it is gone), any other
// falls back to the client's.
TEST_F(FeatureEvaluationCountsTest, TheEnvironmentIsResolvedWhenTheBatchIsStored) {
  CountedEvaluations gone = counted("checkout", kNoon, 1, 1);
  gone.environment_id = Uuid::v4().to_string();
  CountedEvaluations named = counted("checkout", kNoon, 2, 2);
  named.environment_id = "production";
  store({counted("checkout", kNoon, 4, 4), gone, named});
  EXPECT_EQ(scalar("SELECT string_agg(total_evaluations || ':' || "
                   "COALESCE(environment_ref_id::text, '-'), ',' ORDER BY total_evaluations) "
                   "FROM feature_evaluation_counts"),
            "1:-,2:" + production_.to_string() + ",4:" + production_.to_string());
  // Those that resolved count for the team.
  auto stats = store_.evaluation_stats({.team_id = team_}, kNoon, kNoon + 1min);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_evaluations, 6);
}

TEST_F(FeatureEvaluationCountsTest, FiguresAddTheCountsToTheRecordsAtTheirMinutesStart) {
  const Uuid other_team = add_team("Search");
  const Uuid other_environment = add_environment(other_team, "Production");
  const Uuid other_client = add_sdk_client(other_team, other_environment, "search-service");
  store({counted("checkout", kNoon + 10s + 500ms, 3, 2), counted("search", kNoon + 50s, 1, 1),
         counted("checkout", kNoon + 2h + 5s + 200ms, 4, 4)});
  record("checkout", kNoon + 20s, "user-1");
  ASSERT_TRUE(store_
                  .insert_evaluation(reported_evaluation("checkout", other_environment.to_string(),
                                                         other_client, kNoon + 30s, "user-9"))
                  .has_value());

  const Timestamp from = kNoon;
  const Timestamp to = kNoon + 2h;
  // Every source of users and every kind of scope: each adds the counts and only the records
  // name users.
  struct Case {
    const char* name;
    EvaluationScope scope;
    std::int64_t total, successful, users;
  };
  const std::vector<Case> cases = {
      {"team", {.team_id = team_}, 9, 8, 1},
      {"every team", {}, 10, 9, 2},
      {"flag", {.feature_key = "checkout", .team_id = team_}, 8, 7, 1},
      {"environment", {.environment_id = production_.to_string()}, 9, 8, 1},
      {"client", {.client_id = client_, .team_id = team_}, 9, 8, 1},
      {"other team", {.team_id = other_team}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = store_.evaluation_stats(c.scope, from, to);
    ASSERT_TRUE(stats.has_value()) << stats.error().debug();
    EXPECT_EQ(stats->total_evaluations, c.total);
    EXPECT_EQ(stats->successful_evaluations, c.successful);
    EXPECT_EQ(stats->cached_evaluations, 0);
    EXPECT_EQ(stats->unique_users, c.users);
    auto counted_total = store_.count_evaluations(EvaluationFilter{
        .team_id = c.scope.team_id,
        .feature_key = c.scope.feature_key,
        .environment_id = c.scope.environment_id,
        .client_id = c.scope.client_id,
        .from_time = from,
        .to_time = to,
    });
    ASSERT_TRUE(counted_total.has_value());
    EXPECT_EQ(*counted_total, c.total);
  }

  // A minute's counts count at its start: a window that starts within the minute, or ends
  // before it, leaves them out.
  auto later = store_.evaluation_stats({.team_id = team_}, from + 1us, to - 1us);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->total_evaluations, 1);
  auto to_the_minute = store_.evaluation_stats({.team_id = team_}, from + 1us, to);
  ASSERT_TRUE(to_the_minute.has_value());
  EXPECT_EQ(to_the_minute->total_evaluations, 5);

  // The count of one user's evaluations is the records' alone.
  auto of_user = store_.count_evaluations(
      EvaluationFilter{.team_id = team_, .user_context = "user-1", .from_time = from});
  ASSERT_TRUE(of_user.has_value());
  EXPECT_EQ(*of_user, 1);

  // The per-flag pages: a flag only counted is there, with no users.
  for (const auto& environment :
       std::vector<std::optional<std::string>>{std::nullopt, production_.to_string()}) {
    SCOPED_TRACE(environment.value_or("team"));
    auto page = store_.per_feature_stats(from, to, environment, std::nullopt, team_, 10, 0);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    ASSERT_EQ(page->total, 2);
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].feature_key, "checkout");
    EXPECT_EQ(page->rows[0].total_evaluations, 8);
    EXPECT_EQ(page->rows[0].unique_users, 1);
    EXPECT_EQ(page->rows[0].last_evaluated_at, kNoon + 2h + 5s + 200ms);
    EXPECT_EQ(page->rows[1].feature_key, "search");
    EXPECT_EQ(page->rows[1].total_evaluations, 1);
    EXPECT_EQ(page->rows[1].successful_evaluations, 1);
    EXPECT_EQ(page->rows[1].unique_users, 0);
  }

  // The rate series, in slots of a minute and of an hour.
  auto minutes = store_.evaluation_rate_series({.team_id = team_}, from, to, 1);
  ASSERT_TRUE(minutes.has_value());
  ASSERT_EQ(minutes->size(), 2u);
  EXPECT_EQ((*minutes)[0].time_bucket, kNoon);
  EXPECT_EQ((*minutes)[0].evaluation_count, 5);
  EXPECT_EQ((*minutes)[0].success_count, 4);
  EXPECT_EQ((*minutes)[1].time_bucket, kNoon + 2h);
  EXPECT_EQ((*minutes)[1].evaluation_count, 4);
  auto hours = store_.evaluation_rate_series({.team_id = team_}, kNoon - 1h, kNoon + 3h, 60);
  ASSERT_TRUE(hours.has_value());
  ASSERT_EQ(hours->size(), 2u);
  EXPECT_EQ((*hours)[0].evaluation_count, 5);
  EXPECT_EQ((*hours)[1].evaluation_count, 4);
}

}  // namespace
}  // namespace quorvel::feature_evaluation_counts_test
